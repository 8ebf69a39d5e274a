# The line sources: image file reading, emulated lines, measured lines against a stand-in board
# (any volts, call order) and on the simulated board.
set(dir ${CMAKE_CURRENT_LIST_DIR})
probe_test(lines_image_test SOURCES ${dir}/lines_image_test.cpp)
probe_test(lines_measure_test SOURCES ${dir}/lines_measure_test.cpp)
probe_test(lines_measure_board_test SOURCES ${dir}/lines_measure_board_test.cpp)
# Whole process: an image_hand.txt that is a directory, a FIFO or garbage.
probe_test(scan_image_process SOURCES ${dir}/scan_image_process.cpp LIBS scan_support PROCESS)
