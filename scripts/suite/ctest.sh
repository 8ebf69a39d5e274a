# shellcheck shell=bash
# Sourced by scripts/test.sh: one suite run through ctest (run_ctest): ctest's output folded into
# a compact view on the console, its counts and the reason of every skipped test for the summary,
# and the checks after the suite: the sanitizer settings of every test, no firmware of the suite
# left running, and a firmware started outside the suite still answering. Uses test.sh's root,
# jobs, isolation, own_network, emulator, the bystander's globals and console.sh's steps.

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

# Every discovered test must carry all three sanitizer option variables.
check_environment() {
  local json=$1/tests.json
  ctest --test-dir "$1" --show-only=json-v1 >"$json" &&
    cmake -DPROBE_TESTS_JSON="$json" -P "$root/scripts/check_test_environment.cmake"
}
