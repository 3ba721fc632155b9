#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs every test under Wine,
# the window tests on the current X display or on a virtual one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
start_display_if_needed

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
for prefix in nocalibri unit; do WINEPREFIX=$build/wine/$prefix wineserver -k || true; done
exit $status
