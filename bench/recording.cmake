# A recording's cost per line against the bare write of its rows, and the reader's rows by index
# with the memory it holds. Left out where the tool is.
if(TARGET probe_client_lib)
  add_executable(recording_bench recording_bench.cpp)
  target_link_libraries(recording_bench PRIVATE probe_client_lib)
endif()
# A replay of a recording of the largest frames (about 2 GB): its start, its index, a seek and its
# memory while it plays, measured on the real tool.
if(TARGET probe_client)
  add_executable(replay_bench replay_bench.cpp)
  target_link_libraries(replay_bench PRIVATE probe_client_lib)
  target_compile_definitions(replay_bench PRIVATE PROBE_CLIENT_PATH="$<TARGET_FILE:probe_client>")
  add_dependencies(replay_bench probe_client)
endif()
