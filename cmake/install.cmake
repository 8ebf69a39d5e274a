# Install rules and the Debian package (cpack -G DEB). Included last, so every target exists.

# The package installs under /usr; the systemd unit starts the firmware from there.
set(PROBE_SERVICE_PREFIX "/usr" CACHE PATH "Prefix that the package and its systemd unit use")
set(PROBE_PACKAGE_MAINTAINER "Talvine probe firmware team <probe-firmware@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

# The firmware is started by its unit, not by users: it lives in the package's own directory,
# where its plain name collides with nothing.
install(TARGETS server RUNTIME DESTINATION libexec/probe-firmware COMPONENT firmware)

# gzip -9n (no name, no time stamp), as Debian wants its documents. [COMPONENT] defaults to firmware.
function(probe_install_gzipped source destination)
  set(component firmware)
  if(ARGC GREATER 2)
    set(component ${ARGV2})
  endif()
  get_filename_component(name ${source} NAME)
  install(CODE "
    set(directory \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    file(MAKE_DIRECTORY \"\${directory}\")
    message(STATUS \"Installing: \${directory}/${name}.gz\")
    execute_process(COMMAND gzip -9n -c \"${source}\" OUTPUT_FILE \"\${directory}/${name}.gz\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"gzip ${source} failed\")
    endif()
    file(CHMOD \"\${directory}/${name}.gz\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    " COMPONENT ${component})
endfunction()

if(TARGET image_maker)
  # On the PATH under a name that says whose it is; the build tree keeps image_maker.
  install(TARGETS image_maker RUNTIME DESTINATION bin COMPONENT firmware)
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    message(STATUS \"Renaming: \${bin}/image_maker to probe-image-maker\")
    file(RENAME \"\${bin}/image_maker\" \"\${bin}/probe-image-maker\")
    " COMPONENT firmware)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/probe-image-maker.1.in
                 ${PROJECT_BINARY_DIR}/packaging/probe-image-maker.1 @ONLY)
  probe_install_gzipped(${PROJECT_BINARY_DIR}/packaging/probe-image-maker.1 share/man/man1)
endif()
# probe_client goes into a package of its own (packaging/client/client_package.cmake).
if(TARGET probe_client)
  install(TARGETS probe_client RUNTIME DESTINATION bin COMPONENT client)
endif()

# The simulated-board build is a package of its own: the two are alternatives for the same files
# and unit, so each conflicts with and replaces the other (the simulated one provides the real
# one's name too), and dpkg -l tells which of them a machine has.
if(PROBE_REAL_BOARD)
  set(CPACK_PACKAGE_NAME probe-firmware)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS probe-firmware-simulated-board)
  set(CPACK_DEBIAN_PACKAGE_REPLACES probe-firmware-simulated-board)
else()
  set(CPACK_PACKAGE_NAME probe-firmware-simulated-board)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS probe-firmware)
  set(CPACK_DEBIAN_PACKAGE_REPLACES probe-firmware)
  set(CPACK_DEBIAN_PACKAGE_PROVIDES probe-firmware)
endif()

configure_file(${PROJECT_SOURCE_DIR}/packaging/probe-firmware.service.in
               ${PROJECT_BINARY_DIR}/packaging/probe-firmware.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/probe-firmware.service
        DESTINATION lib/systemd/system COMPONENT firmware)
# Who may reach the firmware: /etc/default/probe-firmware (made by the postinst from the template,
# kept across upgrades), turned into the unit's IPAddressAllow= by a generator, and the check the
# unit runs that the kernel enforces it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/probe-firmware-allow.generator.in
               ${PROJECT_BINARY_DIR}/packaging/probe-firmware-allow @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/probe-firmware-allow
        DESTINATION lib/systemd/system-generators COMPONENT firmware)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/probe-firmware-allow-check
        DESTINATION libexec/probe-firmware RENAME allow-check COMPONENT firmware)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/default/probe-firmware
        DESTINATION share/probe-firmware RENAME default COMPONENT firmware)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION share/doc/${CPACK_PACKAGE_NAME} COMPONENT firmware)
probe_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog share/doc/${CPACK_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "Talvine")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ultrasound scanning probe firmware")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Firmware of the ultrasound scanning probe: a control server on TCP port 7538
that drives the pulser, the TGC ramp and the stepper motor through librp and
streams the scan lines to the control client's computer on ports 7539 and 7540.")
if(NOT PROBE_REAL_BOARD)
  # Only the real-board build (PROBE_REAL_BOARD) drives the hardware: say so where it shows,
  # in dpkg -l too.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ultrasound scanning probe firmware on a simulated board (testing only)")
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
"\nThis build drives the simulated board, not the hardware: for testing only.")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PROBE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_PACKAGING_INSTALL_PREFIX ${PROBE_SERVICE_PREFIX})
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
# The cross toolchain names the architecture (armhf); a native build lets dpkg tell.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_DEBIAN_FILE_NAME
    "${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")

# Depends: librp.so comes with the board's own system, not from a Debian package. A native build
# asks dpkg-shlibdeps. The board's package database is not here for a cross build, but its C++
# runtime is linked in, so the C library is all it needs: the version is read off the binaries
# when the package is made (packaging/package_depends.cmake).
if(CMAKE_CROSSCOMPILING)
  set(probe_packaged_binaries "$<TARGET_FILE:server>")
  foreach(tool image_maker probe_client)
    if(TARGET ${tool})
      string(APPEND probe_packaged_binaries ";$<TARGET_FILE:${tool}>")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/package_time.cmake CONTENT
"set(PROBE_OBJDUMP \"${CMAKE_OBJDUMP}\")
set(PROBE_PACKAGED_BINARIES \"${probe_packaged_binaries}\")
set(PROBE_CHANGELOG \"${PROJECT_SOURCE_DIR}/packaging/changelog\")
include(\"${PROJECT_SOURCE_DIR}/packaging/package_depends.cmake\")
")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/package_time.cmake CONTENT
"set(PROBE_CHANGELOG \"${PROJECT_SOURCE_DIR}/packaging/changelog\")
include(\"${PROJECT_SOURCE_DIR}/packaging/package_depends.cmake\")
")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/package_time.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The firmware's package holds the firmware's files only.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};firmware;/")
include(CPack)
include(${PROJECT_SOURCE_DIR}/packaging/client/client_package.cmake)
include(${PROJECT_SOURCE_DIR}/packaging/python/python_package.cmake)
