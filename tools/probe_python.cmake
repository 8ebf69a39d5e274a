# The Python package `probe` (tools/probe_client/python/): the module _probe binds probe_client's
# own code with pybind11 for Debian's python3, and probe/__init__.py is its thin Python layer.
# The build tree holds the package at build/python/probe (PYTHONPATH=build/python), an install
# in Debian's python3 path, /usr/lib/python3/dist-packages/probe.
# Sanitizer builds leave it out: the interpreter would need the sanitizer's runtime preloaded.
# The ARM cross build makes it for Debian's armhf python3.11 in its tree of armhf packages
# (scripts/armhf_sysroot.sh), whose interpreter answers CMake's questions under the emulator.
if(NOT TARGET probe_client_lib OR PROBE_SANITIZER)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  set(PROBE_TARGET_PYTHON ${PROBE_ARMHF_SYSROOT}/usr/bin/python3.11)
  if(NOT PROBE_ARMHF_SYSROOT OR NOT EXISTS ${PROBE_TARGET_PYTHON})
    message(STATUS "the Python package probe not built: the ${CMAKE_SYSTEM_PROCESSOR} tree holds no python3.11 to build it for")
    return()
  endif()
  # The target's interpreter as a program of this computer: the module's tests and CMake run it so.
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set(PROBE_PYTHON_COMMAND ${PROJECT_BINARY_DIR}/target_python3)
  file(WRITE ${PROBE_PYTHON_COMMAND} "#!/bin/sh\nexec ${emulator} ${PROBE_TARGET_PYTHON} \"$@\"\n")
  file(CHMOD ${PROBE_PYTHON_COMMAND} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set(Python_EXECUTABLE ${PROBE_PYTHON_COMMAND})
elseif(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  # Debian's interpreter, not one earlier on the PATH; the module's ABI is its.
  set(Python_EXECUTABLE /usr/bin/python3)
endif()
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 2.10 CONFIG QUIET)
if(NOT pybind11_FOUND)
  message(STATUS "the Python package probe not built: missing pybind11 (pybind11-dev, python3-dev)")
  return()
endif()

set(probe_python_dir ${CMAKE_CURRENT_SOURCE_DIR}/probe_client/python)
set(probe_python_out ${PROJECT_BINARY_DIR}/python/probe)
pybind11_add_module(probe_python MODULE
  ${probe_python_dir}/probe_module.cpp
  ${probe_python_dir}/py_scan.cpp
  ${probe_python_dir}/py_session.cpp
  ${probe_python_dir}/py_recording.cpp
)
set_target_properties(probe_python PROPERTIES OUTPUT_NAME _probe LIBRARY_OUTPUT_DIRECTORY ${probe_python_out})
target_include_directories(probe_python PRIVATE ${probe_python_dir})
# The interpreter the module is for, as a command of this computer (for its tests).
set_target_properties(probe_python PROPERTIES PROBE_INTERPRETER ${Python_EXECUTABLE})
target_link_libraries(probe_python PRIVATE probe_client_lib nlohmann_json::nlohmann_json)
# The Python module links the armhf tree's libraries too. Given to the target rather than through
# CMAKE_MODULE_LINKER_FLAGS_INIT, which a build tree configured before the module existed never reads.
if(PROBE_ARMHF_LINK_FLAGS)
  separate_arguments(probe_armhf_link_flags UNIX_COMMAND "${PROBE_ARMHF_LINK_FLAGS}")
  target_link_options(probe_python PRIVATE ${probe_armhf_link_flags})
endif()
# The module links the tool's library into a shared object.
set_target_properties(probe_client_lib PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_custom_command(OUTPUT ${probe_python_out}/__init__.py
                   COMMAND ${CMAKE_COMMAND} -E copy ${probe_python_dir}/probe/__init__.py ${probe_python_out}/__init__.py
                   DEPENDS ${probe_python_dir}/probe/__init__.py)
add_custom_target(probe_python_files ALL DEPENDS ${probe_python_out}/__init__.py)
add_dependencies(probe_python probe_python_files)
