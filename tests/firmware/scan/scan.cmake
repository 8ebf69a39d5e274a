# Whole-process tests of the scan thread: the real firmware streams lines to a receiving computer
# on 7539/7540 over loopback.
set(dir ${CMAKE_CURRENT_LIST_DIR})
probe_test(scan_stream_process SOURCES ${dir}/scan_stream_process.cpp LIBS scan_support PROCESS)
probe_test(scan_measured_process SOURCES ${dir}/scan_measured_process.cpp LIBS scan_support PROCESS)
probe_test(scan_lifecycle_process SOURCES ${dir}/scan_lifecycle_process.cpp LIBS scan_support PROCESS)
# Receiving computers that stall or vanish (a second network namespace behind a veth pair), and
# shutdowns by end frame or stop signal during a scan.
probe_test(scan_network_process SOURCES ${dir}/scan_network_process.cpp LIBS scan_support PROCESS)
