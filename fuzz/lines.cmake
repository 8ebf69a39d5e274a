# Differential fuzz target: the image number readers against the C library's "%i". Their source is
# compiled into the target itself so that libFuzzer sees its branches; the rest comes from firmware.
add_executable(fuzz_image_number fuzz_image_number.cpp ${PROJECT_SOURCE_DIR}/srcbin/communication_lines.cpp)
target_compile_options(fuzz_image_number PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_image_number PRIVATE -fsanitize=fuzzer)
target_link_libraries(fuzz_image_number PRIVATE firmware)
