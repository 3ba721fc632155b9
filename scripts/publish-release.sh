#!/usr/bin/env bash
# Records a release in the repository, so that anyone can rebuild it and compare the
# bytes: releases/LABEL/ gets COMMIT (the commit the package was built from), the package's
# SHA256SUMS, the sums of the files in its zip and, when it was signed
# (scripts/signatures.py sign), the signatures with the certificate that made them and its
# authority, and the signed zip's sums. Run after
#   cmake --preset mingw-i686 -B build/release -DSONDAREL_RELEASE=LABEL -DBUILD_TESTING=OFF
#   cmake --build build/release -j8 --target package
# on a checkout with nothing uncommitted, then commit releases/LABEL/ and push. A recorded
# release is never written again: a new build of the same version gets a new label (1.00-2,
# 1.00-3...).
#
# What is recorded is what the commit builds: the commit is checked out afresh in a worktree
# of its own, built there with the release preset (what ships, no tests), and the package at
# hand is recorded only when it is that build byte for byte, its signed zip included.
#   scripts/publish-release.sh [BUILD_FOLDER]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
refuse() { echo "publish-release.sh: $*" >&2; exit 1; }

[ -z "$(git -C "$root" status --porcelain --untracked-files=no -- . ':!releases')" ] ||
  refuse "$root has uncommitted changes, so the package would not be the commit's. Commit them (git commit -a) or put them away (git stash), then build the package again: cmake --build $build --target package"

# A signing key belongs outside the checkout, where no git add, copy or backup of it takes it along.
keys=()
while IFS= read -r -d '' file; do
  case ${file,,} in
    *.pfx | *.p12 | *.pvk) keys+=("$file") ;;
    *) grep -qs -- '-----BEGIN [A-Z ]*PRIVATE KEY-----' "$file" && keys+=("$file") ;;
  esac
done < <(find "$root" -path "$root/.git" -prune -o -type f \( -iname '*.key' -o -iname '*.pem' -o -iname '*.pfx' \
                -o -iname '*.p12' -o -iname '*.pvk' \) -print0)
((${#keys[@]} == 0)) ||
  refuse "a private key lies inside the checkout: ${keys[*]#"$root"/}. Move it out (as to ~/firma/), keep it only there, and sign with --key from there."

zips=()
while IFS= read -r zip; do zips+=("$zip"); done < <(find "$build" -maxdepth 1 -name 'Sondarel-*-win32.zip' | sort)
((${#zips[@]} == 1)) ||
  refuse "$build should hold one package Sondarel-<label>-win32.zip and holds ${#zips[@]}: build it with cmake --build $build --target package"
zip=${zips[0]}
label=$(basename "$zip" -win32.zip)
label=${label#Sondarel-}
rule=$(grep -v '^#' "$root/cmake/release-label.txt")
case $label in
  *-dev.*) refuse "$(basename "$zip") is a development build: configure it with a release label, cmake --preset mingw-i686 -B $build -DSONDAREL_RELEASE=${label%%-dev.*}-<number> -DBUILD_TESTING=OFF, and build the package again." ;;
esac
[[ $label =~ $rule ]] ||
  refuse "$label is no release label (cmake/release-label.txt: $rule): configure with cmake --preset mingw-i686 -B $build -DSONDAREL_RELEASE=<version>-<number> -DBUILD_TESTING=OFF and build the package again."

# A label is recorded once in the whole history: here, on any branch, tag or remote branch,
# and upstream as it is now.
upstream=$(git -C "$root" rev-parse --abbrev-ref --symbolic-full-name '@{upstream}' 2>/dev/null || true)
if [ -n "$upstream" ]; then
  remote=$(git -C "$root" config "branch.$(git -C "$root" symbolic-ref --short HEAD).remote")
  git -C "$root" fetch --quiet "$remote" ||
    refuse "$remote cannot be reached to see whether it records $label already: publish when it can be."
fi
holders=()
[ -e "$root/releases/$label" ] && holders+=("this work tree")
while read -r ref symbolic; do
  [ -z "$symbolic" ] && git -C "$root" cat-file -e "$ref:releases/$label" 2>/dev/null && holders+=("$ref")
done < <(git -C "$root" for-each-ref --format='%(refname:short) %(symref)' refs/heads refs/tags refs/remotes)
if ((${#holders[@]} == 0)) && [ -n "$(git -C "$root" log --all --full-history --format=%h -1 -- "releases/$label")" ]; then
  holders+=("the history")
fi
if ((${#holders[@]})); then
  numbers=$( { ls "$root/releases" 2>/dev/null
               git -C "$root" for-each-ref --format='%(refname)' refs/heads refs/tags refs/remotes |
                 while read -r ref; do git -C "$root" ls-tree --name-only "$ref:releases" 2>/dev/null || true; done; } |
             sed -n "s/^${label%-*}-\([0-9]*\)$/\1/p" | sort -n | tail -1)
  refuse "release $label is recorded already (in ${holders[*]}), and a recorded release is never written again: configure the build with a new label, cmake --preset mingw-i686 -B $build -DSONDAREL_RELEASE=${label%-*}-$((${numbers:-1} + 1)) -DBUILD_TESTING=OFF, and build the package again."
fi

# Releases are built with the release preset; another compiler's files differ in every byte.
if [ -f "$build/CMakeCache.txt" ]; then
  toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [[ $toolchain == */cmake/mingw-i686.cmake ]] ||
    refuse "$build is built with ${toolchain:-no toolchain file}, and releases are built with the mingw-i686 preset: cmake --preset mingw-i686 -B build/release -DSONDAREL_RELEASE=$label -DBUILD_TESTING=OFF && cmake --build build/release -j8 --target package, then publish build/release."
fi
(cd "$build" && sha256sum --quiet --strict -c SHA256SUMS) ||
  refuse "$build/SHA256SUMS does not match the package beside it: build the package again, cmake --build $build --target package (and sign it again)."
recorded=("$build/SHA256SUMS")
signed=no
while read -r _ name; do
  case $name in
    *.sha256) recorded+=("$build/$name") ;;
    *-signed.zip) signed=yes ;;
  esac
done <"$build/SHA256SUMS"
if [ $signed = yes ]; then
  for name in sondarel.exe.pem inpout32.dll.pem monitor.exe.pem signer.crt authority.crt; do
    [ -f "$build/signatures/$name" ] ||
      refuse "SHA256SUMS names a signed zip and $build/signatures/ lacks $name: sign again with scripts/signatures.py sign."
  done
fi

# The commit, built afresh where nothing of this checkout's work tree or build can reach.
commit=$(git -C "$root" rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/sondarel-publish.XXXXXX")
clean=$work/sondarel
cleanup() {
  git -C "$root" worktree remove --force "$clean" 2>/dev/null || true
  rm -rf "$work"
  git -C "$root" worktree prune 2>/dev/null || true
}
trap cleanup EXIT
git -C "$root" worktree add --quiet --detach "$clean" "$commit"
echo "Building $commit afresh in a worktree of its own, as the release preset builds it (log: $work/build.log)..."
if ! (cd "$clean" && cmake --preset mingw-i686 -DSONDAREL_RELEASE="$label" -DBUILD_TESTING=OFF &&
      cmake --build --preset mingw-i686 --target package) >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" >&2
  refuse "the clean build of $commit failed (above); nothing was recorded."
fi
fresh=$clean/build/mingw-i686
# same KIND: the package's files of that kind (unsigned, signed) are the clean build's, byte for byte.
same() {
  python3 - "$build" "$fresh" "$commit" "$label" "$1" <<'PY'
import pathlib, sys, zipfile
build, fresh, commit, label, kind = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), *sys.argv[3:]
names = sorted(line.split("  ", 1)[1] for line in (build / "SHA256SUMS").read_text(encoding="ascii").splitlines())
different = []
for name in (name for name in names if ("-signed." in name) == (kind == "signed")):
    ours, theirs = build / name, fresh / name
    if not theirs.is_file():
        different.append(f"{name} (the clean build makes none)")
    elif ours.read_bytes() != theirs.read_bytes():
        if name.endswith(".zip"):
            with zipfile.ZipFile(ours) as a, zipfile.ZipFile(theirs) as b:
                entries = sorted(set(a.namelist()) | set(b.namelist()))
                inside = [entry for entry in entries if entry not in a.namelist() or entry not in b.namelist()
                          or a.read(entry) != b.read(entry) or a.getinfo(entry).date_time != b.getinfo(entry).date_time]
            name += f" ({', '.join(inside) or 'its layout'} inside it)"
        different.append(name)
# SHA256SUMS itself, its lines of that kind: one left out would leave its file unchecked and unrecorded.
ours, theirs = ([line for line in (folder / "SHA256SUMS").read_text(encoding="ascii").splitlines()
                 if ("-signed." in line) == (kind == "signed")] for folder in (build, fresh))
if ours != theirs:
    different.append("SHA256SUMS")
if different:
    sys.exit(f"publish-release.sh: {'; '.join(different)} in {build} differ from the clean build of {commit}: the package "
             f"is not what the commit builds (built with changes since put away, with another compiler, or from another "
             f"commit). Build it again at this commit, cmake --preset mingw-i686 -B {build} -DSONDAREL_RELEASE={label} "
             f"-DBUILD_TESTING=OFF && cmake --build {build} -j8 --target package (and sign it again), then publish.")
PY
}
same unsigned || exit 1
if [ $signed = yes ]; then
  # The signed zip must be the clean build with the package's signatures attached.
  python3 "$root/scripts/signatures.py" attach "$build" "$fresh" >"$work/attach.log" 2>&1 ||
    { cat "$work/attach.log" >&2; refuse "the package's signatures do not attach to the clean build of $commit: sign the package built from the commit."; }
  same signed || exit 1
fi

release=$root/releases/$label
mkdir -p "$release"
echo "$commit" >"$release/COMMIT"
cp "${recorded[@]}" "$release/"
if [ $signed = yes ]; then
  mkdir "$release/signatures"
  cp "$build"/signatures/{sondarel.exe.pem,inpout32.dll.pem,monitor.exe.pem,signer.crt,authority.crt} "$release/signatures/"
fi
echo "Recorded release $label (commit $commit), the same bytes as its clean build, in ${release#"$root"/}/:"
(cd "$release" && find . -type f | sort)
echo "Next: git add releases/$label && git commit -m \"Release $label recorded\" && git push"
