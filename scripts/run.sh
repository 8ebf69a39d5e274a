#!/usr/bin/env bash
# Builds the firmware against the simulated board (build/) and starts it in run/, where it finds
# image_hand.txt for emulated scans. The firmware stays in the foreground; a settings frame with
# `end` (or Ctrl-C) stops it. PROBE_BUILD_PREFIX=build-x builds in build-x/ instead.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/${PROBE_BUILD_PREFIX:-build}
work=$root/run

"$root/scripts/install_deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
# The firmware and the two tools a user drives it with; the test suite is test.sh's business.
targets=(server)
known=$(ninja -C "$build" -t targets all)
for tool in image_maker probe_client; do
  if grep -q "^$tool:" <<<"$known"; then
    targets+=("$tool")
  fi
done
ninja -C "$build" -j "$(nproc)" "${targets[@]}"

mkdir -p "$work"
maker=$build/tools/image_maker
if [ -x "$maker" ]; then
  # Made again when the image maker changed; a hand-made image is kept if it is newer.
  if [ ! -e "$work/image_hand.txt" ] || [ "$maker" -nt "$work/image_hand.txt" ]; then
    "$maker" "$work/image_hand.txt"
  fi
else
  echo "run.sh: no image maker built ($maker), emulated scans have no image_hand.txt"
fi

cd "$work"
echo "run.sh: starting the firmware in $work (control port 7538)"
exec "$build/srcbin/server"
