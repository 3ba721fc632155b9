"""The Wine prefixes share the files of one made by wineboot: a program that changes the
registry in one of them changes no file of the one they share. A program run through the
scripts keeps its prefix's server folder beside the prefixes, where every program of that
prefix finds the one server, never in the temporary folder it was given."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import wine  # noqa: E402

PREFIXES = pathlib.Path(os.environ["SONDAREL_WINE_PREFIXES"])
MAKE = SOURCE / "scripts" / "wine-prefix.sh"
EMULATOR = SOURCE / "scripts" / "wine-emulator.sh"


def files(folder):
    """Each file's inode, size and modification time, by its path inside the folder."""
    return {path.relative_to(folder): (s.st_ino, s.st_size, s.st_mtime_ns)
            for path in folder.rglob("*") if path.is_file() and not path.is_symlink() for s in [path.lstat()]}


class SharedPrefix(unittest.TestCase):
    def test_a_program_run_through_the_scripts_leaves_nothing_in_the_temporary_folder(self):
        name = os.environ["SONDAREL_CHECKED_PREFIX"]
        self.addCleanup(shutil.rmtree, (PREFIXES / name).parent, True)
        with tempfile.TemporaryDirectory() as given:
            ran = subprocess.run(["bash", str(EMULATOR), str(PREFIXES), name, "cmd", "/c", "exit"],
                                 env=dict(os.environ, TMPDIR=given), stdin=subprocess.DEVNULL, capture_output=True,
                                 text=True, timeout=600)
            self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
            self.assertEqual(os.listdir(given), [])
        subprocess.run(["wineserver", "-w"], env=wine.environment(PREFIXES / name), timeout=120)

    def test_registry_written_in_a_copy_leaves_the_shared_files_as_they_were(self):
        name = os.environ["SONDAREL_CHECKED_PREFIX"]  # a copy of this build's own
        copy = PREFIXES / name
        self.addCleanup(shutil.rmtree, copy.parent, True)
        subprocess.run(["bash", str(MAKE), str(PREFIXES), name], check=True, timeout=600)
        base = files(PREFIXES / "base")
        shared = {path for path, (inode, _, _) in files(copy).items() if base.get(path, (None,))[0] == inode}
        self.assertGreater(len(shared), 500, "the copy shares the base's files")
        env = wine.environment(copy)
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\SondarelPrefixCheck", "/v", "Written", "/d", "yes", "/f"],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=120)
        subprocess.run(["wineserver", "-w"], env=env, timeout=120)
        written = lambda prefix: "SondarelPrefixCheck" in (prefix / "user.reg").read_text(errors="replace")  # noqa: E731
        self.assertTrue(written(copy), "the copy's registry holds the change")
        self.assertFalse(written(PREFIXES / "base"), "the shared prefix's registry was written through the copy")
        self.assertEqual(files(PREFIXES / "base"), base, "no file of the base changed")


if __name__ == "__main__":
    unittest.main()
