"""The winget and Scoop manifests made from a recorded release: read by a YAML parser and a
JSON parser, they name the recorded zip and its SHA-256 from the release's SHA256SUMS, and
carry every field their schemas require.

The published schemas come in no Debian or npm package, so no schema validator reads them
here: the required fields and patterns below are taken from winget's 1.12.0 schemas (version,
installer, defaultLocale) and from Scoop's manifest schema and documentation."""

import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

SOURCE = pathlib.Path(__file__).resolve().parents[2]
MAKER = SOURCE / "packaging" / "make_manifests.py"
ADDRESS = "https://descargas.example.org/sondarel"

WINGET_REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType", "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType", "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher", "PackageName", "License",
                      "ShortDescription", "ManifestType", "ManifestVersion"],
}
WINGET_INSTALLER_REQUIRED = ["Architecture", "InstallerUrl", "InstallerSha256"]  # InstallerType: here or at the top
WINGET_PATTERNS = {
    "PackageIdentifier": r"[^.\s\\/:*?\"<>|\x01-\x1f]{1,32}(\.[^.\s\\/:*?\"<>|\x01-\x1f]{1,32}){1,7}",
    "PackageVersion": r"[^\\/:*?\"<>|\x01-\x1f]+",
    "ManifestVersion": r"(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){2}",
    "MinimumOSVersion": r"(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){0,3}",
    "DefaultLocale": r"([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*",
    "PackageLocale": r"([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*",
    "InstallerSha256": r"[A-Fa-f0-9]{64}",
    "InstallerUrl": r"[Hh][Tt][Tt][Pp][Ss]?://.+",
}
SCOOP_REQUIRED = ["version", "homepage", "license"]
SCOOP_KEYS = {"version", "description", "homepage", "license", "architecture", "bin", "shortcuts", "checkver",
              "autoupdate", "notes", "depends", "suggest", "persist", "extract_dir", "url", "hash", "##"}


def make(release, out):
    return subprocess.run([sys.executable, str(MAKER), str(release), ADDRESS + "/", str(out)],
                          capture_output=True, text=True, timeout=60)


def recorded_sums(release):
    return {name: digest for digest, name in
            (line.split("  ", 1) for line in (release / "SHA256SUMS").read_text(encoding="ascii").splitlines())}


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        work = pathlib.Path(cls.work.name)
        # Release 1.00 as recorded, and a signed release of the same files under a label of its own.
        signed = work / "releases" / "1.00-5"
        signed.mkdir(parents=True)
        digests = recorded_sums(SOURCE / "releases" / "1.00")
        shutil.copyfile(SOURCE / "releases" / "1.00" / "Sondarel-1.00-win32.sha256",
                        signed / "Sondarel-1.00-5-win32.sha256")
        (signed / "SHA256SUMS").write_text(
            f"{digests['Sondarel-1.00-win32.zip']}  Sondarel-1.00-5-win32.zip\n"
            f"{'ab' * 32}  Sondarel-1.00-5-win32-signed.zip\n", encoding="ascii")
        cls.releases = {"1.00": (SOURCE / "releases" / "1.00", "Sondarel-1.00-win32.zip"),
                        "1.00-5": (signed, "Sondarel-1.00-5-win32-signed.zip")}
        cls.made = {}
        for label, (release, _) in cls.releases.items():
            out = work / "out" / label
            result = make(release, out)
            assert result.returncode == 0, result.stdout + result.stderr
            winget = {}
            for path in (out / "winget").iterdir():
                document = yaml.safe_load(path.read_text(encoding="utf-8"))
                winget[document["ManifestType"]] = document
            cls.made[label] = (winget, json.loads((out / "scoop" / "sondarel.json").read_text(encoding="utf-8")))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_winget_files_carry_what_the_schema_requires_and_name_the_recorded_zip(self):
        for label, (release, zip_name) in self.releases.items():
            winget, _ = self.made[label]
            with self.subTest(label):
                self.assertEqual(sorted(winget), sorted(WINGET_REQUIRED))
                for kind, required in WINGET_REQUIRED.items():
                    document = winget[kind]
                    self.assertEqual([field for field in required if document.get(field) in (None, "", [])], [], kind)
                    self.assertEqual(document["PackageVersion"], label, "a version is a string, never a number")
                    self.assertEqual(document["ManifestVersion"], "1.12.0")
                    self.assertEqual(document["PackageIdentifier"], "Sondarel.Sondarel")
                installer = winget["installer"]
                self.assertEqual(len(installer["Installers"]), 1)
                entry = installer["Installers"][0]
                self.assertEqual([field for field in WINGET_INSTALLER_REQUIRED if not entry.get(field)], [])
                self.assertEqual((entry["Architecture"], installer["InstallerType"], installer["NestedInstallerType"]),
                                 ("x86", "zip", "portable"))
                self.assertEqual(installer["NestedInstallerFiles"],
                                 [{"RelativeFilePath": "sondarel.exe", "PortableCommandAlias": "sondarel"}])
                self.assertEqual(installer["MinimumOSVersion"], "5.1.2600.5512", "Windows XP SP3")
                self.assertEqual(entry["InstallerUrl"], f"{ADDRESS}/{label}/{zip_name}")
                self.assertEqual(entry["InstallerSha256"].lower(), recorded_sums(release)[zip_name])
                self.assertEqual((winget["version"]["DefaultLocale"], winget["defaultLocale"]["PackageLocale"]),
                                 ("es-ES", "es-ES"))
                for document in winget.values():
                    for field, value in [*document.items(), *entry.items()]:
                        if field in WINGET_PATTERNS:
                            self.assertIsInstance(value, str, field)
                            self.assertRegex(value, f"^(?:{WINGET_PATTERNS[field]})$", field)

    def test_scoop_manifest_carries_what_the_schema_requires_and_updates_from_sha256sums(self):
        for label, (release, zip_name) in self.releases.items():
            _, scoop = self.made[label]
            with self.subTest(label):
                self.assertEqual([field for field in SCOOP_REQUIRED if not scoop.get(field)], [])
                self.assertLessEqual(set(scoop), SCOOP_KEYS, "the schema allows no other keys")
                self.assertEqual(scoop["version"], label)
                self.assertRegex(scoop["version"], r"^[\w.\-+_]+$")
                url, digest = scoop["architecture"]["32bit"]["url"], scoop["architecture"]["32bit"]["hash"]
                self.assertEqual((url, digest), (f"{ADDRESS}/{label}/{zip_name}", recorded_sums(release)[zip_name]))
                # What the package holds, from the release's own list of the files in its zip.
                contents = (release / f"Sondarel-{label}-win32.sha256").read_text(encoding="ascii")
                shipped = {line.split("  ", 1)[1] for line in contents.splitlines()}
                self.assertEqual(scoop["bin"], "sondarel.exe")
                self.assertEqual([target.replace("\\", "/") for target, _ in scoop["shortcuts"]],
                                 ["sondarel.exe", "puerto-virtual/monitor.exe"])
                self.assertLessEqual({target.replace("\\", "/") for target, _ in scoop["shortcuts"]}, shipped)
                self.assertEqual(re.search(scoop["checkver"]["regex"], zip_name).group(1), label)
                # Scoop's autoupdate for this very release: the URL from $version, and the hash read
                # from SHA256SUMS beside it with its $sha256 and $basename.
                update = scoop["autoupdate"]["architecture"]["32bit"]
                self.assertEqual(update["url"].replace("$version", label), url)
                self.assertEqual(update["hash"]["url"].replace("$baseurl", url.rsplit("/", 1)[0]),
                                 f"{ADDRESS}/{label}/SHA256SUMS")
                regex = update["hash"]["regex"].replace("$sha256", "([a-fA-F0-9]{64})").replace(
                    "$basename", re.escape(zip_name))
                found = re.search(regex, (release / "SHA256SUMS").read_text(encoding="ascii"))
                self.assertEqual(found.group(1) if found else None, digest)

    def test_a_folder_that_is_no_recorded_release_or_a_bad_address_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            empty = pathlib.Path(folder) / "1.00-9"
            empty.mkdir()
            self.assertNotEqual(make(empty, pathlib.Path(folder) / "out").returncode, 0)
            result = subprocess.run([sys.executable, str(MAKER), str(SOURCE / "releases" / "1.00"), "descargas",
                                     str(pathlib.Path(folder) / "out")], capture_output=True, text=True, timeout=60)
            self.assertNotEqual(result.returncode, 0)
            self.assertFalse((pathlib.Path(folder) / "out").exists())


if __name__ == "__main__":
    unittest.main()
