#!/usr/bin/env bash
# Usage: scripts/end_suite_firmware.sh BINARY MARKER
# Ends the firmwares that one run of a test suite left running: processes that run BINARY (directly
# or through an emulator) and whose environment holds PROBE_TEST_RUN=MARKER, which scripts/test.sh
# gives its ctest and so every process the suite starts. Any other firmware (scripts/run.sh's,
# another suite's) is left alone. Names those it ends; exits 1 when there were any, 0 otherwise.
set -euo pipefail

[ $# -eq 2 ] && [ -n "$2" ] || { echo "usage: $0 BINARY MARKER" >&2; exit 2; }
binary=$1
wanted="PROBE_TEST_RUN=$2"

# has_entry FILE TEXT: whether the NUL-separated FILE (a /proc entry) holds TEXT as one entry.
has_entry() {
  local entries entry
  mapfile -d '' entries 2>/dev/null <"$1" || return 1
  for entry in "${entries[@]}"; do
    [ "$entry" = "$2" ] && return 0
  done
  return 1
}

pids=()
for p in /proc/[0-9]*; do
  # A process this user may not look into is not the suite's.
  has_entry "$p/cmdline" "$binary" && has_entry "$p/environ" "$wanted" && pids+=("${p#/proc/}")
done
[ ${#pids[@]} -eq 0 ] && exit 0

echo "firmware still running after the suite: ${pids[*]}"
kill -TERM "${pids[@]}" 2>/dev/null || true
# A firmware shuts down within a second or so; one that does not is killed.
for _ in $(seq 50); do
  alive=()
  for p in "${pids[@]}"; do
    [ -d "/proc/$p" ] && has_entry "/proc/$p/environ" "$wanted" && alive+=("$p")
  done
  [ ${#alive[@]} -eq 0 ] && exit 1
  sleep 0.1
done
echo "still running after SIGTERM, killed: ${alive[*]}"
kill -KILL "${alive[@]}" 2>/dev/null || true
exit 1
