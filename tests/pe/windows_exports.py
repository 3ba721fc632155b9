"""The export tables of real Windows versions (exports/) and the check of a file's
load-time imports against them."""

import pathlib

TABLES = pathlib.Path(__file__).resolve().parent / "exports"


class WindowsExports:
    def __init__(self, file_name):
        self.name = file_name
        self.dlls = {}
        current = None
        for line in (TABLES / file_name).read_text(encoding="ascii").splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                current = self.dlls.setdefault(line[1:-1].lower(), set())
            elif current is not None:
                ordinal, _, function = line.partition("=")
                if ordinal.isdigit() and function:  # API-set mappings have no ordinal
                    current.add(function)

    def missing(self, imports):
        """The (dll, function) pairs of `imports` that this Windows does not export."""
        return [(dll, function) for dll, functions in sorted(imports.items()) for function in functions
                if function not in self.dlls.get(dll.lower(), ())]


WINDOWS_XP_SP3 = WindowsExports("xp_sp3_x86_exports.txt")
WINDOWS_10_1507 = WindowsExports("win10_10240_x86_exports.txt")
