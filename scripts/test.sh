#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs every test under Wine,
# the window tests on the current X display or on a virtual one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
start_display_if_needed

export WINEPREFIX=$build/wine/unit
# A Wine server that stays up, with its services started by a program whose output
# goes nowhere: services started by a test would inherit CTest's pipes and hold them open.
wineserver -p
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
status=0
ctest --preset mingw-i686 "$@" || status=$?
wineserver -k || true
exit $status
