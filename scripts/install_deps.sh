#!/usr/bin/env bash
# Installs, through apt-get, what the builds and tests need on a Debian 12 machine.
# Does nothing (and prints nothing) when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ file dpkg-dev
  lintian                                      # checks the .deb
  iproute2                                     # a loopback in the tests' own network namespace
  libgtest-dev libgmock-dev
  googletest                                   # GoogleTest sources, built for ARM
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  clang libclang-rt-14-dev                     # libFuzzer
  libcli11-dev libpng-dev libfftw3-dev nlohmann-json3-dev pkg-config  # probe_client
  libopenigtlink-dev                           # probe_client: images to medical viewers
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install_deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "install_deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
