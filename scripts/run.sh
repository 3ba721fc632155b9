#!/usr/bin/env bash
# Runs Sondarel. When no port library is installed, the project's virtual port stands
# in for it, staged in a run folder on the program's search path (never beside the
# built program). On a display it runs until closed; without one it starts a virtual
# display, takes a screenshot of the window, prints its path and closes the program.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

program=$build/program/sondarel.exe
run=$build/run
export WINEPREFIX=$build/wine/run
[ -f "$WINEPREFIX/.sondarel-ready" ] || { rm -rf "$WINEPREFIX"; cp -a "$build/wine/p96" "$WINEPREFIX"; }
mkdir -p "$run"

if [ -e "$WINEPREFIX/drive_c/windows/system32/inpout32.dll" ] || [ -e "$(dirname "$program")/inpout32.dll" ]; then
  echo "Using the installed port library."
else
  mkdir -p "$run/puerto-virtual"
  cp "$build/virtualport/inpout32.dll" "$run/puerto-virtual/"
  export WINEPATH="Z:${run//\//\\}\\puerto-virtual"
  echo "No port library installed: using the virtual port (state and journal in the prefix's"
  echo "  user folder, AppData\\Local\\VirtualPort)."
fi

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  cd "$run"
  exec wine "$program"
fi

start_display_if_needed
wineserver -p 2>/dev/null || true
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
cd "$run"
wine "$program" </dev/null &
program_pid=$!
window=$(wine "$build/tests/e2e/probe.exe" form 30000 </dev/null)
read -r left top width height < <(python3 -c 'import json,sys; print(*json.loads(sys.argv[1])["frame"])' "$window")
sleep 1
import -window root -crop "${width}x${height}+${left}+${top}" "$run/sondarel.png"
echo "Screenshot: $run/sondarel.png"
xdotool key alt+F4
wait "$program_pid"
wineserver -k || true
