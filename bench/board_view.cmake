# The live view's cost on the board: build/bench/board_view_bench runs board_view_bench.mjs, the
# armhf probe_client of an ARM build (build-arm/ by default: scripts/test.sh arm makes it, with its
# armhf tree in build-arm/sysroot) under qemu-arm with the instruction counting plugin built here,
# against this build's firmware. As root it runs in a network namespace of its own.
#   build/bench/board_view_bench [--armhf-build DIR] [--seconds 6] [--pages 1] [--transport udp|tcp]
#                                [--view-args "--page-envelope"] [--fast yes]
if(NOT CMAKE_CROSSCOMPILING AND TARGET probe_client)
  add_library(qemu_insn_count MODULE qemu_insn_count.c)
  set_target_properties(qemu_insn_count PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden)
  set(PROBE_BENCH_NODE_MODULES "${PROJECT_SOURCE_DIR}/tests/browser/node_modules")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/board_view_bench CONTENT
"#!/bin/sh
set -e
armhf=${PROJECT_SOURCE_DIR}/build-arm
if [ \"$1\" = --armhf-build ]; then armhf=$(cd \"$2\" && pwd); shift 2; fi
run=\"exec node ${CMAKE_CURRENT_SOURCE_DIR}/board_view_bench.mjs --server $<TARGET_FILE:server> --image-maker $<TARGET_FILE:image_maker> --client $armhf/tools/probe_client --sysroot $armhf/sysroot --plugin $<TARGET_FILE:qemu_insn_count> --modules ${PROBE_BENCH_NODE_MODULES}\"
if [ \"$(id -u)\" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c \"ip link set lo up && $run \\\"\\$@\\\"\" board_view_bench \"$@\"
fi
eval \"$run \\\"\\$@\\\"\"
" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
