#!/usr/bin/env bash
# Configures (and builds) this source tree in a throw-away folder the way a case of the build
# routes asks, and checks the outcome: what a user sees on a machine that lacks something.
#
# Usage: check_route.sh CASE SOURCE_DIR TOOLCHAIN_FILE
#   no-wine-tests-off  Wine and GoogleTest hidden, tests off: configure and build succeed.
#   no-wine-tests-on   Wine and GoogleTest hidden, tests on: configure fails naming both.
#   64-bit             the build machine's own 64-bit compiler: configure fails, saying why.
#   unsigned           no certificate: configure says once that the build is unsigned.
#   signing-no-certificate  a certificate that is not there: configure fails naming it.
#   signing-no-tool    a certificate but no osslsigncode: configure fails naming the tool.
#   signing-no-timestamp        a certificate (PKCS#12 or PEM) without a time-stamping address:
#                               configure fails, saying what such a signature means.
#   signing-no-timestamp-meant  the same with -DCODE_SIGNING_NO_TIMESTAMP=ON, or with an
#                               address: configure succeeds and says which it is.
set -uo pipefail
case_name=$1
src=$2
toolchain=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A PATH with everything of /usr/bin but the programs whose names match the pattern; CMake's own
# system folders are switched off, so this PATH is all find_program sees.
hide_programs() {
  mkdir -p "$work/bin"
  for f in /usr/bin/*; do
    # shellcheck disable=SC2254  # the pattern is the caller's
    case $(basename "$f") in $1) ;; *) ln -s "$f" "$work/bin/" ;; esac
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
    hide_programs 'wine*'
    command -v wine >/dev/null && fail "wine is still on the path"
    configure "${hidden[@]}" -DHOST_BUILD_TESTS=OFF || fail "configure failed"
    timeout 240 cmake --build "$work/build" --target TovrinGenerateSBInvSVC -j 4 >>"$work/out.log" 2>&1 ||
      fail "build failed"
    [ -f "$work/build/bin/TovrinGenerateSBInvSVC.EXE" ] || fail "no exe"
    echo "tests off, no Wine, no GoogleTest: configured and built $work/build/bin/TovrinGenerateSBInvSVC.EXE"
    ;;
  no-wine-tests-on)
    hide_programs 'wine*'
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
  unsigned)
    configure --toolchain "$toolchain" -DHOST_BUILD_TESTS=OFF || fail "configure failed"
    count=$(grep -c "Code signing: off, the build is unsigned" "$work/out.log")
    [ "$count" -eq 1 ] || fail "the unsigned build is named $count times, not once"
    grep "Code signing" "$work/out.log"
    ;;
  signing-no-certificate)
    : >"$work/password"
    configure --toolchain "$toolchain" -DHOST_BUILD_TESTS=OFF -DCODE_SIGNING_PFX="$work/missing.pfx" \
      -DCODE_SIGNING_PASSWORD_FILE="$work/password" && fail "configure succeeded"
    says "Code signing: CODE_SIGNING_PFX names no file: $work/missing.pfx" || fail "not the missing certificate"
    grep -A2 "CMake Error" "$work/out.log"
    ;;
  signing-no-tool)
    hide_programs 'osslsigncode'
    : >"$work/password"
    : >"$work/signer.pfx"
    configure "${hidden[@]}" -DHOST_BUILD_TESTS=OFF -DCODE_SIGNING_PFX="$work/signer.pfx" \
      -DCODE_SIGNING_PASSWORD_FILE="$work/password" && fail "configure succeeded"
    says "Code signing needs osslsigncode, which was not found" || fail "no word of osslsigncode"
    grep -A3 "CMake Error" "$work/out.log"
    ;;
  signing-no-timestamp)
    : >"$work/password"
    : >"$work/signer.pfx"
    : >"$work/signer.pem"
    : >"$work/signer.key"
    for certificate in "-DCODE_SIGNING_PFX=$work/signer.pfx" \
                       "-DCODE_SIGNING_CERT=$work/signer.pem -DCODE_SIGNING_KEY=$work/signer.key"; do
      rm -rf "$work/build"
      # shellcheck disable=SC2086  # the PEM pair is two arguments
      configure --toolchain "$toolchain" -DHOST_BUILD_TESTS=OFF $certificate \
        -DCODE_SIGNING_PASSWORD_FILE="$work/password" && fail "configure succeeded with $certificate"
      says "Code signing: no time-stamping address. A signature without a time stamp stops validating when the certificate expires" ||
        fail "not the time-stamp message with $certificate"
      says "or -DCODE_SIGNING_NO_TIMESTAMP=ON where signatures without one are meant" || fail "no word of the switch"
    done
    grep -A5 "CMake Error" "$work/out.log"
    ;;
  signing-no-timestamp-meant)
    : >"$work/password"
    : >"$work/signer.pfx"
    signing=(--toolchain "$toolchain" -DHOST_BUILD_TESTS=OFF -DCODE_SIGNING_PFX="$work/signer.pfx"
             -DCODE_SIGNING_PASSWORD_FILE="$work/password")
    configure "${signing[@]}" -DCODE_SIGNING_NO_TIMESTAMP=ON || fail "configure failed with the switch"
    says "Code signing: on, SHA-256 Authenticode with $work/signer.pfx, not time-stamped (CODE_SIGNING_NO_TIMESTAMP)" ||
      fail "the untime-stamped signing is not named"
    grep "Code signing" "$work/out.log"
    rm -rf "$work/build"
    configure "${signing[@]}" -DCODE_SIGNING_TIMESTAMP_URL=http://timestamp.invalid || fail "configure failed with an address"
    says "Code signing: on, SHA-256 Authenticode with $work/signer.pfx, time-stamped by http://timestamp.invalid" ||
      fail "the time-stamping address is not named"
    grep "Code signing" "$work/out.log"
    ;;
  *)
    echo "check_route: unknown case $case_name" >&2
    exit 2
    ;;
esac
