#!/usr/bin/env bash
# Runs clang-tidy (with the checked-in .clang-tidy) and cppcheck over the product's code:
# service/, job/, registration/, platform/, demo/, check/ and the package's custom actions (not the tests). Any finding fails.
# Usage: tools/analyse.sh BUILD_DIR   (a build tree with compile_commands.json: clang-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tools/analyse.sh BUILD_DIR}
[ -f "$build/compile_commands.json" ] || { echo "analyse: no $build/compile_commands.json" >&2; exit 2; }

dirs=(service job registration platform demo check packaging/custom-actions)
mapfile -t sources < <(git ls-files "${dirs[@]}" | grep '\.cpp$' | grep -v '/tests/')

echo "clang-tidy: ${#sources[@]} files"
# One process per file, all cores; each file's findings are printed together.
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 1 timeout 300 clang-tidy -p "$build" --quiet 2>&1 |
  sed '/^[0-9]* warnings\? generated\.$/d'
echo "clang-tidy: no findings"

echo "cppcheck: ${dirs[*]}"
timeout 300 cppcheck --enable=warning,performance,portability --std=c++17 --language=c++ \
  --platform=win32A --library=windows -D_WIN32 -I . -i demo/tests \
  --inline-suppr --error-exitcode=1 --quiet "${dirs[@]}"
echo "cppcheck: no findings"
