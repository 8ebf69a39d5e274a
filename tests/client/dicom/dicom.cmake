# probe_client's DICOM output: which sweeps bmode.dcm holds and what each frame is; in whole-process
# runs against the real firmware the file is checked by tools that are not ours (dicom3tools'
# dciodvfy, DCMTK's dcmdump, pydicom) and stored in real archives (Orthanc, DCMTK's dcmqrscp).
if(TARGET probe_client_lib)
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  find_package(DCMTK CONFIG REQUIRED)  # imported targets are seen only where they were found
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/dicom_paths.h CONTENT
"#pragma once
constexpr char probe_dicom_read_back_script[] = \"${dir}/read_back.py\";
constexpr char probe_dicom_store_page_script[] = \"${PROJECT_SOURCE_DIR}/tests/browser/store_test.mjs\";
")
  probe_test(dicom_unit_test SOURCES ${dir}/dicom_unit_test.cpp LIBS probe_client_lib client_support DCMTK::dcmdata)
  probe_test(dicom_process SOURCES ${dir}/dicom_process.cpp
             LIBS probe_client_lib client_support rp_sim Boost::headers PROCESS)
  add_dependencies(dicom_process probe_client)
endif()
