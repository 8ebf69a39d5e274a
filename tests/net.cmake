# The settings record and the socket layer: unit tests, each port from the kernel.
probe_test(settings_test SOURCES settings_test.cpp)
probe_test(tcp_api_test SOURCES tcp_api_test.cpp)
probe_test(udp_api_test SOURCES udp_api_test.cpp)
# Its own program: it puts a close() that can fail in front of the C library's.
probe_test(net_close_fault_test SOURCES net_close_fault_test.cpp LIBS ${CMAKE_DL_LIBS})
