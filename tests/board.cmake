# Board access: the simulated board itself, pulse and capture, TGC ramp, stepper motor.
probe_test(board_sim_test SOURCES board_sim_test.cpp LIBS rp_sim)
probe_test(board_acquisition_test SOURCES board_acquisition_test.cpp LIBS rp_sim)
probe_test(board_ramp_test SOURCES board_ramp_test.cpp LIBS rp_sim)
probe_test(board_stepper_test SOURCES board_stepper_test.cpp LIBS rp_sim)
# Whole runs of the firmware judged by the simulated board's timed trace.
probe_test(board_run_process SOURCES board_run_process.cpp LIBS scan_support PROCESS)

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

# The image maker's emulated image: shape, phantom in place, and the same as a measured line.
if(TARGET image_maker)
  probe_test(board_image_test SOURCES board_image_test.cpp LIBS rp_sim)
  add_dependencies(board_image_test image_maker)
  target_compile_definitions(board_image_test PRIVATE "IMAGE_MAKER_PATH=\"$<TARGET_FILE:image_maker>\"")
endif()
