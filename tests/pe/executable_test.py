"""The shipped files as Windows XP SP3 and Windows 10 would load them: 32-bit, marked for
XP, importing at load time only functions that both systems' DLLs export; and the
program's icon as its pixel maps say."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

from pe import RT_MANIFEST, PortableExecutable
from windows_exports import WINDOWS_10_1507, WINDOWS_XP_SP3

SHIPPED = {
    "sondarel.exe": pathlib.Path(os.environ["SONDAREL_EXE"]),
    "monitor.exe": pathlib.Path(os.environ["SONDAREL_MONITOR"]),
    "inpout32.dll": pathlib.Path(os.environ["SONDAREL_VIRTUAL_PORT"]),
}
POSIX_THREADS_FIXTURE = pathlib.Path(os.environ["SONDAREL_POSIX_THREADS_FIXTURE"])
ICON_MAKER = pathlib.Path(__file__).resolve().parents[2] / "resources" / "icon" / "make_icon.py"


def read(path):
    return PortableExecutable(path.read_bytes())


class ShippedFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = {name: read(path) for name, path in SHIPPED.items()}

    def test_every_file_is_32_bit_and_marked_for_windows_xp_sp3(self):
        for name, pe in self.files.items():
            with self.subTest(name):
                self.assertEqual(pe.machine, 0x14C, "i386")
                self.assertEqual(pe.magic, 0x10B, "PE32")
                self.assertEqual(pe.os_version, (5, 1))
                self.assertEqual(pe.subsystem_version, (5, 1))
                self.assertEqual(pe.is_dll, name.endswith(".dll"))
                if not pe.is_dll:
                    self.assertEqual(pe.subsystem, 2, "Windows GUI")

    def test_every_load_time_import_is_exported_by_windows_xp_sp3_and_windows_10(self):
        for name, pe in self.files.items():
            for windows in (WINDOWS_XP_SP3, WINDOWS_10_1507):
                with self.subTest(name, windows=windows.name):
                    self.assertEqual(windows.missing(pe.imports()), [])

    def test_every_file_strips_back_to_itself_once_signed(self):
        """A detached signature attached to a rebuild gives the signed file, and a signed file
        stripped gives the rebuild, only for a file whose size is a multiple of 8 (the
        certificates are appended on an 8-byte boundary), whose header checksum is already the
        one signing writes, and that carries no certificate table yet."""
        for name, pe in self.files.items():
            with self.subTest(name):
                self.assertEqual(len(pe.data) % 8, 0, f"{len(pe.data)} bytes")
                self.assertEqual(pe.stored_checksum, pe.checksum(), "header checksum")
                self.assertEqual(pe.certificate_table, (0, 0))

    def test_the_checksum_is_the_one_osslsigncode_calculates(self):
        self.assertTrue(shutil.which("osslsigncode"), "osslsigncode is not installed: run scripts/install.sh")
        for name, path in SHIPPED.items():
            with self.subTest(name):
                report = subprocess.run(["osslsigncode", "verify", "-in", str(path)], capture_output=True, text=True,
                                        timeout=60).stdout
                # One line when the stored checksum is right, else the stored one and then its own.
                calculated = re.findall(r"PE checksum\s*: ([0-9A-F]{8})", report)
                self.assertTrue(calculated, report)
                self.assertEqual(int(calculated[-1], 16), self.files[name].checksum())

    def test_the_program_loads_the_port_library_at_the_first_click_not_at_start(self):
        self.assertNotIn("inpout32.dll", self.files["sondarel.exe"].imports())


class CommonControls(unittest.TestCase):
    def test_a_program_whose_manifest_asks_for_common_controls_6_imports_comctl32(self):
        # On Windows XP the version 6 classes such a manifest asks for come from comctl32.dll's
        # initialisation: a program that never loads it can fail to show its windows there.
        asking = []
        for name, path in SHIPPED.items():
            pe = read(path)
            if any(b"Microsoft.Windows.Common-Controls" in manifest for manifest in pe.resources(RT_MANIFEST)):
                asking.append(name)
                with self.subTest(name):
                    self.assertTrue("comctl32.dll" in pe.imports(),
                                    f"{name} asks for Common Controls 6 and does not import comctl32.dll")
        self.assertIn("sondarel.exe", asking, "the program's manifest is found")


class ImportCheck(unittest.TestCase):
    def test_refuses_a_program_that_the_posix_thread_model_tied_to_winpthreads(self):
        imports = read(POSIX_THREADS_FIXTURE).imports()
        self.assertIn(("kernel32.dll", "GetTickCount64"), WINDOWS_XP_SP3.missing(imports))
        self.assertEqual(WINDOWS_10_1507.missing(imports), [])

    def test_names_what_a_windows_version_lacks(self):
        cases = [
            ({"KERNEL32.dll": ["GetTickCount"]}, []),
            ({"kernel32.dll": ["GetTickCount64"]}, [("kernel32.dll", "GetTickCount64")]),
            ({"libwinpthread-1.dll": ["pthread_mutex_lock"]}, [("libwinpthread-1.dll", "pthread_mutex_lock")]),
            ({"comctl32.dll": ["#17"]}, [("comctl32.dll", "#17")]),  # by ordinal: never checked, so refused
            ({"shcore.dll": ["GetDpiForMonitor"]}, [("shcore.dll", "GetDpiForMonitor")]),
        ]
        for imports, missing in cases:
            with self.subTest(imports):
                self.assertEqual(WINDOWS_XP_SP3.missing(imports), missing)


class Icon(unittest.TestCase):
    def test_committed_icon_is_what_its_pixel_maps_give(self):
        result = subprocess.run([sys.executable, str(ICON_MAKER), "--check"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
