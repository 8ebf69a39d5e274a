# The image maker's emulated image: shape, phantom in place, and the same as a measured line.
if(TARGET image_maker)
  probe_test(board_image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_image_test.cpp LIBS rp_sim)
  add_dependencies(board_image_test image_maker)
  target_compile_definitions(board_image_test PRIVATE "IMAGE_MAKER_PATH=\"$<TARGET_FILE:image_maker>\"")
endif()
