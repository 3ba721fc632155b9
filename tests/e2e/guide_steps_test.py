"""The guide's test with the virtual port as a user follows it: a copy of the program run
from inside puerto-virtual\\ while a real port library sits beside the original and on PATH."""

import shutil
import unittest

from harness import LACKS_OUT32, MONITOR, VIRTUAL_PORT, Run, WindowTest

ON, OFF = (0x378, 0x01), (0x378, 0x00)


def files(folder):
    return {path.relative_to(folder): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


class VirtualPortStep(WindowTest):
    def test_a_copy_run_from_the_virtual_port_folder_writes_there_and_touches_nothing(self):
        # The stand-in for the real library has no Out32: loaded, it would end the
        # program with a box instead of a write.
        run = Run(library=LACKS_OUT32)
        self.addCleanup(run.close)
        package = run.program.parent
        shutil.copy(LACKS_OUT32, package / "inpout32.dll")
        (package / "puerto-virtual").mkdir()
        shutil.copy(VIRTUAL_PORT, package / "puerto-virtual" / "inpout32.dll")
        shutil.copy(MONITOR, package / "puerto-virtual" / "monitor.exe")
        before = files(package)

        shutil.copy(run.program, package / "puerto-virtual" / "sondarel.exe")  # step 1
        run.program = package / "puerto-virtual" / "sondarel.exe"
        self.assertIsNotNone(run.start(), "the window did not open")
        run.click("ENCENDER")
        run.click("APAGAR")
        self.assertWrites(run, [ON, OFF], "both presses reach the virtual port")
        self.assertEqual(run.boxes(), 0, "the real library was never loaded")
        run.key("alt+space", "c")  # system menu, Close
        self.assertEqual(run.wait_exit(), 0)

        after = files(package)
        self.assertEqual(set(after) - set(before), {package.joinpath("puerto-virtual", "sondarel.exe").relative_to(package)})
        self.assertEqual({name: after[name] for name in before}, before, "nothing copied over anything")


if __name__ == "__main__":
    unittest.main()
