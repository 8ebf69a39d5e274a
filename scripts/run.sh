#!/usr/bin/env bash
# Builds the firmware against the simulated board (build/) and starts it in run/, where it finds
# image_hand.txt for emulated scans. The firmware stays in the foreground; a settings frame with
# `end` (or Ctrl-C) stops it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
work=$root/run

"$root/scripts/install_deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j "$(nproc)"

mkdir -p "$work"
maker=$build/tools/image_maker
if [ -x "$maker" ]; then
  # Made again when the image maker changed; a hand-made image is kept if it is newer.
  if [ ! -e "$work/image_hand.txt" ] || [ "$maker" -nt "$work/image_hand.txt" ]; then
    "$maker" "$work/image_hand.txt"
  fi
else
  echo "run.sh: no image maker built (build/tools/image_maker), emulated scans have no image_hand.txt"
fi

cd "$work"
echo "run.sh: starting the firmware in $work (control port 7538)"
exec "$build/srcbin/server"
