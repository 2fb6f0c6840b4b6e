#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build the program and run it under Wine.
# Does nothing when everything is there already. Needs root (or sudo). Waits (bounded) for
# another apt run to let go of the package lock instead of failing.
set -euo pipefail

# What the release build runs, and the libraries under it that write the files' bytes (wixl's
# and msibuild's libmsi and libgcab, cpack's libarchive and zlib, strip-nondeterminism's
# Archive::Zip): the release's BUILDINFO records the version of each, so
# `install-deps.sh --release-packages` prints them. python3-olefile sets the MSI's times and
# strip-nondeterminism the ZIP's; osslsigncode signs the release files where a certificate is
# given (Debian 12's own 2.5 does all the build and its tests ask of it).
release_packages=(g++-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32-runtime
                  gcc-mingw-w64-base binutils-mingw-w64-i686 mingw-w64-tools mingw-w64-i686-dev mingw-w64-common
                  cmake cmake-data make libarchive13 zlib1g wixl wixl-data msitools libmsi0 libgcab-1.0-0
                  python3 python3-minimal python3-olefile strip-nondeterminism libfile-stripnondeterminism-perl
                  libarchive-zip-perl osslsigncode git)
if [ "${1-}" = --release-packages ]; then
  echo "${release_packages[@]}"
  exit 0
fi
# Wine runs the tests; clang, lld and llvm make the second build and read its symbols, clang-tidy
# and cppcheck analyse it; openssl makes the tests' throw-away certificates and faketime moves the
# clock of the reproducibility test's second build; prometheus brings promtool, which checks the
# job check's metrics files.
packages=("${release_packages[@]}" wine wine32:i386 wine64 googletest python3-pefile procps
          clang lld llvm clang-tidy cppcheck openssl faketime prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "Installing: ${missing[*]}"
$sudo dpkg --add-architecture i386
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
