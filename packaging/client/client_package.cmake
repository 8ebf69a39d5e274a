# The probe-client package: probe_client with the page's files and the live view's unit
# probe-view.service, made from the same build as the firmware's package:
#   cpack -G DEB                              the firmware's package
#   cpack --config CPackClientConfig.cmake    probe-client_VERSION_ARCH.deb beside it
# Included by cmake/install.cmake after CPack, whose configuration it starts from.
if(NOT TARGET probe_client)
  return()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/probe-view.service.in ${PROJECT_BINARY_DIR}/packaging/probe-view.service
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/probe-view.service DESTINATION lib/systemd/system COMPONENT client)
# The template of /etc/default/probe-view, which the postinst makes when it is missing.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/default/probe-view DESTINATION share/probe_client RENAME default
        COMPONENT client)
configure_file(${CMAKE_CURRENT_LIST_DIR}/probe_client.1.in ${PROJECT_BINARY_DIR}/packaging/probe_client.1 @ONLY)
probe_install_gzipped(${PROJECT_BINARY_DIR}/packaging/probe_client.1 share/man/man1 client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/probe-client COMPONENT client)
probe_install_gzipped(${CMAKE_CURRENT_LIST_DIR}/changelog share/doc/probe-client client)

# Depends: natively cpack asks dpkg-shlibdeps (as for the firmware); a cross build asks it too,
# with the libraries and their shlibs and symbols files from the armhf tree it was linked against
# (client_depends.cmake).
set(client_time ${PROJECT_BINARY_DIR}/packaging/client_package_time.cmake)
if(CMAKE_CROSSCOMPILING)
  file(GENERATE OUTPUT ${client_time} CONTENT
"set(PROBE_CLIENT_CHANGELOG \"${CMAKE_CURRENT_LIST_DIR}/changelog\")
set(PROBE_CLIENT_BINARY \"$<TARGET_FILE:probe_client>\")
set(PROBE_ARMHF_SYSROOT \"${PROBE_ARMHF_SYSROOT}\")
set(PROBE_CLIENT_WORK \"${PROJECT_BINARY_DIR}/packaging/client-depends\")
set(PROBE_CLIENT_ARCHITECTURE \"${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/client_depends.cmake\")
")
else()
  file(GENERATE OUTPUT ${client_time} CONTENT
"set(PROBE_CLIENT_CHANGELOG \"${CMAKE_CURRENT_LIST_DIR}/changelog\")
include(\"${CMAKE_CURRENT_LIST_DIR}/client_depends.cmake\")
")
endif()

set(client_name probe-client)
set(client_file "${client_name}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
file(WRITE ${PROJECT_BINARY_DIR}/CPackClientConfig.cmake
"# The firmware's package configuration, made into probe-client's (packaging/client/client_package.cmake).
include(\"${PROJECT_BINARY_DIR}/CPackConfig.cmake\")
set(CPACK_PACKAGE_NAME ${client_name})
set(CPACK_INSTALL_CMAKE_PROJECTS \"${PROJECT_BINARY_DIR};${PROJECT_NAME};client;/\")
set(CPACK_PACKAGE_FILE_NAME \"${client_name}-${CPACK_PACKAGE_VERSION}\")
set(CPACK_DEBIAN_FILE_NAME \"${client_file}\")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"Ultrasound probe's receiving tool and live page\")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION \"probe_client shows and edits the probe firmware's settings, runs scans and
records them with a B-mode image, serves a live page with every control and
the images to medical viewers over OpenIGTLink. On the probe's board the
probe-view service serves the live page to any phone, tablet or laptop on the
probe's network; on any address but loopback the page asks for a token.\")
unset(CPACK_DEBIAN_PACKAGE_CONFLICTS)
unset(CPACK_DEBIAN_PACKAGE_REPLACES)
unset(CPACK_DEBIAN_PACKAGE_PROVIDES)
# The view's unit drives the firmware on the same board (either of its two packages).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS probe-firmware)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA \"${CMAKE_CURRENT_LIST_DIR}/postinst;${CMAKE_CURRENT_LIST_DIR}/prerm;${CMAKE_CURRENT_LIST_DIR}/postrm\")
set(CPACK_PROJECT_CONFIG_FILE \"${client_time}\")
")
