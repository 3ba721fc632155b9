"""A certificate authority and code-signing certificates made by openssl for one test run."""

import pathlib
import subprocess

LEAF_EXTENSIONS = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"


def openssl(*arguments):
    subprocess.run(["openssl", *map(str, arguments)], check=True, capture_output=True, timeout=120)


def make(folder):
    """Writes ca.pem, and leaf.pem with its key leaf.key signed by it, into folder; returns
    the three paths."""
    folder = pathlib.Path(folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "ca.key", "-out", folder / "ca.pem",
            "-days", "2", "-subj", "/CN=Sondarel test authority", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    return (folder / "ca.pem", *signer(folder, "leaf", "Sondarel test signer"))


def signer(folder, name, common_name):
    """Another code-signing certificate, NAME.pem with its key NAME.key, from the authority
    that make wrote into folder; returns the two paths."""
    folder = pathlib.Path(folder)
    leaf, key, request, extensions = (folder / f"{name}{suffix}" for suffix in (".pem", ".key", ".csr", ".ext"))
    extensions.write_text(LEAF_EXTENSIONS, encoding="ascii")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", f"/CN={common_name}")
    openssl("x509", "-req", "-in", request, "-CA", folder / "ca.pem", "-CAkey", folder / "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", extensions, "-out", leaf)
    return leaf, key
