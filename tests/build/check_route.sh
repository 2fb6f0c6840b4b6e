#!/usr/bin/env bash
# Configures (and builds) this source tree in a throw-away folder the way a case of the build
# routes asks, and checks the outcome: what a user sees on a machine that lacks something.
#
# Usage: check_route.sh CASE SOURCE_DIR TOOLCHAIN_FILE
#   no-wine-tests-off  Wine and GoogleTest hidden, tests off: configure and build succeed.
#   no-wine-tests-on   Wine and GoogleTest hidden, tests on: configure fails naming both.
#   64-bit             the build machine's own 64-bit compiler: configure fails, saying why.
set -uo pipefail
case_name=$1
src=$2
toolchain=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A PATH with everything of /usr/bin but Wine; CMake's own system folders are switched off, so
# this PATH is all find_program sees.
hide_wine() {
  mkdir -p "$work/bin"
  for f in /usr/bin/*; do
    case $(basename "$f") in wine*) ;; *) ln -s "$f" "$work/bin/" ;; esac
  done
  export PATH=$work/bin
}

configure() {
  timeout 120 cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release "$@" >"$work/out.log" 2>&1
}

# The output with CMake's line wrapping undone, for matching a message.
says() {
  tr -s ' \n' '  ' <"$work/out.log" | grep -qF "$1"
}

fail() {
  echo "check_route $case_name: $*" >&2
  cat "$work/out.log" >&2
  exit 1
}

hidden=(--toolchain "$toolchain" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DGTEST_SOURCE_DIR=/nonexistent)
case $case_name in
  no-wine-tests-off)
    hide_wine
    command -v wine >/dev/null && fail "wine is still on the path"
    configure "${hidden[@]}" -DHOST_BUILD_TESTS=OFF || fail "configure failed"
    timeout 240 cmake --build "$work/build" --target TovrinGenerateSBInvSVC -j 4 >>"$work/out.log" 2>&1 ||
      fail "build failed"
    [ -f "$work/build/bin/TovrinGenerateSBInvSVC.EXE" ] || fail "no exe"
    echo "tests off, no Wine, no GoogleTest: configured and built $work/build/bin/TovrinGenerateSBInvSVC.EXE"
    ;;
  no-wine-tests-on)
    hide_wine
    configure "${hidden[@]}" -DHOST_BUILD_TESTS=ON && fail "configure succeeded"
    says "The tests need wine (Debian packages wine, wine32:i386 and wine64)" || fail "no word of Wine"
    says "(Debian package googletest)" || fail "no word of GoogleTest"
    grep -A3 "CMake Error" "$work/out.log"
    ;;
  64-bit)
    configure -DHOST_BUILD_TESTS=OFF && fail "configure succeeded"
    says "must be built for 32-bit x86 (i686, Win32): its job component is a 32-bit in-process server" ||
      fail "not the 32-bit message"
    grep -A4 "CMake Error" "$work/out.log"
    ;;
  *)
    echo "check_route: unknown case $case_name" >&2
    exit 2
    ;;
esac
