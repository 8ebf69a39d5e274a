# probe_client: the receiving computer's tool (settings, scan, recording, B-mode image, live view,
# OpenIGTLink, DICOM).
# Its libraries are Debian's; a build that lacks one (the ARM cross build) leaves the tool out.
find_package(CLI11 CONFIG QUIET)
find_package(nlohmann_json CONFIG QUIET)
find_package(PNG QUIET)
# Debian's libopenigtlink-dev has a CMake configuration (in /usr/lib/openigtlink) but no target.
# Its directories are absolute: looked up again, so that a cross build takes them from its sysroot.
find_package(OpenIGTLink CONFIG QUIET)
if(OpenIGTLink_FOUND)
  find_library(PROBE_OPENIGTLINK_LIBRARY OpenIGTLink HINTS ${OpenIGTLink_LIBRARY_DIRS})
  find_path(PROBE_OPENIGTLINK_INCLUDE_DIR igtlImageMessage.h HINTS ${OpenIGTLink_INCLUDE_DIRS})
endif()
find_package(Boost 1.74 CONFIG QUIET)
# DCMTK builds bmode.dcm and stores it in archives (libdcmtk-dev).
find_package(DCMTK CONFIG QUIET)
# The view's HTTPS (through Boost.Asio's ssl stream) and its own certificate (libssl-dev).
find_package(OpenSSL 3 QUIET)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FFTW3F QUIET IMPORTED_TARGET fftw3f)
endif()

set(probe_client_missing "")
if(NOT CLI11_FOUND)
  list(APPEND probe_client_missing "CLI11 (libcli11-dev)")
endif()
if(NOT nlohmann_json_FOUND)
  list(APPEND probe_client_missing "nlohmann_json (nlohmann-json3-dev)")
endif()
if(NOT PNG_FOUND)
  list(APPEND probe_client_missing "libpng (libpng-dev)")
endif()
if(NOT Boost_FOUND)
  list(APPEND probe_client_missing "Boost.Beast (libboost-dev)")
endif()
if(NOT FFTW3F_FOUND)
  list(APPEND probe_client_missing "fftw3f (libfftw3-dev)")
endif()
if(NOT PROBE_OPENIGTLINK_LIBRARY OR NOT PROBE_OPENIGTLINK_INCLUDE_DIR)
  list(APPEND probe_client_missing "OpenIGTLink (libopenigtlink-dev)")
endif()
if(NOT TARGET OpenSSL::SSL)
  list(APPEND probe_client_missing "OpenSSL (libssl-dev)")
endif()
if(NOT TARGET DCMTK::dcmnet)
  list(APPEND probe_client_missing "DCMTK (libdcmtk-dev)")
endif()

if(probe_client_missing)
  if(CMAKE_CROSSCOMPILING AND NOT PROBE_ARMHF_SYSROOT)
    message(STATUS "probe_client left out of the ${CMAKE_SYSTEM_PROCESSOR} cross build: it needs Debian's armhf "
                   "libraries (scripts/armhf_sysroot.sh DIR, then -DPROBE_ARMHF_SYSROOT=DIR)")
  else()
    list(JOIN probe_client_missing ", " probe_client_missing_text)
    message(STATUS "probe_client not built: missing ${probe_client_missing_text}")
  endif()
  return()
endif()

add_library(OpenIGTLink::OpenIGTLink INTERFACE IMPORTED GLOBAL)
target_include_directories(OpenIGTLink::OpenIGTLink SYSTEM INTERFACE ${PROBE_OPENIGTLINK_INCLUDE_DIR})
target_link_libraries(OpenIGTLink::OpenIGTLink INTERFACE ${PROBE_OPENIGTLINK_LIBRARY})
# A C++ library of Debian's: what links it runs on Debian's C++ runtime (CMakeLists.txt).
set_target_properties(OpenIGTLink::OpenIGTLink PROPERTIES INTERFACE_PROBE_DEBIAN_CXX ON
                      COMPATIBLE_INTERFACE_BOOL PROBE_DEBIAN_CXX)

set(probe_client_dir ${CMAKE_CURRENT_SOURCE_DIR}/probe_client)
add_library(probe_client_lib STATIC
  ${probe_client_dir}/common/bounded_json.cpp
  ${probe_client_dir}/common/client_clock.cpp
  ${probe_client_dir}/common/interrupts.cpp
  ${probe_client_dir}/common/option_checks.cpp
  ${probe_client_dir}/common/user_file.cpp
  ${probe_client_dir}/common/address_list.cpp
  ${probe_client_dir}/cli/client_options.cpp
  ${probe_client_dir}/cli/command_line.cpp
  ${probe_client_dir}/link/client_settings.cpp
  ${probe_client_dir}/link/control_session.cpp
  ${probe_client_dir}/link/setting_names.cpp
  ${probe_client_dir}/receive/client_sweep.cpp
  ${probe_client_dir}/receive/stream_receiver.cpp
  ${probe_client_dir}/receive/receive_pipeline.cpp
  ${probe_client_dir}/receive/scan_run.cpp
  ${probe_client_dir}/sinks/recording/replay_source.cpp
  ${probe_client_dir}/sinks/bmode/bmode.cpp
  ${probe_client_dir}/sinks/bmode/picture_scale.cpp
  ${probe_client_dir}/sinks/recording/npy.cpp
  ${probe_client_dir}/sinks/recording/recording.cpp
  ${probe_client_dir}/sinks/recording/recording_files.cpp
  ${probe_client_dir}/sinks/recording/recording_finish.cpp
  ${probe_client_dir}/sinks/recording/recording_reader.cpp
  ${probe_client_dir}/sinks/recording/recording_cut.cpp
  ${probe_client_dir}/sinks/arrays/scan_arrays.cpp
  ${probe_client_dir}/sinks/dicom/dicom_options.cpp
  ${probe_client_dir}/sinks/dicom/bmode_dicom.cpp
  ${probe_client_dir}/sinks/dicom/dicom_store.cpp
  ${probe_client_dir}/sinks/dicom/dicom_worker.cpp
  ${probe_client_dir}/sinks/igtl/igtl_options.cpp
  ${probe_client_dir}/sinks/igtl/igtl_messages.cpp
  ${probe_client_dir}/sinks/igtl/igtl_server.cpp
  ${probe_client_dir}/view/live_sink.cpp
  ${probe_client_dir}/view/screen_lines.cpp
  ${probe_client_dir}/view/web_checks.cpp
  ${probe_client_dir}/view/web_access.cpp
  ${probe_client_dir}/view/web_tls.cpp
  ${probe_client_dir}/view/web_requests.cpp
  ${probe_client_dir}/view/snapshot.cpp
  ${probe_client_dir}/view/web_server.cpp
  ${probe_client_dir}/view/view_engine.cpp
  ${probe_client_dir}/view/view_api.cpp
  ${probe_client_dir}/view/replay_requests.cpp
  ${probe_client_dir}/view/view_replay.cpp
  ${probe_client_dir}/view/view_engine_replay.cpp
)
# Includes name their folder ("receive/stream_receiver.h"). Only the firmware's ID enumeration is
# taken from srcbin; nothing of it is linked.
target_include_directories(probe_client_lib PUBLIC ${probe_client_dir} ${PROJECT_SOURCE_DIR}/srcbin)
target_link_libraries(probe_client_lib PUBLIC PkgConfig::FFTW3F PNG::PNG nlohmann_json::nlohmann_json
                      OpenIGTLink::OpenIGTLink Threads::Threads OpenSSL::SSL OpenSSL::Crypto PRIVATE CLI11::CLI11
                      Boost::headers
                      DCMTK::dcmdata DCMTK::dcmnet)
# bmode.dcm names the software that wrote it.
set_source_files_properties(${probe_client_dir}/sinks/dicom/bmode_dicom.cpp PROPERTIES
                            COMPILE_DEFINITIONS PROBE_VERSION="${PROJECT_VERSION}")

add_executable(probe_client ${probe_client_dir}/cli/main.cpp ${probe_client_dir}/cli/scan_command.cpp
                            ${probe_client_dir}/cli/view_command.cpp ${probe_client_dir}/cli/store_command.cpp
                            ${probe_client_dir}/cli/finish_command.cpp)
target_link_libraries(probe_client PRIVATE probe_client_lib CLI11::CLI11)

# The live view's page: plain files that the tool serves from <its directory>/../share/probe_client/web,
# so the build tree holds them where an install puts them (build/share/... beside build/tools/).
set(probe_client_web_files index.html view.css view.js bmode.js aline.js review.js calipers.js)
set(probe_client_web_out ${PROJECT_BINARY_DIR}/share/probe_client/web)
# The page's own envelope, for lines sent raw (view --page-envelope); its replay's controls.
list(APPEND probe_client_web_files raw_lines.js replay.js)
set(probe_client_web_copies "")
foreach(file IN LISTS probe_client_web_files)
  add_custom_command(OUTPUT ${probe_client_web_out}/${file}
                     COMMAND ${CMAKE_COMMAND} -E copy ${probe_client_dir}/view/web/${file} ${probe_client_web_out}/${file}
                     DEPENDS ${probe_client_dir}/view/web/${file})
  list(APPEND probe_client_web_copies ${probe_client_web_out}/${file})
  install(FILES ${probe_client_dir}/view/web/${file} DESTINATION share/probe_client/web COMPONENT client)
endforeach()
add_custom_target(probe_client_web DEPENDS ${probe_client_web_copies})
add_dependencies(probe_client probe_client_web)
# The B-mode picture's loops (log compression, powers) run several samples at once only when the
# compiler vectorizes them, which GCC does from -O3 on.
if(NOT PROBE_SANITIZER)
  set_source_files_properties(${probe_client_dir}/sinks/bmode/bmode.cpp PROPERTIES COMPILE_OPTIONS "-O3;-fno-math-errno")
endif()
