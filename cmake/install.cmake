# Install rules and the Debian package (cpack -G DEB). Included last, so every target exists.

# The package installs under /usr; the systemd unit starts the firmware from there.
set(PROBE_SERVICE_PREFIX "/usr" CACHE PATH "Prefix that the package and its systemd unit use")

install(TARGETS server RUNTIME DESTINATION bin COMPONENT firmware)
foreach(tool image_maker probe_client)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT firmware)
  endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/packaging/probe-firmware.service.in
               ${PROJECT_BINARY_DIR}/packaging/probe-firmware.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/probe-firmware.service
        DESTINATION lib/systemd/system COMPONENT firmware)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME probe-firmware)
set(CPACK_PACKAGE_VENDOR "Talvine")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ultrasound scanning probe firmware")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Firmware of the ultrasound scanning probe: a control server on TCP port 7538
that drives the pulser, the TGC ramp and the stepper motor through librp and
streams the scan lines to the control client's computer on ports 7539 and 7540.")
if(NOT PROBE_REAL_BOARD)
  # Only the real-board build (PROBE_REAL_BOARD) drives the hardware: say so where it shows.
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
"\nThis build drives the simulated board, not the hardware: for testing only.")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Talvine probe firmware team <probe-firmware@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_PACKAGING_INSTALL_PREFIX ${PROBE_SERVICE_PREFIX})
# The cross toolchain names the architecture (armhf); a native build lets dpkg tell.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(PROBE_REAL_BOARD)
  set(CPACK_DEBIAN_FILE_NAME
      "${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
else()
  set(CPACK_DEBIAN_FILE_NAME
      "${CPACK_PACKAGE_NAME}-simulated-board_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
endif()
# librp.so comes with the board's own system, not from a Debian package; the C++ runtime is
# linked in on the cross build, so the C library is all we need.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
