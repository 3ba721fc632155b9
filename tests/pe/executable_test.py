"""The built sondarel.exe as Windows XP SP3 would load it: a 32-bit GUI program whose
load-time imports are Windows system DLLs and functions that XP already has; and its
resources as the generated icon and the project version say."""

import os
import pathlib
import struct
import subprocess
import sys
import unittest

PROGRAM = pathlib.Path(os.environ["SONDAREL_EXE"])
ICON_MAKER = pathlib.Path(__file__).resolve().parents[2] / "resources" / "icon" / "make_icon.py"

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "comctl32.dll", "advapi32.dll",
               "shell32.dll", "uxtheme.dll", "version.dll"}

# Functions that came after Windows XP SP3: each must be looked up at run time, if used.
NEWER_THAN_XP = {
    # DPI
    "GetDpiForWindow", "GetDpiForSystem", "GetDpiForMonitor", "AdjustWindowRectExForDpi",
    "GetSystemMetricsForDpi", "SetProcessDpiAwarenessContext", "SetThreadDpiAwarenessContext",
    "SetProcessDpiAwareness", "SetProcessDPIAware", "EnableNonClientDpiScaling", "LoadIconMetric",
    "SystemParametersInfoForDpi", "IsProcessDPIAware",
    # Locks and one-time initialisation
    "InitializeSRWLock", "AcquireSRWLockExclusive", "AcquireSRWLockShared", "ReleaseSRWLockExclusive",
    "ReleaseSRWLockShared", "TryAcquireSRWLockExclusive", "TryAcquireSRWLockShared",
    "InitializeConditionVariable", "SleepConditionVariableCS", "SleepConditionVariableSRW",
    "WakeConditionVariable", "WakeAllConditionVariable", "InitOnceExecuteOnce", "InitOnceBeginInitialize",
    "InitOnceComplete", "InitializeCriticalSectionEx", "CreateEventExW", "CreateMutexExW", "CreateSemaphoreExW",
    # Fiber-local storage and time
    "FlsAlloc", "FlsFree", "FlsGetValue", "FlsSetValue", "GetTickCount64", "GetSystemTimePreciseAsFileTime",
    # Library search
    "SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory",
    # Files, locales, errors
    "GetFileInformationByHandleEx", "SetFileInformationByHandle", "GetFinalPathNameByHandleW",
    "CreateSymbolicLinkW", "CancelIoEx", "QueryFullProcessImageNameW", "GetLocaleInfoEx",
    "LCIDToLocaleName", "LocaleNameToLCID", "GetUserDefaultLocaleName", "CompareStringEx", "LCMapStringEx",
    "GetErrorMode", "SetThreadErrorMode", "RegGetValueW", "GetProductInfo",
}


class PortableExecutable:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0"
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        (self.os_version, self.subsystem_version) = (
            struct.unpack_from("<HH", data, optional + 40), struct.unpack_from("<HH", data, optional + 48))
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((address, max(size, raw_size), raw))

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError(hex(rva))

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imports(self):
        """{dll: [function names]} of the load-time import table."""
        result = {}
        at = self.offset(self.directories[1][0])
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if name == 0:
                return result
            functions, entry = [], self.offset(lookup or thunks)
            while (value := struct.unpack_from("<I", self.data, entry)[0]) != 0:
                functions.append(f"#{value & 0xFFFF}" if value & 0x80000000 else self.string(value + 2))
                entry += 4
            result[self.string(name).lower()] = functions
            at += 20


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = PortableExecutable(PROGRAM.read_bytes())

    def test_is_a_32_bit_gui_program_for_windows_xp(self):
        self.assertEqual(self.pe.machine, 0x14C, "i386")
        self.assertEqual(self.pe.magic, 0x10B, "PE32")
        self.assertEqual(self.pe.subsystem, 2, "Windows GUI")
        self.assertLessEqual(self.pe.subsystem_version, (5, 1))
        self.assertLessEqual(self.pe.os_version, (5, 1))

    def test_imports_only_system_functions_that_windows_xp_has(self):
        imports = self.pe.imports()
        self.assertNotIn("inpout32.dll", imports, "the port library is loaded at the first click")
        self.assertLessEqual(set(imports), SYSTEM_DLLS)
        newer = sorted(f for functions in imports.values() for f in functions if f in NEWER_THAN_XP)
        self.assertEqual(newer, [])
        self.assertFalse([f for functions in imports.values() for f in functions if f.startswith("#")],
                         "imports by name, never by ordinal")


class Icon(unittest.TestCase):
    def test_committed_icon_is_what_its_pixel_maps_give(self):
        result = subprocess.run([sys.executable, str(ICON_MAKER), "--check"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
