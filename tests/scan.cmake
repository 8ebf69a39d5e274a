# Whole-process tests of the scan thread: the real firmware streams lines to a receiving computer
# on 7539/7540 over loopback.
add_library(scan_support STATIC scan_support.cpp)
target_link_libraries(scan_support PUBLIC process_harness GTest::gtest)
probe_test(scan_stream_process SOURCES scan_stream_process.cpp LIBS scan_support PROCESS)
probe_test(scan_measured_process SOURCES scan_measured_process.cpp LIBS scan_support PROCESS)
probe_test(scan_lifecycle_process SOURCES scan_lifecycle_process.cpp LIBS scan_support PROCESS)
# Receiving computers that stall or vanish (a second network namespace behind a veth pair), and
# shutdowns by end frame or stop signal during a scan.
probe_test(scan_network_process SOURCES scan_network_process.cpp far_computer.cpp LIBS scan_support PROCESS)
