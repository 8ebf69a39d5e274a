#pragma once

// The live view's DICOM work, off the engine's thread: a finished recording's bmode.dcm is made
// here (a cine of many sweeps takes seconds), and so are the stores to the archive, in the order
// asked for, so that a store asked for after a recording waits for its file.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sinks/dicom/bmode_dicom.h"
#include "sinks/dicom/dicom_options.h"
#include "sinks/dicom/dicom_store.h"

class dicom_worker {
 public:
  // `pacs` as typed (empty: no archive), parsed already; the recordings are of `patient`.
  dicom_worker(const pacs_options& pacs, const dicom_patient& patient);
  // Writes what is queued (no recording is left without its bmode.dcm) and drops the stores not begun.
  ~dicom_worker();
  dicom_worker(const dicom_worker&) = delete;
  dicom_worker& operator=(const dicom_worker&) = delete;

  bool has_pacs() const { return pacs_.has_value(); }
  // Where the next recording belongs: the recordings of one view are one study, each a series.
  dicom_identity next_series();
  // Makes DIR/bmode.dcm of a finished recording.
  void write(bmode_cine cine);
  // Stores DIR/bmode.dcm in the archive; `done` hears the outcome, on the worker's thread.
  void store(const std::string& dir, std::function<void(const store_result&)> done);
  // {"pacs": "ORTHANC at host:4242" or null, "writing": files queued, "last_file": {"dir",
  // "frames", "error"} or null, "store": {"dir", "state", "message"} or null}.
  nlohmann::json state() const;

 private:
  void serve();

  std::optional<pacs_address> pacs_;
  pacs_options options_;
  dicom_identity identity_;
  mutable std::mutex lock_;
  std::condition_variable work_;
  struct job {
    std::function<void()> run;
    std::function<void()> drop;  // a store not begun at the end: it is told so instead
  };
  std::deque<job> queue_;
  bool stopping_ = false;
  int writing_ = 0;
  nlohmann::json last_file_;
  nlohmann::json store_;
  std::thread thread_;
};
