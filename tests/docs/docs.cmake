# The documents' examples (README.md, docs/client.md) run as written against the simulated board.
# They check what the other tests check in every stage, so only the native build runs them.
if(TARGET probe_client_lib AND NOT CMAKE_CROSSCOMPILING AND NOT PROBE_SANITIZER)
  probe_test(docs_examples_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_examples_process.cpp
             LIBS client_support rp_sim PROCESS)
  add_dependencies(docs_examples_process probe_client image_maker)
endif()
