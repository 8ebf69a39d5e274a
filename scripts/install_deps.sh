#!/usr/bin/env bash
# Installs, through apt-get (and npm for the browser tests), what the builds and tests need on a
# Debian 12 machine: only what the set asked for takes.
# Usage: scripts/install_deps.sh [run | test [STAGE...] | bench]
#   run    what building and running the firmware and its tools takes (scripts/run.sh)
#   test   that and what the test stages named use (scripts/test.sh; no stage named: every stage,
#          native asan tsan arm fuzz); the ARM tools only with arm, clang only with fuzz
#   bench  that and what the benchmarks use (OpenCV for bmode_bench's peer picture, the browser)
# Each step says what it does before it begins; nothing is printed when everything is there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
stages=(native asan tsan arm fuzz)
set_name=${1:-test}
[ $# -gt 0 ] && shift
case $set_name in
  run | bench)
    [ $# -eq 0 ] || { echo "install_deps: $set_name takes no stages" >&2; exit 2; } ;;
  test)
    for s in "$@"; do
      case " ${stages[*]} " in
        *" $s "*) ;;
        *) echo "install_deps: unknown stage '$s' (stages: ${stages[*]})" >&2; exit 2 ;;
      esac
    done
    [ $# -gt 0 ] && stages=("$@") ;;
  *) echo "install_deps: unknown set '$set_name' (sets: run, test [STAGE...], bench)" >&2; exit 2 ;;
esac

# say TEXT: a message of this script's, folded to 120 columns with its later lines indented.
say() {
  fold -s -w 116 <<<"install_deps: $1" | sed '2,$s/^/    /'
}

declare -A wanted=()
missing=() purposes=()
# want PURPOSE PACKAGE...: the packages not yet installed are installed for PURPOSE.
want() {
  local purpose=$1 p added=0
  shift
  for p in "$@"; do
    [ -z "${wanted[$p]:-}" ] || continue
    wanted[$p]=1
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ]; then
      missing+=("$p")
      added=1
    fi
  done
  [ "$added" -eq 0 ] || purposes+=("$purpose")
}
# has_stage STAGE: the test set covers STAGE.
has_stage() { [ "$set_name" = test ] && [[ " ${stages[*]} " == *" $1 "* ]]; }

build_packages=(
  cmake ninja-build g++ pkg-config
  libcli11-dev libpng-dev libfftw3-dev nlohmann-json3-dev  # probe_client
  libopenigtlink-dev                           # probe_client: images to medical viewers
  libboost-dev                                 # probe_client view: Boost.Beast (HTTP, WebSocket)
  libssl-dev                                   # probe_client view: HTTPS, its own certificate (OpenSSL)
  libdcmtk-dev                                 # probe_client: bmode.dcm and the archive (DICOM)
  pybind11-dev python3-pybind11 python3-dev python3-numpy  # the Python package probe
)
# What the suite uses: it runs in the native, sanitizer and ARM stages.
suite_packages=(
  iproute2                                     # a loopback in the tests' own network namespace
  libgtest-dev libgmock-dev
  chromium                                     # the live view's browser test
  dicom3tools dcmtk python3-pydicom python3-numpy python3-pil orthanc  # the DICOM tests: validator, readers, archives
  tcpdump openssl systemd                      # the view's traffic captured, old TLS tried; the units verified
  python3-pytest python3-nbclient python3-nbformat python3-ipykernel python3-matplotlib  # the Python package's tests
)
arm_packages=(
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  googletest                                   # GoogleTest sources, built for ARM
  file dpkg-dev lintian                        # the .deb: what its binaries are and need, and its check
)
fuzz_packages=(clang libclang-rt-14-dev)       # libFuzzer
bench_packages=(
  libopencv-dev                                # bmode_bench's peer picture (the tool does not link it)
  chromium                                     # the live view's benchmarks
)

want "building the firmware and its tools" "${build_packages[@]}"
browser=0
if has_stage native || has_stage asan || has_stage tsan || has_stage arm; then
  want "the test suite" "${suite_packages[@]}"
  browser=1
fi
armhf_missing=0
if has_stage arm; then
  want "the ARM stage" "${arm_packages[@]}"
  # probe_client's armhf libraries come from scripts/armhf_sysroot.sh, which downloads and unpacks
  # them (it installs none): apt needs the armhf architecture and its lists.
  dpkg --print-foreign-architectures | grep -qx armhf || armhf_missing=1
fi
if has_stage fuzz; then
  want "the fuzz stage" "${fuzz_packages[@]}"
fi
if [ "$set_name" = bench ]; then
  want "the benchmarks" "${bench_packages[@]}"
  browser=1
fi
# node and npm run the browser tests; any node of 18 or later will do (Debian's, or one already there).
if [ "$browser" -eq 1 ] && ! command -v npm >/dev/null; then
  missing+=(npm)
  purposes+=("the browser tests' node and npm")
fi

# puppeteer-core for the browser tests, in the project (tests/browser/node_modules), as the lock
# file pins it; it drives Debian's chromium and downloads no browser. Without it the browser tests
# skip themselves, and fail under CI=true.
browser_test=$root/tests/browser
browser_modules() {
  [ "$browser" -eq 1 ] || return 0
  [ "$browser_test/package-lock.json" -ot "$browser_test/node_modules/.package-lock.json" ] && return 0
  say "installing puppeteer-core into ${browser_test#"$root"/}/node_modules (npm ci from the npm registry; a slow registry takes minutes)"
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$browser_test" --no-audit --no-fund --loglevel=error >/dev/null ||
    say "npm could not install puppeteer-core: the browser tests will skip themselves (fail under CI=true)" >&2
}
if [ ${#missing[@]} -eq 0 ] && [ "$armhf_missing" -eq 0 ]; then
  browser_modules
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { say "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
if [ "$armhf_missing" -eq 1 ]; then
  say "adding dpkg's armhf architecture (the ARM stage's libraries)"
  "${as_root[@]}" dpkg --add-architecture armhf
fi
say "reading the package lists (apt-get update; a slow mirror takes minutes)"
"${as_root[@]}" apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  purpose=$(printf '%s, ' "${purposes[@]}")
  say "installing ${#missing[@]} packages for ${purpose%, } (apt-get install; minutes on a fresh machine): ${missing[*]}"
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
browser_modules
# orthanc's package starts an archive of the system's own where systemd runs; the tests start
# theirs, so one installed here is stopped and left disabled.
if [[ " ${missing[*]} " == *" orthanc "* ]] && [ -d /run/systemd/system ]; then
  "${as_root[@]}" systemctl disable --now orthanc >/dev/null 2>&1 || true
fi
