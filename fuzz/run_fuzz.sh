#!/bin/sh
# Builds the fuzz targets with clang (ASan+UBSan) and runs a short bounded differential fuzz of
# the image number reader against the C library, and of the fast reader of plain numbers (both
# its forms) against that reader; then a short bounded fuzz of the live view's request handling
# (no exception, no sanitizer report). Exits non-zero on a finding; the input that shows it is
# left in the build directory as crash-*.
#
#   fuzz/run_fuzz.sh [build directory]    (default build-fuzz/; PROBE_FUZZ_SECONDS per target, default 20)
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-fuzz}
seconds=${PROBE_FUZZ_SECONDS:-20}

generator=""
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator="-G Ninja"
fi
# shellcheck disable=SC2086
cmake -S "$source_dir" -B "$build_dir" $generator \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DPROBE_FUZZ=ON -DPROBE_SANITIZER=address \
  -DPROBE_BUILD_TESTS=OFF -DPROBE_BUILD_TOOLS=OFF -DPROBE_BUILD_BENCH=OFF
cmake --build "$build_dir" --target fuzz_image_number fuzz_view_request

# New inputs go to a scratch corpus; the committed seeds stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/image_number" "$work/view_request"
cp "$source_dir/fuzz/corpus/image_number/"* "$work/image_number/"
cp "$source_dir/fuzz/corpus/view_request/"* "$work/view_request/"

ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build_dir/fuzz/fuzz_image_number" \
  -max_total_time="$seconds" -runs=50000000 -max_len=256 -timeout=10 \
  -dict="$source_dir/fuzz/image_number.dict" \
  -artifact_prefix="$build_dir/" -print_final_stats=1 \
  "$work/image_number"
echo "fuzz_image_number: no difference from the C library or between the readers in ${seconds} s"

ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build_dir/fuzz/fuzz_view_request" \
  -max_total_time="$seconds" -runs=50000000 -max_len=4096 -timeout=10 \
  -dict="$source_dir/fuzz/view_request.dict" \
  -artifact_prefix="$build_dir/" -print_final_stats=1 \
  "$work/view_request"
echo "fuzz_view_request: no exception and no sanitizer report from the request handling in ${seconds} s"
