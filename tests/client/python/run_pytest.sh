#!/bin/sh
# Runs one test file of the Python package with Debian's pytest; with PROBE_TEST_OWN_NETWORK=1 in
# a network namespace of its own (only a loopback), as the whole-process tests run.
# Usage: run_pytest.sh TEST_FILE [MODULE ...]: exit status 77 (a skip), saying which, where
# Debian's python3 lacks pytest, numpy or a module named; under CI=true, where every test tool is
# installed, that is a failure (status 1).
test_file=$1
shift
for module in pytest numpy "$@"; do
  if ! /usr/bin/python3 -c "import $module" 2>/dev/null; then
    if [ "${CI:-}" = true ]; then
      echo "Debian's python3 has no module $module (scripts/install_deps.sh test installs it; CI=true: every test tool must be there)"
      exit 1
    fi
    echo "SKIPPED: Debian's python3 has no module $module (scripts/install_deps.sh test installs it)"
    exit 77
  fi
done
set -- /usr/bin/python3 -m pytest -p no:cacheprovider -v -rs "$test_file"
if [ "${PROBE_TEST_OWN_NETWORK:-0}" = 1 ]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' pytest "$@"
fi
exec "$@"
