# image_maker: writes image_hand.txt, the emulated image, from the simulated board's phantom.
add_executable(image_maker image_maker.cpp)
target_link_libraries(image_maker PRIVATE firmware rp_sim)
