#!/usr/bin/env bash
# Figures: the port channel, clicks, start-up, size and resource use, each measured
# against a yardstick (the same window written the least way, and a blank window) in
# one run with the virtual port. Every row prints its goal and its verdict (met, level
# with the yardstick, undecided, worse or missed), or says it cannot be measured here.
# Prints the table and writes it to build/mingw-i686/bench/figures.txt. Not part of the
# tests' pass or fail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_project bench
start_display_if_needed

# sondarel.exe's stripped size when the floor was set (27,136 bytes), and since then the
# longer Spanish reports, which name the search order and the guide's section, and the key
# filter (no key while out of sight, one write a press of Return): the program grows no larger.
size_goal=28672

run=$build/bench/run
figures=$build/bench/figures.txt
wine_prefix "$build/wine" bench
port=$(mktemp -d -p "$scratch")
on_exit+=('wineserver -k 2>/dev/null')
export VIRTUALPORT_DIR="Z:${port//\//\\}"
start_wine_server

# The run and the machine it ran on, first.
machine="$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"
hypervisor=$(lscpu | sed -n 's/^Hypervisor vendor: *//p')
[ -z "$hypervisor" ] || machine+=", $hypervisor virtual machine"
{ date -u '+Run %Y-%m-%d %H:%M UTC'
  echo "$machine, $(free -g | awk '/^Mem:/ {print $2}') GiB, $(wine --version), load average $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$figures"
wine "$run/bench.exe" "Z:${figures//\//\\}" "$size_goal" </dev/null

# Start-up as the Wine server sees it, which a busy machine does not change: the requests
# of the program's main thread from its start to input idle, against the floor's, each
# program started alone on a fresh server that traces every request (3 runs each, in turn).
traces=$build/bench/traces
rm -rf "$traces"
mkdir -p "$traces"
server_requests() {  # PROGRAM ROUND: writes $traces/PROGRAM-ROUND.json
  local trace=$traces/$1-$2.txt
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -f -d2 2>"$trace" &
  local server=$!
  sleep 0.3
  wine "$run/$1.exe" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 240); do
    python3 "$root/scripts/server-requests.py" "$trace" >"$traces/$1-$2.json"
    [ -s "$traces/$1-$2.json" ] && break
    sleep 0.5
  done
  wineserver -k 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$trace"
  [ -s "$traces/$1-$2.json" ] || { echo "$1 did not reach input idle in 2 minutes" >&2; rm -f "$traces/$1-$2.json"; }
}
for round in 1 2 3; do
  if ((round % 2)); then order=(sondarel floor); else order=(floor sondarel); fi
  for program in "${order[@]}"; do server_requests "$program" "$round"; done
done
python3 "$root/scripts/server-requests.py" --row "Wine server requests to idle: sondarel/floor" 1 \
  "$traces"/sondarel-*.json -- "$traces"/floor-*.json | tee -a "$figures"
wineserver -p 2>/dev/null || true
# Load-time imports: each must be a library of the system's own folder.
imports=$(i686-w64-mingw32-objdump -p "$run/sondarel.exe" | awk '/DLL Name/ {print $3}' | sort)
foreign=
for dll in $imports; do
  [ -n "$(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit)" ] &&
    [ "${dll,,}" != inpout32.dll ] || foreign+=" $dll"
done
printf '%-44s %s  goal: system libraries only%s: %s\n' "load-time imports of sondarel.exe" "$(echo $imports)" \
  "${foreign:+ (not:$foreign)}" "$([ -z "$foreign" ] && echo met || echo missed)" | tee -a "$figures"
# Every row ends in a verdict or says it cannot be measured here (bench.exe's lines end
# in CR LF).
rows=$(tr -d '\r' <"$figures")
count() { grep -cE "$1" <<<"$rows" || true; }
verdicts=': (met|missed|worse|undecided|at the floor|as blank|as the floor)$'
printf '%d rows: %d with a goal (%d met, %d level with the yardstick, %d undecided, %d worse or missed), %d not measurable here; load average at the end %s\n' \
  "$(count "$verdicts|cannot be measured")" "$(count "$verdicts")" "$(count ': met$')" \
  "$(count ': (at the floor|as blank|as the floor)$')" "$(count ': undecided$')" "$(count ': (worse|missed)$')" \
  "$(count 'cannot be measured')" "$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$figures"
echo "Figures: $figures"
