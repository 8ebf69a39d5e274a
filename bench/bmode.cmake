# One B-mode picture, ours against the same picture made with OpenCV (for this benchmark only: the
# tool does not link OpenCV), and what the OpenIGTLink pictures cost the running tool. Left out
# where the tool or OpenCV is missing.
if(TARGET probe_client_lib)
  find_package(OpenCV QUIET COMPONENTS core imgproc)
  if(OpenCV_FOUND)
    add_executable(bmode_bench bmode_bench.cpp)
    target_include_directories(bmode_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
    # The FFTW peer's own threads.
    find_library(FFTW3F_THREADS_LIBRARY fftw3f_threads)
    target_link_libraries(bmode_bench PRIVATE probe_client_lib ${OpenCV_LIBS} ${FFTW3F_THREADS_LIBRARY} fftw3f)
  else()
    message(STATUS "bmode_bench not built: missing OpenCV (libopencv-dev)")
  endif()
endif()
if(TARGET probe_client AND TARGET image_maker)
  find_package(nlohmann_json CONFIG REQUIRED)  # imported targets are seen only where they were found
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bmode/probe_client_path.h CONTENT
"#pragma once
constexpr char probe_client_path[] = \"$<TARGET_FILE:probe_client>\";
")
  add_executable(bmode_bench_igtl bmode_bench_igtl.cpp ${PROJECT_SOURCE_DIR}/tests/support/process_harness.cpp)
  target_include_directories(bmode_bench_igtl PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/bmode ${CMAKE_CURRENT_BINARY_DIR}/pacing
                             ${CMAKE_CURRENT_BINARY_DIR}/image ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(bmode_bench_igtl PRIVATE nlohmann_json::nlohmann_json OpenIGTLink::OpenIGTLink Threads::Threads)
  add_dependencies(bmode_bench_igtl server probe_client image_maker)
endif()
