# Image load speed: load_image against the plain fscanf("%i") loop and a bare fread, on the image
# maker's file (where the build has the tool) and on random 16-bit numbers.
set(PROBE_IMAGE_MAKER_PATH "")
if(TARGET image_maker)
  set(PROBE_IMAGE_MAKER_PATH "$<TARGET_FILE:image_maker>")
endif()
string(REPLACE ";" " " PROBE_IMAGE_EMULATOR_TEXT "${CMAKE_CROSSCOMPILING_EMULATOR}")
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/image/image_paths.h CONTENT
"#pragma once
constexpr char image_maker_path[] = \"${PROBE_IMAGE_MAKER_PATH}\";
constexpr char image_maker_emulator[] = \"${PROBE_IMAGE_EMULATOR_TEXT}\";
")
add_executable(load_image_bench load_image_bench.cpp)
target_include_directories(load_image_bench PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/image)
target_link_libraries(load_image_bench PRIVATE firmware)
if(TARGET image_maker)
  add_dependencies(load_image_bench image_maker)
endif()
