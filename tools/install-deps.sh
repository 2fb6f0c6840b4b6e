#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build the program and run it under Wine.
# Does nothing when everything is there already. Needs root (or sudo). Waits (bounded) for
# another apt run to let go of the package lock instead of failing.
set -euo pipefail

# osslsigncode signs the release files where a certificate is given (Debian 12's own 2.5 does all
# the build and its tests ask of it), openssl makes the tests' throw-away certificates and faketime
# moves the clock of the reproducibility test's second build; prometheus brings promtool, which
# checks the job check's metrics files.
packages=(wine wine32:i386 wine64 g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 mingw-w64-tools mingw-w64-i686-dev
          googletest cmake make python3-pefile procps
          clang lld llvm clang-tidy cppcheck wixl msitools osslsigncode openssl faketime prometheus)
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
