# Line pacing: starts the real server and times its line frames as the receiving computer.
string(REPLACE ";" " " PROBE_EMULATOR_TEXT "${CMAKE_CROSSCOMPILING_EMULATOR}")
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pacing/probe_paths.h CONTENT
"#pragma once
constexpr char probe_server_path[] = \"$<TARGET_FILE:server>\";
constexpr char probe_emulator[] = \"${PROBE_EMULATOR_TEXT}\";
constexpr char probe_source_dir[] = \"${PROJECT_SOURCE_DIR}\";
constexpr char probe_binary_dir[] = \"${PROJECT_BINARY_DIR}\";
")
add_executable(line_pacing_bench line_pacing_bench.cpp ${PROJECT_SOURCE_DIR}/tests/support/process_harness.cpp)
target_include_directories(line_pacing_bench PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pacing ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(line_pacing_bench PRIVATE Threads::Threads)
add_dependencies(line_pacing_bench server)
