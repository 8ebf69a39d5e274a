# probe_client's recordings: what lies on disk at every row, `finish`, the reader against hostile
# directories, the directory a recording takes; and whole-process runs against the real firmware
# (refused and overwritten directories, links, strangers' lines, the counts of a span, how it
# stops, kills, two views recording together).
if(TARGET probe_client_lib)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  probe_test(recording_unit_test SOURCES ${dir}/recording_unit_test.cpp LIBS probe_client_lib client_support)
endif()
# The whole-process runs add nothing under a sanitizer or the emulator but time (the code they
# reach is the unit tests', run in every stage): the native build runs them.
if(TARGET probe_client_lib AND NOT PROBE_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  find_package(DCMTK CONFIG REQUIRED)  # imported targets are seen only where they were found
  foreach(test recording_process recording_kill_process)
    probe_test(${test} SOURCES ${dir}/${test}.cpp
               LIBS probe_client_lib client_support scan_support DCMTK::dcmdata Boost::headers PROCESS)
    add_dependencies(${test} probe_client)
  endforeach()
endif()
