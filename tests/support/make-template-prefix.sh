#!/usr/bin/env bash
# Makes the Wine prefix that every test group copies, once per build tree.
# Usage: make-template-prefix.sh DIR
set -euo pipefail
dir=$1
if [ -f "$dir/.ready" ]; then
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir"
export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
timeout 300 wineboot -i >/dev/null 2>&1
# Without this wait the first StartService in a new prefix can fail with 1053.
timeout 120 wineserver -w
# Lets a test see message boxes (text and caption) in Wine's relay trace.
timeout 60 wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d 'user32.MessageBoxA' /f >/dev/null 2>&1
timeout 60 wineserver -w
touch "$dir/.ready"
