#!/usr/bin/env bash
# Makes the Wine prefix that every test group copies, once per build tree; the demo and the
# bench copy it too when it is there.
# Usage: make-template-prefix.sh DIR [ARCH]
#   ARCH  win32 (the default) or win64: a 64-bit prefix, where the 32-bit program runs under
#         WOW64 with the 32-bit registry view and Program Files (x86), as on a real server.
set -euo pipefail
. "$(dirname "$0")/../../tools/wine-env.sh"
dir=$1
arch=${2:-win32}
case $arch in
  win32 | win64) ;;
  *) echo "make-template-prefix: ARCH must be win32 or win64, not $arch" >&2; exit 2 ;;
esac
if [ -f "$dir/.ready" ]; then
  exit 0
fi
rm -rf "$dir"
wine_env "$dir"
trap wine_end EXIT
WINEARCH=$arch wine_make_prefix
# Lets a test see message boxes (text and caption) in Wine's relay trace.
timeout 60 "$WINE" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d 'user32.MessageBoxA' /f \
  </dev/null >/dev/null 2>&1
timeout 60 "$WINESERVER" -w
touch "$dir/.ready"
