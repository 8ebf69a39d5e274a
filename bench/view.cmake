# The live view's speed: build/bench/view_bench runs view_bench.mjs (node, puppeteer-core and
# Debian's chromium) against the firmware and probe_client of this build. As root it runs in a
# network namespace of its own, so a firmware started by hand keeps its ports.
if(TARGET probe_client)
  set(PROBE_BENCH_NODE_MODULES "${PROJECT_SOURCE_DIR}/tests/browser/node_modules")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/view_bench CONTENT
"#!/bin/sh
# Prints the live view's figures; pass --seconds N to measure longer (default 10 per case).
set -e
run='exec node ${CMAKE_CURRENT_SOURCE_DIR}/view_bench.mjs --server $<TARGET_FILE:server> --client $<TARGET_FILE:probe_client> --image-maker $<TARGET_FILE:image_maker> --modules ${PROBE_BENCH_NODE_MODULES} \"$@\"'
if [ \"$(id -u)\" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c \"ip link set lo up && $run\" view_bench \"$@\"
fi
eval \"$run\"
" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
