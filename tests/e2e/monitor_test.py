"""The virtual port's monitor beside the real program, both driven from outside."""

import os
import re
import time
import unittest

from harness import MONITOR, PORTCTL, VIRTUAL_PORT, WindowTest

LAMP_ON, LAMP_OFF = (0, 200, 0), (64, 64, 64)


def lamp(image, bit):
    """The colour at the centre of data line `bit`'s lamp (geometry at 96 DPI)."""
    return image[38][30 + (7 - bit) * 43]


def texts(monitor):
    return [c["text"] for c in monitor["controls"]]


class Monitor(WindowTest):
    def open_monitor(self, run, expected_writes):
        run.start_helper(MONITOR)
        for _ in range(100):  # the monitor follows within its 50 ms poll; allow for Wine
            monitor = run.probe("monitor")
            if monitor and f"Escrituras: {expected_writes}" in texts(monitor):
                return monitor
            time.sleep(0.1)
        self.fail(f"monitor never showed {expected_writes} writes: {monitor and texts(monitor)}")

    def wait_for(self, run, writes):
        return self.wait_for_text(run, f"Escrituras: {writes}")

    def wait_for_text(self, run, pattern):
        """The monitor once one of its texts matches `pattern` (a regular expression)."""
        for _ in range(50):
            monitor = run.probe("monitor")
            if any(re.search(pattern, text) for text in texts(monitor)):
                return monitor
            time.sleep(0.1)
        self.fail(f"monitor never showed {pattern!r}: {texts(monitor)}")

    def test_says_the_state_was_damaged_and_what_was_recovered(self):
        run = self.run_program(library=VIRTUAL_PORT)
        for button in ("ENCENDER", "APAGAR", "ENCENDER"):
            run.click(button)
        self.assertWrites(run, [(0x378, 1), (0x378, 0), (0x378, 1)])
        (run.port_folder / "latch.dat").write_bytes(os.urandom(300))
        with open(run.port_folder / "journal.txt", "ab") as journal:
            journal.write(b"basura sin fin de linea")

        monitor = self.open_monitor(run, 3)
        shown = texts(monitor)
        self.assertIn("Registro de datos 0x378:  0x01  =  00000001", shown, "recovered from the journal")
        self.assertIn("Estado dañado: latch.dat estaba dañado; journal.txt acababa a media línea; líneas ilegibles "
                      "en journal.txt (1). Recuperado de journal.txt hasta la escritura n.º 3; se reparará en la "
                      "próxima escritura.", shown)
        self.assertEqual(lamp(run.screenshot(monitor), 0), LAMP_ON)

        run.click("APAGAR")
        monitor = self.wait_for(run, 4)
        self.assertIn("Estado dañado: latch.dat estaba dañado; journal.txt acababa a media línea; líneas ilegibles "
                      "en journal.txt (1). Reparado con lo recuperado de journal.txt hasta la escritura n.º 3.",
                      texts(monitor))
        lines = (run.port_folder / "journal.txt").read_bytes().split(b"\r\n")
        self.assertEqual(lines[3], b"basura sin fin de linea", "the unfinished line was ended, not continued")
        self.assertRegex(lines[4], rb"^4 \S+ 0x0378 0x00$")

    def test_says_why_a_write_could_not_be_recorded(self):
        run = self.run_program(library=VIRTUAL_PORT)
        run.click("ENCENDER")
        self.open_monitor(run, 1)
        folder = run.port_folder
        (folder / "journal.txt").rename(folder / "journal.kept")
        (folder / "journal.txt").mkdir()  # a folder in the journal's place
        run.click("APAGAR")
        monitor = self.wait_for_text(run, r"^La última escritura \(0x0378 = 0x00\) no se pudo anotar en journal\.txt: "
                                           r"acceso denegado \(código 5\)\.$")
        self.assertIn("Escrituras: 1", texts(monitor), "nothing was recorded")
        self.assertIn("Registro de datos 0x378:  0x01  =  00000001", texts(monitor))

        (folder / "journal.txt").rmdir()
        (folder / "journal.kept").rename(folder / "journal.txt")
        run.click("APAGAR")
        monitor = self.wait_for(run, 2)
        self.assertFalse([t for t in texts(monitor) if t.startswith("La última escritura")], "a recorded write clears it")
        self.assertTrue([t for t in texts(monitor) if t.startswith("1 escritura del puerto virtual no se pudo anotar")],
                        "but the write that was lost stays noted")

        (folder / "latch.dat").rename(folder / "latch.kept")
        (folder / "latch.dat").mkdir()
        run.click("ENCENDER")
        monitor = self.wait_for_text(run, r"^No se puede abrir latch\.dat: .* \(código \d+\)\. "
                                           r"Las escrituras no se anotan\.$")
        self.assertIn("Escrituras: 2", texts(monitor), "the journal's records, read without latch.dat")
        self.assertEqual(run.writes(count=2), [(0x378, 1), (0x378, 0)])

    def test_shows_the_latch_a_run_left_and_follows_the_next_one(self):
        first = self.run_program(library=VIRTUAL_PORT)
        first.click("ENCENDER")
        first.key("alt+F4")
        self.assertEqual(first.wait_exit(), 0)

        second = self.run_program(library=VIRTUAL_PORT, port_folder=first.port_folder)
        monitor = self.open_monitor(second, 1)
        self.assertIn("Registro de datos 0x378:  0x01  =  00000001", texts(monitor))
        image = second.screenshot(monitor)
        self.assertEqual(lamp(image, 0), LAMP_ON, "D0 is on after ENCENDER, though that program has ended")
        self.assertTrue(all(lamp(image, bit) == LAMP_OFF for bit in range(1, 8)))

        second.click("APAGAR")
        monitor = self.wait_for(second, 2)
        self.assertIn("Registro de datos 0x378:  0x00  =  00000000", texts(monitor))
        self.assertEqual(lamp(second.screenshot(monitor), 0), LAMP_OFF, "and off after APAGAR")
        self.assertWrites(second, [(0x378, 1), (0x378, 0)], "the monitor wrote nothing")

    def test_follows_writes_from_two_programs_at_once(self):
        run = self.run_program(library=VIRTUAL_PORT)
        self.open_monitor(run, 0)
        writers = [run.start_helper(PORTCTL, "write", "888", "0x81", "301"),
                   run.start_helper(PORTCTL, "write", "888", "0x02", "300")]
        for writer in writers:
            self.assertEqual(writer.wait(timeout=120), 0)
        monitor = self.wait_for(run, 601)
        value = run.latch()
        self.assertIn(f"Registro de datos 0x378:  0x{value:02X}  =  {value:08b}", texts(monitor))
        image = run.screenshot(monitor)
        for bit in range(8):
            self.assertEqual(lamp(image, bit), LAMP_ON if value >> bit & 1 else LAMP_OFF, bit)


if __name__ == "__main__":
    unittest.main()
