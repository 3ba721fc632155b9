#!/usr/bin/env bash
# Runs a Windows program under Wine in one of the project's prefixes, made first when it
# is not there yet (test discovery runs the test programs before any test has):
#   scripts/wine-emulator.sh FOLDER NAME PROGRAM [ARGUMENT...]
set -euo pipefail
folder=$1 name=$2
shift 2
"$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh" "$folder" "$name"
export WINEPREFIX=$folder/$name WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
exec wine "$@"
