# The simulated board on its own: what it models and what it refuses.
probe_test(board_sim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_sim_test.cpp LIBS rp_sim)
