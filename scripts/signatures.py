#!/usr/bin/env python3
"""Detached Authenticode signatures for a release, so that it stays reproducible once signed.

    signatures.py sign --certs CERTS --key KEY [--pass-file FILE] [BUILD]
        Signs the three programs of BUILD's package (SHA-256, signing time the commit's),
        keeps each signature as PEM in BUILD/signatures/ and makes the signed package as
        attach does. The key is needed here only; publish-release.sh records the rest.
    signatures.py attach RELEASE [BUILD]
        Attaches the signatures in RELEASE/signatures/ (a recorded release) to the programs of
        BUILD's package, a rebuild of the release's commit: writes Sondarel-<label>-win32-signed.zip,
        its .sha256 and their lines in BUILD/SHA256SUMS. A release without signatures has
        nothing to attach.
    signatures.py check SIGNED_ZIP [BUILD]
        Strips the signature from each program of SIGNED_ZIP and compares every file with
        BUILD's package, byte for byte.

BUILD is build/mingw-i686 of this checkout unless given. Needs osslsigncode (2.5 or later:
the signatures are PEM, which 2.5 and 2.9 both read). This file stands alone, so that it
can be copied beside a release's record before the release's commit is checked out."""

import argparse
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

PROGRAMS = ["sondarel.exe", "puerto-virtual/inpout32.dll", "puerto-virtual/monitor.exe"]
SIGNED_SUFFIX = "-signed"


def fail(message):
    sys.exit(f"signatures.py: {message}")


def osslsigncode(*arguments):
    try:
        return subprocess.run(["osslsigncode", *arguments], capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        fail("osslsigncode is not installed (scripts/install.sh installs it)")


def package(build):
    """The build's unsigned package and its label."""
    zips = sorted(build.glob("Sondarel-*-win32.zip"))
    if len(zips) != 1:
        fail(f"{build} should hold one package Sondarel-<label>-win32.zip, and holds {len(zips)}: "
             "build the target package there")
    return zips[0], zips[0].name[len("Sondarel-"):-len("-win32.zip")]


def signature_name(program):
    return pathlib.PurePosixPath(program).name + ".pem"


def write_sums(path, sums):
    path.write_text("".join(f"{digest}  {name}\n" for digest, name in sums), encoding="ascii", newline="\n")


def signed_package(build, signed_programs):
    """Writes the signed zip beside the unsigned one: the same entries in the same order, with
    the same dates and modes, the programs replaced by their signed files; its sums of the files
    in it; and both in SHA256SUMS after the unsigned package's lines."""
    zip_path, label = package(build)
    sums_path = build / "SHA256SUMS"
    listed = sums_path.read_text(encoding="ascii") if sums_path.is_file() else ""
    if f"{hashlib.sha256(zip_path.read_bytes()).hexdigest()}  {zip_path.name}\n" not in listed:
        fail(f"{sums_path} does not name {zip_path.name} as it is: build the target package again")
    signed_path = build / f"Sondarel-{label}-win32{SIGNED_SUFFIX}.zip"
    contents_path = signed_path.with_suffix(".sha256")
    contents = []
    with zipfile.ZipFile(zip_path) as unsigned, zipfile.ZipFile(signed_path, "w") as signed:
        for entry in unsigned.infolist():
            data = signed_programs.get(entry.filename) or unsigned.read(entry)
            copy = zipfile.ZipInfo(entry.filename, entry.date_time)
            copy.create_system, copy.external_attr, copy.compress_type = (
                entry.create_system, entry.external_attr, entry.compress_type)
            signed.writestr(copy, data, compresslevel=9)
            contents.append((hashlib.sha256(data).hexdigest(), entry.filename))
    write_sums(contents_path, contents)
    ours = {signed_path.name, contents_path.name}
    kept = [line for line in listed.splitlines() if line.split("  ", 1)[-1] not in ours]
    sums_path.write_text("".join(f"{line}\n" for line in kept), encoding="ascii", newline="\n")
    with sums_path.open("a", encoding="ascii", newline="\n") as sums:
        for path in (signed_path, contents_path):
            sums.write(f"{hashlib.sha256(path.read_bytes()).hexdigest()}  {path.name}\n")
    return signed_path


def unpack_programs(zip_path, folder):
    with zipfile.ZipFile(zip_path) as archive:
        names = set(archive.namelist())
        missing = [name for name in PROGRAMS if name not in names]
        if missing:
            fail(f"{zip_path.name} lacks {', '.join(missing)}")
        paths = {}
        for name in PROGRAMS:
            paths[name] = folder / name.replace("/", "_")
            paths[name].write_bytes(archive.read(name))
        return paths


def attach(release, build):
    signatures = release / "signatures"
    pems = sorted(signatures.glob("*.pem")) if signatures.is_dir() else []
    if not pems:
        print(f"{release} has no signatures: the release is unsigned, nothing to attach.")
        return None
    expected = sorted(signature_name(program) for program in PROGRAMS)
    if sorted(path.name for path in pems) != expected:
        fail(f"{signatures} should hold {', '.join(expected)}")
    zip_path, _ = package(build)
    signed = {}
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        for name, unsigned in unpack_programs(zip_path, work).items():
            out = work / (unsigned.name + ".signed")
            result = osslsigncode("attach-signature", "-sigin", str(signatures / signature_name(name)),
                                  "-in", str(unsigned), "-out", str(out))
            # osslsigncode also checks the signer's chain against this machine's authorities and
            # says "Failed" when it cannot, having written the file all the same. Whether to trust
            # the signer is for verify and for Windows; what matters here is that the signature's
            # digest is this rebuild's.
            digests = dict(re.findall(r"^(Current|Calculated) message digest\s*:\s*([0-9A-F]+)", result.stdout, re.M))
            if not out.is_file() or len(digests) != 2 or digests["Current"] != digests["Calculated"]:
                fail(f"the published signature of {name} is not this rebuild's: is it built from the release's "
                     f"commit with its label?\n{result.stdout}{result.stderr}")
            signed[name] = out.read_bytes()
    signed_path = signed_package(build, signed)
    print(f"Attached {len(signed)} signatures: {signed_path}")
    return signed_path


def sign(build, certs, key, pass_file):
    zip_path, _ = package(build)
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
        ["git", "-C", str(pathlib.Path(__file__).resolve().parent), "log", "-1", "--format=%ct"],
        capture_output=True, text=True, check=True).stdout.strip()
    signatures = build / "signatures"
    signatures.mkdir(exist_ok=True)
    signed = {}
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        for name, unsigned in unpack_programs(zip_path, work).items():
            out = work / (unsigned.name + ".signed")
            # A fixed signing time: the same key signs the same build to the same bytes.
            # (-st: the older name of -time, which 2.5 and 2.9 both take.)
            options = ["-h", "sha256", "-certs", str(certs), "-key", str(key), "-st", epoch]
            if pass_file:
                options += ["-readpass", str(pass_file)]
            result = osslsigncode("sign", *options, "-in", str(unsigned), "-out", str(out))
            if result.returncode != 0:
                fail(f"signing {name} failed:\n{result.stdout}{result.stderr}")
            pem = signatures / signature_name(name)
            pem.unlink(missing_ok=True)
            result = osslsigncode("extract-signature", "-pem", "-in", str(out), "-out", str(pem))
            if result.returncode != 0:
                fail(f"extracting the signature of {name} failed:\n{result.stdout}{result.stderr}")
            signed[name] = out.read_bytes()
    # The published signed package is made as every rebuild makes it, from the PEM files; it
    # must hold exactly the files just signed.
    signed_path = attach(build, build)
    with zipfile.ZipFile(signed_path) as archive:
        for name, data in signed.items():
            if archive.read(name) != data:
                fail(f"{name} with its signature attached is not the signed file: the file as built "
                     "must be a multiple of 8 bytes, with its checksum right and no certificate table")
    print(f"Signed {', '.join(signed)}; signatures in {signatures}")


def check(signed_zip, build):
    zip_path, _ = package(build)
    different = []
    with tempfile.TemporaryDirectory() as work, zipfile.ZipFile(signed_zip) as signed, \
            zipfile.ZipFile(zip_path) as rebuilt:
        work = pathlib.Path(work)
        if sorted(signed.namelist()) != sorted(rebuilt.namelist()):
            fail(f"{signed_zip.name} and {zip_path.name} hold different files")
        for name in signed.namelist():
            data = signed.read(name)
            if name in PROGRAMS:
                signed_file, stripped = work / "signed", work / "stripped"
                signed_file.write_bytes(data)
                stripped.unlink(missing_ok=True)
                result = osslsigncode("remove-signature", "-in", str(signed_file), "-out", str(stripped))
                if result.returncode != 0:
                    fail(f"{name} in {signed_zip.name} has no signature to strip:\n{result.stdout}{result.stderr}")
                data = stripped.read_bytes()
            same = data == rebuilt.read(name)
            print(f"{'same' if same else 'DIFFERENT'}  {name}{' (signature stripped)' if name in PROGRAMS else ''}")
            if not same:
                different.append(name)
    if different:
        fail(f"{', '.join(different)} differ from the rebuild")
    print(f"{signed_zip.name} is {zip_path.name} signed: every file the same once stripped.")


def main():
    default_build = pathlib.Path(__file__).resolve().parents[1] / "build" / "mingw-i686"
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    signing = commands.add_parser("sign")
    signing.add_argument("--certs", type=pathlib.Path, required=True, help="the certificate chain, PEM")
    signing.add_argument("--key", type=pathlib.Path, required=True, help="the private key, PEM")
    signing.add_argument("--pass-file", type=pathlib.Path, help="a file holding the key's password")
    attaching = commands.add_parser("attach")
    attaching.add_argument("release", type=pathlib.Path)
    checking = commands.add_parser("check")
    checking.add_argument("signed_zip", type=pathlib.Path)
    for command in (signing, attaching, checking):
        command.add_argument("build", type=pathlib.Path, nargs="?", default=default_build)
    arguments = parser.parse_args()
    build = arguments.build.resolve()
    if arguments.command == "sign":
        sign(build, arguments.certs, arguments.key, arguments.pass_file)
    elif arguments.command == "attach":
        attach(arguments.release.resolve(), build)
    else:
        check(arguments.signed_zip.resolve(), build)


if __name__ == "__main__":
    main()
