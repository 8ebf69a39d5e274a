# probe_client's recordings: what lies on disk at every row, `finish`, the reader against hostile
# directories, the directory a recording takes; and whole-process runs against the real firmware
# (refused and overwritten directories, links, strangers' lines, the counts of a span, kills).
if(TARGET probe_client_lib)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  probe_test(recording_unit_test SOURCES ${dir}/recording_unit_test.cpp LIBS probe_client_lib client_support)
endif()
if(TARGET probe_client_lib)
  find_package(DCMTK CONFIG REQUIRED)  # imported targets are seen only where they were found
  probe_test(recording_process SOURCES ${dir}/recording_process.cpp
             LIBS probe_client_lib client_support scan_support DCMTK::dcmdata Boost::headers PROCESS)
  add_dependencies(recording_process probe_client)
endif()
