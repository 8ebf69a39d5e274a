# The Python package's speed: build/bench/python_bench runs python_bench.py with Debian's python3
# against the firmware and probe_client of this build. As root it runs in a network namespace of
# its own, so a firmware started by hand keeps its ports.
if(TARGET probe_python AND TARGET probe_client)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python_bench CONTENT
"#!/bin/sh
# Prints the Python package's figures; pass --seconds N to measure longer (default 5 per run).
set -e
export PYTHONPATH=${PROJECT_BINARY_DIR}/python
run='exec /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/python_bench.py --server $<TARGET_FILE:server> --client $<TARGET_FILE:probe_client> --image-maker $<TARGET_FILE:image_maker> \"$@\"'
if [ \"$(id -u)\" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c \"ip link set lo up && $run\" python_bench \"$@\"
fi
eval \"$run\"
" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
