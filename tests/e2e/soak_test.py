"""Ten thousand clicks on the real window: one journalled write each, in order, and no
leak, by a measure that is real under Wine and is shown to catch a library that leaks."""

import os
import pathlib
import unittest

from harness import VIRTUAL_PORT, WindowTest

ON, OFF = (0x378, 1), (0x378, 0)
LEAKY_LIBRARY = pathlib.Path(os.environ["SONDAREL_LEAKY_LIBRARY"])
CLICKS = 10000
# Ten thousand clicks that keep nothing leave the private memory where it was, give or
# take a few pages; one small object kept per click is far more.
ALLOWED_GROWTH_KIB = 128


def private_kib(program):
    """The private memory the Wine process running `program` has written to, as Linux
    counts it: Wine's own counters for another process (GetGuiResources, PrivateUsage)
    read 0. Clean pages are left out: the system drops and reloads them at will."""
    for entry in pathlib.Path("/proc").iterdir():
        try:
            command = (entry / "cmdline").read_bytes().split(b"\0")[0].decode().strip()
            if command != str(program):
                continue
            rollup = (entry / "smaps_rollup").read_text()
        except (OSError, UnicodeDecodeError):
            continue
        fields = dict(line.split(":", 1) for line in rollup.splitlines() if ":" in line)
        return int(fields["Private_Dirty"].split()[0])
    raise AssertionError(f"no process runs {program}")


class Soak(WindowTest):
    def click_and_measure(self, run, clicks):
        """Two clicks to load the port library, then `clicks` more from another process;
        returns the probe's result and the growth of the private memory over the latter."""
        self.assertEqual(run.probe("clicks", 2)["clicks"], 2)
        before = private_kib(run.program)
        result = run.probe("clicks", clicks, timeout=1200)  # a slow machine takes minutes
        self.assertEqual(result["clicks"], clicks)
        return result, private_kib(run.program) - before

    def test_ten_thousand_alternating_clicks(self):
        run = self.run_program(library=VIRTUAL_PORT)
        _, growth = self.click_and_measure(run, CLICKS)
        total = CLICKS + 2
        writes = run.writes(count=total)
        self.assertEqual(len(writes), total)
        self.assertEqual(writes, [ON, OFF] * (total // 2), "one write a click, in click order")
        sequences = [int(line.split()[0]) for line in (run.port_folder / "journal.txt").read_text().splitlines()]
        self.assertEqual(sequences, list(range(1, total + 1)))
        self.assertEqual(run.latch(), OFF[1], "the last click decides the latch")
        # The one leak check: a GDI or USER object kept per click is private memory too, and
        # the leaky library below shows this catches it. The probe's GDI and USER counts of
        # another process read 0 under Wine, so they decide nothing here (the benchmark
        # counts the GDI objects of a window in its own process).
        self.assertLessEqual(growth, ALLOWED_GROWTH_KIB, f"private memory grew by {growth} KiB")
        run.key("alt+F4")
        self.assertEqual(run.wait_exit(), 0)

    def test_leak_check_catches_a_library_that_leaks_an_object_a_click(self):
        run = self.run_program(library=LEAKY_LIBRARY)
        _, growth = self.click_and_measure(run, CLICKS)
        self.assertGreater(growth, ALLOWED_GROWTH_KIB, "ten thousand leaked brushes must show")


if __name__ == "__main__":
    unittest.main()
