#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs every test under Wine,
# the window tests on the current X display or on a virtual one. The same sources are
# also built with the second compiler (preset clang-i686), and its build's unit tests run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
start_display_if_needed

cmake --preset clang-i686 > "$root/build/clang-configure.log" 2>&1 || { cat "$root/build/clang-configure.log"; exit 1; }
cmake --build --preset clang-i686 -- --no-print-directory > "$root/build/clang-build.log" 2>&1 ||
  { cat "$root/build/clang-build.log"; exit 1; }

# For each prefix the unit tests use, a Wine server that stays up, with its services
# started by a program whose output goes nowhere: services started by a test would
# inherit CTest's pipes and hold them open.
for prefix in nocalibri unit; do
  export WINEPREFIX=$build/wine/$prefix
  wineserver -p 2>/dev/null || true  # already up is fine
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1
done
status=0
ctest --preset mingw-i686 "$@" || status=$?
ctest --preset clang-i686 "$@" || status=$?
for prefix in nocalibri unit; do WINEPREFIX=$build/wine/$prefix wineserver -k || true; done
exit $status
