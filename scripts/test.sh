#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs every test under Wine,
# the window tests on the current X display or on a virtual one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
start_display_if_needed

export WINEPREFIX=$build/wine/unit
wineserver -p
status=0
ctest --preset mingw-i686 "$@" || status=$?
wineserver -k || true
exit $status
