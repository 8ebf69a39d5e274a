#!/usr/bin/env bash
# Breaks the firmware on purpose, one fault at a time, builds it and runs the native suite against
# it: every fault must fail at least one test. Prints which tests caught which fault.
# It works on a copy of the sources (the worktree is never touched) and is not part of
# scripts/test.sh: it builds and runs the whole suite once per fault (some 15 minutes).
# Usage: scripts/mutation_test.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
work=$(mktemp -d /tmp/probe-mutation-XXXXXX)
trap 'rm -rf "$work"' EXIT

# name | file | perl substitution (the file is read whole, so a pattern may span lines)
faults=(
  'step period a tenth of the driver'"'"'s|srcbin/stepper.cpp|s/min_half_step = 450\.0f;/min_half_step = 45.0f;/'
  'emulated pause a tenth|srcbin/communication_scan.cpp|s/\(speed \* 360\.0f\) \* 1000000\.0f\)/(speed * 360.0f) * 100000.0f)/'
  'no rp_Init|srcbin/board_safety.cpp|s/const int32_t result = rp_Init\(\);/const int32_t result = 0;/'
  'ADC gain HI|srcbin/talvineRP2.cpp|s/adc_gain_setting = 0;/adc_gain_setting = 1;/'
  'waveform type 0|srcbin/talvineRP2.cpp|s/arbitrary_waveform = 7;/arbitrary_waveform = 0;/'
  'direction set after the step|srcbin/stepper.cpp|s/(void move\(stepper\* motor[^\n]*\n)  board_call\(rp_DpinSetState, motor->pin_direction, direction\);\n(.*?\n  \}\n)/$1$2  board_call(rp_DpinSetState, motor->pin_direction, direction);\n/s'
  'decimation code 1 for stored 16|srcbin/talvineRP2.cpp|s/m == 8 \? decimation_code_8/m == 8 || Settings_get_value(settings, decimation) == 16 ? decimation_code_8/'
  'the older index to the current board library|srcbin/talvineRP2.cpp|s/set_factor = decimation_factor_call\(\)\) \{/set_factor = nullptr; set_factor) {/'
  'capture read at once|srcbin/talvineRP2.cpp|s/\n    wait\(static_cast<uint32_t>\(\(wait_ns \+ 999\) \/ 1000\)\);//'
  'direction without set-up|srcbin/stepper.cpp|s/\n  wait\(direction_setup_us\);//'
  'teardown skipped at a fatal exit|srcbin/server.cpp|s/\n  std::atexit\(board_make_safe\);//'
)

# The sources as they stand in the worktree, committed or not.
(cd "$root" && git ls-files -z --cached --others --exclude-standard) |
  while IFS= read -r -d '' f; do
    [ -e "$root/$f" ] && mkdir -p "$work/src/$(dirname "$f")" && cp -p "$root/$f" "$work/src/$f"
  done
src=$work/src
build=$work/build

# As scripts/test.sh does: as root, the suite gets a network namespace of its own.
isolation=()
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  isolation=(unshare -n sh -c 'ip link set lo up && exec "$@"' isolated)
fi

# run_suite LOG: runs the suite; prints the names of the tests that failed, one a line.
run_suite() {
  "${isolation[@]}" ctest --test-dir "$build" -j "$jobs" --timeout 300 >"$1" 2>&1 || true
  sed -n '/The following tests FAILED:/,$p' "$1" | grep -E '^[[:space:]]+[0-9]+ - ' |
    sed -E 's/^[[:space:]]+[0-9]+ - (.*) \([^)]*\)$/\1/; s/  # GetParam\(\) = .*//' || true
}

echo "== configure and build $build"
cmake -S "$src" -B "$build" -G Ninja -DPROBE_BUILD_BENCH=OFF >"$work/configure.log"
ninja -C "$build" -j "$jobs" >"$work/build.log"
echo "== the suite, unbroken"
baseline=$(run_suite "$work/baseline.log")
if [ -n "$baseline" ]; then
  echo "the unbroken suite fails already:"
  echo "$baseline"
  exit 1
fi

results=()
uncaught=0
for fault in "${faults[@]}"; do
  IFS='|' read -r name file expr <<<"$fault"
  echo "== fault: $name ($file)"
  cp -p "$src/$file" "$work/original"
  perl -0pi -e "$expr" "$src/$file"
  if cmp -s "$src/$file" "$work/original"; then
    echo "the fault does not apply to $file any more: update $0"
    exit 1
  fi
  if ! ninja -C "$build" -j "$jobs" >"$work/build.log" 2>&1; then
    caught="(the build fails)"
  else
    caught=$(run_suite "$work/fault.log")
  fi
  # A fresh time stamp, or ninja would keep the broken object.
  cp "$work/original" "$src/$file"
  if [ -z "$caught" ]; then
    uncaught=$((uncaught + 1))
    caught="NOT CAUGHT"
  fi
  results+=("$name"$'\t'"$(paste -sd, - <<<"$caught" | sed 's/,/, /g')")
done
ninja -C "$build" -j "$jobs" >"$work/build.log"

echo
echo "== fault -> tests that caught it"
for r in "${results[@]}"; do
  printf '%s\n    %s\n' "${r%%$'\t'*}" "${r#*$'\t'}"
done
echo "$uncaught of ${#faults[@]} faults not caught"
[ "$uncaught" -eq 0 ]
