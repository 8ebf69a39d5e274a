# One B-mode picture, ours against the same picture made with OpenCV (for this benchmark only: the
# tool does not link OpenCV). Left out where the tool or OpenCV is missing.
if(TARGET probe_client_lib)
  find_package(OpenCV QUIET COMPONENTS core imgproc)
  if(OpenCV_FOUND)
    add_executable(bmode_bench bmode_bench.cpp)
    target_include_directories(bmode_bench SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
    target_link_libraries(bmode_bench PRIVATE probe_client_lib ${OpenCV_LIBS})
  else()
    message(STATUS "bmode_bench not built: missing OpenCV (libopencv-dev)")
  endif()
endif()
