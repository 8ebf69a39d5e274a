# scripts/run.sh on a taken control port: the real script, the port held by the test or by a
# firmware it started.
probe_test(run_script_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_script_process.cpp PROCESS)
