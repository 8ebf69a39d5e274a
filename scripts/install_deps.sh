#!/usr/bin/env bash
# Installs, through apt-get, what the builds and tests need on a Debian 12 machine.
# Usage: scripts/install_deps.sh [run|test]
#   run   what building and running the firmware and its tools takes (scripts/run.sh)
#   test  that and everything the test stages use (scripts/test.sh; the default)
# Does nothing (and prints nothing) when everything is already there.
set -euo pipefail

set_name=${1:-test}
case $set_name in
  run | test) ;;
  *) echo "install_deps: unknown set '$set_name' (sets: run, test)" >&2; exit 2 ;;
esac

# The firmware, the image maker and probe_client, built natively.
packages=(
  cmake ninja-build g++ pkg-config
  libcli11-dev libpng-dev libfftw3-dev nlohmann-json3-dev  # probe_client
  libopenigtlink-dev                           # probe_client: images to medical viewers
  libboost-dev                                 # probe_client view: Boost.Beast (HTTP, WebSocket)
  libssl-dev                                   # probe_client view: HTTPS, its own certificate (OpenSSL)
  libdcmtk-dev                                 # probe_client: bmode.dcm and the archive (DICOM)
  pybind11-dev python3-pybind11 python3-dev python3-numpy  # the Python package probe
)
if [ "$set_name" = test ]; then
  packages+=(
    file dpkg-dev
    lintian                                    # checks the .deb
    iproute2                                   # a loopback in the tests' own network namespace
    libgtest-dev libgmock-dev
    googletest                                 # GoogleTest sources, built for ARM
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
    clang libclang-rt-14-dev                   # libFuzzer
    chromium                                   # the live view's browser test
    libopencv-dev                              # bench/bmode_bench's peer picture (the tool does not link it)
    dicom3tools dcmtk python3-pydicom python3-numpy python3-pil orthanc  # the DICOM tests: validator, readers, archives
    tcpdump openssl systemd                    # the view's traffic captured, old TLS tried; the units verified
    python3-pytest python3-nbclient python3-nbformat python3-ipykernel python3-matplotlib  # the Python package's tests
  )
fi

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ]; then
    missing+=("$p")
  fi
done
# node and npm run the browser test; any node of 18 or later will do (Debian's, or one already there).
if [ "$set_name" = test ]; then
  command -v npm >/dev/null || missing+=(npm)
fi

# puppeteer-core for the browser test, in the project (tests/browser/node_modules), as the lock file
# pins it; it drives Debian's chromium and downloads no browser. Without it the browser tests skip
# themselves, and fail under CI=true.
browser_test=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser
browser_modules() {
  [ "$set_name" = test ] || return 0
  [ "$browser_test/package-lock.json" -ot "$browser_test/node_modules/.package-lock.json" ] && return 0
  echo "install_deps: installing puppeteer-core into $browser_test/node_modules"
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$browser_test" --no-audit --no-fund --loglevel=error >/dev/null ||
    echo "install_deps: npm could not install puppeteer-core: the browser tests will skip themselves (fail under CI=true)" >&2
}
# The ARM stage builds probe_client on Debian's armhf libraries, which scripts/armhf_sysroot.sh
# downloads and unpacks (it installs none): apt needs the armhf architecture and its lists.
armhf_missing=0
if [ "$set_name" = test ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  armhf_missing=1
fi
if [ ${#missing[@]} -eq 0 ] && [ "$armhf_missing" -eq 0 ]; then
  browser_modules
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install_deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
if [ "$armhf_missing" -eq 1 ]; then
  echo "install_deps: adding the armhf architecture (the ARM stage's libraries)"
  "${as_root[@]}" dpkg --add-architecture armhf
fi
"${as_root[@]}" apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "install_deps: installing ${missing[*]}"
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
browser_modules
# orthanc's package starts an archive of the system's own where systemd runs; the tests start
# theirs, so one installed here is stopped and left disabled.
if [[ " ${missing[*]} " == *" orthanc "* ]] && [ -d /run/systemd/system ]; then
  "${as_root[@]}" systemctl disable --now orthanc >/dev/null 2>&1 || true
fi
