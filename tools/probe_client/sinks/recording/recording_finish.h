#pragma once

// `probe_client finish DIR`: a recording that a crash, a kill or a power cut left in state
// "recording" is made a finished one, as its end would have made it: lines.npy cut to its whole
// rows with a header that counts them all, times.npy brought to as many rows (a row whose time
// never reached the disk gets NaN), then bmode.png, bmode.dcm and meta.json (state "finished",
// stopped_by "cut off", and finished_afterwards saying what was kept) made from the rows. A
// finished recording is left as it is, but for a bmode.dcm the tool was still making when it ended.

#include <cstdint>
#include <string>
#include <vector>

#include "sinks/bmode/bmode.h"
#include "sinks/dicom/dicom_options.h"

// meta.json's stopped_by for a recording that was finished afterwards.
constexpr char recording_cut_off[] = "cut off";

struct finish_options {
  // For an older recording, which recorded neither: the pictures' range and height, the patient.
  bmode_options picture;
  dicom_patient patient;
};

struct finish_report {
  bool was_finished = false;  // nothing was done
  bool dicom_only = false;    // it had ended in order but for bmode.dcm: that was made
  uint64_t header_rows = 0;   // what lines.npy's header counted
  uint64_t rows_kept = 0;     // the whole rows, all kept
  uint64_t torn_bytes = 0;    // of a last row begun and not ended, cut
  uint64_t rows_without_time = 0;
  uint64_t sweeps_complete = 0;
  uint64_t dicom_frames = 0;
  std::vector<std::string> notes;  // what the reader made of it
};

// 0 done (or nothing to do); 1 the recording cannot be read (`error` says why) or a file could not
// be written (said on standard error as it fails).
int recording_finish(const std::string& dir, const finish_options& options, finish_report* report,
                     std::string* error);
