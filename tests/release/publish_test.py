"""Publishing as the release manager, a second builder and a downloader do it, for real, in a
scratch repository: a clone of this checkout as it stands, with an upstream of its own. The
shell blocks of docs/releasing.md are run as they are written (the publishing commands with the
trial certificate, the rebuild, the downloader's steps for both zips); and what
publish-release.sh must refuse is refused with the command that mends it, recording nothing: a
label recorded anywhere (from the release's own commit, only upstream, or only in the work tree
before it is committed), the label cached after recording, no release labels, uncommitted changes
seen from another folder, a key inside the checkout, a package built from a change since put away
or whose sums are not its build's, a Clang build."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import throwaway_ca

SOURCE = pathlib.Path(__file__).resolve().parents[2]
RELEASING = (SOURCE / "docs" / "releasing.md").read_text(encoding="utf-8")
ADDRESS = "https://descargas.example.org/sondarel"
LABEL = "1.00-2"
PACKAGE, SIGNED = f"Sondarel-{LABEL}-win32.zip", f"Sondarel-{LABEL}-win32-signed.zip"
IDENTITY = ["-c", "user.name=Responsable", "-c", "user.email=responsable@example.org", "-c", "commit.gpgsign=false"]


def run(command, cwd, env=None, timeout=600):
    return subprocess.run([str(part) for part in command], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)


def ok(result):
    assert result.returncode == 0, f"{result.args}:\n{result.stdout[-4000:]}{result.stderr[-4000:]}"
    return result


def git(repo, *arguments):
    return ok(run(["git", *IDENTITY, *arguments], cwd=repo)).stdout.strip()


def releasing_block(containing):
    """The fenced shell blocks of docs/releasing.md that hold a text, in order."""
    blocks = [block for block in re.findall(r"^ *```sh\n(.*?)^ *```", RELEASING, re.S | re.M) if containing in block]
    assert blocks, f"docs/releasing.md has no shell block with {containing!r}"
    return [re.sub(r"^ +", "", block, flags=re.M) for block in blocks]


def bash(script, cwd, env=None):
    return run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=env)


def source_files():
    """The checkout's files as git sees them (tracked, or new and not ignored)."""
    listed = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True).stdout
    return sorted({name for name in listed.decode().split("\0") if name and (SOURCE / name).is_file()})


def scratch(folder):
    """A bare upstream and a clone of it holding this checkout as it stands, committed and pushed."""
    upstream, clone = folder / "upstream.git", folder / "sondarel"
    ok(run(["git", "clone", "-q", "--bare", SOURCE, upstream], cwd=folder))
    ok(run(["git", "clone", "-q", upstream, clone], cwd=folder))
    for name in source_files():
        (clone / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(SOURCE / name, clone / name)
        shutil.copymode(SOURCE / name, clone / name)
    git(clone, "add", "-A")
    git(clone, "commit", "-q", "--allow-empty", "-m", "As it stands")
    git(clone, "push", "-q")
    return upstream, clone


def configure_and_package(clone, label, preset="mingw-i686", folder="build/release"):
    configured = run(["cmake", "--preset", preset, "-B", folder, f"-DSONDAREL_RELEASE={label}", "-DBUILD_TESTING=OFF"],
                     cwd=clone)
    if configured.returncode != 0:
        return configured
    return run(["cmake", "--build", folder, "-j8", "--target", "package"], cwd=clone)


def recorded(clone):
    releases = clone / "releases"
    return {str(p.relative_to(releases)): p.read_bytes() for p in releases.rglob("*") if p.is_file()}


class ScratchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="publish-")
        cls.folder = pathlib.Path(cls.work.name)
        # Everything a script puts in the temporary folder goes into this test's own.
        (cls.folder / "tmp").mkdir()
        cls.env = dict(os.environ, TMPDIR=str(cls.folder / "tmp"), GIT_AUTHOR_NAME="Responsable",
                       GIT_AUTHOR_EMAIL="responsable@example.org", GIT_COMMITTER_NAME="Responsable",
                       GIT_COMMITTER_EMAIL="responsable@example.org")
        cls.upstream, cls.clone = scratch(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def publish(self, build="build/release", cwd=None):
        return run(["bash", self.clone / "scripts" / "publish-release.sh", self.clone / build], cwd=cwd or self.clone,
                   env=self.env)

    def assertRefused(self, result, *said):
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        message = " ".join(result.stderr.split())
        for text in said:
            self.assertIn(text, message)
        self.assertNotIn("Recorded release", result.stdout)


class Publish(ScratchTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The publishing commands, signed with the trial certificate, pushed upstream.
        trial = releasing_block("openssl req -x509")[0]
        commands = releasing_block("bash scripts/publish-release.sh build/release")[0]
        commands = re.sub(r"^python3 scripts/signatures.py sign .*$", lambda _: trial.strip(), commands, flags=re.M)
        commands = commands.replace("https://<host>/sondarel", ADDRESS)
        cls.published = bash(commands, cls.clone, cls.env)
        ok(cls.published)
        cls.release_commit = (cls.clone / "releases" / LABEL / "COMMIT").read_text(encoding="ascii").strip()
        cls.record_commit = git(cls.clone, "rev-parse", "HEAD")
        cls.branch = git(cls.clone, "rev-parse", "--abbrev-ref", "HEAD")
        cls.build = cls.clone / "build" / "release"

    def test_the_release_is_recorded_once_from_its_clean_build_and_pushed(self):
        self.assertIn(f"Building {self.release_commit} afresh", self.published.stdout)
        record = self.clone / "releases" / LABEL
        self.assertEqual(sorted(str(p.relative_to(record)) for p in record.rglob("*") if p.is_file()),
                         ["COMMIT", "SHA256SUMS", f"Sondarel-{LABEL}-win32-signed.sha256", f"Sondarel-{LABEL}-win32.sha256",
                          "signatures/authority.crt", "signatures/inpout32.dll.pem", "signatures/monitor.exe.pem",
                          "signatures/signer.crt", "signatures/sondarel.exe.pem"])
        self.assertEqual(git(self.clone, "rev-parse", f"{self.record_commit}~1"), self.release_commit)
        pushed = run(["git", "merge-base", "--is-ancestor", self.record_commit, self.branch], cwd=self.upstream)
        self.assertEqual(pushed.returncode, 0, "the record is pushed upstream")
        self.assertEqual((record / "SHA256SUMS").read_bytes(), (self.build / "SHA256SUMS").read_bytes())
        self.assertEqual(git(self.clone, "worktree", "list", "--porcelain").count("worktree "), 1, "its worktree gone")
        self.assertEqual(list((self.folder / "tmp").glob("sondarel-publish.*")), [], "nothing left in the temporary folder")
        manifests = self.clone / "build" / "manifests" / LABEL
        self.assertEqual((manifests / "latest.txt").read_text(encoding="ascii"), f"{SIGNED}\n")

    def test_a_recorded_label_is_refused_from_its_own_commit_and_when_only_upstream_has_it(self):
        before = recorded(self.clone)
        # A second build of 1.00-2 at the release's own commit, which never holds its record,
        # signed with another key.
        git(self.clone, "checkout", "-q", self.release_commit)
        self.addCleanup(git, self.clone, "checkout", "-q", self.branch)
        self.assertFalse((self.clone / "releases" / LABEL).exists())
        ok(configure_and_package(self.clone, LABEL, folder="build/again"))
        (self.folder / "other").mkdir()
        ca, leaf, key = throwaway_ca.make(self.folder / "other")
        ok(run([sys.executable, "scripts/signatures.py", "sign", "--certs", leaf, "--key", key, "--authority", ca,
                "build/again"], cwd=self.clone))
        self.assertRefused(self.publish("build/again"), f"release {LABEL} is recorded already",
                           "cmake --preset mingw-i686 -B", "-DSONDAREL_RELEASE=1.00-3")
        git(self.clone, "checkout", "-q", self.branch)
        # 1.00-5, recorded by someone else and pushed, is not here until publish looks upstream.
        other = self.folder / "colleague"
        ok(run(["git", "clone", "-q", self.upstream, other], cwd=self.folder))
        (other / "releases" / "1.00-5").mkdir()
        (other / "releases" / "1.00-5" / "COMMIT").write_text("0" * 40 + "\n", encoding="ascii")
        git(other, "add", "releases")
        git(other, "commit", "-q", "-m", "Release 1.00-5 recorded")
        git(other, "push", "-q")
        ok(configure_and_package(self.clone, "1.00-5", folder="build/upstream"))
        self.assertRefused(self.publish("build/upstream"), "release 1.00-5 is recorded already (in origin/",
                           "-DSONDAREL_RELEASE=1.00-6")
        self.assertEqual(recorded(self.clone), before)

    def test_a_label_recorded_in_the_work_tree_and_not_yet_committed_is_refused(self):
        # As publish leaves it before git add: run again (signed again, say), it must not write it
        # over; packaged at a later commit, it is another commit's.
        record = self.clone / "releases" / "1.00-7"
        record.mkdir()
        self.addCleanup(shutil.rmtree, record, True)
        head = git(self.clone, "rev-parse", "HEAD")
        (record / "COMMIT").write_text(head + "\n", encoding="ascii")
        (record / "SHA256SUMS").write_text(f"{'0' * 64}  Sondarel-1.00-7-win32.zip\n", encoding="ascii")
        before = recorded(self.clone)
        ok(configure_and_package(self.clone, "1.00-7", folder="build/work-tree"))
        self.assertRefused(self.publish("build/work-tree"), "release 1.00-7 is recorded already (in this work tree)",
                           "-DSONDAREL_RELEASE=1.00-8")
        self.assertEqual(recorded(self.clone), before)
        git(self.clone, "checkout", "-q", "--detach")
        self.addCleanup(git, self.clone, "checkout", "-q", self.branch)
        git(self.clone, "commit", "-q", "--allow-empty", "-m", "Something after, the record still not added")
        later = git(self.clone, "rev-parse", "HEAD")
        again = configure_and_package(self.clone, "1.00-7", folder="build/work-tree")
        self.assertNotEqual(again.returncode, 0)
        self.assertIn(f"Release 1.00-7 is recorded from commit {head}, and this is {later}",
                      " ".join((again.stdout + again.stderr).split()))
        self.assertEqual(recorded(self.clone), before)

    def test_a_recorded_label_is_packaged_only_at_its_commit_and_the_refusal_says_how_to_go_on(self):
        # Where the record is in the tree (the label cached in build/release after recording), and
        # at a later commit made from the release's own, whose tree has no record of it.
        git(self.clone, "checkout", "-q", self.release_commit)
        self.addCleanup(git, self.clone, "checkout", "-q", self.branch)
        (self.clone / "NOTAS").write_text("Otra cosa.\n", encoding="utf-8")
        git(self.clone, "add", "NOTAS")
        git(self.clone, "commit", "-q", "-m", "Something after the release")
        later = git(self.clone, "rev-parse", "HEAD")
        for commit, folder in [(self.record_commit, "build/release"), (later, "build/later")]:
            with self.subTest(commit=commit[:12]):
                git(self.clone, "checkout", "-q", commit)
                if folder == "build/release":
                    again = run(["cmake", "--build", folder, "--target", "package"], cwd=self.clone)
                else:
                    again = configure_and_package(self.clone, LABEL, folder=folder)
                self.assertNotEqual(again.returncode, 0)
                said = " ".join((again.stdout + again.stderr).split())
                self.assertIn(f"Release {LABEL} is recorded from commit {self.release_commit}, and this is {commit}", said)
                self.assertIn("configure again with -DSONDAREL_RELEASE= for a development build", said)

    def test_what_is_no_release_label_is_refused_by_configure_and_by_publish(self):
        for label in ("1x00", "1.00-dev.0123456789ab", "1.00-2a"):
            with self.subTest(configure=label):
                configured = run(["cmake", "--preset", "mingw-i686", "-B", "build/labels", f"-DSONDAREL_RELEASE={label}"],
                                 cwd=self.clone)
                self.assertNotEqual(configured.returncode, 0)
                self.assertIn("is no release label", " ".join(configured.stderr.split()))
        # A development build, and its package named 1x00 by hand, as publish meets them.
        ok(configure_and_package(self.clone, "", folder="build/labels"))
        development = self.clone / "build" / "labels"
        commit = git(self.clone, "rev-parse", "HEAD")[:12]
        renamed = self.folder / "renamed"
        renamed.mkdir()
        for suffix in (".zip", ".sha256"):
            shutil.copyfile(development / f"Sondarel-1.00-dev.{commit}-win32{suffix}", renamed / f"Sondarel-1x00-win32{suffix}")
        ok(bash("sha256sum Sondarel-1x00-win32.zip Sondarel-1x00-win32.sha256 > SHA256SUMS", renamed))
        for build, said in [(renamed, "1x00 is no release label"),
                            (development, "is a development build: configure it with a release label")]:
            with self.subTest(publish=build.name):
                self.assertRefused(self.publish(build), said, "-DSONDAREL_RELEASE=")

    def test_uncommitted_changes_and_a_key_in_the_checkout_are_refused_wherever_publish_runs_from(self):
        before = recorded(self.clone)
        readme = self.clone / "README.md"
        readme.write_text(readme.read_text(encoding="utf-8") + "\nA change.\n", encoding="utf-8")
        self.addCleanup(git, self.clone, "checkout", "--", "README.md")
        self.assertRefused(self.publish(cwd=self.folder), "has uncommitted changes", "git stash")
        git(self.clone, "checkout", "--", "README.md")
        _, _, key = throwaway_ca.make(pathlib.Path(tempfile.mkdtemp(dir=self.folder)))
        for place in ("firma.key", "build/release/llave.pem"):
            with self.subTest(place):
                shutil.copyfile(key, self.clone / place)
                self.addCleanup((self.clone / place).unlink, missing_ok=True)
                self.assertRefused(self.publish(cwd=self.folder), f"a private key lies inside the checkout: {place}")
                (self.clone / place).unlink()
        self.assertEqual(recorded(self.clone), before)

    def test_a_second_builder_rebuilds_the_release_and_a_downloader_checks_either_zip(self):
        # The rebuild, from a fresh clone of upstream, checking the zip the manager published.
        given = self.folder / "given" / SIGNED
        given.parent.mkdir()
        shutil.copyfile(self.build / SIGNED, given)
        rebuild = releasing_block("signatures.py attach")[0]
        rebuild = rebuild.replace("release=1.00 ", f"release={LABEL} ").replace(
            "<the address you have this repository from>", str(self.upstream)).replace(
            "<a signed zip you were given>", str(given))
        second = self.folder / "second"
        second.mkdir()
        rebuilt = bash(rebuild, second, self.env)
        self.assertEqual(rebuilt.returncode, 0, rebuilt.stdout[-3000:] + rebuilt.stderr[-3000:])
        self.assertIn("same bytes", rebuilt.stdout)
        self.assertIn(f"{SIGNED} is release {LABEL} signed by CN=Firma de prueba", rebuilt.stdout)
        # The downloader's steps for each zip, in a folder with what was downloaded; then with the
        # zip damaged.
        for block, zip_name in zip(releasing_block("sha256sum --ignore-missing -c SHA256SUMS"), (PACKAGE, SIGNED)):
            self.assertIn(zip_name, block)
            for case in ("as published", "damaged"):
                with self.subTest(zip_name, case=case):
                    downloads = pathlib.Path(tempfile.mkdtemp(dir=self.folder))
                    for name in ("SHA256SUMS", zip_name, zip_name.replace(".zip", ".sha256")):
                        shutil.copyfile(self.build / name, downloads / name)
                    if case == "damaged":
                        data = bytearray((downloads / zip_name).read_bytes())
                        data[len(data) // 2] ^= 1
                        (downloads / zip_name).write_bytes(bytes(data))
                    checked = bash(block, downloads)
                    self.assertEqual(checked.returncode == 0, case == "as published", checked.stdout + checked.stderr)


class PublishRefusals(ScratchTest):
    """What the commit does not build is never recorded: each case costs a build or two."""

    def test_a_package_built_from_a_change_since_put_away_is_refused_naming_the_program(self):
        table = self.clone / "window" / "Form1Description.h"
        table.write_text(table.read_text(encoding="utf-8").replace('L"ENCENDER"', 'L"ENCENDIDO"'), encoding="utf-8")
        ok(configure_and_package(self.clone, "1.00-3"))
        git(self.clone, "stash", "-q")
        self.assertEqual(git(self.clone, "status", "--porcelain", "--untracked-files=no"), "")
        self.assertRefused(self.publish(), "sondarel.exe inside it", "differ from the clean build of",
                           "-DSONDAREL_RELEASE=1.00-3")
        self.assertFalse((self.clone / "releases" / "1.00-3").exists())

    def test_a_package_whose_sums_are_not_its_builds_is_refused_naming_the_file(self):
        ok(configure_and_package(self.clone, "1.00-4", folder="build/sums"))
        package = "Sondarel-1.00-4-win32"

        def windows_line_ends(folder):  # opened and saved on Windows, SHA256SUMS made again to match
            contents = folder / f"{package}.sha256"
            contents.write_bytes(contents.read_bytes().replace(b"\n", b"\r\n"))
            ok(bash(f"sha256sum {package}.zip {package}.sha256 > SHA256SUMS", folder))

        def one_line_fewer(folder):  # the .sha256 then neither checked by downloaders nor recorded
            ok(bash(f"sha256sum {package}.zip > SHA256SUMS", folder))

        for named, change in [(f"{package}.sha256", windows_line_ends), ("SHA256SUMS", one_line_fewer)]:
            with self.subTest(change.__name__):
                folder = self.clone / "build" / change.__name__
                folder.mkdir()
                for name in ("CMakeCache.txt", "SHA256SUMS", f"{package}.zip", f"{package}.sha256"):
                    shutil.copyfile(self.clone / "build" / "sums" / name, folder / name)
                change(folder)
                published = self.publish(folder)
                self.assertRefused(published, "differ from the clean build of", "-DSONDAREL_RELEASE=1.00-4")
                differing = re.match(rf"publish-release.sh: (.*?) in {re.escape(str(folder))} differ", published.stderr)
                self.assertIn(named, differing.group(1).split("; ") if differing else [], published.stderr)
                self.assertFalse((self.clone / "releases" / "1.00-4").exists())

    def test_a_clang_build_is_refused(self):
        ok(configure_and_package(self.clone, "1.00-3", preset="clang-i686", folder="build/clang-i686"))
        self.assertRefused(self.publish("build/clang-i686"), "releases are built with the mingw-i686 preset")
        self.assertFalse((self.clone / "releases" / "1.00-3").exists())


if __name__ == "__main__":
    unittest.main()
