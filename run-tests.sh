#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs every test under Wine.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
# Most groups sleep through real minutes, so run more of them than there are cores.
jobs=$(( $(nproc) < 8 ? 8 : $(nproc) ))
ctest --preset release -j "$jobs" "$@"
