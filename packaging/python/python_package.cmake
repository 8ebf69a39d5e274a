# The Python package probe in the probe-client package: installed into Debian's python3 path,
# /usr/lib/python3/dist-packages/probe, so that Debian's python3 imports it as it is. Where the
# build has no module (a sanitizer build, or an armhf tree without Python), the package is as before.
# Included by cmake/install.cmake after packaging/client/client_package.cmake, whose CPack
# configuration it adds to.
if(NOT TARGET probe_python OR NOT TARGET probe_client)
  return()
endif()
set(probe_python_install lib/python3/dist-packages/probe)
install(TARGETS probe_python LIBRARY DESTINATION ${probe_python_install} COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/tools/probe_client/python/probe/__init__.py
        DESTINATION ${probe_python_install} COMPONENT client)
# The module's own libraries come from dpkg-shlibdeps (a cross build's, client_depends.cmake, reads
# them off the module too); the interpreter it is built for and numpy, whose arrays it makes, are
# named here.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/python_package_time.cmake CONTENT
"set(PROBE_CLIENT_MODULES \"$<TARGET_FILE:probe_python>\")
")
file(APPEND ${PROJECT_BINARY_DIR}/CPackClientConfig.cmake
"# The Python package probe (packaging/python/python_package.cmake).
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"python3 (>= 3.11), python3 (<< 3.12), python3-numpy\")
include(\"${PROJECT_BINARY_DIR}/packaging/python_package_time.cmake\")
")
