# The settings record and the socket layer: unit tests, each port from the kernel.
probe_test(settings_test SOURCES settings_test.cpp)
