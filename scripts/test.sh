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

# say TEXT: one console line, also written to the stage's log.
say() {
  printf '%s\n' "$1"
  printf '%s\n' "$1" >>"$stage_log"
}

# indented INDENT: stdin folded to the console width, each line after INDENT spaces.
indented() {
  local pad
  pad=$(printf '%*s' "$1" '')
  expand | fold -s -w $((width - $1)) | sed "s/^/$pad/"
}

# note STAGE PASSED FAILED TEXT: adds to the totals and to the summary.
note() {
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
  summary+=("$(printf '%-7s %s' "$1" "$4")")
}

# begin_stage STAGE: the stage's log, test.log in its build directory, begun afresh.
begin_stage() {
  local dir=$root/$prefix-$1
  [ "$1" = native ] && dir=$root/$prefix
  mkdir -p "$dir"
  stage_log=$dir/test.log
  : >"$stage_log"
  say "== $1 (log: ${stage_log#"$root"/})"
}

# Without libFuzzer's dictionary: it is noise, not the finding.
without_dictionary() {
  sed -e '/^###### Recommended dictionary/,/^###### End of recommended dictionary/d'
}

# show_failure FROM: the end of what the stage's log got since byte FROM, on the console.
show_failure() {
  tail -c +$(($1 + 1)) "$stage_log" | without_dictionary | tail -n "$shown_lines" | indented 8
  echo "        (all of it: ${stage_log#"$root"/})"
}

# check STAGE NAME COMMAND...: runs one check step, its output into the stage's log; a failure is
# counted and its output shown, not fatal.
check() {
  local stage=$1 name=$2 from t status=0 took
  shift 2
  from=$(stat -c %s "$stage_log")
  t=$SECONDS
  # The line is ended when the step is: with its result and time.
  printf '%-7s %s ' "$stage" "$(dotted "$name")"
  printf '\n== %s: %s\n' "$stage" "$name" >>"$stage_log"
  "$@" >>"$stage_log" 2>&1 </dev/null || status=$?
  took=$((SECONDS - t))
  if [ "$status" -eq 0 ]; then
    printf 'ok     %4d s\n' "$took"
    note "$stage" 1 0 "$name: ok ($took s)"
  else
    printf 'FAILED %4d s\n' "$took"
    show_failure "$from"
    note "$stage" 0 1 "$name: FAILED ($took s)"
    return 1
  fi
}

# dotted NAME: NAME and dots up to a common column, so that the results line up.
dotted() {
  local text="$1 " column=70
  while [ ${#text} -lt $column ]; do text+=.; done
  printf '%s' "$text"
}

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

# ctest_view STAGE: ctest's console output on stdin, a compact view of it on stdout: each failed
# test with its output, a progress line at every quarter, ctest's result lines and anything else
# it says that is not about a passed or skipped test (a broken test file, say).
ctest_view() {
  local stage=$1 t0=$SECONDS line rest name result total=0 finished=0 failed=0 quarter=1
  local failing=0 failing_lines=0 list=""
  local result_line='^ *([0-9]+)/([0-9]+) +Test +#[0-9]+: (.*)$' start_line='^ +Start +[0-9]+: '
  local label_line='^[[:alnum:]_-]+ += +[0-9.]+ sec\*proc' timed='^(.*[^ ]) +([0-9.]+) sec$'
  local carry="" got
  progress_line() {
    printf '%-7s   %d/%d tests done, %d failed (%d s)\n' "$stage" "$finished" "$total" "$failed" \
      $((SECONDS - t0))
  }
  # A progress line for each quarter passed, once the output of a failed test has been shown.
  progress() {
    while [ "$total" -gt 0 ] && [ "$quarter" -le 4 ] && [ $((finished * 4)) -ge $((quarter * total)) ]; do
      progress_line
      quarter=$((quarter + 1))
    done
  }
  # next_line: the next line of ctest's output into `line` (0), the end of it (1), or a minute
  # without a line (2; a part of a line read meanwhile is kept for the next call).
  next_line() {
    local part="" status=0
    IFS= read -r -t 60 part || status=$?
    if [ "$status" -gt 128 ]; then
      carry+=$part
      return 2
    fi
    [ "$status" -eq 0 ] || [ -n "$carry$part" ] || return 1
    line=$carry$part carry=""
  }
  while :; do
    got=0
    next_line || got=$?
    [ "$got" -eq 1 ] && break
    if [ "$got" -eq 2 ]; then
      [ "$total" -gt 0 ] && progress_line
      continue
    fi
    if [[ $line =~ $result_line ]]; then
      progress
      finished=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} rest=${BASH_REMATCH[3]}
      name=${rest%% .*}
      result=${rest#"$name"}
      result=${result##+([ .])}
      failing=0
      case $result in
        Passed* | \*\*\*Skipped* | *"(Disabled)"*) ;;
        *)
          failed=$((failed + 1)) failing=1 failing_lines=0
          result=${result##+(\*)}
          [[ $result =~ $timed ]] && result="${BASH_REMATCH[1]}, ${BASH_REMATCH[2]} s"
          printf '%-7s   FAILED %s (%s)\n' "$stage" "$name" "$result" | indented 0
          ;;
      esac
      continue
    fi
    if [[ $line =~ $start_line ]]; then
      failing=0
      progress
      continue
    fi
    case $line in
      [0-9]*"% tests passed"* | "Total Test time"*) failing=0 list="" ; progress ;;
    esac
    if [ "$failing" -eq 1 ]; then
      failing_lines=$((failing_lines + 1))
      if [ "$failing_lines" -le "$shown_lines" ]; then
        printf '%s\n' "$line" | indented 10
      elif [ "$failing_lines" -eq $((shown_lines + 1)) ]; then
        echo "          ... (the rest: ${stage_log#"$root"/})"
      fi
      continue
    fi
    case $line in
      "") list=""; continue ;;
      "The following tests did not run:") list=skipped; continue ;;
      "The following tests FAILED:") list=failed ;;
      "Internal ctest changing into directory"* | "Test project "* | "Label Time Summary:") continue ;;
    esac
    [ "$list" = skipped ] && continue
    [[ $line =~ $label_line ]] && continue
    printf '%-7s   %s\n' "$stage" "$line" | indented 0
  done
}

# skip_reasons LASTTEST NAME...: "NAME<tab>reason" for each test named, from ctest's record of
# every test's output: a GoogleTest skip's message, the text after "SKIPPED:", or else the last
# line the test printed.
skip_reasons() {
  local record=$1
  shift
  printf '%s\n' "$@" | awk -v record="$record" '
    function trim(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
    function reason(   i, text, line, at, last) {
      for (i = 1; i <= n; i++) {
        if (out[i] ~ /: Skipped$/) {
          text = ""
          for (i++; i <= n && out[i] !~ /^\[  SKIPPED \]/; i++)
            if (trim(out[i]) != "") text = text (text == "" ? "" : " ") trim(out[i])
          return text
        }
      }
      for (i = 1; i <= n; i++) {
        at = index(out[i], "SKIPPED:")
        if (at > 0) return trim(substr(out[i], at + 8))
      }
      last = ""
      for (i = 1; i <= n; i++) if (trim(out[i]) != "") last = trim(out[i])
      return last
    }
    NR == FNR { wanted[$0] = 1; next }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
    /^Output:$/ { if (name in wanted) { reading = 1; n = 0; getline }; next }
    /^<end of output>$/ {
      if (reading) { r = reason(); printf "%s\t%s\n", name, (r == "" ? "no reason given" : r) }
      reading = 0; next
    }
    reading { out[++n] = $0 }
  ' - "$record"
}

# run_ctest STAGE DIR [RUNNER...]: runs the suite of DIR and adds its counts.
run_ctest() {
  local stage=$1 dir=$2
  shift 2
  local from t status=0 output
  from=$(stat -c %s "$stage_log")
  t=$SECONDS
  # Whole-process tests mostly wait (on the firmware's one-second polls, its pauses, the network), so
  # with a network of their own each they may run more of them at once than there are cores.
  local test_jobs=$jobs
  [ "$own_network" = ON ] && [ "$test_jobs" -lt 4 ] && test_jobs=4
  say "$(printf '%-7s ctest -j %d%s' "$stage" "$test_jobs" "${isolation:+, each whole-process test in a network namespace of its own}")"
  printf '\n== %s: ctest\n' "$stage" >>"$stage_log"
  # Every process the suite starts inherits the marker, which tells its firmwares from others.
  local marker
  marker="$stage-$$-$(date +%s%N)"
  start_bystander "$dir" "$@"
  "${isolation[@]}" "$@" env PROBE_TEST_RUN="$marker" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" </dev/null 2>&1 |
    tee -a "$stage_log" | ctest_view "$stage" || status=$?
  output=$(tail -c +$((from + 1)) "$stage_log")
  local line failed=0 count=0 skipped=0 not_counted
  # -a: a test's output may hold bytes that make grep call the log binary.
  line=$(grep -aE '[0-9]+ tests? failed out of [0-9]+' <<<"$output" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  elif [ "$status" -ne 0 ]; then
    count=1 failed=1  # ctest failed before running anything (discovery, a broken test file)
  fi
  # Skipped tests count in "out of"; disabled ones do not, but are listed as skipped too.
  local names=() entry
  mapfile -t names < <(grep -aE '^[[:space:]]+[0-9]+ - .* \((Skipped|Disabled)\)$' <<<"$output" |
    sed -E 's/^[[:space:]]+[0-9]+ - //')
  not_counted=$(printf '%s\n' "${names[@]}" | grep -c ' (Disabled)$' || true)
  skipped=${#names[@]}
  total_skipped=$((total_skipped + skipped))
  local passed=$((count - failed - (skipped - not_counted)))
  note "$stage" "$passed" "$failed" \
    "tests: $passed passed, $failed failed, $skipped skipped ($((SECONDS - t)) s)"
  say "$(printf '%-7s %s %-6s %4d s' "$stage" "$(dotted "tests: $passed passed, $failed failed, $skipped skipped")" \
    "$([ "$failed" -eq 0 ] && echo ok || echo FAILED)" $((SECONDS - t)))"
  # Every test's whole output, kept before the next ctest call overwrites ctest's record of it.
  local record=$dir/Testing/Temporary/LastTest.log
  if [ -f "$record" ]; then
    printf '\n== %s: the output of every test (%s)\n' "$stage" "${record#"$root"/}" >>"$stage_log"
    cat "$record" >>"$stage_log"
  else
    record=/dev/null
  fi
  local -A reasons=()
  local name reason
  while IFS=$'\t' read -r name reason; do
    reasons[$name]=$reason
  done < <([ ${#names[@]} -eq 0 ] || skip_reasons "$record" "${names[@]% (Skipped)}")
  for entry in "${names[@]}"; do
    name=${entry% (Skipped)}
    if [[ $entry == *" (Disabled)" ]]; then
      name=${entry% (Disabled)} reason="disabled (its DISABLED property)"
    else
      reason=${reasons[$name]:-"(its output is not in ${record#"$root"/})"}
    fi
    summary+=("$(printf '%-7s skipped %s' "$stage" "$name" | cut -c1-"$width")")
    while IFS= read -r line; do
      summary+=("$(printf '%-7s         %s' "$stage" "$line")")
    done < <(fold -s -w $((width - 16)) <<<"$reason")
  done
  check "$stage" "sanitizer environment of every test" check_environment "$dir" || true
  # A test that dies must take the firmware it started with it; one still running keeps the ports.
  # Such leftovers of this suite are reported and ended; any other firmware is left alone.
  check "$stage" "no firmware left running after the tests" \
    "$root/scripts/end_suite_firmware.sh" "$dir/srcbin/server" "$marker" || true
  if [ -n "$bystander_pid" ]; then
    check "$stage" "a firmware started outside the suite still answers after it" \
      bystander_answers "$bystander_pid" "$bystander_work" || true
    end_bystander
  else
    skip_step "$stage" "a firmware started outside the suite still answers after it" \
      "needs a network namespace of its own (root, PROBE_TEST_ISOLATION not 0)"
  fi
}

# start_bystander DIR [RUNNER...]: a firmware of the build in DIR started as a user starts one
# (scripts/run.sh), outside the suite and without its marker, in a network namespace of its own so
# that it holds no port the suite or a firmware started by hand needs (so only where the suite has
# a namespace of its own too). Sets bystander_pid and bystander_work, which holds its console.txt.
start_bystander() {
  local dir=$1
  shift
  [ "$own_network" = ON ] || return 0
  bystander_work=$(mktemp -d /tmp/probe-bystander-XXXXXX)
  (cd "$bystander_work" && exec env -u PROBE_TEST_RUN unshare -n sh -c 'ip link set lo up && exec "$@"' \
    bystander "$@" "${emulator[@]}" "$dir/srcbin/server" </dev/null >console.txt 2>&1) &
  bystander_pid=$!
}

# bystander_answers PID WORK: the firmware PID still runs and greets a control client.
bystander_answers() {
  local pid=$1 work=$2 got waited=0
  while ! grep -q 'in while loop tcp server thread' "$work/console.txt" && [ "$waited" -lt 30 ]; do
    sleep 1
    waited=$((waited + 1))
  done
  if ! grep -q 'in while loop tcp server thread' "$work/console.txt"; then
    echo "the firmware started outside the suite never got to serve:"
    tail -n 20 "$work/console.txt"
    return 1
  fi
  kill -0 "$pid" 2>/dev/null || { echo "the firmware started outside the suite (PID $pid) is gone"; return 1; }
  got=$(timeout 20 nsenter --net="/proc/$pid/ns/net" \
    bash -c 'exec 3<>/dev/tcp/127.0.0.1/7538 && head -c 28 <&3 | wc -c' 2>&1) || true
  echo "PID $pid, greeting of $got bytes on its control port"
  [ "$got" = 28 ]
}

# end_bystander: SIGTERM, as Ctrl-C on scripts/run.sh; SIGKILL if it stays. Also when test.sh
# itself is stopped.
end_bystander() {
  [ -n "$bystander_pid" ] || return 0
  kill -TERM "$bystander_pid" 2>/dev/null || true
  timeout 15 tail --pid="$bystander_pid" -f /dev/null || kill -KILL "$bystander_pid" 2>/dev/null || true
  wait "$bystander_pid" 2>/dev/null || true
  rm -rf "$bystander_work"
  bystander_pid="" bystander_work=""
}
trap end_bystander EXIT

# skip_step STAGE NAME REASON: a check step that cannot run here, named in the summary.
skip_step() {
  printf '%-7s %s skipped\n' "$1" "$(dotted "$2")"
  total_skipped=$((total_skipped + 1))
  summary+=("$(printf '%-7s skipped %s' "$1" "$2")" "$(printf '%-7s         %s' "$1" "$3")")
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

toolchain=$root/cmake/arm-linux-gnueabihf.cmake

# Stand-ins for the board's librp.so: the simulated board configured on its own builds them as
# shared libraries of that name, librp.so for the board library of older board OS releases and
# current/librp.so for that of current ones (with the factor functions). Same functions, so a
# firmware that links against them links against the real ones.
build_stand_in_librp() {
  local out=$1 work=$2
  cmake -S "$root/boardsim" -B "$work" -G Ninja --toolchain "$toolchain" &&
    ninja -C "$work" rp rp_current &&
    mkdir -p "$out/older" "$out/current" &&
    cp "$work/librp.so" "$out/older/" && cp "$work/current/librp.so" "$out/current/" || return 1
  # Each has the current library's own functions exactly when it stands in for that library.
  local kind function exported
  for kind in older current; do
    exported=$(arm-linux-gnueabihf-nm -D --defined-only "$out/$kind/librp.so")
    for function in rp_AcqSetDecimationFactor rp_AcqGetDecimationFactor; do
      if grep -q " $function\$" <<<"$exported"; then
        [ "$kind" = current ] || { echo "the stand-in of the older library has $function"; return 1; }
      else
        [ "$kind" = older ] || { echo "the stand-in of the current library lacks $function"; return 1; }
      fi
    done
  done
}

# real_board_link TMP DIR: the real-board build in DIR, linked against the stand-in of each board
# library in turn (the last one, the current library's, stays).
real_board_link() {
  local tmp=$1 dir=$2 kind
  mkdir -p "$tmp/lib" && build_stand_in_librp "$tmp/stand-in" "$tmp/librp-build" || return 1
  for kind in older current; do
    echo "== against the stand-in of the $kind board library"
    cp "$tmp/stand-in/$kind/librp.so" "$tmp/lib/" && rm -f "$dir/srcbin/server" &&
      cmake -S "$root" -B "$dir" -G Ninja --toolchain "$toolchain" -DPROBE_REAL_BOARD=ON -UPROBE_LIBRP \
        -DPROBE_LIBRP_DIR="$tmp/lib" -DPROBE_BUILD_TESTS=OFF -DPROBE_BUILD_TOOLS=OFF \
        -DPROBE_BUILD_BENCH=OFF &&
      ninja -C "$dir" server && real_board_server_checks "$dir" || return 1
  done
}

real_board_server_checks() {
  local dir=$1 elf needed
  elf=$(file -L "$dir/srcbin/server")
  needed=$(arm-linux-gnueabihf-readelf -d "$dir/srcbin/server" | grep NEEDED)
  printf '%s\n%s\n' "$elf" "$needed"
  grep -q 'ELF 32-bit LSB .* ARM' <<<"$elf" && grep -q '\[librp\.so\]' <<<"$needed" || return 1
  # The board functions must come from the library, not from a simulator linked in by mistake
  # (the full symbol table: a function linked in statically is not in the dynamic one).
  local defined
  defined=$(arm-linux-gnueabihf-nm --defined-only "$dir/srcbin/server")
  if grep -q ' rp_Init$' <<<"$defined"; then
    echo "server defines rp_Init itself instead of taking it from librp.so"
    return 1
  fi
  # Linked, not looked up, they would keep the server from starting on the older library.
  if arm-linux-gnueabihf-nm -D --undefined-only "$dir/srcbin/server" | grep -E ' rp_Acq[GS]etDecimationFactor(@|$)'; then
    echo "server links the current library's factor functions instead of looking them up"
    return 1
  fi
}

# glibc_need BINARY...: the highest GLIBC_ symbol version the binaries import (empty for none).
glibc_need() {
  local binary
  for binary in "$@"; do
    arm-linux-gnueabihf-objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' || true
  done | sed 's/^GLIBC_//' | sort -u -V | tail -n 1
}

# has_entry PATH, lacks_entry PATH: whether the package listing in package_files holds PATH.
has_entry() { grep -q " \./$1\$" <<<"$package_files" || { echo "missing from the package: /$1"; return 1; }; }
lacks_entry() { ! grep -q " \./$1\$" <<<"$package_files" || { echo "still in the package: /$1"; return 1; }; }

# has_field DEB FIELD VALUE: the control field of the package is VALUE.
has_field() {
  local got
  got=$(dpkg-deb -f "$1" "$2")
  [ "$got" = "$3" ] || { echo "$2: '$got', not '$3'"; return 1; }
}

# package_checks DIR NAME OTHER: cpack DIR into an armhf .deb and check what a board gets from it:
# the package NAME, which conflicts with and replaces its alternative OTHER; the firmware under
# /usr/libexec/probe-firmware, the image maker on the PATH when the build has it, the unit starting
# them from there, and a Depends on the C library the binaries need, which dpkg enforces on a board
# with an older one.
package_checks() {
  local dir=$1 name=$2 other=$3 deb unpacked unit need depends board
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB) || return 1
  deb=$(ls "$dir"/*.deb)
  dpkg-deb -I "$deb"
  package_files=$(dpkg-deb -c "$deb")
  echo "$package_files"
  [ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] || { echo "not an armhf package"; return 1; }
  [ "$(basename "$deb")" = "${name}_$(dpkg-deb -f "$deb" Version)_armhf.deb" ] ||
    { echo "file name $(basename "$deb") does not name the package $name"; return 1; }
  has_field "$deb" Package "$name" && has_field "$deb" Conflicts "$other" &&
    has_field "$deb" Replaces "$other" || return 1
  # The simulated board stands in for the real one: it provides the real package's name.
  if [ "$name" = probe-firmware-simulated-board ]; then
    has_field "$deb" Provides probe-firmware || return 1
  fi
  has_entry usr/libexec/probe-firmware/server &&
    has_entry usr/lib/systemd/system/probe-firmware.service &&
    has_entry "usr/share/doc/$name/copyright" &&
    lacks_entry usr/bin/server && lacks_entry usr/bin/image_maker || return 1
  if [ -x "$dir/tools/image_maker" ]; then
    has_entry usr/bin/probe-image-maker && has_entry usr/share/man/man1/probe-image-maker.1.gz ||
      return 1
  fi

  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  unit=$(cat "$unpacked/usr/lib/systemd/system/probe-firmware.service")
  grep -qx 'ExecStart=/usr/libexec/probe-firmware/server' <<<"$unit" &&
    grep -q '^ExecStartPre=.* /usr/bin/probe-image-maker image_hand.txt' <<<"$unit" ||
    { echo "the unit does not start the installed binaries:"; echo "$unit"; rm -rf "$unpacked"; return 1; }

  # The packaged binaries themselves say which C library they need.
  need=$(glibc_need "$unpacked/usr/libexec/probe-firmware/server" "$unpacked"/usr/bin/*)
  rm -rf "$unpacked"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "C library needed: ${need:-any}; Depends: $depends"
  [ -n "$need" ] || return 0
  grep -qF "libc6 (>= $need)" <<<"$depends" || { echo "Depends lacks libc6 (>= $need)"; return 1; }
  board=${need%.*}.$((${need##*.} - 1))
  refused_by_older_board "$deb" "$board" "$need"
}

# refused_by_older_board DEB VERSION NEED: dpkg, on a stand-in board whose C library is VERSION,
# unpacks the package but refuses to configure it for its Depends on NEED; no maintainer script runs.
refused_by_older_board() {
  local deb=$1 version=$2 need=$3 board output status=0
  board=$(stand_in_board "$version")
  output=$(dpkg --root="$board" --force-not-root --install "$deb" 2>&1) || status=$?
  rm -rf "$board"
  echo "$output"
  [ "$status" -ne 0 ] && grep -qF "depends on libc6 (>= $need)" <<<"$output" &&
    grep -qF "Version of libc6:armhf on system is $version-1" <<<"$output" ||
    { echo "dpkg did not refuse the package on a board with libc6 $version"; return 1; }
}

# stand_in_board LIBC: an empty file tree with a dpkg database of its own that holds only libc6 of
# version LIBC, for dpkg --root; its path.
stand_in_board() {
  local board
  board=$(mktemp -d)
  mkdir -p "$board/var/lib/dpkg/info" "$board/var/lib/dpkg/updates" "$board/var/lib/dpkg/triggers"
  touch "$board/var/lib/dpkg/available" "$board/var/lib/dpkg/info/libc6:armhf.list"
  printf '%s\n' "Package: libc6" "Status: install ok installed" "Maintainer: none <none@example.org>" \
    "Architecture: armhf" "Multi-Arch: same" "Version: $1-1" "Description: the board's C library" \
    >"$board/var/lib/dpkg/status"
  dpkg --root="$board" --add-architecture armhf >&2
  echo "$board"
}

# installed_alternative BOARD: the firmware package installed on BOARD and the owner of the firmware.
installed_alternative() {
  dpkg-query --root="$1" -W -f='${db:Status-Abbrev} ${Package}\n' probe-firmware probe-firmware-simulated-board |
    awk '$1 == "ii" { print $2 }'
  dpkg-query --root="$1" -S /usr/libexec/probe-firmware/server | sed 's/:.*//'
}

# swap_packages SIMULATED REAL: on a stand-in board with a C library new enough for both, dpkg
# installs the real package, then the simulated one, then the real one again. Each takes the
# other's place (dpkg removes it, saying so), and dpkg then lists only the one installed, which
# owns the firmware. A purge of the one replaced leaves the other's state directory alone. The
# board has the host's shell and tools for the maintainer scripts, which run chrooted into it and
# find no init system.
swap_packages() {
  local simulated=$1 real=$2 board deb name other output tool lib
  board=$(stand_in_board 99.0)
  for tool in /bin/dash /bin/rm /usr/bin/dpkg-query; do
    for lib in "$tool" $(ldd "$tool" | grep -o '/[^ ]*'); do
      mkdir -p "$board$(dirname "$lib")" && cp -L "$lib" "$board$lib"
    done
  done
  ln -s dash "$board/bin/sh"
  mkdir -p "$board/dev" "$board/var/lib/probe-firmware"
  echo "made by hand" >"$board/var/lib/probe-firmware/image_hand.txt"
  for deb in "$real" "$simulated" "$real"; do
    name=$(dpkg-deb -f "$deb" Package)
    output=$(dpkg --root="$board" --install "$deb" 2>&1) || { echo "$output"; rm -rf "$board"; return 1; }
    echo "$output"
    if [ -n "${other:-}" ] && ! grep -qF "Removing $other:armhf" <<<"$output"; then
      echo "dpkg did not say that it removes $other"; rm -rf "$board"; return 1
    fi
    dpkg --root="$board" -l | tail -n +6
    if [ "$(installed_alternative "$board" | sort -u)" != "$name" ]; then
      echo "after installing $name, installed and owning the firmware: $(installed_alternative "$board" | xargs)"
      rm -rf "$board"; return 1
    fi
    other=$name
  done
  output=$(dpkg --root="$board" --purge probe-firmware-simulated-board 2>&1) || { echo "$output"; rm -rf "$board"; return 1; }
  echo "$output"
  grep -qx "made by hand" "$board/var/lib/probe-firmware/image_hand.txt" ||
    { echo "the swaps or the purge lost /var/lib/probe-firmware/image_hand.txt"; rm -rf "$board"; return 1; }
  rm -rf "$board"
}

# lint_package DIR: lintian's errors and warnings on the .deb in DIR fail the step. The maintainer
# address is a placeholder until the team names one (PROBE_PACKAGE_MAINTAINER, packaging/changelog).
lint_package() {
  lint_debs "$1"/*.deb
}
lint_debs() {
  lintian --fail-on error,warning --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$@"
}

# client_package_checks DIR: the probe-client package of the ARM build: probe_client, its page
# and its unit probe-view.service (starting the view on the board's firmware, after it, listening
# on the network, the page computing the envelope), none of the firmware's files (nor the
# firmware's package any of these), and a Depends naming exactly the packages that hold the
# libraries the binary needs (NEEDED), as found in the armhf tree it was built on.
client_package_checks() {
  local dir=$1 deb unpacked unit wanted got soname
  rm -f "$dir"/probe-client_*.deb
  (cd "$dir" && cpack --config CPackClientConfig.cmake) || return 1
  deb=$(ls "$dir"/probe-client_*_armhf.deb) || return 1
  dpkg-deb -I "$deb"
  package_files=$(dpkg-deb -c "$deb")
  echo "$package_files"
  has_field "$deb" Package probe-client && has_field "$deb" Architecture armhf &&
    has_field "$deb" Recommends probe-firmware || return 1
  has_entry usr/bin/probe_client && has_entry usr/lib/systemd/system/probe-view.service &&
    has_entry usr/share/probe_client/web/index.html && has_entry usr/share/probe_client/web/raw_lines.js &&
    has_entry usr/share/man/man1/probe_client.1.gz && has_entry usr/share/doc/probe-client/copyright &&
    has_entry usr/share/doc/probe-client/changelog.gz && lacks_entry usr/libexec/probe-firmware/server || return 1
  package_files=$(dpkg-deb -c "$(ls "$dir"/probe-firmware*.deb)")
  lacks_entry usr/bin/probe_client && lacks_entry usr/share/probe_client/web/index.html || return 1
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  unit=$(cat "$unpacked/usr/lib/systemd/system/probe-view.service")
  if ! grep -q '^ExecStart=/usr/bin/probe_client view --host 127.0.0.1 --listen 0.0.0.0:8080 --page-envelope ' <<<"$unit" ||
    ! grep -q '^After=.*probe-firmware.service' <<<"$unit" || ! grep -qx 'WantedBy=multi-user.target' <<<"$unit"; then
    echo "the unit does not start the packaged view on the board's firmware, after it, on the network:"
    echo "$unit"
    rm -rf "$unpacked"
    return 1
  fi
  wanted=$(arm-linux-gnueabihf-readelf -d "$unpacked/usr/bin/probe_client" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    while read -r soname; do
      find "$dir"/sysroot/packages/*/ -name "$soname" | sed "s|^$dir/sysroot/packages/||; s|/.*||"
    done | sort -u)
  rm -rf "$unpacked"
  got=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
  echo "libraries needed come from: $(xargs <<<"$wanted"); Depends names: $(xargs <<<"$got")"
  [ -n "$wanted" ] && [ "$wanted" = "$got" ] || { echo "Depends does not name the packages of the libraries it needs"; return 1; }
}

# packaged_view_serves DIR: the packaged probe_client, run from where the package puts it (on the
# armhf tree, through qemu-arm, no firmware there), serves its page from the package's files.
packaged_view_serves() {
  local dir=$1 unpacked status=0
  unpacked=$(mktemp -d)
  dpkg-deb -x "$(ls "$dir"/probe-client_*_armhf.deb)" "$unpacked"
  "${isolation[@]}" bash -c '
    err=$(mktemp)
    qemu-arm -L "$2" "$1/usr/bin/probe_client" view --listen 127.0.0.1:18080 --record-dir "$1" 2>"$err" &
    view=$!
    for _ in $(seq 300); do grep -q "^open " "$err" && break; sleep 0.1; done
    cat "$err"
    exec 3<>/dev/tcp/127.0.0.1/18080 || exit 1
    printf "GET /raw_lines.js HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n" >&3
    reply=$(cat <&3)
    kill -INT "$view"
    wait "$view"
    head -n 1 <<<"$reply"
    grep -q "^HTTP/1.1 200" <<<"$reply" && grep -q "export function expandRawLines" <<<"$reply"
  ' packaged "$unpacked" "$dir/sysroot" || status=1
  rm -rf "$unpacked"
  return "$status"
}

# The package of a build, its Depends line and lintian; LABEL names the build on the console.
package_and_lint() {
  local label=$1 dir=$2
  shift 2
  check arm "package ($label build)" package_checks "$dir" "$@" &&
    say "$(printf '%-7s   %s: Depends: %s' arm "$(basename "$dir"/*.deb)" "$(dpkg-deb -f "$dir"/*.deb Depends)")"
  check arm "lintian ($label package)" lint_package "$dir" || true
}

stage_arm() {
  local dir=$root/$prefix-arm tmp real=$root/$prefix-arm-real need
  # Debian's armhf libraries that probe_client links and runs on, unpacked beside the build.
  check arm "Debian's armhf libraries for probe_client (scripts/armhf_sysroot.sh)" \
    "$root/scripts/armhf_sysroot.sh" "$dir/sysroot" || true
  if configure_and_build arm "$dir" --toolchain "$toolchain" -DPROBE_ARMHF_SYSROOT="$dir/sysroot"; then
    check arm "probe_client in the ARM build" has_targets "$dir" image_maker probe_client || true
    emulator=(qemu-arm -L /usr/arm-linux-gnueabihf)
    run_ctest arm "$dir"
    emulator=()
    package_and_lint "simulated board" "$dir" probe-firmware-simulated-board probe-firmware
  fi
  tmp=$(mktemp -d)
  if check arm "real-board link against librp.so (older and current board library)" real_board_link "$tmp" "$real"; then
    # The oldest C library on the board that can run the cross-built firmware.
    need=$(glibc_need "$real/srcbin/server")
    say "$(printf '%-7s   %s needs glibc %s or newer (its highest GLIBC_ symbol version)' arm \
      "${real#"$root"/}/srcbin/server" "${need:-of any version}")"
    package_and_lint "real-board" "$real" probe-firmware probe-firmware-simulated-board
    if compgen -G "$dir/*.deb" >/dev/null && compgen -G "$real/*.deb" >/dev/null; then
      check arm "each package replaces the other on a stand-in board" \
        swap_packages "$(ls "$dir"/*.deb)" "$(ls "$real"/*.deb)" || true
    fi
  fi
  rm -rf "$tmp"
  # After the firmware's: its steps take every .deb of the directory for theirs.
  if [ -x "$dir/tools/probe_client" ] && compgen -G "$dir/probe-firmware*.deb" >/dev/null &&
    check arm "package (probe-client)" client_package_checks "$dir"; then
    say "$(printf '%-7s   %s: Depends: %s' arm "$(basename "$dir"/probe-client_*.deb)" \
      "$(dpkg-deb -f "$dir"/probe-client_*.deb Depends)")" | indented 0
    check arm "lintian (probe-client package)" lint_debs "$dir"/probe-client_*.deb || true
    if [ ${#isolation[@]} -gt 0 ]; then
      check arm "the packaged view serves its page from the package's files" packaged_view_serves "$dir" || true
    else
      skip_step arm "the packaged view serves its page from the package's files" \
        "needs a network namespace of its own (root, PROBE_TEST_ISOLATION not 0)"
    fi
  fi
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
