"""The monitor beside the real program while another program stalls holding the
virtual port's lock: the click comes back, and the write it could not record is shown,
and still shown after later writes are recorded."""

import os
import pathlib
import re
import struct
import time
import unittest

from harness import MONITOR, VIRTUAL_PORT, WindowTest, windows_path

PORTHOLDER = pathlib.Path(os.environ["SONDAREL_PORTHOLDER"])

UNRECORDED = (r"^Una escritura del puerto virtual no se pudo anotar en el historial de escrituras, "
              r"el \d\d/\d\d/\d{4} a las \d\d:\d\d:\d\d,\d{3}: 0x0378 = 0x00, tras la escritura anotada n\.º 1 "
              r"\(archivo bloqueado por otro programa, código 33\)\.$")


def texts(monitor):
    return [c["text"] for c in monitor["controls"]]


class BusyDesktop(WindowTest):
    def wait_for_texts(self, run, *patterns):
        """The monitor once each pattern matches one of its texts."""
        for _ in range(100):
            monitor = run.probe("monitor")
            shown = texts(monitor) if monitor else []
            if all(any(re.search(p, t) for t in shown) for p in patterns):
                return monitor
            time.sleep(0.1)
        self.fail(f"monitor never showed {patterns!r}: {shown}")

    def one_write_and_the_monitor(self):
        """Sondarel after ENCENDER, recorded, with the monitor showing it."""
        run = self.run_program(library=VIRTUAL_PORT)
        run.click("ENCENDER")
        self.assertWrites(run, [(0x378, 1)])
        run.start_helper(MONITOR)
        self.wait_for_texts(run, r"^Escrituras: 1$")
        return run

    def hold(self, run, hold):
        """portholder holding the port's lock ("lock") or latch.dat without sharing, once it holds it."""
        mark = run.folder / "held"
        target = run.port_folder if hold == "lock" else run.port_folder / "latch.dat"
        holder = run.start_helper(PORTHOLDER, "lock" if hold == "lock" else "share", windows_path(target), "-1",
                                  windows_path(mark))
        for _ in range(300):
            if mark.exists():
                break
            time.sleep(0.1)
        self.assertTrue(mark.exists(), "the holder never took hold")
        return holder

    def test_a_write_held_up_by_a_stalled_lock_is_shown_and_stays_shown(self):
        run = self.one_write_and_the_monitor()
        holder = self.hold(run, "lock")
        run.click("APAGAR")
        # The window answers again once the click has given up on the lock.
        self.assertIsNotNone(run.probe("form", timeout=60))
        self.assertIsNone(holder.poll(), "the lock was still held")
        self.assertEqual(run.writes(count=1, settle=0.5), [(0x378, 1)], "the write was not recorded")
        holder.kill()
        holder.wait()

        run.click("ENCENDER")
        self.assertWrites(run, [(0x378, 1), (0x378, 1)])
        self.wait_for_texts(run, r"^Escrituras: 2$", UNRECORDED)
        run.click("APAGAR")
        self.assertWrites(run, [(0x378, 1), (0x378, 1), (0x378, 0)])
        monitor = self.wait_for_texts(run, r"^Escrituras: 3$", UNRECORDED)
        self.assertIn("Registro de datos 0x378:  0x00  =  00000000", texts(monitor))

    def test_writes_of_a_program_closed_during_a_hold_are_shown_once_it_ends(self):
        """Sondarel's writes while another program holds latch.dat without sharing, or holds
        the port's lock, then Sondarel closed before the hold ends: the monitor says a file
        is held, and why, while it lasts, and every unrecorded write within about a second
        of its end; latch.dat then has them too."""
        for hold, during, code in (
                ("latch.dat", r"^No se puede abrir latch\.dat: archivo en uso por otro programa \(código 32\)\. "
                              r"Las escrituras no se anotan\.$", 32),
                ("lock", r"^La última escritura \(0x0378 = 0x01\) no se pudo anotar en latch\.dat: archivo bloqueado "
                         r"por otro programa \(código 33\)\.$", 33)):
            with self.subTest(hold):
                run = self.one_write_and_the_monitor()
                holder = self.hold(run, hold)
                for button in ("APAGAR", "ENCENDER"):
                    run.click(button)
                    self.assertIsNotNone(run.probe("form", timeout=60), "the window answers again")
                self.wait_for_texts(run, during, r"^No se pudieron anotar en el historial 2 escrituras ")

                run.key("alt+F4")
                self.assertEqual(run.wait_exit(), 0)
                self.assertIsNone(holder.poll(), "Sondarel ended before the hold")
                holder.kill()
                holder.wait()
                ended = time.monotonic()
                unrecorded = (r"^No se pudieron anotar en el historial 2 escrituras del puerto virtual\. "
                              rf"La primera, el [^:]+:\d\d:\d\d,\d{{3}}: 0x0378 = 0x00, tras la escritura anotada n\.º 1 "
                              rf"\([^,]+, código {code}\)\. "
                              rf"La última, el [^:]+:\d\d:\d\d,\d{{3}}: 0x0378 = 0x01, tras la escritura anotada n\.º 1 "
                              rf"\([^,]+, código {code}\)\.$")
                monitor = self.wait_for_texts(run, unrecorded, r"^La última escritura \(0x0378 = 0x01\) no se pudo anotar "
                                                               rf"en latch\.dat: .* \(código {code}\)\.$")
                shown_after = time.monotonic() - ended
                print(f"[ figures  ] {hold}: unrecorded writes shown {shown_after:.2f} s after the hold ended "
                      "(a probe included)")
                self.assertLess(shown_after, 10, "shown once the hold ended, with no write to wake it")
                self.assertFalse([t for t in texts(monitor) if t.startswith("No se puede abrir")])
                header = (run.port_folder / "latch.dat").read_bytes()[:128]
                count, first_value, last_value = struct.unpack_from("<Q", header, 64)[0], header[94], header[118]
                self.assertEqual((count, first_value, last_value), (2, 0x00, 0x01), "latch.dat has them too")
                self.assertEqual(run.writes(count=1, settle=0), [(0x378, 1)], "and the journal only what was recorded")
                run.close()  # its monitor too, before the next one opens

if __name__ == "__main__":
    unittest.main()
