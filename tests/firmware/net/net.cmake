# The socket layer: unit tests, each port from the kernel.
set(dir ${CMAKE_CURRENT_LIST_DIR})
probe_test(tcp_api_test SOURCES ${dir}/tcp_api_test.cpp)
probe_test(udp_api_test SOURCES ${dir}/udp_api_test.cpp)
# Its own program: it puts a close() that can fail in front of the C library's.
probe_test(net_close_fault_test SOURCES ${dir}/net_close_fault_test.cpp LIBS ${CMAKE_DL_LIBS})
