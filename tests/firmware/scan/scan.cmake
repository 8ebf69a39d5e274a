# Whole-process tests of the scan thread: the real firmware streams lines to a receiving computer
# on 7539/7540 over loopback.
set(dir ${CMAKE_CURRENT_LIST_DIR})
probe_test(scan_stream_process SOURCES ${dir}/scan_stream_process.cpp LIBS scan_support PROCESS)
probe_test(scan_measured_process SOURCES ${dir}/scan_measured_process.cpp LIBS scan_support PROCESS)
probe_test(scan_lifecycle_process SOURCES ${dir}/scan_lifecycle_process.cpp LIBS scan_support PROCESS)
# Receiving computers that stall or vanish (a second network namespace behind a veth pair), and
# shutdowns by end frame or stop signal during a scan.
probe_test(scan_network_process SOURCES ${dir}/scan_network_process.cpp LIBS scan_support PROCESS)
# Every exit during a scan, forced: the server once more, its firmware reaching the system calls
# after which it ends the process through the faults of exit_faults.cpp.
add_executable(server_exit_faults ${PROJECT_SOURCE_DIR}/srcbin/server.cpp ${dir}/exit_faults.cpp)
target_link_libraries(server_exit_faults PRIVATE firmware)
target_link_options(server_exit_faults PRIVATE
  -Wl,--wrap=socket,--wrap=accept,--wrap=pthread_create,--wrap=shutdown)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/exit_faults_path.h CONTENT
"#pragma once
constexpr char probe_server_exit_faults_path[] = \"$<TARGET_FILE:server_exit_faults>\";
")
probe_test(scan_exit_process SOURCES ${dir}/scan_exit_process.cpp LIBS scan_support PROCESS)
add_dependencies(scan_exit_process server_exit_faults)
