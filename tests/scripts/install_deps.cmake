# scripts/install_deps.sh and test.sh's call of it, with stand-ins for apt-get, dpkg and npm: each
# set and stage installs what it needs and nothing more, each step announced before it begins. The
# scripts run on the host alike in every build, so the native build checks them.
if(NOT CMAKE_CROSSCOMPILING AND NOT PROBE_SANITIZER)
  add_test(NAME install_deps COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_deps_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_deps PROPERTIES LABELS unit TIMEOUT 120 ENVIRONMENT "${PROBE_TEST_ENVIRONMENT}")
endif()
