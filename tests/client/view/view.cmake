# probe_client's live view: its pure parts (the server's checks, the page's settings, the line
# records), its HTTP API and WebSocket against the real firmware, and its page in a browser.
if(TARGET probe_client_lib)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  probe_test(client_view_unit_test SOURCES ${dir}/client_view_unit_test.cpp LIBS probe_client_lib CLI11::CLI11
             Boost::headers)
  probe_test(client_view_process SOURCES ${dir}/client_view_process.cpp
             LIBS probe_client_lib client_support Boost::headers PROCESS)
  add_dependencies(client_view_process probe_client)
  # Hostile peers on the page's port and the OpenIGTLink port, while a scan runs.
  probe_test(client_view_hostile SOURCES ${dir}/client_view_hostile.cpp LIBS probe_client_lib client_support replay_fixtures
             Boost::headers PROCESS)
  add_dependencies(client_view_hostile probe_client)
  # The page in Debian's chromium, driven by puppeteer-core (scripts/install_deps.sh puts it in
  # tests/browser/node_modules); the test skips itself, saying why, where either is missing.
  probe_test(client_view_browser SOURCES ${dir}/client_view_browser.cpp LIBS client_support rp_sim PROCESS)
  add_dependencies(client_view_browser probe_client image_maker)
  # What a replay adds to them (the page's replay, the hostile peers of a replaying view) runs
  # the same code under a sanitizer or the emulator as natively: the native build runs it.
  if(NOT PROBE_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
    target_compile_definitions(client_view_browser PRIVATE PROBE_TEST_NATIVE=1)
    target_compile_definitions(client_view_hostile PRIVATE PROBE_TEST_NATIVE=1)
  endif()
endif()
# Who may use the view: the token on any address but loopback, the Host names, the token file;
# and the same from a second computer against the real tool.
if(TARGET probe_client_lib)
  probe_test(view_access_test SOURCES ${dir}/view_access_test.cpp LIBS probe_client_lib)
  probe_test(view_tls_test SOURCES ${dir}/view_tls_test.cpp LIBS probe_client_lib)
  probe_test(view_access_process SOURCES ${dir}/view_access_process.cpp
             LIBS probe_client_lib client_support scan_support replay_fixtures Boost::headers PROCESS)
  add_dependencies(view_access_process probe_client)
endif()
# Hostile TLS peers on the view's HTTPS port. Its waits are the handshake timeout's, the same
# under qemu or ThreadSanitizer: native and under AddressSanitizer only.
if(TARGET probe_client_lib AND NOT CMAKE_CROSSCOMPILING AND NOT PROBE_SANITIZER STREQUAL "thread")
  probe_test(view_tls_hostile SOURCES ${dir}/view_tls_hostile.cpp LIBS client_support probe_client_lib PROCESS)
  add_dependencies(view_tls_hostile probe_client)
endif()
# The page's own envelope (web/raw_lines.js, in node) against the tool's: the script runs on the
# host, so the native build checks it.
if(TARGET probe_client_lib AND NOT CMAKE_CROSSCOMPILING)
  probe_test(view_page_envelope_test SOURCES ${dir}/view_page_envelope_test.cpp LIBS probe_client_lib client_support)
endif()
