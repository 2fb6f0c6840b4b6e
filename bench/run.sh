#!/usr/bin/env bash
# Runs the benchmark in a Wine prefix of its own and prints its figures.
# Usage: bench/run.sh BUILD_DIR [IDLE_SECONDS]
#   BUILD_DIR     a build tree made with the mingw toolchain (bench targets are built with all)
#   IDLE_SECONDS  length of the idle window, 120 by default
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [IDLE_SECONDS]" >&2; exit 2; }
idle=${2:-120}
. "$here/bench-prefix.sh"
bench_prefix bench "$1" bench_driver.exe bench_minimal_service.exe bench_com_minimal_service.exe \
  TovrinGenerateSBInvSVC.EXE DemoJob.dll
mkdir -p "$work/ack"

echo "bench: real service ($bin/TovrinGenerateSBInvSVC.EXE) against two minimal services," \
  "under Wine $("$WINE" --version 2>/dev/null)"
# The driver keeps the Wine session, and with it every service, alive while it runs.
timeout $((idle + 900)) "$WINE" "$bin/bench_driver.exe" "$(wine_path "$work/ack")" "$idle" </dev/null |
  python3 "$here/idle_stats.py" "$work/ack"

# The job check's own cost, beside the service's, in the same prefix (check_cost.py).
timeout 600 python3 "$here/check_cost.py" "$WINE" "$WINESERVER" "$bin"
