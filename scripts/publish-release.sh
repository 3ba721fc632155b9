#!/usr/bin/env bash
# Records a release in the repository, so that anyone can rebuild it and compare the
# bytes: releases/LABEL/ gets COMMIT (the commit the package was built from), the package's
# SHA256SUMS, the sums of the files in its zip and, when it was signed
# (scripts/signatures.py sign), the signatures and the signed zip's sums. Run after
#   cmake --preset mingw-i686 -DSONDAREL_RELEASE=LABEL && cmake --build --preset mingw-i686 --target package
# on a checkout with nothing uncommitted, then commit releases/LABEL/. A recorded release is
# never written again: a new build of the same version gets a new label (1.00-2, 1.00-3...).
#   scripts/publish-release.sh [BUILD_FOLDER]   (default build/mingw-i686)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/mingw-i686}")

[ -z "$(git -C "$root" status --porcelain --untracked-files=no -- . ':!releases')" ] ||
  { echo "Uncommitted changes: the package would not be the commit's. Commit them and build again." >&2; exit 1; }
zips=()
while IFS= read -r zip; do zips+=("$zip"); done < <(find "$build" -maxdepth 1 -name 'Sondarel-*-win32.zip' | sort)
((${#zips[@]} == 1)) ||
  { echo "$build should hold one package Sondarel-<label>-win32.zip and holds ${#zips[@]}: build the target package in a clean folder." >&2; exit 1; }
zip=${zips[0]}
label=$(basename "$zip" -win32.zip)
label=${label#Sondarel-}
case $label in
  *-dev.*) echo "$(basename "$zip") is a development build: configure with -DSONDAREL_RELEASE=LABEL (a label not yet in releases/) and build again." >&2
           exit 1 ;;
esac
release=$root/releases/$label
if [ -e "$release" ] || [ -n "$(git -C "$root" ls-tree HEAD "releases/$label")" ]; then
  echo "Release $label is recorded already, and a recorded release is never written again: give this build a new label." >&2
  exit 1
fi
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
# What SHA256SUMS names besides the zips (their sums of the files in them) is recorded with it;
# a signed zip needs the signatures that make it from a rebuild.
recorded=("$build/SHA256SUMS")
signed=no
while read -r _ name; do
  case $name in
    *.sha256) recorded+=("$build/$name") ;;
    *-signed.zip) signed=yes ;;
  esac
done <"$build/SHA256SUMS"
if [ $signed = yes ] && ! compgen -G "$build/signatures/*.pem" >/dev/null; then
  echo "SHA256SUMS names a signed zip and $build/signatures/ holds no signatures." >&2; exit 1
fi

mkdir -p "$release"
echo "$commit" >"$release/COMMIT"
cp "${recorded[@]}" "$release/"
if [ $signed = yes ]; then
  mkdir "$release/signatures"
  cp "$build"/signatures/*.pem "$release/signatures/"
fi
echo "Recorded release $label (commit $commit) in ${release#"$root"/}/:"
(cd "$release" && find . -type f | sort)
