"""Signing keeps the release reproducible: with a certificate made for the test, the package
is signed and its signatures kept as PEM with the certificate and its authority; with the key
gone, they attach to a rebuild and give the signed package byte for byte, and a signed file
stripped is the file as built. osslsigncode itself verifies the signatures, and refuses a signed
file with one byte changed. check, a downloader's last step, verifies every signature against the
recorded certificate and compares every entry of the zip with the rebuild: a damaged signature,
another signer (of another authority, or of the release's own), a changed guide, a file added or
taken away are each refused with the file named; attach puts a release's signatures only on a
rebuild of that very release."""

import calendar
import hashlib
import os
import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import throwaway_ca

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["SONDAREL_BUILD"])
CPACK = os.environ["SONDAREL_CPACK"]
SIGNATURES = SOURCE / "scripts" / "signatures.py"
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


def sign(build, ca_folder):
    ca, leaf, key = throwaway_ca.make(ca_folder)
    signed = signatures("sign", "--certs", leaf, "--key", key, "--authority", ca, build)
    assert signed.returncode == 0, signed.stdout + signed.stderr
    key.unlink()  # from here on nothing has the key
    return ca


def one_byte_changed(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x01]) + data[offset + 1:]


def signature_byte_changed(data):
    """The program with one byte in the middle of its signature changed: the certificate table
    that the security entry of the PE header's data directory points at."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    directory = header + 24 + 96  # PE32: signature, file header, optional header's fixed part
    offset, size = struct.unpack_from("<II", data, directory + 4 * 8)
    assert size, "the program carries no signature"
    return one_byte_changed(data, offset + 8 + (size - 8) // 2)


def rezipped(source, target, change):
    """A copy of a zip, each entry's data passed through change(name, data) (None drops it;
    extra entries come from change(None, None) as {name: data})."""
    with zipfile.ZipFile(source) as original, zipfile.ZipFile(target, "w") as copy:
        for entry in original.infolist():
            data = change(entry.filename, original.read(entry))
            if data is not None:
                copy.writestr(entry, data)
        for name, data in (change(None, None) or {}).items():
            copy.writestr(name, data)
    return target


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="signing-")
        work = pathlib.Path(cls.work.name)
        (work / "ca").mkdir()
        cls.published = package(work / "published")
        cls.ca = sign(cls.published, work / "ca")
        cls.ca_folder = work / "ca"
        cls.rebuild = package(work / "rebuild")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def program(self, zip_path, name):
        with zipfile.ZipFile(zip_path) as archive:
            return archive.read(name)

    def test_the_signatures_attach_to_a_rebuild_and_give_the_signed_package_byte_for_byte(self):
        pems = sorted((self.published / "signatures").glob("*.pem"))
        self.assertEqual([p.name for p in pems], ["inpout32.dll.pem", "monitor.exe.pem", "sondarel.exe.pem"])
        for pem in pems:
            self.assertTrue(pem.read_bytes().startswith(b"-----BEGIN PKCS7-----"), pem.name)
        attached = signatures("attach", self.published, self.rebuild)
        self.assertEqual(attached.returncode, 0, attached.stdout + attached.stderr)
        for name in (SIGNED, SIGNED.replace(".zip", ".sha256"), "SHA256SUMS"):
            with self.subTest(name):
                self.assertEqual((self.rebuild / name).read_bytes(), (self.published / name).read_bytes())
        # What unzipping shows: the signed zip's entries as the package's, in order, dated from the commit.
        with zipfile.ZipFile(self.published / PACKAGE) as unsigned, zipfile.ZipFile(self.published / SIGNED) as signed:
            self.assertEqual([(e.filename, e.date_time, e.create_system, e.external_attr) for e in signed.infolist()],
                             [(e.filename, e.date_time, e.create_system, e.external_attr) for e in unsigned.infolist()])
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

    def test_check_verifies_every_signature_and_every_entry_and_names_what_is_wrong(self):
        work = pathlib.Path(tempfile.mkdtemp(dir=self.work.name))
        # The genuine rebuild signed by someone else, with a certificate of another authority.
        foreign = package(work / "foreign")
        (work / "other-ca").mkdir()
        sign(foreign, work / "other-ca")
        # And by a colleague whose certificate the release's own authority issued.
        colleague = package(work / "colleague")
        leaf, key = throwaway_ca.signer(self.ca_folder, "colleague", "Otro firmante de prueba")
        signed = signatures("sign", "--certs", leaf, "--key", key, "--authority", self.ca, colleague)
        self.assertEqual(signed.returncode, 0, signed.stdout + signed.stderr)
        guide = "LEEME.txt"
        cases = [
            ("as published", self.published / SIGNED, None),
            ("one byte of a signature changed", rezipped(self.published / SIGNED, work / "damaged.zip", lambda name, data:
                signature_byte_changed(data) if name == "sondarel.exe" else data), "sondarel.exe"),
            ("the rebuild signed by another signer", foreign / SIGNED, "sondarel.exe"),
            ("the rebuild signed by another signer of the same authority", colleague / SIGNED, "sondarel.exe"),
            ("the guide changed", rezipped(self.published / SIGNED, work / "guide.zip", lambda name, data:
                data + b"\r\n" if name == guide else data), guide),
            ("a file added", rezipped(self.published / SIGNED, work / "added.zip", lambda name, data:
                {"puerto-virtual/otro.dll": b"MZ"} if name is None else data), "puerto-virtual/otro.dll"),
            ("a program taken away", rezipped(self.published / SIGNED, work / "missing.zip", lambda name, data:
                None if name == "puerto-virtual/monitor.exe" else data), "puerto-virtual/monitor.exe"),
        ]
        for case, signed_zip, named in cases:
            with self.subTest(case):
                checked = signatures("check", self.published, signed_zip, self.rebuild)
                said = checked.stdout + checked.stderr
                if named is None:
                    self.assertEqual(checked.returncode, 0, said)
                    # The message lists what was checked: every entry, and each signature's signer.
                    for name in PROGRAMS:
                        self.assertIn(f"verified  {name}: signature by CN=Sondarel test signer verified", said)
                    self.assertIn(f"same  {guide}", said)
                    self.assertIn("3 signatures verified", said)
                else:
                    self.assertNotEqual(checked.returncode, 0, said)
                    self.assertIn(named, checked.stderr)
        # osslsigncode, Windows' stand-in here, agrees on the first two.
        for case, path, data in [("damaged", "damaged.zip", None), ("foreign", foreign / SIGNED, None)]:
            with self.subTest(f"osslsigncode verify, {case}"):
                program = work / f"{case}.exe"
                program.write_bytes(self.program(work / path if isinstance(path, str) else path, "sondarel.exe"))
                verified = run(["osslsigncode", "verify", "-CAfile", self.ca, "-in", program])
                self.assertNotEqual(verified.returncode, 0, verified.stdout)

    def test_a_rebuild_that_differs_or_another_labels_build_is_refused_by_attach_and_check(self):
        def changed(folder, entry, change):
            build = package(folder)
            rezipped(self.rebuild / PACKAGE, build / "changed.zip", lambda name, data:
                     change(data) if name == entry else data)
            (build / "changed.zip").replace(build / PACKAGE)
            (build / "SHA256SUMS").write_text(
                f"{hashlib.sha256((build / PACKAGE).read_bytes()).hexdigest()}  {PACKAGE}\n", encoding="ascii")
            return build

        with tempfile.TemporaryDirectory() as folder:
            other = changed(pathlib.Path(folder) / "other", "sondarel.exe", lambda data: one_byte_changed(data, 0x400))
            # Only the guide differs: every program is the release's, and its signatures would fit.
            guide = changed(pathlib.Path(folder) / "guide", "LEEME.txt", lambda data: data + b"\r\n")
            later = package(pathlib.Path(folder) / "later", label="1.00-78")
            for build, named in [(other, "sondarel.exe"), (guide, "LEEME.txt"), (later, "Sondarel-1.00-78-win32.zip")]:
                for command in (["attach", self.published], ["check", self.published, self.published / SIGNED]):
                    with self.subTest(command[0], build=build.name):
                        result = signatures(*command, build)
                        self.assertNotEqual(result.returncode, 0, result.stdout)
                        self.assertIn(named, result.stderr)
                self.assertEqual(list(build.glob("*-signed.zip")), [], "no signed zip for a label never published")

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

    def test_each_program_is_signed_at_the_commits_time(self):
        """Windows shows it under Digital Signatures; a time of its own would make every signing
        of the same build different bytes."""
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"]).stdout)
        for name in PROGRAMS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = pathlib.Path(folder) / pathlib.PurePosixPath(name).name
                path.write_bytes(self.program(self.published / SIGNED, name))
                said = run(["osslsigncode", "verify", "-CAfile", self.ca, "-in", path]).stdout
                found = re.search(r"^\s*Signing time: (.+)$", said, re.M)
                self.assertTrue(found, said)
                signed_at = calendar.timegm(time.strptime(" ".join(found.group(1).split()), "%b %d %H:%M:%S %Y GMT"))
                self.assertEqual(signed_at, epoch)

    def test_sign_refuses_a_key_inside_the_checkout(self):
        checkout = pathlib.Path(tempfile.mkdtemp(dir=self.work.name))
        run(["git", "init", "-q", checkout])
        ca, leaf, key = throwaway_ca.make(checkout)  # the key beside the build, inside the checkout
        build = package(checkout / "build")
        signed = signatures("sign", "--certs", leaf, "--key", key, "--authority", ca, build)
        self.assertNotEqual(signed.returncode, 0)
        self.assertIn("inside the checkout", signed.stderr)
        self.assertFalse((build / "signatures").exists())

if __name__ == "__main__":
    unittest.main()
