# Read by cpack when it makes the probe-client package (CPACK_PROJECT_CONFIG_FILE), after the build.
#   PROBE_CLIENT_CHANGELOG     the package's changelog: its newest entry must be this version
#   PROBE_CLIENT_BINARY        (cross builds) the binary the package installs (and with
#   PROBE_CLIENT_MODULES       the Python module, packaging/python/python_package.cmake) ...
#   PROBE_ARMHF_SYSROOT        ... the tree of Debian's armhf packages it was linked against
#                              (scripts/armhf_sysroot.sh), each run-time one also in packages/NAME
#   PROBE_CLIENT_WORK          a directory to run dpkg-shlibdeps in
#   PROBE_CLIENT_ARCHITECTURE  Debian's name of the binary's architecture
# For a cross build it sets Depends as dpkg-shlibdeps reads them off the binary: each library it
# needs (NEEDED) is looked up in those packages, whose shlibs and symbols files say which package
# and version it takes. Natively cpack runs dpkg-shlibdeps itself (CPACK_DEBIAN_PACKAGE_SHLIBDEPS).

file(STRINGS "${PROBE_CLIENT_CHANGELOG}" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^probe-client \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/client/changelog begins with '${newest}': "
                      "add an entry for version ${CPACK_PACKAGE_VERSION} at its top")
endif()

if(DEFINED PROBE_CLIENT_BINARY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  file(REMOVE_RECURSE "${PROBE_CLIENT_WORK}")
  file(MAKE_DIRECTORY "${PROBE_CLIENT_WORK}/debian")
  file(WRITE "${PROBE_CLIENT_WORK}/debian/control"
       "Source: probe-client\n\nPackage: probe-client\nArchitecture: ${PROBE_CLIENT_ARCHITECTURE}\n")
  # As they are installed: without the build tree's search path into the tree.
  set(names "")
  foreach(binary IN LISTS PROBE_CLIENT_BINARY PROBE_CLIENT_MODULES)
    file(COPY "${binary}" DESTINATION "${PROBE_CLIENT_WORK}")
    get_filename_component(name "${binary}" NAME)
    file(RPATH_REMOVE FILE "${PROBE_CLIENT_WORK}/${name}")
    list(APPEND names "${name}")
  endforeach()
  file(GLOB packages LIST_DIRECTORIES true "${PROBE_ARMHF_SYSROOT}/packages/*")
  if(NOT packages)
    message(FATAL_ERROR "no packages in ${PROBE_ARMHF_SYSROOT}/packages: make the tree with scripts/armhf_sysroot.sh")
  endif()
  set(search "")
  foreach(package IN LISTS packages)
    list(APPEND search "-S${package}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${PROBE_CLIENT_ARCHITECTURE}
                          dpkg-shlibdeps ${search} -O ${names}
                  WORKING_DIRECTORY "${PROBE_CLIENT_WORK}"
                  OUTPUT_VARIABLE found ERROR_VARIABLE why RESULT_VARIABLE failed)
  if(failed OR NOT found MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps could not read the Depends of ${names}: ${why}")
  endif()
  # Before those the configuration names itself (the Python package's interpreter).
  if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  endif()
endif()
