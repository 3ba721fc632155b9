#!/usr/bin/env bash
# Makes a 32-bit Wine prefix ready for the program and its tests:
#   scripts/wine-prefix.sh DIR [DPI]
# Wine's own fonts are copied in (a new prefix has none), Calibri is rendered with the
# metric-compatible Carlito, and programs run inside a Wine virtual desktop, which
# takes keys without a window manager and closes windows at once.
set -euo pipefail

prefix=$(realpath -m "$1")
dpi=${2:-96}

export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ ! -f "$prefix/.sondarel-ready" ]; then
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  wineboot -i >/dev/null 2>&1
  cp /usr/share/wine/fonts/* "$prefix/drive_c/windows/Fonts/"
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Calibri /d Carlito /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
  wineserver -w
  touch "$prefix/.sondarel-ready"
fi

if [ ! -f "$prefix/.sondarel-dpi-$dpi" ]; then
  wineserver -k 2>/dev/null || true  # a server left running would keep the old setting
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  wineserver -w
  rm -f "$prefix"/.sondarel-dpi-*
  touch "$prefix/.sondarel-dpi-$dpi"
fi
