"""The monitor and the program beside other programs that hold the virtual port's files the
way a user's desktop does (a backup reading the folder file by file, a scanner, a stalled
lock): every write that could not be recorded is counted once, the last one kept as the
last, and where no file can take a write the monitor says that writes may go uncounted."""

import os
import pathlib
import struct
import time
import unittest

from harness import EXPECTED_WITHIN, WindowTest, texts, windows_path

PORTHOLDER = pathlib.Path(os.environ["SONDAREL_PORTHOLDER"])

WHEN = r"el \d\d/\d\d/\d{4} a las \d\d:\d\d:\d\d,\d{3}"


def unrecorded_in_latch(folder):
    """How many unrecorded writes latch.dat itself counts (its header, offset 64)."""
    return struct.unpack_from("<Q", (folder / "latch.dat").read_bytes(), 64)[0]


class Notes(WindowTest):
    def hold(self, run, mode, target):
        """portholder holding `target` ("share", "share-read" or "lock"), once it holds it."""
        mark = run.folder / f"held-{mode}-{target.name}"
        holder = run.start_helper(PORTHOLDER, mode, windows_path(target), "-1", windows_path(mark))
        deadline = time.monotonic() + 3 * EXPECTED_WITHIN
        while not mark.exists() and holder.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(mark.exists(), f"the holder never took {target.name}")
        return holder

    def press(self, run, button):
        """A click, once the window answers again (an unrecorded write takes about 2 s)."""
        run.click(button)
        self.assertIsNotNone(run.probe("form", timeout=60), "the window answers again")

    def release(self, *holders):
        for holder in holders:
            self.assertIsNone(holder.poll(), "still held when it was let go")
            holder.kill()
            holder.wait()

    def until(self, read, expected, what):
        """`read()` once it gives `expected`, bounded."""
        deadline = time.monotonic() + 3 * EXPECTED_WITHIN
        while (value := read()) != expected and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(value, expected, what)

    def test_a_backup_reading_the_folder_file_by_file_counts_each_press_once(self):
        """A backup copies latch.dat, letting others only read it, while the user presses twice;
        then unrecorded.dat the same way while the monitor takes the note in and more presses
        are recorded. The count stays the truth, 2, however often anyone looks."""
        run = self.program_and_monitor()
        folder = run.port_folder
        backup = self.hold(run, "share-read", folder / "latch.dat")
        for button in ("APAGAR", "ENCENDER"):
            self.press(run, button)
        self.wait_for_texts(run, r"^No se pudieron anotar en el historial 2 escrituras ")
        copied = backup
        backup = self.hold(run, "share-read", folder / "unrecorded.dat")  # the next file before the last is let go
        self.release(copied)
        self.until(lambda: unrecorded_in_latch(folder), 2, "the monitor took the note into latch.dat")
        for presses, button in enumerate(("APAGAR", "ENCENDER", "APAGAR"), start=2):
            self.press(run, button)
            self.wait_for_texts(run, rf"^Escrituras: {presses}$")
            self.assertEqual(unrecorded_in_latch(folder), 2, f"after {presses} writes, the note held")
        self.release(backup)
        self.press(run, "ENCENDER")
        monitor = self.wait_for_texts(run, r"^Escrituras: 5$")
        self.assertTrue([t for t in texts(monitor) if t.startswith("No se pudieron anotar en el historial 2 escrituras ")],
                        texts(monitor))
        self.assertEqual(unrecorded_in_latch(folder), 2)

    def test_three_holds_in_turn_count_every_write_and_keep_the_last(self):
        """The lock held (one press), then journal.txt and unrecorded.dat each shared only for
        reading (one press), then latch.dat held (one press): three writes unrecorded, the
        first and the last of them as they were made."""
        run = self.program_and_monitor()
        folder = run.port_folder
        holds = ([("lock", folder)], [("share-read", folder / "journal.txt"), ("share-read", folder / "unrecorded.dat")],
                 [("share", folder / "latch.dat")])
        for held, button in zip(holds, ("APAGAR", "APAGAR", "ENCENDER")):
            holders = [self.hold(run, mode, target) for mode, target in held]
            self.press(run, button)
            self.release(*holders)
        unrecorded = (rf"^No se pudieron anotar en el historial 3 escrituras del puerto virtual\. "
                      rf"La primera, {WHEN}: 0x0378 = 0x00, tras la escritura anotada n\.º 1 \(.*, código 33\)\. "
                      rf"La última, {WHEN}: 0x0378 = 0x01, tras la escritura anotada n\.º 1 \(.*, código 32\)\.$")
        self.wait_for_texts(run, unrecorded, r"^Escrituras: 1$")
        self.until(lambda: unrecorded_in_latch(folder), 3, "latch.dat counts the three")
        self.assertEqual(run.writes(count=1, settle=0), [(0x378, 1)], "and the journal only what was recorded")

    def test_where_no_file_can_take_a_write_the_monitor_says_so(self):
        """latch.dat held, and unrecorded.dat a folder, held without sharing, or shared only
        for reading; or the port's lock held, and unrecorded.dat a folder: the write is noted
        nowhere but in the program, and the monitor says writes may go uncounted; once the
        files can be had, the program's next write counts it."""
        kept_out = {"latch.dat": (r"^No se puede abrir latch\.dat: archivo en uso por otro programa \(código 32\)\. "
                                  r"Las escrituras no se anotan\.", "archivo en uso por otro programa, código 32"),
                    "lock": (r"^latch\.dat está bloqueado por otro programa: las escrituras no se anotan\.",
                             "archivo bloqueado por otro programa, código 33")}
        for state, latch_hold in (("a folder", "latch.dat"), ("held", "latch.dat"), ("shared for reading", "latch.dat"),
                                  ("a folder", "lock")):
            with self.subTest(state, hold=latch_hold):
                run = self.program_and_monitor()
                folder = run.port_folder
                note = folder / "unrecorded.dat"
                holders = []
                if state == "a folder":
                    note.mkdir()
                else:
                    note.write_bytes(b"")
                    holders.append(self.hold(run, "share" if state == "held" else "share-read", note))
                holders.append(self.hold(run, "lock", folder) if latch_hold == "lock"
                               else self.hold(run, "share", folder / "latch.dat"))
                self.press(run, "APAGAR")
                during, why = kept_out[latch_hold]
                self.wait_for_texts(run, during + r" Tampoco se puede escribir en unrecorded\.dat "
                                                  r"\([^)]+, código \d+\): puede haber escrituras sin anotar que aquí "
                                                  r"no se cuentan\.$")
                self.release(*holders)
                if state == "a folder":
                    note.rmdir()
                self.press(run, "ENCENDER")
                self.wait_for_texts(run, r"^Escrituras: 2$",
                                    rf"^Una escritura del puerto virtual no se pudo anotar en el historial de escrituras, "
                                    rf"{WHEN}: 0x0378 = 0x00, tras la escritura anotada n\.º 1 \({why}\)\.$")
                run.close()  # its monitor too, before the next one opens


if __name__ == "__main__":
    unittest.main()
