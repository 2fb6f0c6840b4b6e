#!/usr/bin/env bash
# Runs the soak benchmark (100,000 ticks in process) in a Wine prefix of its own and prints
# its figures.
# Usage: bench/soak.sh BUILD_DIR [TICKS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [TICKS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
ticks=${2:-100000}
bin=$build/bin
for f in bench_soak.exe DemoJob.dll; do
  [ -f "$bin/$f" ] || { echo "soak: $bin/$f is missing; build $build first" >&2; exit 2; }
done
. "$here/../tools/wine-env.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
wine_env "$work/prefix"
cleanup() {
  wine_end
  rm -rf "$work"
}
trap cleanup EXIT

# The test bed's template prefix when the build tree has one; else a new prefix (~20 s).
if ! wine_copy_template "$build/wine/template"; then
  echo "soak: making a Wine prefix"
  wine_make_prefix
fi
timeout 3600 wine "$bin/bench_soak.exe" "$ticks" </dev/null
