# probe_client: its pure parts (settings rules, loss accounting, .npy, envelope, log compression,
# scan conversion, PNG), and whole-process runs against the real firmware on the simulated board.
# The tool is left out where its libraries are missing (the ARM cross build), and so are its tests.
if(TARGET probe_client_lib)
  find_package(nlohmann_json CONFIG REQUIRED)  # imported targets are seen only where they were found
  probe_test(client_unit_test SOURCES client_unit_test.cpp LIBS probe_client_lib)

  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/client_paths.h CONTENT
"#pragma once
constexpr char probe_client_path[] = \"$<TARGET_FILE:probe_client>\";
")
  probe_test(client_process SOURCES client_process.cpp LIBS probe_client_lib rp_sim nlohmann_json::nlohmann_json PROCESS)
  add_dependencies(client_process probe_client)
endif()
