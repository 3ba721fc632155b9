#!/usr/bin/env python3
"""Writes the package manifests of a recorded release for winget and Scoop:

    make_manifests.py RELEASE ADDRESS [OUT]

RELEASE is the release's record, releases/<label>/; ADDRESS the address under which each
release's files are published in a folder named by its label (ADDRESS/<label>/SHA256SUMS,
ADDRESS/<label>/Sondarel-<label>-win32.zip...); OUT is build/manifests/<label>/ unless given.
The package is the signed zip when the release was signed, else the zip; its SHA-256 comes
from the release's SHA256SUMS, never from a file at hand.

OUT/winget/ gets the three files of a multi-file manifest (version, installer, and the es-ES
default locale), schema 1.12.0, as the community repository takes them today; OUT/scoop/
sondarel.json a Scoop manifest whose autoupdate reads the next release's hash from its
SHA256SUMS."""

import json
import pathlib
import re
import sys

IDENTIFIER = "Sondarel.Sondarel"
MANIFEST_VERSION = "1.12.0"
# Windows XP SP3 is 5.1, build 2600, service pack revision 5512.
MINIMUM_OS_VERSION = "5.1.2600.5512"
LICENSE = "Proprietary"  # the project publishes no licence of its own
SHORT_DESCRIPTION = "Enciende y apaga un aparato conectado a la línea D0 del puerto paralelo (0x378)."
DESCRIPTION = ("Una ventana con dos botones: ENCENDER escribe 1 y APAGAR escribe 0 en el registro de datos "
               "del puerto paralelo (0x378) a través de la biblioteca de puertos inpout32.dll. Incluye un "
               "puerto virtual y su monitor, en puerto-virtual, para probarlo sin el aparato.")
MONITOR_SHORTCUT = "Sondarel - monitor del puerto virtual"


def fail(message):
    sys.exit(f"make_manifests.py: {message}")


def quoted(text):
    """A YAML scalar in double quotes: versions stay strings ("1.00", not the number 1.0)."""
    return json.dumps(text, ensure_ascii=False)


def published_package(release):
    """(label, zip name, SHA-256) of what the release offers for download."""
    label = release.name
    sums_path = release / "SHA256SUMS"
    if not sums_path.is_file():
        fail(f"{release} is no recorded release: it has no SHA256SUMS")
    sums = {}
    for line in sums_path.read_text(encoding="ascii").splitlines():
        match = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
        if not match:
            fail(f"{sums_path}: not a line of sha256sum: {line!r}")
        sums[match.group(2)] = match.group(1)
    for name in (f"Sondarel-{label}-win32-signed.zip", f"Sondarel-{label}-win32.zip"):
        if name in sums:
            return label, name, sums[name]
    fail(f"{sums_path} names no Sondarel-{label}-win32.zip")


def winget(label, url, sha256):
    header = "# yaml-language-server: $schema=https://aka.ms/winget-manifest.{}.{}.schema.json\n\n"
    common = f"PackageIdentifier: {IDENTIFIER}\nPackageVersion: {quoted(label)}\n"
    footer = "ManifestType: {}\nManifestVersion: " + MANIFEST_VERSION + "\n"
    return {
        f"{IDENTIFIER}.yaml": header.format("version", MANIFEST_VERSION) + common
        + "DefaultLocale: es-ES\n" + footer.format("version"),
        f"{IDENTIFIER}.installer.yaml": header.format("installer", MANIFEST_VERSION) + common
        + f"MinimumOSVersion: {quoted(MINIMUM_OS_VERSION)}\n"
        + "InstallerType: zip\n"
        + "NestedInstallerType: portable\n"
        + "NestedInstallerFiles:\n"
        + "  - RelativeFilePath: sondarel.exe\n"
        + "    PortableCommandAlias: sondarel\n"
        + "Installers:\n"
        + "  - Architecture: x86\n"
        + f"    InstallerUrl: {quoted(url)}\n"
        + f"    InstallerSha256: {sha256.upper()}\n"
        + footer.format("installer"),
        f"{IDENTIFIER}.locale.es-ES.yaml": header.format("defaultLocale", MANIFEST_VERSION) + common
        + "PackageLocale: es-ES\n"
        + "Publisher: Sondarel\n"
        + "PackageName: Sondarel\n"
        + f"License: {quoted(LICENSE)}\n"
        + f"ShortDescription: {quoted(SHORT_DESCRIPTION)}\n"
        + f"Description: {quoted(DESCRIPTION)}\n"
        + "Moniker: sondarel\n"
        + "Tags:\n  - puerto-paralelo\n  - relé\n  - inpout32\n"
        + footer.format("defaultLocale"),
    }


def scoop(label, address, zip_name, url, sha256):
    template = zip_name.replace(label, "$version")
    return {
        "version": label,
        "description": SHORT_DESCRIPTION,
        "homepage": f"{address}/",
        "license": LICENSE,
        "architecture": {"32bit": {"url": url, "hash": sha256}},
        "bin": "sondarel.exe",
        "shortcuts": [["sondarel.exe", "Sondarel"], ["puerto-virtual\\monitor.exe", MONITOR_SHORTCUT]],
        # The address's own listing of release folders, until the project has a host that says
        # which release is the newest.
        "checkver": {"url": f"{address}/", "regex": r"Sondarel-([\d.]+(?:-[\d.]+)?)-win32"},
        "autoupdate": {
            "architecture": {"32bit": {
                "url": f"{address}/$version/{template}",
                "hash": {"url": "$baseurl/SHA256SUMS", "regex": r"$sha256\s+$basename"},
            }},
        },
    }


def main(release, address, out=None):
    release = pathlib.Path(release).resolve()
    address = address.rstrip("/")
    if not re.match(r"https?://[^/]+", address):
        fail(f"{address}: the download address is an http or https URL")
    label, zip_name, sha256 = published_package(release)
    out = pathlib.Path(out) if out else pathlib.Path(__file__).resolve().parents[1] / "build" / "manifests" / label
    url = f"{address}/{label}/{zip_name}"
    (out / "winget").mkdir(parents=True, exist_ok=True)
    (out / "scoop").mkdir(parents=True, exist_ok=True)
    for name, text in winget(label, url, sha256).items():
        (out / "winget" / name).write_text(text, encoding="utf-8", newline="\n")
    (out / "scoop" / "sondarel.json").write_text(
        json.dumps(scoop(label, address, zip_name, url, sha256), ensure_ascii=False, indent=4) + "\n",
        encoding="utf-8", newline="\n")
    print(f"Manifests of release {label} ({zip_name}, {url}) in {out}:")
    for path in sorted(out.rglob("*")):
        if path.is_file():
            print(f"  {path.relative_to(out)}")


if __name__ == "__main__":
    if not 3 <= len(sys.argv) <= 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
