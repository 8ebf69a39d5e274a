# shellcheck shell=bash
# Sourced by the tests written in shell: `work`, a directory of their own removed when they end,
# and `fail`, which names a failed check and counts it in `failures`.
#   source tests/support/script_checks.sh NAME      (work is /tmp/probe-NAME-XXXXXX)
work=$(mktemp -d "/tmp/probe-$1-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
