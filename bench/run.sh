#!/usr/bin/env bash
# Runs the benchmark in a Wine prefix of its own and prints its figures.
# Usage: bench/run.sh BUILD_DIR [IDLE_SECONDS]
#   BUILD_DIR     a build tree made with the mingw toolchain (bench targets are built with all)
#   IDLE_SECONDS  length of the idle window, 120 by default
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [IDLE_SECONDS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
idle=${2:-120}
bin=$build/bin
for f in bench_driver.exe bench_minimal_service.exe bench_com_minimal_service.exe TovrinGenerateSBInvSVC.EXE \
  DemoJob.dll; do
  [ -f "$bin/$f" ] || { echo "bench: $bin/$f is missing; build $build first" >&2; exit 2; }
done
. "$here/../tools/wine-env.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
wine_env "$work/prefix"
cleanup() {
  wine_end
  rm -rf "$work"
}
trap cleanup EXIT

# The test bed's template prefix when the build tree has one; else a new prefix (~20 s).
template=$build/wine/template
if [ -f "$template/.ready" ]; then
  wine_copy_template "$template"
else
  echo "bench: making a Wine prefix"
  wine_make_prefix
fi
mkdir -p "$work/ack"

echo "bench: real service ($bin/TovrinGenerateSBInvSVC.EXE) against two minimal services," \
  "under Wine $(wine --version 2>/dev/null)"
# The driver keeps the Wine session, and with it every service, alive while it runs.
timeout $((idle + 900)) wine "$bin/bench_driver.exe" "$(wine_path "$work/ack")" "$idle" </dev/null |
  python3 "$here/idle_stats.py" "$work/ack"
