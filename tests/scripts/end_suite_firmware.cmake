# scripts/end_suite_firmware.sh, which scripts/test.sh runs after each suite: it ends that suite's
# leftover firmwares and no other. Real firmwares, each in a network namespace of its own.
add_test(NAME end_suite_firmware
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/end_suite_firmware_test.sh ${PROJECT_SOURCE_DIR}
                 $<TARGET_FILE:server> ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(end_suite_firmware PROPERTIES LABELS process TIMEOUT 120 SKIP_RETURN_CODE 77
                     ENVIRONMENT "${PROBE_TEST_ENVIRONMENT}")
