#!/bin/sh
# Runs one test file of the Python package with Debian's pytest; with PROBE_TEST_OWN_NETWORK=1 in
# a network namespace of its own (only a loopback), as the whole-process tests run.
# PROBE_PYTHON names the interpreter (default Debian's /usr/bin/python3; the ARM build's runs
# Debian's armhf one under qemu-arm).
# Usage: run_pytest.sh TEST_FILE [MODULE ...]: exit status 77 (a skip), saying which, where
# the interpreter lacks pytest, numpy or a module named; under CI=true, where every test tool is
# installed, that is a failure (status 1).
test_file=$1
shift
python=${PROBE_PYTHON:-/usr/bin/python3}
# One start of the interpreter for all of them: under qemu-arm each start takes a second.
missing=$("$python" -c 'import importlib.util, sys
print(" ".join(m for m in sys.argv[1:] if importlib.util.find_spec(m) is None))' pytest numpy "$@") || exit 1
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then
    echo "$python has no module $missing (scripts/install_deps.sh test installs it; CI=true: every test tool must be there)"
    exit 1
  fi
  echo "SKIPPED: $python has no module $missing (scripts/install_deps.sh test installs it)"
  exit 77
fi
set -- "$python" -m pytest -p no:cacheprovider -v -rs "$test_file"
if [ "${PROBE_TEST_OWN_NETWORK:-0}" = 1 ]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' pytest "$@"
fi
exec "$@"
