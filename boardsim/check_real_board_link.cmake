# cmake -P script: builds the simulator as librp.so into a directory of its own, then configures and
# builds the firmware with PROBE_REAL_BOARD=ON against that directory, and checks that the server
# needs librp.so. Inputs: SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER, C_COMPILER, CROSSCOMPILING.

if(CROSSCOMPILING)
  # The stand-in library would have to be cross-built too; the native build covers the switch.
  message("SKIPPED: real-board link check does not run in a cross build")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(lib_build ${WORK_DIR}/librp-build)
set(lib_dir ${WORK_DIR}/board-lib)
set(fw_build ${WORK_DIR}/firmware-build)

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${step} failed (${rc}):\n${out}")
  endif()
endfunction()

run("configure librp" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/boardsim -B ${lib_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release)
run("build librp" ${CMAKE_COMMAND} --build ${lib_build})
file(GLOB built ${lib_build}/librp.so)
if(NOT built)
  message(FATAL_ERROR "the simulator did not build as librp.so")
endif()
file(COPY ${built} DESTINATION ${lib_dir})

run("configure firmware" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${fw_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DPROBE_REAL_BOARD=ON -DPROBE_LIBRP_DIR=${lib_dir}
    -DPROBE_BUILD_TESTS=OFF -DPROBE_BUILD_TOOLS=OFF -DPROBE_BUILD_BENCH=OFF)
run("build firmware" ${CMAKE_COMMAND} --build ${fw_build} --target server)

execute_process(COMMAND readelf -d ${fw_build}/srcbin/server OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "NEEDED[^\n]*\\[librp\\.so\\]")
  message(FATAL_ERROR "server does not link librp.so:\n${dynamic}")
endif()
execute_process(COMMAND nm -D --defined-only ${fw_build}/srcbin/server OUTPUT_VARIABLE symbols)
if(symbols MATCHES " rp_Init\n")
  message(FATAL_ERROR "server carries its own rp_Init instead of the library's")
endif()
message("server links ${lib_dir}/librp.so")
