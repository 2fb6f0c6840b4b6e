#!/usr/bin/env bash
# Runs the benchmark in a Wine prefix of its own and prints its figures.
# Usage: bench/run.sh BUILD_DIR [IDLE_SECONDS [BEFORE_BUILD_DIR]]
#   BUILD_DIR         a build tree made with the mingw toolchain (bench targets are built with all)
#   IDLE_SECONDS      length of the idle window, 120 by default
#   BEFORE_BUILD_DIR  the build tree of another commit (the one before a change): its service is
#                     measured beside this one in the same rounds and idle window, and its tick
#                     by its own driver right after
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [IDLE_SECONDS [BEFORE_BUILD_DIR]]" >&2; exit 2; }
idle=${2:-120}
before_bin=
if [ $# -ge 3 ]; then
  before_bin=$(cd "$3" && pwd)/bin
  for f in bench_driver.exe TovrinGenerateSBInvSVC.EXE DemoJob.dll; do
    [ -f "$before_bin/$f" ] || { echo "bench: $before_bin/$f is missing; build $3 first" >&2; exit 2; }
  done
fi
. "$here/bench-prefix.sh"
bench_prefix bench "$1" bench_driver.exe bench_minimal_service.exe bench_com_minimal_service.exe \
  TovrinGenerateSBInvSVC.EXE DemoJob.dll
mkdir -p "$work/ack"
before_args=()
if [ -n "$before_bin" ]; then
  # A name of its own, so that the sampler tells the two builds' processes apart.
  mkdir -p "$work/before"
  cp "$before_bin/TovrinGenerateSBInvSVC.EXE" "$work/before/TovrinGenerateSBInvSVC-before.EXE"
  before_args=("$(wine_path "$work/before/TovrinGenerateSBInvSVC-before.EXE")")
fi

echo "bench: real service ($bin/TovrinGenerateSBInvSVC.EXE) against two minimal services," \
  "under Wine $("$WINE" --version 2>/dev/null)"
# The driver keeps the Wine session, and with it every service, alive while it runs.
timeout $((idle + 900)) "$WINE" "$bin/bench_driver.exe" "$(wine_path "$work/ack")" "$idle" "${before_args[@]}" \
  </dev/null | python3 "$here/idle_stats.py" "$work/ack"
if [ -n "$before_bin" ]; then
  # The build before's own tick, in its own driver (built from this driver's source, see
  # bench/README.md), in the same prefix.
  timeout 900 "$WINE" "$before_bin/bench_driver.exe" --tick-only </dev/null
fi

# The job check's own cost, beside the service's, in the same prefix (check_cost.py).
timeout 600 python3 "$here/check_cost.py" "$WINE" "$WINESERVER" "$bin"
