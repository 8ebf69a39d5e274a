# The Python package `probe` (tools/probe_client/python/) against the real firmware on the
# simulated board: pytest from Debian's python3, one ctest entry per file, each file in a network
# namespace of its own (the firmware's ports are fixed), and the example notebook executed by
# nbclient with a real kernel. Under a sanitizer the module is not built. The ARM build runs the
# module for armhf on Debian's armhf python3.11 under qemu-arm, with the firmware and the tool
# under it too, for the files that drive the probe (the notebook's kernel and plots are the
# native stage's: the armhf tree holds no Jupyter).
set(dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET probe_python)
  set(files scans faults notebook)
  if(CMAKE_CROSSCOMPILING)
    set(files scans faults)
  endif()
  set(modules_scans PIL)
  set(modules_faults "")
  set(modules_notebook nbclient nbformat ipykernel matplotlib)
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  foreach(file ${files})
    set(name python_${file})
    add_test(NAME ${name}
             COMMAND sh ${dir}/run_pytest.sh ${dir}/test_${file}.py ${modules_${file}}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(env ${PROBE_TEST_ENVIRONMENT} PYTHONPATH=${PROJECT_BINARY_DIR}/python
            PROBE_PYTHON=$<TARGET_PROPERTY:probe_python,PROBE_INTERPRETER> "PROBE_EMULATOR=${emulator}"
            PROBE_SERVER=$<TARGET_FILE:server> PROBE_IMAGE_MAKER=$<TARGET_FILE:image_maker>
            PROBE_CLIENT=$<TARGET_FILE:probe_client>
            PROBE_NOTEBOOK=${PROJECT_SOURCE_DIR}/examples/first_scan.ipynb)
    if(PROBE_TEST_OWN_NETWORK)
      list(APPEND env PROBE_TEST_OWN_NETWORK=1)
      set_tests_properties(${name} PROPERTIES LABELS process TIMEOUT 300 SKIP_RETURN_CODE 77)
    else()
      set_tests_properties(${name} PROPERTIES LABELS process RESOURCE_LOCK probe_ports TIMEOUT 300 SKIP_RETURN_CODE 77)
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endforeach()
elseif(CMAKE_CROSSCOMPILING AND TARGET probe_client_lib)
  add_test(NAME python_package COMMAND ${CMAKE_COMMAND} -E echo
           "SKIPPED: the ARM build has no Python module: its tree of armhf libraries holds no python3.11 (scripts/armhf_sysroot.sh puts it there)")
  set_tests_properties(python_package PROPERTIES LABELS process SKIP_REGULAR_EXPRESSION "SKIPPED:"
                       ENVIRONMENT "${PROBE_TEST_ENVIRONMENT}")
endif()
