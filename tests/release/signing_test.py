"""Signing keeps the release reproducible: with a certificate made for the test, the package
is signed and its signatures kept as PEM; with the key gone, they attach to a rebuild and give
the signed package byte for byte, and a signed file stripped is the file as built. osslsigncode
itself verifies the signatures, and refuses a signed file with one byte changed. Recording the
release keeps the signatures, and a recorded release is never written again."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import throwaway_ca

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["SONDAREL_BUILD"])
CPACK = os.environ["SONDAREL_CPACK"]
SIGNATURES = SOURCE / "scripts" / "signatures.py"
PUBLISH = SOURCE / "scripts" / "publish-release.sh"
LABEL = "1.00-77"
PACKAGE, SIGNED = f"Sondarel-{LABEL}-win32.zip", f"Sondarel-{LABEL}-win32-signed.zip"
PROGRAMS = ["sondarel.exe", "puerto-virtual/inpout32.dll", "puerto-virtual/monitor.exe"]


def run(command, **options):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=300, **options)


def package(folder, label=LABEL):
    made = run([CPACK, "-B", folder, "-D", f"CPACK_SONDAREL_RELEASE={label}"], cwd=BUILD)
    assert made.returncode == 0, made.stdout + made.stderr
    return pathlib.Path(folder)


def signatures(*arguments):
    return run([sys.executable, SIGNATURES, *arguments])


def one_byte_changed(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x01]) + data[offset + 1:]


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="signing-")
        work = pathlib.Path(cls.work.name)
        (work / "ca").mkdir()
        cls.ca, leaf, key = throwaway_ca.make(work / "ca")
        cls.published = package(work / "published")
        signed = signatures("sign", "--certs", leaf, "--key", key, cls.published)
        assert signed.returncode == 0, signed.stdout + signed.stderr
        key.unlink()  # from here on nothing has the key
        cls.rebuild = package(work / "rebuild")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def program(self, zip_path, name):
        with zipfile.ZipFile(zip_path) as archive:
            return archive.read(name)

    def test_the_signatures_attach_to_a_rebuild_and_give_the_signed_package_byte_for_byte(self):
        pems = sorted((self.published / "signatures").iterdir())
        self.assertEqual([p.name for p in pems], ["inpout32.dll.pem", "monitor.exe.pem", "sondarel.exe.pem"])
        for pem in pems:
            self.assertTrue(pem.read_bytes().startswith(b"-----BEGIN PKCS7-----"), pem.name)
        attached = signatures("attach", self.published, self.rebuild)
        self.assertEqual(attached.returncode, 0, attached.stdout + attached.stderr)
        for name in (SIGNED, SIGNED.replace(".zip", ".sha256"), "SHA256SUMS"):
            with self.subTest(name):
                self.assertEqual((self.rebuild / name).read_bytes(), (self.published / name).read_bytes())
        sums = (self.published / "SHA256SUMS").read_text(encoding="ascii")
        self.assertIn(f"{hashlib.sha256((self.published / SIGNED).read_bytes()).hexdigest()}  {SIGNED}\n", sums)
        check = run(["sha256sum", "--strict", "-c", self.published / "SHA256SUMS"], cwd=self.rebuild)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_each_signed_program_stripped_is_the_program_as_built(self):
        for name in PROGRAMS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                signed, stripped = pathlib.Path(folder) / "signed", pathlib.Path(folder) / "stripped"
                signed.write_bytes(self.program(self.published / SIGNED, name))
                self.assertNotEqual(signed.read_bytes(), self.program(self.rebuild / PACKAGE, name))
                removed = run(["osslsigncode", "remove-signature", "-in", signed, "-out", stripped])
                self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
                self.assertEqual(stripped.read_bytes(), self.program(self.rebuild / PACKAGE, name))
        checked = signatures("check", self.published / SIGNED, self.rebuild)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_a_rebuild_that_differs_in_one_byte_is_refused_by_attach_and_by_check(self):
        with tempfile.TemporaryDirectory() as folder:
            other = package(pathlib.Path(folder) / "other")
            with zipfile.ZipFile(other / PACKAGE) as archive:
                entries = [(entry, archive.read(entry)) for entry in archive.infolist()]
            with zipfile.ZipFile(other / PACKAGE, "w") as archive:
                for entry, data in entries:
                    archive.writestr(entry, one_byte_changed(data, 0x400) if entry.filename == "sondarel.exe" else data)
            (other / "SHA256SUMS").write_text(
                f"{hashlib.sha256((other / PACKAGE).read_bytes()).hexdigest()}  {PACKAGE}\n", encoding="ascii")
            for command in (["attach", self.published], ["check", self.published / SIGNED]):
                with self.subTest(command[0]):
                    result = signatures(*command, other)
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn("sondarel.exe", result.stdout + result.stderr)
            self.assertFalse((other / SIGNED).exists())

    def test_osslsigncode_verifies_each_program_with_the_authority_and_not_with_one_byte_changed(self):
        for name in PROGRAMS:
            data = self.program(self.published / SIGNED, name)
            cases = [("as signed", data, self.ca, True), ("without the test authority", data, None, False),
                     ("one byte changed", one_byte_changed(data, len(data) // 3), self.ca, False)]
            for case, content, ca, verifies in cases:
                with self.subTest(name, case=case), tempfile.TemporaryDirectory() as folder:
                    path = pathlib.Path(folder) / pathlib.PurePosixPath(name).name
                    path.write_bytes(content)
                    result = run(["osslsigncode", "verify", *(["-CAfile", ca] if ca else []), "-in", path])
                    self.assertEqual(result.returncode == 0, verifies, result.stdout + result.stderr)

    def test_publishing_records_the_signatures_and_never_writes_a_recorded_release_again(self):
        with tempfile.TemporaryDirectory() as folder:
            clone = pathlib.Path(folder) / "clone"
            cloned = run(["git", "clone", "-q", SOURCE, clone])
            self.assertEqual(cloned.returncode, 0, cloned.stderr)
            # The script under test is this checkout's as it stands, committed or not.
            shutil.copyfile(PUBLISH, clone / "scripts" / "publish-release.sh")
            run(["git", "-C", clone, "update-index", "--assume-unchanged", "scripts/publish-release.sh"])
            published = run(["bash", clone / "scripts" / "publish-release.sh", self.published])
            self.assertEqual(published.returncode, 0, published.stdout + published.stderr)
            record = clone / "releases" / LABEL
            self.assertEqual(sorted(str(p.relative_to(record)) for p in record.rglob("*") if p.is_file()),
                             ["COMMIT", "SHA256SUMS", f"Sondarel-{LABEL}-win32-signed.sha256",
                              f"Sondarel-{LABEL}-win32.sha256", "signatures/inpout32.dll.pem",
                              "signatures/monitor.exe.pem", "signatures/sondarel.exe.pem"])
            head = run(["git", "-C", clone, "rev-parse", "HEAD"]).stdout
            self.assertEqual((record / "COMMIT").read_text(encoding="ascii"), head)
            for name in ("SHA256SUMS", "signatures/sondarel.exe.pem"):
                self.assertEqual((record / name).read_bytes(), (self.published / name).read_bytes(), name)

            development = package(pathlib.Path(folder) / "development", label="")
            for build, said in [(self.published, "recorded already"), (development, "development build")]:
                with self.subTest(said):
                    before = {p: p.read_bytes() for p in record.rglob("*") if p.is_file()}
                    refused = run(["bash", clone / "scripts" / "publish-release.sh", build])
                    self.assertNotEqual(refused.returncode, 0)
                    self.assertIn(said, refused.stderr)
                    self.assertEqual({p: p.read_bytes() for p in record.rglob("*") if p.is_file()}, before)


if __name__ == "__main__":
    unittest.main()
