#!/usr/bin/env bash
# Records a release in the repository, so that anyone can rebuild it and compare the
# bytes: releases/VERSION/ gets COMMIT (the commit the package was built from) and the
# package's SHA256SUMS and the sums of the files in its zip. Run after
#   cmake --build --preset mingw-i686 --target package
# on a checkout with nothing uncommitted, then commit releases/VERSION/.
#   scripts/publish-release.sh [BUILD_FOLDER]   (default build/mingw-i686)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/mingw-i686}")

[ -z "$(git -C "$root" status --porcelain --untracked-files=no -- . ':!releases')" ] ||
  { echo "Uncommitted changes: the package would not be the commit's. Commit them and build again." >&2; exit 1; }
zip=$(find "$build" -maxdepth 1 -name 'Sondarel-*-win32.zip' | sort | tail -1)
[ -n "$zip" ] || { echo "No package in $build: build the target package first." >&2; exit 1; }
# The package must be this commit's: its sums are checked where they lie, and its zip's
# entries are dated from the commit it was made from.
(cd "$build" && sha256sum --quiet --strict -c SHA256SUMS) ||
  { echo "$build/SHA256SUMS does not match the package beside it." >&2; exit 1; }
commit=$(git -C "$root" rev-parse HEAD)
commit_time=$(git -C "$root" log -1 --format=%ct)
python3 - "$zip" "$commit_time" <<'PY' || { echo "The package was not built from $commit: build it again." >&2; exit 1; }
import sys, time, zipfile
utc = time.gmtime(int(sys.argv[2]))
expected = max((1980, 1, 1, 0, 0, 0), (*utc[:5], utc.tm_sec // 2 * 2))
sys.exit(any(entry.date_time != expected for entry in zipfile.ZipFile(sys.argv[1]).infolist()))
PY

version=$(basename "$zip" -win32.zip)
version=${version#Sondarel-}
release=$root/releases/$version
mkdir -p "$release"
echo "$commit" >"$release/COMMIT"
cp "$build/SHA256SUMS" "${zip%.zip}.sha256" "$release/"
echo "Recorded release $version (commit $commit) in ${release#"$root"/}/:"
ls "$release"
