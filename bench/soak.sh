#!/usr/bin/env bash
# Runs the soak benchmark (100,000 ticks in process) in a Wine prefix of its own and prints
# its figures.
# Usage: bench/soak.sh BUILD_DIR [TICKS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [TICKS]" >&2; exit 2; }
ticks=${2:-100000}
. "$here/bench-prefix.sh"
bench_prefix soak "$1" bench_soak.exe DemoJob.dll
timeout 3600 "$WINE" "$bin/bench_soak.exe" "$ticks" </dev/null
