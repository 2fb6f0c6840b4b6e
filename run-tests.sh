#!/usr/bin/env bash
# Installs what is missing, builds the release preset (mingw-w64 g++) and the clang preset
# (clang and lld, warnings as errors for the product's code), runs clang-tidy and cppcheck,
# then runs the tests under Wine: the clang build's in-process tests, then every test of the
# release build.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
# The presets fix no job count: the machine decides, unless the caller already has.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release
cmake --preset clang-release >/dev/null
cmake --build --preset clang-release
tools/analyse.sh build/clang-release
# Most groups sleep through real minutes, so run more of them than there are cores.
jobs=$(( $(nproc) < 8 ? 8 : $(nproc) ))
ctest --preset clang-release-unit -j "$jobs"
ctest --preset release -j "$jobs" "$@"
