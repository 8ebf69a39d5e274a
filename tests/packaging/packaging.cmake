# The packaged systemd units and the firmware's allow list (packaging/): on a stand-in root.
if(TARGET probe_client)
  add_test(NAME packaged_units
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/units_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/packaging/probe-firmware-allow
                   ${PROJECT_BINARY_DIR}/packaging/probe-view.service ${PROJECT_BINARY_DIR}/packaging/probe-firmware.service
                   $<TARGET_FILE:probe_client> $<TARGET_FILE:server>)
  set_tests_properties(packaged_units PROPERTIES LABELS unit TIMEOUT 120 SKIP_RETURN_CODE 77
                       ENVIRONMENT "${PROBE_TEST_ENVIRONMENT}")
endif()
