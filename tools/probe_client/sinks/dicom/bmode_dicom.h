#pragma once

// bmode.dcm: a recording's sweeps as a DICOM Ultrasound Multi-frame Image, one frame per sweep,
// each the B-mode picture bmode.png is (8-bit MONOCHROME2), calibrated in cm through one
// ultrasound region, so that a viewer's ruler reads millimetres. DCMTK builds the data set and
// writes it in Explicit VR Little Endian.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "receive/receive_pipeline.h"
#include "sinks/bmode/bmode.h"
#include "sinks/dicom/dicom_options.h"
#include "sinks/recording/recording_files.h"

// Pixel data beyond this is not kept: a viewer holds a cine in memory, and a DICOM value is
// under 4 GiB. A longer recording keeps its latest sweeps.
constexpr uint64_t dicom_max_pixel_bytes = uint64_t{1} << 30;

// Where a recording belongs: the recordings of one live view share a study, each a series.
struct dicom_identity {
  dicom_patient patient;
  std::string study_uid;    // empty: a study of its own
  std::string study_start;  // UTC text (2024-05-01T12:00:00.000Z); empty: the recording's start
  int series_number = 1;
};

// A new UID under DCMTK's root for generated identifiers.
std::string dicom_new_uid();

// First and last arrival of a sweep's lines, in milliseconds since 1970 (UTC).
struct sweep_times {
  double first_ms = 0;
  double last_ms = 0;
};

// What a recording hands over once it is finished: its lines.npy, where each row lies in the
// sweep order, which sweeps become frames, and the meta.json to write once bmode.dcm is made.
struct bmode_cine {
  shared_dir dir;    // holds lines.npy; bmode.dcm is written beside it
  std::string path;  // the directory, for messages
  run_info info;
  bmode_options picture;
  std::vector<uint64_t> row_places;  // per row of lines.npy; no_place when not in the sweep order
  uint64_t first_sweep = 0;          // the frames: sweeps first_sweep to last_sweep
  uint64_t last_sweep = 0;
  std::map<uint64_t, sweep_times> times;
  std::string start_time, stop_time;  // UTC text
  nlohmann::json settings;            // the firmware's settings, as meta.json has them
  dicom_identity identity;
  // Written as meta.json after bmode.dcm, with "bmode_dcm" saying what became of it; null: none.
  nlohmann::json meta;
};

struct dicom_written {
  std::string path;
  uint64_t frames = 0;
  uint64_t sweeps_left_out = 0;  // the earliest ones, beyond dicom_max_pixel_bytes
  std::string error;             // empty when written: "writing DIR/bmode.dcm failed: why"
};

// "DIR/bmode.dcm holds the last 3600 sweeps: the 200 sweeps before them would pass 1 GiB", or
// empty when it holds every sweep.
std::string dicom_left_out_text(const dicom_written& written);

// Makes each frame from lines.npy as bmode.png is made and writes DIR/bmode.dcm (through a
// temporary file and a rename, so that a bmode.dcm is whole or absent), then the cine's meta.json.
dicom_written write_bmode_dicom(const bmode_cine& cine);

// The frame time of a cine: the mean time between the ends of its sweeps or, with one sweep,
// that sweep's own duration; 0 when the times tell neither.
double cine_frame_time_ms(const bmode_cine& cine, uint64_t first_sweep);
