# Whole-process tests of the control server: the real firmware on 7538, driven over loopback.
probe_test(control_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_process.cpp PROCESS)
