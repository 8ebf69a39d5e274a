# Board access on the simulated board: pulse and capture, TGC ramp, stepper motor.
set(dir ${CMAKE_CURRENT_LIST_DIR})
probe_test(board_acquisition_test SOURCES ${dir}/board_acquisition_test.cpp LIBS rp_sim)
probe_test(board_ramp_test SOURCES ${dir}/board_ramp_test.cpp LIBS rp_sim)
probe_test(board_stepper_test SOURCES ${dir}/board_stepper_test.cpp LIBS rp_sim)
# Whole runs of the firmware judged by the simulated board's timed trace.
probe_test(board_run_process SOURCES ${dir}/board_run_process.cpp LIBS scan_support PROCESS)

# The real-board build: the simulator built as librp.so in a directory of its own stands in for the
# board's library; the firmware must configure, build and link against it with PROBE_REAL_BOARD.
add_test(NAME board_real_board_link
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/real_board_link
    -DGENERATOR=${CMAKE_GENERATOR}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DCROSSCOMPILING=${CMAKE_CROSSCOMPILING}
    -P ${PROJECT_SOURCE_DIR}/boardsim/check_real_board_link.cmake)
set_tests_properties(board_real_board_link PROPERTIES
  LABELS "unit;build" TIMEOUT 600 SKIP_REGULAR_EXPRESSION "SKIPPED:")
