# cmake -P script: builds the simulator as the two stand-ins for the board's librp.so, that of the
# older board library and that of the current one (with the factor functions), then configures and
# builds the firmware with PROBE_REAL_BOARD=ON against each in turn, and checks that the server
# needs librp.so but none of the current library's own functions, which it only looks up.
# Inputs: SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER, C_COMPILER, CROSSCOMPILING.

if(CROSSCOMPILING)
  # The stand-in library would have to be cross-built too; the native build covers the switch.
  message("SKIPPED: real-board link check does not run in a cross build")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(lib_build ${WORK_DIR}/librp-build)
set(lib_dir ${WORK_DIR}/board-lib)
set(fw_build ${WORK_DIR}/firmware-build)
set(factor_functions rp_AcqSetDecimationFactor rp_AcqGetDecimationFactor)

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${step} failed (${rc}):\n${out}")
  endif()
endfunction()

run("configure librp" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/boardsim -B ${lib_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release)
run("build librp" ${CMAKE_COMMAND} --build ${lib_build} --target rp rp_current)

# Each stand-in has the current library's functions exactly when it stands in for that library.
foreach(kind older current)
  set(library ${lib_build}/librp.so)
  if(kind STREQUAL "current")
    set(library ${lib_build}/current/librp.so)
  endif()
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "the simulator did not build as ${library}")
  endif()
  execute_process(COMMAND nm -D --defined-only ${library} OUTPUT_VARIABLE exported)
  foreach(function ${factor_functions})
    string(REGEX MATCH " ${function}\n" found "${exported}")
    if(kind STREQUAL "current" AND NOT found)
      message(FATAL_ERROR "the stand-in of the current library lacks ${function}")
    elseif(kind STREQUAL "older" AND found)
      message(FATAL_ERROR "the stand-in of the older library has ${function}")
    endif()
  endforeach()
  set(${kind}_library ${library})
endforeach()

file(MAKE_DIRECTORY ${lib_dir})
foreach(kind older current)
  file(COPY_FILE ${${kind}_library} ${lib_dir}/librp.so)
  if(kind STREQUAL "older")
    run("configure firmware" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${fw_build} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_C_COMPILER=${C_COMPILER}
        -DPROBE_REAL_BOARD=ON -DPROBE_LIBRP_DIR=${lib_dir}
        -DPROBE_BUILD_TESTS=OFF -DPROBE_BUILD_TOOLS=OFF -DPROBE_BUILD_BENCH=OFF)
  endif()
  file(REMOVE ${fw_build}/srcbin/server)
  run("build firmware against the ${kind} library" ${CMAKE_COMMAND} --build ${fw_build} --target server)

  execute_process(COMMAND readelf -d ${fw_build}/srcbin/server OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "NEEDED[^\n]*\\[librp\\.so\\]")
    message(FATAL_ERROR "server (${kind} library) does not link librp.so:\n${dynamic}")
  endif()
  execute_process(COMMAND nm -D --defined-only ${fw_build}/srcbin/server OUTPUT_VARIABLE symbols)
  if(symbols MATCHES " rp_Init\n")
    message(FATAL_ERROR "server carries its own rp_Init instead of the library's")
  endif()
  # Linked, not looked up, they would keep the server from starting on the older library.
  execute_process(COMMAND nm -D --undefined-only ${fw_build}/srcbin/server OUTPUT_VARIABLE needed)
  foreach(function ${factor_functions})
    if(needed MATCHES " ${function}(@[^\n]*)?\n")
      message(FATAL_ERROR "server (${kind} library) links ${function} from librp.so instead of looking it up")
    endif()
  endforeach()
  message("server links ${lib_dir}/librp.so, the stand-in of the ${kind} board library")
endforeach()
