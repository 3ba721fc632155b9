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
cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686 -- --no-print-directory >/dev/null

# Wine prefixes: one at 96 DPI, a copy at 144 DPI, and one for the unit tests.
"$root/scripts/wine-prefix.sh" "$build/wine/p96" 96
for copy in p144 unit; do
  [ -f "$build/wine/$copy/.sondarel-ready" ] || { rm -rf "$build/wine/$copy"; cp -a "$build/wine/p96" "$build/wine/$copy"; }
done
"$root/scripts/wine-prefix.sh" "$build/wine/p144" 144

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
