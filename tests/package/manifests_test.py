"""The winget and Scoop manifests made from recorded releases, as a package-manager reviewer and
the two clients take them: every file valid against the schema its project publishes (read by
jsonschema, in schemas/), and the clients' own rules, re-implemented small below from their code,
giving the right answers: Scoop finds the package on 32-bit, 64-bit and ARM Windows, its checkver
finds the newest release and its autoupdate the next one's zip and hash, signed or not; winget
offers it on every Windows it installs a portable zip on, and orders the releases as they were made."""

import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import jsonschema
import yaml

SOURCE = pathlib.Path(__file__).resolve().parents[2]
MAKER = SOURCE / "packaging" / "make_manifests.py"
SCHEMAS = pathlib.Path(__file__).resolve().parent / "schemas"
ADDRESS = "https://descargas.example.org/sondarel"
# The releases of the fixture, oldest first, and whether each was signed.
RELEASES = [("1.00", False), ("1.00-2", True), ("1.00-9", False), ("1.00-10", True)]


def make(release, out):
    return subprocess.run([sys.executable, str(MAKER), str(release), ADDRESS + "/", str(out)],
                          capture_output=True, text=True, timeout=60)


def recorded_sums(release):
    return {name: digest for digest, name in
            (line.split("  ", 1) for line in (release / "SHA256SUMS").read_text(encoding="ascii").splitlines())}


def schema(name):
    return json.loads((SCHEMAS / name).read_text(encoding="utf-8"))


# Scoop (lib/manifest.ps1): a property is looked up under the architecture first, then at the top
# level; an architecture is supported when a url is found for it. On ARM64 without an "arm64"
# anywhere in the manifest, Windows 11 (build 22000 on) asks for 64bit and Windows 10 for 32bit.
def scoop_arch_specific(prop, manifest, architecture):
    value = manifest.get("architecture", {}).get(architecture, {}).get(prop)
    return value or manifest.get(prop) or None


def scoop_supported_architecture(manifest, architecture, windows_build):
    if architecture == "arm64" and not re.search(r"['\"]arm64[\"']", json.dumps(manifest)):
        architecture = "64bit" if windows_build >= 22000 else "32bit"
    return architecture if scoop_arch_specific("url", manifest, architecture) else None


# Scoop's substitution (lib/core.ps1) and the uses checkver.ps1 and autoupdate.ps1 make of it.
def scoop_substitute(text, substitutions, regex_escape=False):
    for name, value in substitutions.items():
        text = text.replace(name, re.escape(value) if regex_escape else value)
    return text


def dotnet_regex(pattern):
    """A .NET pattern as Python's re reads it: named groups are (?<name>...) there."""
    return re.compile(re.sub(r"\(\?<([A-Za-z]\w*)>", r"(?P<\1>", pattern))


def scoop_checkver(manifest, page):
    """The version checkver.ps1 reads from the page (the first match), and the named groups it
    hands to autoupdate."""
    match = dotnet_regex(manifest["checkver"]["regex"]).search(page)
    if not match:
        return None, {}
    groups = {name: value or "" for name, value in match.groupdict().items()}
    return groups["version"], groups


def scoop_autoupdate(manifest, version, groups, hash_files):
    """The url and hash autoupdate.ps1 writes for version: the url from the autoupdate template,
    the hash found in the text file its hash url names (hash_files: {url: text})."""
    substitutions = {"$version": version, **{"$match" + name.title(): value for name, value in groups.items()}}
    update = manifest["autoupdate"]
    url = scoop_substitute(update["url"], substitutions)
    basename = url.rsplit("/", 1)[1]
    hashing = dict(substitutions, **{"$url": url, "$baseurl": url.rsplit("/", 1)[0], "$basename": basename})
    text = hash_files.get(scoop_substitute(update["hash"]["url"], hashing))
    if text is None:
        return url, None
    regex = scoop_substitute(update["hash"]["regex"], {"$sha256": "([a-fA-F0-9]{64})"})
    found = dotnet_regex(scoop_substitute(regex, hashing, regex_escape=True)).search(text)
    return url, found.group(1).lower() if found else None


# winget (src/AppInstallerSharedLib/Versions.cpp): a version is split at its dots; each part is
# its leading number (strtoull's) and the rest as text; trailing parts that are 0 with no text
# go; parts compare by number, then an empty rest is greater than any text, else text by text;
# a version that is another's prefix is the lesser.
def winget_part(text):
    match = re.match(r"\s*([+-]?)(\d+)", text)
    if not match:
        return (0, text)
    number = int(match.group(2)) % 2**64
    return ((-number) % 2**64 if match.group(1) == "-" else number, text[match.end():])


def winget_parts(version):
    parts = [winget_part(part) for part in version.split(".")]
    while parts and parts[-1] == (0, ""):
        parts.pop()
    return parts


def winget_less(a, b):
    for (number_a, rest_a), (number_b, rest_b) in zip(winget_parts(a), winget_parts(b)):
        if number_a != number_b:
            return number_a < number_b
        if rest_a != rest_b:
            return rest_a != "" and (rest_b == "" or rest_a < rest_b)
    return len(winget_parts(a)) < len(winget_parts(b))


# winget (src/AppInstallerCLICore/Workflows/ManifestComparator.cpp): an installer is offered when
# the system's version is at least its MinimumOSVersion; a portable one only from Windows 10 1903.
WINGET_PORTABLE_FLOOR = "10.0.18362"


def winget_offers(installer, windows_version):
    return not winget_less(windows_version, installer.get("MinimumOSVersion", "0"))


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        work = pathlib.Path(cls.work.name)
        # Release 1.00 as recorded, and later ones of the same files under labels of their own,
        # some signed; the historical re-record 1.00-r1 lies beside them as it does in releases/.
        releases = work / "releases"
        shutil.copytree(SOURCE / "releases" / "1.00", releases / "1.00")
        shutil.copytree(SOURCE / "releases" / "1.00-r1", releases / "1.00-r1")
        contents = (SOURCE / "releases" / "1.00" / "Sondarel-1.00-win32.sha256").read_text(encoding="ascii")
        for number, (label, signed) in enumerate(RELEASES[1:], start=1):
            record = releases / label
            record.mkdir()
            (record / f"Sondarel-{label}-win32.sha256").write_text(contents, encoding="ascii")
            lines = f"{f'{number:x}' * 64}  Sondarel-{label}-win32.zip\n{'c' * 64}  Sondarel-{label}-win32.sha256\n"
            if signed:
                lines += f"{f'{number + 5:x}' * 64}  Sondarel-{label}-win32-signed.zip\n"
            (record / "SHA256SUMS").write_text(lines, encoding="ascii")
        # A later label whose recording stopped after its COMMIT (the disk full, say): no release yet.
        (releases / "1.00-11").mkdir()
        (releases / "1.00-11" / "COMMIT").write_text("0" * 40 + "\n", encoding="ascii")
        cls.releases = {label: releases / label for label, _ in RELEASES}
        cls.made = {}
        for label, release in cls.releases.items():
            out = work / "out" / label
            result = make(release, out)
            assert result.returncode == 0, result.stdout + result.stderr
            winget = {}
            for path in (out / "winget").iterdir():
                document = yaml.safe_load(path.read_text(encoding="utf-8"))
                winget[document["ManifestType"]] = document
            scoop = json.loads((out / "scoop" / "sondarel.json").read_text(encoding="utf-8"))
            latest = out / "latest.txt"
            cls.made[label] = (winget, scoop, latest.read_text(encoding="ascii") if latest.is_file() else None)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def package(self, label):
        """The zip a release offers for download, and its SHA-256 as recorded."""
        sums = recorded_sums(self.releases[label])
        name = next(n for n in (f"Sondarel-{label}-win32-signed.zip", f"Sondarel-{label}-win32.zip") if n in sums)
        return f"{ADDRESS}/{label}/{name}", sums[name]

    def test_every_manifest_is_valid_against_its_published_schema(self):
        validators = {kind: jsonschema.Draft7Validator(schema(f"winget.manifest.{kind}.1.12.0.json"))
                      for kind in ("version", "installer", "defaultLocale")}
        scoop_validator = jsonschema.Draft7Validator(schema("scoop.schema.json"))
        for label, (winget, scoop, _) in self.made.items():
            with self.subTest(label):
                self.assertEqual(sorted(winget), sorted(validators))
                for kind, validator in validators.items():
                    errors = [f"{kind}: {'/'.join(map(str, e.path))}: {e.message}" for e in validator.iter_errors(winget[kind])]
                    self.assertEqual(errors, [])
                self.assertEqual([f"{'/'.join(map(str, e.path))}: {e.message}" for e in scoop_validator.iter_errors(scoop)],
                                 [])
                url, digest = self.package(label)
                installer = winget["installer"]["Installers"][0]
                self.assertEqual((installer["InstallerUrl"], installer["InstallerSha256"].lower()), (url, digest))
                locale = winget["defaultLocale"]
                self.assertTrue(locale.get("PublisherUrl") and locale.get("InstallationNotes"), "a reviewer asks for both")
                self.assertEqual((locale["License"], scoop["license"]), ("Proprietary", "Proprietary"))

    def test_scoop_finds_the_package_on_every_windows_it_runs_on(self):
        cases = [("32bit", 19045), ("64bit", 19045), ("64bit", 22631), ("arm64", 19045), ("arm64", 22631)]
        for label, (_, scoop, _) in self.made.items():
            url, digest = self.package(label)
            for architecture, build in cases:
                with self.subTest(label, architecture=architecture, windows_build=build):
                    found = scoop_supported_architecture(scoop, architecture, build)
                    self.assertIsNotNone(found, "scoop install: doesn't support current architecture")
                    self.assertEqual((scoop_arch_specific("url", scoop, found), scoop_arch_specific("hash", scoop, found)),
                                     (url, digest))

    def test_scoop_shims_and_persisted_files_are_files_the_package_holds(self):
        """A shim of a window program opens a console beside it, and Scoop makes an empty file in
        place of a persisted one the package lacks (an empty inpout32.dll fails at the first click
        as a damaged library would): the user's copied library can only be named in notes."""
        for label, (_, scoop, _) in self.made.items():
            shipped = {line.split("  ", 1)[1] for line in
                       (self.releases[label] / f"Sondarel-{label}-win32.sha256").read_text(encoding="ascii").splitlines()}
            with self.subTest(label):
                bins = scoop.get("bin", [])
                targets = [entry[0] if isinstance(entry, list) else entry for entry in ([bins] if isinstance(bins, str) else bins)]
                self.assertEqual([target.replace("\\", "/") for target in targets], ["puerto-virtual/monitor.exe"])
                persisted = [entry[0] if isinstance(entry, list) else entry for entry in
                             (scoop.get("persist") if isinstance(scoop.get("persist"), list) else [scoop.get("persist")])
                             if entry]
                self.assertLessEqual({name.replace("\\", "/") for name in persisted}, shipped)
                notes = " ".join(scoop["notes"]).replace("$dir", r"C:\Users\u\scoop\apps\sondarel\current")
                self.assertIn(r"inpout32.dll en C:\Users\u\scoop\apps\sondarel\current", notes)

    def test_scoop_checkver_finds_the_newest_release_and_autoupdate_its_zip_and_hash(self):
        latest = {label: page for label, (_, _, page) in self.made.items()}
        self.assertEqual(set(latest.values()), {"Sondarel-1.00-10-win32-signed.zip\n"},
                         "every release's manifests name the newest recorded, never their own when it is older")
        hash_files = {f"{ADDRESS}/{label}/SHA256SUMS": (release / "SHA256SUMS").read_text(encoding="ascii")
                      for label, release in self.releases.items()}
        # What checkver reads, and the autoupdate it gives from the manifest of every older release,
        # whichever kind of zip the newest one is.
        pages = [("the published latest.txt", latest["1.00"], "1.00-10"),
                 ("an unsigned newest", "Sondarel-1.00-9-win32.zip\n", "1.00-9"),
                 ("a signed newest", "Sondarel-1.00-2-win32-signed.zip\n", "1.00-2")]
        for case, page, newest in pages:
            for label, (_, scoop, _) in self.made.items():
                with self.subTest(case, manifest_of=label):
                    version, groups = scoop_checkver(scoop, page)
                    self.assertEqual(version, newest)
                    self.assertEqual(scoop_autoupdate(scoop, version, groups, hash_files), self.package(newest))

    def test_winget_offers_the_zip_on_every_windows_it_installs_a_portable_on(self):
        windows = [("10 1903", WINGET_PORTABLE_FLOOR + ".0"), ("10 22H2", "10.0.19045.5371"), ("11 24H2", "10.0.26100.2894")]
        for label, (winget, _, _) in self.made.items():
            installer = winget["installer"]
            for name, version in windows:
                with self.subTest(label, windows=name):
                    self.assertTrue(winget_offers(installer, version), installer.get("MinimumOSVersion"))

    def test_winget_orders_the_releases_as_they_were_made(self):
        labels = [label for label, _ in RELEASES]
        # The comparison as re-implemented orders the labels themselves wrongly, as winget does.
        self.assertTrue(winget_less("1.00-10", "1.00-2"))
        versions = {label: self.made[label][0]["version"]["PackageVersion"] for label in labels}
        for older, newer in zip(labels, labels[1:]):
            with self.subTest(older=versions[older], newer=versions[newer]):
                self.assertTrue(winget_less(versions[older], versions[newer]))
                self.assertFalse(winget_less(versions[newer], versions[older]))
        for label in labels:
            winget = self.made[label][0]
            self.assertEqual({document["PackageVersion"] for document in winget.values()}, {versions[label]})

    def test_what_is_no_release_or_no_address_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            empty = pathlib.Path(folder) / "1.00-9"
            empty.mkdir()
            historic = pathlib.Path(self.work.name) / "releases" / "1.00-r1"
            for release, address, said in [(empty, ADDRESS, "no recorded release"),
                                           (historic, ADDRESS, "no release label"),
                                           (self.releases["1.00"], "descargas", "http or https URL")]:
                with self.subTest(said):
                    out = pathlib.Path(folder) / "out"
                    result = subprocess.run([sys.executable, str(MAKER), str(release), address, str(out)],
                                            capture_output=True, text=True, timeout=60)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(said, result.stderr)
                    self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
