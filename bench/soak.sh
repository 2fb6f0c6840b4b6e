#!/usr/bin/env bash
# Runs the soak benchmark (100,000 ticks in process) in a Wine prefix of its own and prints
# its figures.
# Usage: bench/soak.sh BUILD_DIR [TICKS]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [TICKS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
ticks=${2:-100000}
bin=$build/bin
for f in bench_soak.exe DemoJob.dll; do
  [ -f "$bin/$f" ] || { echo "soak: $bin/$f is missing; build $build first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

template=$build/wine/template
if [ -f "$template/.ready" ]; then
  mkdir -p "$WINEPREFIX"
  cp -al "$template/." "$WINEPREFIX/"
  for f in "$WINEPREFIX"/*.reg; do cp --remove-destination "$template/$(basename "$f")" "$f"; done
else
  echo "soak: making a Wine prefix"
  timeout 300 wineboot -i >/dev/null 2>&1
  timeout 120 wineserver -w
fi
timeout 3600 wine "$bin/bench_soak.exe" "$ticks" </dev/null
