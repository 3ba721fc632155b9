"""A certificate authority and a code-signing certificate made by openssl for one test run."""

import pathlib
import subprocess

LEAF_EXTENSIONS = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"


def make(folder):
    """Writes ca.pem, and leaf.pem with its key leaf.key signed by it, into folder; returns
    the three paths."""
    folder = pathlib.Path(folder)
    ca, ca_key, leaf, leaf_key = (folder / name for name in ("ca.pem", "ca.key", "leaf.pem", "leaf.key"))
    extensions = folder / "leaf.ext"
    extensions.write_text(LEAF_EXTENSIONS, encoding="ascii")
    for command in (
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
         "-subj", "/CN=Sondarel test authority", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign"],
        ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", leaf_key, "-out", folder / "leaf.csr",
         "-subj", "/CN=Sondarel test signer"],
        ["x509", "-req", "-in", folder / "leaf.csr", "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
         "-extfile", extensions, "-out", leaf],
    ):
        subprocess.run(["openssl", *map(str, command)], check=True, capture_output=True, timeout=120)
    return ca, leaf, leaf_key
