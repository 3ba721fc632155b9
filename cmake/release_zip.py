"""Writes the release zip and its sums from a folder laid out as the package:

    release_zip.py FOLDER ZIP SUMS SOURCE_DIR

Two files of sums, each in the format sha256sum -c reads where it lies: CONTENTS (the
zip's name with .sha256 for .zip) holds those of the files in the zip, for the unpacked
folder; SUMS those of what is published beside it, the zip and CONTENTS.

The same files give the same bytes: entries in name order, each dated from the release's
commit (SOURCE_DATE_EPOCH when set, else the commit date of SOURCE_DIR's checkout), with
fixed modes and no owner, whatever the umask, user or file times of this checkout."""

import hashlib
import os
import pathlib
import subprocess
import sys
import time
import zipfile

EARLIEST_ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def release_epoch(source_dir):
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        commit_date = subprocess.run(["git", "-C", str(source_dir), "log", "-1", "--format=%ct"],
                                     capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        sys.exit("release_zip.py: no git checkout here; set SOURCE_DATE_EPOCH to the release's commit date")
    return int(commit_date)


def zip_time(epoch):
    """The commit's UTC time as a zip stores it: from 1980 on, in steps of two seconds."""
    utc = time.gmtime(epoch)
    return max(EARLIEST_ZIP_TIME, (*utc[:5], utc.tm_sec // 2 * 2))


def entry(name, date_time):
    info = zipfile.ZipInfo(name, date_time)
    info.create_system = 3  # Unix, so that the modes below are read as modes
    mode = 0o755 if name.endswith((".exe", ".dll")) else 0o644
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main(folder, zip_path, sums_path, source_dir):
    folder, zip_path, sums_path = pathlib.Path(folder), pathlib.Path(zip_path), pathlib.Path(sums_path)
    files = sorted(path.relative_to(folder).as_posix() for path in folder.rglob("*") if path.is_file())
    date_time = zip_time(release_epoch(source_dir))
    contents = []
    with zipfile.ZipFile(zip_path, "w") as archive:
        for name in files:
            data = (folder / name).read_bytes()
            archive.writestr(entry(name, date_time), data, compresslevel=9)
            contents.append((hashlib.sha256(data).hexdigest(), name))
    contents_path = zip_path.with_suffix(".sha256")
    write_sums(contents_path, contents)
    write_sums(sums_path, [(hashlib.sha256(path.read_bytes()).hexdigest(), path.name)
                           for path in (zip_path, contents_path)])


def write_sums(path, sums):
    path.write_text("".join(f"{digest}  {name}\n" for digest, name in sums), encoding="ascii", newline="\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
