# The settings record: defaults, edit rules, frames and the report.
probe_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp)
