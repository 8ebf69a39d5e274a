#pragma once

// Sends a recording's bmode.dcm to an archive (PACS) by C-STORE, through DCMTK's association and
// DIMSE code, and says in plain words what came of it.

#include <cstdint>
#include <string>

#include "sinks/dicom/dicom_options.h"

enum class store_outcome { stored, refused, unreachable, unreadable };

struct store_result {
  store_outcome outcome = store_outcome::unreachable;
  uint16_t status = 0;  // the archive's C-STORE status, where it answered one
  // "stored in ORTHANC at 127.0.0.1:4242 (3 frames)", "ORTHANC at ... refused ...": one sentence.
  std::string message;
};

// How long a store may wait: to connect, for the association's answer, for the store's answer.
constexpr int store_connect_timeout_s = 10;
constexpr int store_acse_timeout_s = 30;
constexpr int store_dimse_timeout_s = 120;

// Stores the DICOM file at `path` in the archive at `pacs`, as `calling_ae`.
store_result dicom_store_file(const std::string& path, const pacs_address& pacs, const std::string& calling_ae);

// What a C-STORE status means, in plain words ("refused: out of resources").
std::string store_status_text(uint16_t status);

// A failed store's message with what it left and how to try again: "...; the recording in DIR is
// kept as it was. To try again: probe_client store DIR --pacs AE@HOST:PORT [--calling-ae X]".
std::string store_failure_text(const store_result& result, const std::string& dir, const pacs_options& pacs);

// DCMTK's own log would add lines of its own to every failure this tool reports already: every
// use of DCMTK here calls this first.
void dicom_quiet_logs();
