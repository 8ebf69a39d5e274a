# probe_client's OpenIGTLink server: its messages read back with the OpenIGTLink library, and
# whole-process runs in which viewers written with that library watch the real firmware's scans.
if(TARGET probe_client_lib)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  probe_test(igtl_unit_test SOURCES ${dir}/igtl_unit_test.cpp LIBS probe_client_lib)
  probe_test(igtl_process SOURCES ${dir}/igtl_process.cpp LIBS probe_client_lib client_support rp_sim Boost::headers
             PROCESS)
  add_dependencies(igtl_process probe_client image_maker)
endif()
