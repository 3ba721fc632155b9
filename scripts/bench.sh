#!/usr/bin/env bash
# Figures: the port channel, clicks, start-up, size and resource use, measured side by
# side in one run with the virtual port. Prints the table and writes it to
# build/mingw-i686/bench/figures.txt. Not part of the tests' pass or fail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
start_display_if_needed

run=$build/bench/run
figures=$build/bench/figures.txt
export WINEPREFIX=$build/wine/bench
[ -f "$WINEPREFIX/.sondarel-ready" ] || { rm -rf "$WINEPREFIX"; cp -a "$build/wine/p96" "$WINEPREFIX"; }
port=$(mktemp -d)
trap 'rm -rf "$port"; WINEPREFIX=$build/wine/bench wineserver -k 2>/dev/null || true; kill ${xvfb_pid:-} 2>/dev/null || true' EXIT
export VIRTUALPORT_DIR="Z:${port//\//\\}"
wineserver -p 2>/dev/null || true
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

wine "$run/bench.exe" "Z:${figures//\//\\}" </dev/null
{
  for program in sondarel.exe blank.exe; do
    size=$(stat -c %s "$run/$program")
    printf '%-34s %10d bytes = %.1f KiB (stripped)\n' "size of $program" "$size" "$(echo "$size/1024" | bc -l)"
  done
  printf '%-34s %s\n' "load-time imports of sondarel.exe" \
    "$(i686-w64-mingw32-objdump -p "$run/sondarel.exe" | awk '/DLL Name/ {print $3}' | sort | tr '\n' ' ')"
} | tee -a "$figures"
echo "Figures: $figures"
