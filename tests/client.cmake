# probe_client: its pure parts (settings rules, loss accounting, .npy, envelope, log compression,
# scan conversion, PNG, the live view's checks and line records), and whole-process runs against
# the real firmware on the simulated board: scans, the live view's API, and its page in a browser.
# The tool is left out where its libraries are missing (the ARM cross build), and so are its tests.
if(TARGET probe_client_lib)
  find_package(nlohmann_json CONFIG REQUIRED)  # imported targets are seen only where they were found
  find_package(Boost 1.74 CONFIG REQUIRED)
  find_package(PNG REQUIRED)
  find_package(CLI11 CONFIG REQUIRED)
  set(PROBE_NODE_MODULES "${PROJECT_SOURCE_DIR}/tests/browser/node_modules" CACHE PATH
      "node_modules that hold puppeteer-core for the browser test (scripts/install_deps.sh installs it)")
  probe_test(client_unit_test SOURCES client_unit_test.cpp LIBS probe_client_lib)
  probe_test(client_view_unit_test SOURCES client_view_unit_test.cpp LIBS probe_client_lib CLI11::CLI11)

  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/client_paths.h CONTENT
"#pragma once
constexpr char probe_client_path[] = \"$<TARGET_FILE:probe_client>\";
constexpr char probe_image_maker_path[] = \"$<TARGET_FILE:image_maker>\";
constexpr char probe_browser_test_script[] = \"${CMAKE_CURRENT_SOURCE_DIR}/browser/view_test.mjs\";
constexpr char probe_node_modules[] = \"${PROBE_NODE_MODULES}\";
")
  add_library(client_support STATIC client_support.cpp)
  target_include_directories(client_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(client_support PUBLIC nlohmann_json::nlohmann_json PNG::PNG GTest::gtest)

  probe_test(client_process SOURCES client_process.cpp LIBS probe_client_lib client_support rp_sim PROCESS)
  add_dependencies(client_process probe_client)
  probe_test(client_view_process SOURCES client_view_process.cpp
             LIBS probe_client_lib client_support Boost::headers PROCESS)
  add_dependencies(client_view_process probe_client)
  # The page in Debian's chromium, driven by puppeteer-core (scripts/install_deps.sh puts it in
  # tests/browser/node_modules); the test skips itself, saying why, where either is missing.
  probe_test(client_view_browser SOURCES client_view_browser.cpp LIBS client_support rp_sim PROCESS)
  add_dependencies(client_view_browser probe_client image_maker)
endif()
