#!/usr/bin/env bash
# Builds and tests the firmware in every configuration we ship or check:
#   native  build/        the simulated board, all tests
#   asan    build-asan/   ASan + UBSan, all tests
#   tsan    build-tsan/   TSan, all tests
#   arm     build-arm/    cross build for the board, tests under qemu-arm; then the real-board
#                         link check (against a stand-in librp.so) and the .deb package check
#   fuzz    build-fuzz/   clang + libFuzzer: fuzz/run_fuzz.sh builds and runs the fuzz target
# Usage: scripts/test.sh [stage ...]     (default: all stages, in this order)
# PROBE_BUILD_PREFIX=build-x puts the build directories at build-x/, build-x-asan/ ...
# Every stage runs even after another failed; the last line is "N passed, N failed, N skipped"
# over all stages, counting each test and each check (configure, build, link, package; skipped
# tests are not counted as passed), and the exit status is 1 when anything failed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
prefix=${PROBE_BUILD_PREFIX:-build}
jobs=$(nproc)
all_stages=(native asan tsan arm fuzz)

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $s "*) ;;
    *) echo "test.sh: unknown stage '$s' (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

"$root/scripts/install_deps.sh"

total_passed=0
total_failed=0
total_skipped=0
summary=()

# note STAGE PASSED FAILED TEXT: adds to the totals and to the summary.
note() {
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
  summary+=("$(printf '%-7s %s' "$1" "$4")")
}

# check STAGE NAME COMMAND...: runs one check step; a failure is counted, not fatal.
check() {
  local stage=$1 name=$2
  shift 2
  echo "== $stage: $name"
  if "$@"; then
    note "$stage" 1 0 "$name: ok"
  else
    note "$stage" 0 1 "$name: FAILED"
    return 1
  fi
}

# The whole-process tests use the fixed ports 7538-7540. As root, each suite runs in a network
# namespace of its own (only a loopback), so a firmware started by hand or another suite running
# on the same machine cannot take the ports from it. PROBE_TEST_ISOLATION=0 turns this off.
isolation=()
if [ "${PROBE_TEST_ISOLATION:-1}" != 0 ] && [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null &&
  unshare -n true 2>/dev/null; then
  isolation=(unshare -n sh -c 'ip link set lo up && exec "$@"' isolated)
fi

# run_ctest STAGE DIR [RUNNER...]: runs the suite of DIR and adds its counts.
run_ctest() {
  local stage=$1 dir=$2
  shift 2
  local log=$dir/test-run.log
  echo "== $stage: ctest${isolation:+ (own network namespace)}"
  local status=0
  "${isolation[@]}" "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$log" ||
    status=$?
  local line failed=0 count=0 skipped
  # -a: a test's output may hold bytes that make grep call the log binary.
  line=$(grep -aE '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  skipped=$(grep -acE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  elif [ "$status" -ne 0 ]; then
    count=1 failed=1  # ctest failed before running anything (discovery, a broken test file)
  fi
  total_skipped=$((total_skipped + skipped))
  note "$stage" $((count - failed - skipped)) "$failed" \
    "tests: $((count - failed - skipped)) passed, $failed failed, $skipped skipped"
  check "$stage" "sanitizer environment of every test" check_environment "$dir" || true
  check "$stage" "no firmware left running after the tests" no_firmware_left "$dir" || true
}

# A test that dies must take the firmware it started with it; one still running keeps the ports.
# Such leftovers (started from this build directory) are reported and ended, by process id.
no_firmware_left() {
  local binary=$1/srcbin/server pids=() p arg args
  for p in /proc/[0-9]*; do
    mapfile -d '' args 2>/dev/null <"$p/cmdline" || continue
    for arg in "${args[@]}"; do
      if [ "$arg" = "$binary" ]; then
        pids+=("${p#/proc/}")
        break
      fi
    done
  done
  [ ${#pids[@]} -eq 0 ] && return 0
  echo "firmware still running after the suite: ${pids[*]}"
  kill "${pids[@]}" 2>/dev/null || true
  return 1
}

# Every discovered test must carry all three sanitizer option variables.
check_environment() {
  local json=$1/tests.json
  ctest --test-dir "$1" --show-only=json-v1 >"$json" &&
    cmake -DPROBE_TESTS_JSON="$json" -P "$root/scripts/check_test_environment.cmake"
}

configure_and_build() {
  local stage=$1 dir=$2
  shift 2
  check "$stage" configure cmake -S "$root" -B "$dir" -G Ninja "$@" &&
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

toolchain=$root/cmake/arm-linux-gnueabihf.cmake

# A stand-in for the board's librp.so: the simulated board configured on its own, which builds it
# as a shared library of that name. Same functions, so a firmware that links against it links
# against the real one.
build_stand_in_librp() {
  local out=$1 work=$2
  cmake -S "$root/boardsim" -B "$work" -G Ninja --toolchain "$toolchain" >/dev/null &&
    ninja -C "$work" rp && cp "$work/librp.so" "$out/"
}

real_board_link() {
  local tmp=$1 dir=$2
  mkdir -p "$tmp/lib" &&
    build_stand_in_librp "$tmp/lib" "$tmp/librp-build" &&
    cmake -S "$root" -B "$dir" -G Ninja --toolchain "$toolchain" -DPROBE_REAL_BOARD=ON -UPROBE_LIBRP \
      -DPROBE_LIBRP_DIR="$tmp/lib" -DPROBE_BUILD_TESTS=OFF -DPROBE_BUILD_TOOLS=OFF \
      -DPROBE_BUILD_BENCH=OFF >/dev/null &&
    ninja -C "$dir" server || return 1
  local kind needed
  kind=$(file -L "$dir/srcbin/server")
  needed=$(arm-linux-gnueabihf-readelf -d "$dir/srcbin/server" | grep NEEDED)
  printf '%s\n%s\n' "$kind" "$needed"
  grep -q 'ELF 32-bit LSB .* ARM' <<<"$kind" && grep -q '\[librp\.so\]' <<<"$needed" || return 1
  # The board functions must come from the library, not from a simulator linked in by mistake
  # (the full symbol table: a function linked in statically is not in the dynamic one).
  local defined
  defined=$(arm-linux-gnueabihf-nm --defined-only "$dir/srcbin/server")
  if grep -q ' rp_Init$' <<<"$defined"; then
    echo "server defines rp_Init itself instead of taking it from librp.so"
    return 1
  fi
}

# package_has DIR: cpack DIR into an armhf .deb holding the firmware and its systemd unit.
package_has() {
  local dir=$1 deb contents
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB >/dev/null) || return 1
  deb=$(ls "$dir"/*.deb)
  echo "$deb"
  dpkg-deb -I "$deb" | grep -E '^ (Package|Architecture|Version|Depends):'
  contents=$(dpkg-deb -c "$deb")
  echo "$contents"
  [ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] &&
    grep -q ' \./usr/bin/server$' <<<"$contents" &&
    grep -q ' \./usr/lib/systemd/system/probe-firmware\.service$' <<<"$contents"
}

# The oldest C library on the board that can run the cross-built firmware.
print_glibc_need() {
  local need
  need=$(arm-linux-gnueabihf-objdump -T "$1" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -n 1)
  echo "== arm: $1 needs ${need:-no versioned} glibc symbols (${need#GLIBC_} or newer)"
}

stage_arm() {
  local dir=$root/$prefix-arm tmp
  if configure_and_build arm "$dir" --toolchain "$toolchain"; then
    run_ctest arm "$dir"
    check arm "package (simulated board build)" package_has "$dir" || true
  fi
  tmp=$(mktemp -d)
  if check arm "real-board link against librp.so" real_board_link "$tmp" "$root/$prefix-arm-real"; then
    print_glibc_need "$root/$prefix-arm-real/srcbin/server"
    check arm "package (real-board build)" package_has "$root/$prefix-arm-real" || true
  fi
  rm -rf "$tmp"
}

# ---- fuzz stage hook -------------------------------------------------------------------------
# fuzz/run_fuzz.sh configures build-fuzz/ with clang (-DPROBE_FUZZ=ON, ASan+UBSan), builds the
# target fuzz_image_number and runs a bounded fuzz (PROBE_FUZZ_SECONDS); a finding fails it.
# Its chatter goes to build-fuzz/fuzz-run.log; the end of it is shown.
stage_fuzz() {
  local dir=$root/$prefix-fuzz
  if [ ! -f "$root/fuzz/run_fuzz.sh" ]; then
    echo "== fuzz: fuzz/run_fuzz.sh not there yet, skipped"
    summary+=("fuzz    skipped (no fuzz/run_fuzz.sh)")
    return 0
  fi
  mkdir -p "$dir"
  check fuzz "fuzz/run_fuzz.sh" run_fuzz "$dir" || true
}

run_fuzz() {
  local status=0
  sh "$root/fuzz/run_fuzz.sh" "$1" >"$1/fuzz-run.log" 2>&1 || status=$?
  tail -n 25 "$1/fuzz-run.log"
  return "$status"
}
# -----------------------------------------------------------------------------------------------

start=$SECONDS
for s in "${stages[@]}"; do
  t=$SECONDS
  "stage_$s" || true
  summary+=("$(printf '%-7s took %d s' "$s" $((SECONDS - t)))")
done

echo
echo "== summary ($((SECONDS - start)) s)"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
