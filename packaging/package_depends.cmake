# Read by cpack when it makes the package (CPACK_PROJECT_CONFIG_FILE), after the build.
#   PROBE_CHANGELOG          the package's changelog: its newest entry must be this version
#   PROBE_PACKAGED_BINARIES  (cross builds) the binaries the package installs ...
#   PROBE_OBJDUMP            ... and the objdump that reads their dynamic symbols
# For a cross build it sets Depends to the C library version the binaries need: the highest
# GLIBC_ version among the symbols they import, so dpkg refuses a board with an older C library.

file(STRINGS "${PROBE_CHANGELOG}" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^probe-firmware \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${newest}': "
                      "add an entry for version ${CPACK_PACKAGE_VERSION} at its top")
endif()

if(DEFINED PROBE_PACKAGED_BINARIES)
  set(glibc "")
  foreach(binary IN LISTS PROBE_PACKAGED_BINARIES)
    execute_process(COMMAND "${PROBE_OBJDUMP}" -T "${binary}"
                    OUTPUT_VARIABLE symbols ERROR_VARIABLE why RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot read the dynamic symbols of ${binary} (built?): ${why}")
    endif()
    string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)*" versions "${symbols}")
    foreach(version IN LISTS versions)
      string(REPLACE "GLIBC_" "" version "${version}")
      if(glibc STREQUAL "" OR version VERSION_GREATER glibc)
        set(glibc "${version}")
      endif()
    endforeach()
  endforeach()
  if(glibc STREQUAL "")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${glibc})")
  endif()
endif()
