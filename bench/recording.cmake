# A recording's cost per line against the bare write of its rows, and the reader's rows by index
# with the memory it holds. Left out where the tool is.
if(TARGET probe_client_lib)
  add_executable(recording_bench recording_bench.cpp)
  target_link_libraries(recording_bench PRIVATE probe_client_lib)
endif()
