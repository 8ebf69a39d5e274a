# A recording played again: the replay source (placing, the index, seeks, times), the view's
# replay (landing on a sweep, stepping, playing, the loop), the cut recorded anew, and the refusals
# of what cannot be replayed; and whole-process replays against the real tool.
if(TARGET probe_client_lib)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  probe_test(replay_unit_test SOURCES ${dir}/replay_unit_test.cpp LIBS probe_client_lib client_support replay_fixtures)
endif()
# The whole-process replays need no firmware; what they reach runs the same under a sanitizer
# or the emulator, where the unit tests run it: the native build runs them.
if(TARGET probe_client_lib AND NOT PROBE_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  probe_test(replay_process SOURCES ${dir}/replay_process.cpp LIBS probe_client_lib client_support replay_fixtures
             Boost::headers PROCESS)
  add_dependencies(replay_process probe_client)
endif()
