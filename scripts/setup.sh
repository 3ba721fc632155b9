#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (once; later runs find it all
# in place), configures and builds the project and readies its Wine prefixes.
# Sourced by run.sh and test.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/mingw-i686
"$root/scripts/install.sh"

# The build runs no Windows program, but keep Wine away from ~/.wine all the same.
export WINEPREFIX=$build/wine/p96 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

cd "$root"
mkdir -p "$root/build"
cmake --preset mingw-i686 > "$root/build/configure.log" 2>&1 || { cat "$root/build/configure.log"; exit 1; }
cmake --build --preset mingw-i686 -- --no-print-directory > "$root/build/build.log" 2>&1 || { cat "$root/build/build.log"; exit 1; }

# Wine prefixes: one at 96 DPI and copies of it: at 144 DPI, for the unit tests, and
# one where Calibri is not drawn by Carlito.
"$root/scripts/wine-prefix.sh" "$build/wine/p96" 96
for copy in p144 unit nocalibri; do
  [ -f "$build/wine/$copy/.sondarel-ready" ] || { rm -rf "$build/wine/$copy"; cp -a "$build/wine/p96" "$build/wine/$copy"; }
done
"$root/scripts/wine-prefix.sh" "$build/wine/p144" 144
# Changes one setting of a prefix, once: configure_prefix PREFIX MARK REG-ARGUMENTS...
configure_prefix() {
  local prefix=$build/wine/$1
  local mark=$prefix/.sondarel-$2
  shift 2
  [ -f "$mark" ] && return
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true  # a server left running would keep the old setting
  WINEPREFIX=$prefix wine reg "$@" >/dev/null 2>&1 || true
  WINEPREFIX=$prefix wineserver -w
  touch "$mark"
}
# The unit tests' windows need no input, so no virtual desktop: it would stay on the
# display and cover the window tests' one.
for prefix in unit nocalibri; do
  configure_prefix $prefix no-desktop delete 'HKCU\Software\Wine\Explorer' /v Desktop /f
done
configure_prefix nocalibri no-calibri delete 'HKCU\Software\Wine\Fonts\Replacements' /v Calibri /f
configure_prefix nocalibri expect-carlito add 'HKCU\Environment' /v SONDAREL_EXPECT_BUTTON_FACE /d Carlito /f

# Starts a virtual X display when there is none; stopped when the calling script ends.
start_display_if_needed() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    return
  fi
  local number=90
  while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY=":$number"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && return; sleep 0.1; done
  echo "Xvfb did not start" >&2
  return 1
}
