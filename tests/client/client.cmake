# probe_client: its pure parts (settings rules, loss accounting, .npy, envelope, log compression,
# scan conversion, PNG), and whole-process scans against the real firmware on the simulated board.
# The tool is left out where its libraries are missing (the ARM cross build), and so are its tests.
if(TARGET probe_client_lib)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  probe_test(client_unit_test SOURCES ${dir}/client_unit_test.cpp LIBS probe_client_lib)
  probe_test(arrays_unit_test SOURCES ${dir}/arrays_unit_test.cpp LIBS probe_client_lib)
  # The tool's includes against the directions of docs/design.md (its sources, read as text).
  probe_test(client_layers_test SOURCES ${dir}/client_layers_test.cpp)
  probe_test(address_list_test SOURCES ${dir}/address_list_test.cpp LIBS probe_client_lib)
  probe_test(client_process SOURCES ${dir}/client_process.cpp LIBS probe_client_lib client_support rp_sim PROCESS)
  add_dependencies(client_process probe_client)
endif()
