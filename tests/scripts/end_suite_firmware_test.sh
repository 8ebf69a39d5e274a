#!/usr/bin/env bash
# scripts/end_suite_firmware.sh ends only the firmwares of the suite run it is given: one started
# with that run's mark is named and ended; one started without a mark (as scripts/run.sh starts
# one) and one with another run's mark keep running and still greet a control client.
# Usage: end_suite_firmware_test.sh SOURCE_DIR SERVER [EMULATOR...]
set -uo pipefail

source_dir=$1 server=$2
shift 2
emulator=("$@")

if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
  echo "SKIPPED: each firmware needs a network namespace of its own (root)"
  exit 77
fi

work=$(mktemp -d /tmp/probe-suite-mark-XXXXXX)
declare -A pid=()
cleanup() {
  local p
  for p in "${pid[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# start NAME [VARIABLE=value]: a firmware in a network namespace of its own, without the mark of the
# suite this test runs in, with the variable given; killed if this script dies.
start() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec setpriv --pdeathsig KILL env -u PROBE_TEST_RUN "$@" \
    unshare -n sh -c 'ip link set lo up && exec "$@"' "$name" "${emulator[@]}" "$server" \
    </dev/null >console.txt 2>&1) &
  pid[$name]=$!
}

# ready NAME: the firmware serves (its acceptor runs), within 30 s.
ready() {
  local waited=0
  until grep -q 'in while loop tcp server thread' "$work/$1/console.txt" 2>/dev/null; do
    [ "$waited" -ge 300 ] && { fail "$1 did not start: $(tail -n 5 "$work/$1/console.txt")"; return 1; }
    sleep 0.1
    waited=$((waited + 1))
  done
}

# greets NAME: a control client in the firmware's network namespace gets the 28-byte greeting.
greets() {
  local got
  got=$(timeout 20 nsenter --net="/proc/${pid[$1]}/ns/net" \
    bash -c 'exec 3<>/dev/tcp/127.0.0.1/7538 && head -c 28 <&3 | wc -c' 2>&1)
  [ "$got" = 28 ] || { fail "$1 (PID ${pid[$1]}) gave no greeting: $got"; return 1; }
}

mark="end-suite-firmware-test-$$"
start suite_leftover "PROBE_TEST_RUN=$mark"
start started_by_hand
start other_suite "PROBE_TEST_RUN=$mark-other"
for name in suite_leftover started_by_hand other_suite; do ready "$name" || exit 1; done

output=$("$source_dir/scripts/end_suite_firmware.sh" "$server" "$mark")
status=$?
echo "$output"
[ "$status" -eq 1 ] || fail "exit status $status with a leftover, not 1"
grep -qx "firmware still running after the suite: ${pid[suite_leftover]}" <<<"$output" ||
  fail "the leftover (PID ${pid[suite_leftover]}) is not the one named"

# SIGTERM shuts the firmware down in order, with exit status 0.
timeout 15 tail --pid="${pid[suite_leftover]}" -f /dev/null || fail "the leftover still runs"
wait "${pid[suite_leftover]}"
status=$?
[ "$status" -eq 0 ] || fail "the leftover ended with status $status, not by SIGTERM's orderly shutdown"
unset "pid[suite_leftover]"

for name in started_by_hand other_suite; do
  kill -0 "${pid[$name]}" 2>/dev/null || { fail "$name was ended"; continue; }
  greets "$name"
done

output=$("$source_dir/scripts/end_suite_firmware.sh" "$server" "$mark")
status=$?
[ "$status" -eq 0 ] && [ -z "$output" ] || fail "with nothing left: exit status $status, output: $output"

for name in started_by_hand other_suite; do
  kill -TERM "${pid[$name]}" 2>/dev/null
  wait "${pid[$name]}"
  status=$?
  [ "$status" -eq 0 ] || fail "$name ended with status $status on SIGTERM"
  unset "pid[$name]"
done

if [ "$failures" -eq 0 ]; then
  echo "only the suite's own firmware was ended; the others still answered"
fi
[ "$failures" -eq 0 ]
