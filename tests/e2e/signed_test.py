"""The signed programs still run: sondarel.exe signed, with the signed virtual port beside it,
writes a press to the port, and the signed monitor exports that journal as a trace."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import MONITOR, PROGRAM, VIRTUAL_PORT, Run, WindowTest, windows_path

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "release"))
import throwaway_ca  # noqa: E402


class Signed(WindowTest):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        folder = pathlib.Path(cls.folder.name)
        cls.ca, leaf, key = throwaway_ca.make(folder)
        cls.signed = {}
        for built in (PROGRAM, VIRTUAL_PORT, MONITOR):
            signed = folder / built.name
            subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", str(leaf), "-key", str(key),
                            "-in", str(built), "-out", str(signed)], check=True, capture_output=True, timeout=120)
            verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cls.ca), "-in", str(signed)],
                                      capture_output=True, text=True, timeout=120)
            assert verified.returncode == 0, verified.stdout
            cls.signed[built.name] = signed

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.folder.cleanup()

    def test_the_signed_program_writes_through_the_signed_port_and_the_signed_monitor_reads_it(self):
        run = Run(library=self.signed["inpout32.dll"])
        self.addCleanup(run.close)
        shutil.copyfile(self.signed["sondarel.exe"], run.program)
        self.assertIsNotNone(run.start(), "the signed program's window did not open")
        run.click("ENCENDER")
        self.assertWrites(run, [(0x378, 1)])
        trace = run.folder / "traza.vcd"
        exported = subprocess.run(["wine", str(self.signed["monitor.exe"]), "--vcd", windows_path(trace)], env=run.env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(exported.returncode, 0, exported.stderr)
        self.assertIn(b"$enddefinitions", trace.read_bytes())


if __name__ == "__main__":
    unittest.main()
