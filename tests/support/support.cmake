# What several test folders share: the firmware process harness, the scan tests' receiving
# computer, and (where probe_client is built) the harness of its whole-process tests.
set(support ${CMAKE_CURRENT_LIST_DIR})
add_library(process_harness STATIC ${support}/process_harness.cpp)
target_include_directories(process_harness PUBLIC ${support} ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(process_harness PUBLIC Threads::Threads)

add_library(scan_support STATIC ${support}/scan_support.cpp ${support}/far_computer.cpp)
target_link_libraries(scan_support PUBLIC process_harness GTest::gtest)

# The tool is left out where its libraries are missing (the ARM cross build), and so are its tests.
if(TARGET probe_client_lib)
  find_package(nlohmann_json CONFIG REQUIRED)  # imported targets are seen only where they were found
  find_package(Boost 1.74 CONFIG REQUIRED)
  find_package(PNG REQUIRED)
  find_package(CLI11 CONFIG REQUIRED)
  set(PROBE_NODE_MODULES "${PROJECT_SOURCE_DIR}/tests/browser/node_modules" CACHE PATH
      "node_modules that hold puppeteer-core for the browser test (scripts/install_deps.sh installs it)")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/client_paths.h CONTENT
"#pragma once
constexpr char probe_client_path[] = \"$<TARGET_FILE:probe_client>\";
constexpr char probe_image_maker_path[] = \"$<TARGET_FILE:image_maker>\";
constexpr char probe_browser_test_script[] = \"${CMAKE_CURRENT_SOURCE_DIR}/browser/view_test.mjs\";
constexpr char probe_node_modules[] = \"${PROBE_NODE_MODULES}\";
")
  add_library(client_support STATIC ${support}/client_support.cpp ${support}/view_http.cpp ${support}/orthanc_archive.cpp
                                     ${support}/tool_process_test.cpp)
  target_include_directories(client_support PUBLIC ${support} ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(client_support PUBLIC nlohmann_json::nlohmann_json PNG::PNG GTest::gtest Boost::headers
                        process_harness rp_sim)
  # Recordings for the replay's tests, written by the tool's own recording sink.
  add_library(replay_fixtures STATIC ${support}/replay_fixtures.cpp)
  target_link_libraries(replay_fixtures PUBLIC probe_client_lib)
endif()
