#!/usr/bin/env bash
# Figures: the port channel, clicks, start-up, size and resource use, each measured
# against a yardstick (the same window written the least way, and a blank window) in
# one run with the virtual port. Every row prints its goal and whether it was met.
# Prints the table and writes it to build/mingw-i686/bench/figures.txt. Not part of the
# tests' pass or fail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_project bench
start_display_if_needed

# sondarel.exe's stripped size when the floor was set: the program grows no larger.
size_goal=27136

run=$build/bench/run
figures=$build/bench/figures.txt
export WINEPREFIX=$build/wine/bench
port=$(mktemp -d)
trap 'rm -rf "$port"; WINEPREFIX=$build/wine/bench wineserver -k 2>/dev/null || true; kill ${xvfb_pid:-} 2>/dev/null || true' EXIT
export VIRTUALPORT_DIR="Z:${port//\//\\}"
wineserver -p 2>/dev/null || true
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

# The run and the machine it ran on, first.
machine="$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
hypervisor=$(lscpu | sed -n 's/^Hypervisor vendor: *//p')
[ -z "$hypervisor" ] || machine+=", $hypervisor virtual machine"
{ date -u '+Run %Y-%m-%d %H:%M UTC'
  echo "$machine, $(free -g | awk '/^Mem:/ {print $2}') GiB, $(wine --version), load average $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$figures"
wine "$run/bench.exe" "Z:${figures//\//\\}" "$size_goal" </dev/null
# Load-time imports: each must be a library of the system's own folder.
imports=$(i686-w64-mingw32-objdump -p "$run/sondarel.exe" | awk '/DLL Name/ {print $3}' | sort)
foreign=
for dll in $imports; do
  [ -n "$(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit)" ] &&
    [ "${dll,,}" != inpout32.dll ] || foreign+=" $dll"
done
printf '%-44s %s  goal: system libraries only: %s\n' "load-time imports of sondarel.exe" "$(echo $imports)" \
  "$([ -z "$foreign" ] && echo PASS || echo "FAIL ($foreign )")" | tee -a "$figures"
printf '%d rows, %d goals missed; load average at the end %s\n' "$(grep -cE ': (PASS|FAIL)' "$figures")" \
  "$(grep -c ': FAIL' "$figures")" "$(cut -d' ' -f1-3 /proc/loadavg)" |
  tee -a "$figures"
echo "Figures: $figures"
