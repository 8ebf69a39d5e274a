#!/usr/bin/env bash
# Builds and tests the firmware in every configuration we ship or check:
#   native  build/        the simulated board, all tests
#   asan    build-asan/   ASan + UBSan, all tests
#   tsan    build-tsan/   TSan, all tests
#   arm     build-arm/    cross build for the board, tests under qemu-arm, its .deb; then the
#                         real-board link check (against stand-ins of the older and the current
#                         board library's librp.so) and its .deb
#   fuzz    build-fuzz/   clang + libFuzzer: fuzz/run_fuzz.sh builds and runs the fuzz target
# Usage: scripts/test.sh [stage ...]     (default: all stages, in this order)
# PROBE_BUILD_PREFIX=build-x puts the build directories at build-x/, build-x-asan/ ...
#
# The console gets one line per step with its time, the failures with their output, and a
# summary; everything the tools print (cmake, ninja, ctest, every test's output, cpack, lintian,
# libFuzzer) goes to the stage's log, test.log in its build directory.
# Every stage runs even after another failed; the last line is "N passed, N failed, N skipped"
# over all stages, counting each test and each check (configure, build, link, package; skipped
# tests are not counted as passed, and the summary names each with its reason), and the exit
# status is 1 when anything failed.
set -euo pipefail
shopt -s extglob

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
prefix=${PROBE_BUILD_PREFIX:-build}
jobs=$(nproc)
all_stages=(native asan tsan arm fuzz)
# No console line of this script is wider; longer text is folded onto indented lines.
width=120
# Output lines of one failing step or test shown on the console; the rest is in the log.
shown_lines=60

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $s "*) ;;
    *) echo "test.sh: unknown stage '$s' (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

# The emulator that runs the build's binaries: qemu-arm for the cross build, as its toolchain has it.
emulator=()
# The firmware started outside the suite (start_bystander) and its working directory.
bystander_pid=""
bystander_work=""
total_passed=0
total_failed=0
total_skipped=0
summary=()
stage_log=/dev/null

# The console and its steps, a suite through ctest, the arm stage: each a file of its own.
for part in console ctest arm; do
  # shellcheck source=/dev/null
  source "$root/scripts/suite/$part.sh"
done
trap end_bystander EXIT

# The whole-process tests use the fixed ports 7538-7540. As root, each suite runs in a network
# namespace of its own (only a loopback), so a firmware started by hand or another suite running
# on the same machine cannot take the ports from it, and each whole-process test moves into one of
# its own too (PROBE_TEST_OWN_NETWORK), so ctest runs them side by side instead of one at a time.
# PROBE_TEST_ISOLATION=0 turns both off.
isolation=()
own_network=OFF
if [ "${PROBE_TEST_ISOLATION:-1}" != 0 ] && [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null &&
  unshare -n true 2>/dev/null; then
  isolation=(unshare -n sh -c 'ip link set lo up && exec "$@"' isolated)
  own_network=ON
fi

configure_and_build() {
  local stage=$1 dir=$2
  shift 2
  check "$stage" configure cmake -S "$root" -B "$dir" -G Ninja -DPROBE_TEST_OWN_NETWORK=$own_network "$@" &&
    check "$stage" build ninja -C "$dir" -j "$jobs"
}

# TSan maps its shadow at fixed addresses; with the wider ASLR of newer kernels it cannot start,
# so run its tests without address randomisation there.
tsan_runner() {
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
  if [ "$bits" -gt 28 ] && command -v setarch >/dev/null; then
    echo setarch "$(uname -m)" -R
  fi
}

stage_native() {
  configure_and_build native "$root/$prefix" || return 0
  check native "every tool built (none left out for a missing library)" \
    has_targets "$root/$prefix" image_maker probe_client || true
  run_ctest native "$root/$prefix"
}

# A tool whose library is missing is left out quietly, and its tests with it.
has_targets() {
  local dir=$1 known t missing=0
  shift
  known=$(ninja -C "$dir" -t targets all)
  for t in "$@"; do
    if ! grep -q "^$t:" <<<"$known"; then
      echo "target $t is not in the build (see the configure output for what it lacks)"
      missing=1
    fi
  done
  return "$missing"
}

stage_asan() {
  configure_and_build asan "$root/$prefix-asan" -DPROBE_SANITIZER=address &&
    run_ctest asan "$root/$prefix-asan"
}

stage_tsan() {
  local runner
  read -r -a runner <<<"$(tsan_runner)"
  configure_and_build tsan "$root/$prefix-tsan" -DPROBE_SANITIZER=thread &&
    run_ctest tsan "$root/$prefix-tsan" "${runner[@]}"
}

# ---- fuzz stage hook -------------------------------------------------------------------------
# fuzz/run_fuzz.sh configures build-fuzz/ with clang (-DPROBE_FUZZ=ON, ASan+UBSan), builds the
# targets fuzz_image_number and fuzz_view_request and runs a bounded fuzz of each
# (PROBE_FUZZ_SECONDS); a finding fails it. Its output goes to the stage's log; the console gets
# libFuzzer's run count and the closing line of each target.
stage_fuzz() {
  local dir=$root/$prefix-fuzz from
  from=$(stat -c %s "$stage_log")
  if check fuzz "fuzz/run_fuzz.sh" sh "$root/fuzz/run_fuzz.sh" "$dir"; then
    tail -c +$((from + 1)) "$stage_log" | without_dictionary |
      grep -aE '^Done [0-9]+ runs' | sed 's/^/fuzz      /' | cut -c1-"$width" || true
    tail -c +$((from + 1)) "$stage_log" | grep -aE '^fuzz_[a-z_]+: ' | sed 's/^/fuzz      /' |
      cut -c1-"$width" || true
  fi
}
# -----------------------------------------------------------------------------------------------

# What the stages asked for use, each install step announced as it begins (not through a pipe
# that would hold the lines back until the end).
"$root/scripts/install_deps.sh" test "${stages[@]}"

start=$SECONDS
echo "test.sh: stages ${stages[*]}; each stage's whole output goes to test.log in its build directory"
for s in "${stages[@]}"; do
  t=$SECONDS
  begin_stage "$s"
  "stage_$s" || true
  say "== $s: $((SECONDS - t)) s"
  summary+=("$(printf '%-7s took %d s' "$s" $((SECONDS - t)))")
done
stage_log=/dev/null

echo
echo "== summary ($((SECONDS - start)) s)"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
