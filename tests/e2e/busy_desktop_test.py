"""The monitor beside the real program while another program stalls holding the
virtual port's lock: the click comes back, and the write it could not record is shown,
and still shown after later writes are recorded."""

import os
import pathlib
import re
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

    def test_a_write_held_up_by_a_stalled_lock_is_shown_and_stays_shown(self):
        run = self.run_program(library=VIRTUAL_PORT)
        run.click("ENCENDER")
        self.assertWrites(run, [(0x378, 1)])
        run.start_helper(MONITOR)
        self.wait_for_texts(run, r"^Escrituras: 1$")

        mark = run.folder / "held"
        holder = run.start_helper(PORTHOLDER, "lock", windows_path(run.port_folder), "-1", windows_path(mark))
        for _ in range(300):
            if mark.exists():
                break
            time.sleep(0.1)
        self.assertTrue(mark.exists(), "the holder never took the lock")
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


if __name__ == "__main__":
    unittest.main()
