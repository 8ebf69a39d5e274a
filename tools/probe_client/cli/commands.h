#pragma once

// The subcommands of probe_client. Each returns the process's exit status: 0 done, 1 the firmware
// could not be reached or a file not written, 2 refused options (nothing was sent).

#include <optional>
#include <string>
#include <vector>

#include "cli/client_options.h"
#include "sinks/dicom/dicom_options.h"
#include "sinks/igtl/igtl_options.h"
#include "sinks/recording/recording_files.h"
#include "sinks/recording/recording_finish.h"

int run_settings(const std::string& host, const setting_options& options, bool stop, bool end_firmware);

struct scan_options {
  std::optional<int64_t> sweeps;
  std::optional<double> seconds;
  std::string out;         // empty: a new directory in default_recordings_dir
  bool overwrite = false;  // --out may name a directory that holds something: it is emptied first
  float range_db = 50.0f;
  int height = 600;
  int first_line_timeout_s = 30;
  std::vector<std::string> drops;  // "PORT:INDEX", frames to drop on arrival (tests)
  igtl_options igtl;
  dicom_patient patient;
  pacs_options store;  // --store: bmode.dcm goes to this archive once written
};

int run_scan(const std::string& host, const setting_options& options, const scan_options& scan);

struct view_command_options {
  std::string listen = "127.0.0.1:8080";
  std::string record_dir = default_recordings_dir;
  std::string web_root;  // empty: beside the tool
  int first_line_timeout_s = 30;
  std::vector<std::string> drops;
  igtl_options igtl;
  dicom_patient patient;
  pacs_options pacs;  // --pacs: the page's Store button stores the last recording there
  bool page_envelope = false;
  std::string token_file;                // empty: default_token_path()
  std::vector<std::string> allow_hosts;  // more names the Host may give
  std::string tls_cert, tls_key;         // the user's; empty: the view's own off loopback
  std::string replay;                    // a recording to replay, with no firmware
};

int run_view(const std::string& host, const setting_options& options, const view_command_options& view);

// `finish`: a recording cut off (state "recording") made a finished one.
int run_finish(const std::string& dir, const finish_options& options);

// `store`: DIR/bmode.dcm to the archive.
int run_store(const std::string& dir, const pacs_options& pacs);
