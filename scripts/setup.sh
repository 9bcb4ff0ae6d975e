#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the main job need.
# Safe to run again; does nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev make perl pkg-config
  libssl-dev openssl libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64
  freeradius freeradius-utils eapoltest strace
  dpkg-dev xz-utils ca-certificates
  wine wine64 wine32:i386 fonts-wine xvfb xauth
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# wine32 runs the i686 build under Wine: it needs the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then $sudo dpkg --add-architecture i386; fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The distribution's FreeRADIUS service is not used: tests run their own.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now freeradius >/dev/null 2>&1 || true; fi
