#pragma once

// The Python module `probe._probe`: the tool's own code (link/, receive/, sinks/) bound with
// pybind11. The Python layer (probe/__init__.py) only adds the context manager, the generator and
// keyword arguments.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "sinks/arrays/scan_arrays.h"
#include "sinks/dicom/dicom_options.h"

namespace py = pybind11;

// probe.FirmwareError (a ConnectionError): the firmware could not be reached, or went away.
struct firmware_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// probe.ProbeError (a RuntimeError): what else kept a scan or a file from being made.
struct probe_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// probe.StoreError (a ProbeError): an archive refused a store or could not be reached.
struct store_error : probe_error {
  using probe_error::probe_error;
};

// A scan, or one sweep of it, as arrays.
struct scan_record {
  std::shared_ptr<const scan_block> block;
  std::string host;
  std::string start_time, stop_time;  // UTC
  std::string stopped_by;
  std::string recording;  // the directory it was recorded in, or empty
  double origin_utc_ms = 0;  // the moment `times` count from, in ms since 1970
  std::optional<uint64_t> sweep;  // a live sweep: its number in the run
};

// The arrays of a record are made once, as views that keep its block alive.
class py_scan {
 public:
  explicit py_scan(scan_record record);
  const scan_record& record() const { return record_; }
  py::array lines, line_numbers, present, angles_deg, depths_mm, times;

 private:
  scan_record record_;
};

void bind_scan(py::module_& m);
void bind_session(py::module_& m);
void bind_recording(py::module_& m);

// "height 5 refused: it takes 16 to 8192" as a ValueError: the picture's options, checked as the
// command line checks them.
void check_picture(float range_db, int height);
// The patient's texts, checked as the command line's options are; ValueError naming the field.
dicom_patient checked_patient(const std::string& name, const std::string& id, const std::string& description);
// The UTC text of `ms` since 1970: 2024-05-01T12:00:00.000Z.
std::string utc_text_of(double ms);
double utc_now_ms();
