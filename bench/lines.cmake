# Image load speed: load_image against the plain fscanf("%i") loop on one generated file.
add_executable(load_image_bench load_image_bench.cpp)
target_link_libraries(load_image_bench PRIVATE firmware)
