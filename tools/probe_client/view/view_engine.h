#pragma once

// The live view's engine: it holds the control connection (and makes it again when the firmware
// comes back), runs the scans the page asks for through the receive pipeline, feeds the live
// sink and a recording, and answers the API's requests. One thread, one poll loop; the web
// server's thread only hands requests in and takes state and lines out.

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/setting_names.h"
#include "link/control_session.h"
#include "sinks/igtl/igtl_server.h"
#include "view/live_sink.h"
#include "view/snapshot.h"
#include "receive/receive_pipeline.h"
#include "sinks/dicom/dicom_worker.h"
#include "sinks/recording/recording.h"
#include "view/view_replay.h"
#include "view/web_server.h"

struct view_options {
  std::string host = "127.0.0.1";
  setting_options settings;  // applied once, when the tool first reaches the firmware
  std::string record_dir = ".";
  drop_lists drops;
  int first_line_timeout_s = 30;
  dicom_worker* dicom = nullptr;  // makes the recordings' bmode.dcm and stores them (--pacs)
  bool page_envelope = false;  // lines go to the page raw, and it computes their envelope
  bool no_firmware = false;    // a replay alone (view --replay): no control connection is made
};

// How often the tool tries the firmware again while it is away, and how long one try may take.
constexpr int reconnect_interval_ms = 1000;
constexpr int reconnect_timeout_ms = 2000;
// A scan left running by an earlier client: its teardown, after our stop, as `scan` allows it.
constexpr int leftover_teardown_ms = 2000;
// Counters and rates go to the pages this often; changes go at once.
constexpr int state_interval_ms = 500;
// The frames sent and their replies that the state lists, the latest last.
constexpr size_t exchanges_kept = 6;

// An answer of the API that carries an error message, as JSON.
api_response error_response(unsigned status, const std::string& message);
// The sector the settings give, as the page draws it: its lines' angles and its samples' depths.
nlohmann::json sector_json(const probe_settings& settings);

class view_engine {
 public:
  view_engine(const view_options& options, request_inbox* inbox, view_publisher* publisher);
  // A sink that takes every run's lines beside the live page's (an image server); it outlives the engine's run().
  void add_sink(line_sink* sink) { sinks_.push_back(sink); }
  // The OpenIGTLink server: a sink that is also told the firmware's settings and whether it answers,
  // and whose counts go into the state and the recordings.
  void add_image_server(igtl_server* server) {
    igtl_ = server;
    add_sink(server);
  }
  // Begins with this recording replayed (view --replay).
  void start_replay(replay_source source) { open_replay(std::move(source)); }
  // Runs until Ctrl-C; a scan it started is stopped on the way out. The exit status.
  int run();

 private:
  enum class link { down, greeting, up };
  enum class scan { idle, starting, scanning, stopping };
  using reply_fn = std::function<void(api_response)>;
  struct command {
    frame_bytes frame;
    std::function<void(bool replied)> then;
  };

  void connect();
  void on_greeting(const probe_settings& settings);
  // What `scan` prints at its start: the settings in force, against the greeting and the defaults.
  void print_settings_in_effect(const probe_settings& greeted) const;
  void lose_link(const std::string& why);
  void read_control();
  void send_command(const frame_bytes& frame, std::function<void(bool)> then);
  void send_next();
  void reapply_chosen();

  void begin_run(const reply_fn& reply);
  void begin_stopping(const std::string& why);
  void end_run(const std::string& why);
  void check_scan();
  void stop_for_quit();

  void handle(api_request request);
  void apply_settings(const std::string& body, const reply_fn& reply);
  void start_scan(const reply_fn& reply);
  void stop_scan(const reply_fn& reply);
  void record(const std::string& body, const reply_fn& reply);
  void end_firmware(const reply_fn& reply);
  void finish_recording(const std::string& why);
  // Stores the last recording's bmode.dcm; answered from the DICOM worker's thread.
  void store_last(const std::function<void(api_response)>& answer);
  // Answers from the snapshot maker's thread, or at once with a refusal.
  void snapshot(const std::string& query, const reply_fn& answer);

  // ---- a replay (view_engine_replay.cpp) ----
  // The API while a recording is replayed, and the replay's own requests at any time.
  void handle_replay(api_request request);
  void open_replay(replay_source source);
  void close_replay();
  api_response recordings_response() const;

  nlohmann::json state() const;
  api_response state_response() const;
  void publish_state();

  view_options options_;
  request_inbox* inbox_;
  view_publisher* publisher_;

  link link_ = link::down;
  std::optional<control_session> control_;
  frame_bytes incoming_{};
  size_t incoming_count_ = 0;
  std::deque<command> commands_;  // the front one is in flight while in_flight_
  bool in_flight_ = false;
  steady::time_point sent_at_;
  probe_settings settings_ = probe_settings_defaults();
  bool greeted_ = false;
  bool startup_refused_ = false;
  std::string last_sent_, message_;
  std::deque<std::pair<std::string, std::string>> exchanges_;  // the last frames sent and their replies
  steady::time_point next_connect_ = steady::now();
  bool told_unreachable_ = false;
  // What this view has set (the command line, the pages), by ID: a firmware that comes back with
  // its start-up defaults gets it again.
  probe_settings chosen_{};
  std::array<bool, settings_size> chosen_ids_{};
  bool end_sent_ = false;  // until the firmware is greeted again

  scan scan_ = scan::idle;
  std::optional<receive_run> run_;
  uint32_t run_id_ = 0;
  steady::time_point stop_sent_at_ = steady::now();
  steady::time_point run_started_at_ = steady::now();
  bool restart_ = false;  // start again once the scan has stopped
  // The firmware went away while a scan ran: the page says so until Start; nothing starts it again.
  bool scan_lost_ = false;
  std::string stop_reason_;
  bool told_no_line_ = false;
  bool told_silent_ = false;  // lines stopped coming while the scan runs
  std::array<port_counts, 2> last_counts_{};
  live_sink live_;
  std::vector<line_sink*> sinks_{&live_};  // given every run

  igtl_server* igtl_ = nullptr;
  snapshot_maker snapshots_;

  std::unique_ptr<view_replay> replay_;

  std::unique_ptr<recording> recording_;
  std::string recording_started_;
  nlohmann::json last_recording_;

  bool quitting_ = false;
  bool state_changed_ = true;
  steady::time_point last_publish_ = steady::now();
  uint64_t rate_received_ = 0;
  steady::time_point rate_since_ = steady::now();
  double lines_per_s_ = 0;
};
