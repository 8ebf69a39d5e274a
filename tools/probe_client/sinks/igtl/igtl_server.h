#pragma once

// The OpenIGTLink server: a sink of the receive pipeline that serves every completed sweep to the
// medical viewers connected to it (3D Slicer's OpenIGTLinkIF, MITK, a program of one's own), as
// an IMAGE of the B-mode picture and, if asked, an IMAGE of the raw lines; a STATUS with the
// probe's state on connect and when it changes; a STRING named Settings when the settings change.
//
// Any number of viewers may come and go. Each gets whole messages or none: a viewer that cannot
// take a message at once (at most client_backlog_messages wait for it) misses it, and the misses
// are counted per viewer. A picture is made only when a viewer can take one (its last picture
// sent) and at most at --igtl-max-rate, always of the newest sweep complete; with no viewer the
// sweeps are only counted. Its own thread, at a lower priority, makes the pictures and does the
// sending, so no viewer and no picture holds up the receive loop, the live page or the recording.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sinks/bmode/bmode.h"
#include "sinks/igtl/igtl_messages.h"
#include "sinks/igtl/igtl_options.h"
#include "receive/receive_pipeline.h"
#include "common/address_list.h"
#include "common/unique_fd.h"

// Messages that may wait for one viewer, the one it is taking included.
constexpr size_t client_backlog_messages = 3;
// The kernel's buffer for one viewer (it doubles it): a viewer that reads slowly gets fresh
// pictures, not seconds of old ones; the same room makes a fast one lose nothing.
constexpr int client_send_buffer_bytes = 256 << 10;
// On close: how long viewers get to take the messages already queued for them.
constexpr int igtl_close_flush_ms = 1000;
// Viewers served at once; a newcomer beyond them takes the place of the oldest one that is not
// taking its messages, or else of the oldest.
constexpr size_t igtl_max_viewers = 32;
// Viewers that left and are still listed one by one; those before them are summed up.
constexpr size_t igtl_departed_kept = 16;

struct igtl_config {
  igtl_options options;  // port, device, rf
  float range_db = 50.0f;  // of the B-mode picture, as for bmode.png
  int height = 600;        // pixels
};

// One sweep (one pass of the motor, line 0 to L-1 or back) in line order, line 0 first.
struct half_sweep {
  uint64_t sweep = 0;             // place / L of its frames
  sector_geometry geometry{};     // lines, points, angle per line, depths
  std::vector<int16_t> samples;   // lines x points, line-major; zeros for a lost line
  std::vector<uint8_t> present;   // per line
  steady::time_point last_arrival;  // of the last of its frames that arrived
  igtl_clock::time_point stamp;     // the same on the wall clock, for the messages
  bool whole = true;  // its samples kept from its first place on (none are while no viewer watches)
};

// Gathers the frames of port 7539 into sweeps. A sweep is complete when its last place arrives,
// or, that frame lost, when a frame of a later sweep does; frames of a sweep already complete are
// late and left out.
class half_sweep_assembler {
 public:
  explicit half_sweep_assembler(const run_info& info) : info_(info) {}
  // The sweep this frame completed, if any. Without `keep` the frame's samples are not kept, and
  // its sweep is not whole.
  std::optional<half_sweep> add(const line_event& event, bool keep = true);

 private:
  half_sweep fresh(uint64_t sweep) const;
  run_info info_;
  std::optional<half_sweep> current_;
  uint64_t next_sweep_ = 0;  // sweeps before it are complete
};

// What the STATUS message reports.
struct probe_state {
  bool connected = false;  // the firmware answers
  bool scanning = false;
  std::string text;        // for people
};
// "scanning: 64 lines of 1024 points, 16 bits over TCP, measured"
probe_state scanning_state(const run_info& info);

struct igtl_client_counts {
  uint64_t number = 0;       // in order of arrival, from 1
  std::string peer;          // address:port
  std::string connected_at;  // UTC
  std::string left_at;       // empty while it stays
  uint64_t sent = 0;         // messages it took whole
  uint64_t skipped = 0;      // messages it could not take at once, or left unfinished at the close
  uint64_t bytes = 0;
};

struct igtl_counts {
  uint16_t port = 0;
  std::string device;
  bool rf = false;
  uint64_t sweeps = 0;             // completed
  uint64_t sweeps_sent = 0;        // turned into IMAGE messages for the viewers ready then
  uint64_t sweeps_superseded = 0;  // a newer one came before a picture was due or a viewer ready
  double closest_pictures_s = -1;  // the shortest time between two pictures sent; -1 before two
  // The viewers connected now and the last igtl_departed_kept that left, in order of arrival.
  std::vector<igtl_client_counts> clients;
  uint64_t clients_total = 0;  // every viewer since the server opened
  uint64_t clients_refused = 0;  // closed at connect: not on --igtl-allow
  // The viewers that left before those listed, summed up.
  struct earlier_counts {
    uint64_t count = 0, sent = 0, skipped = 0, bytes = 0;
  } earlier;
};

class igtl_server : public line_sink {
 public:
  // Listens on the port at the options' address; viewers that connect (from the allowed addresses,
  // when a list is given) hear `state` until set_state changes it. Nullptr with the reason.
  static std::unique_ptr<igtl_server> open(const igtl_config& config, const probe_state& state, std::string* error);
  ~igtl_server() override;
  igtl_server(const igtl_server&) = delete;
  igtl_server& operator=(const igtl_server&) = delete;

  // Sends a STRING Settings to every viewer when they differ from the last ones, and to each
  // viewer as it connects.
  void set_settings(const probe_settings& settings);
  // Sends a STATUS to every viewer when the state differs from the last one, and to each viewer
  // as it connects.
  void set_state(const probe_state& state);

  // A run's start and end, as the receive pipeline tells its sinks: the frames that follow belong
  // to a run of these settings (sweeps start afresh), and the state is "scanning", then "the scan
  // has stopped".
  void run_started(const run_info& info) override;
  void run_ended() override;
  void take_line(const line_event& event) override;

  // Makes the picture of a sweep still waiting, gives the viewers up to igtl_close_flush_ms to take
  // what is queued for them and closes every connection. Counts stay readable. Safe to call twice.
  void close();
  igtl_counts counts() const;

 private:
  struct client;
  igtl_server() = default;
  void serve();
  void accept_clients();
  void offer(client* c, const std::shared_ptr<const igtl_bytes>& message, bool picture = false);
  void offer_all(const std::shared_ptr<const igtl_bytes>& message);
  // Whether a viewer has taken its last picture whole.
  static bool ready(const client& c);
  // The sweep waiting, when its picture is due and a viewer ready; else how long to wait (-1: for
  // a viewer).
  std::optional<half_sweep> due_sweep(int* wait_ms);
  bool flush(client* c);  // false when the viewer has gone
  void drop(client* c);
  // The counts of a viewer by its number; lock_ held.
  igtl_client_counts& counts_of(uint64_t number);
  // Drops viewers until fewer than `cap` are connected: the oldest not taking their messages
  // first, then the oldest.
  void make_room(size_t cap);
  void publish(half_sweep sweep);
  std::shared_ptr<const igtl_bytes> status_message() const;
  std::shared_ptr<const igtl_bytes> settings_message() const;
  void wake();

  igtl_config config_;
  std::vector<address_prefix> allowed_;  // empty: any
  bool told_refused_ = false;
  unique_fd listener_;
  steady::time_point accept_paused_until_ = steady::now();  // out of descriptors
  bool told_short_ = false;
  size_t viewer_cap_ = igtl_max_viewers;  // fewer once the descriptors ran out
  unique_fd wake_fd_;  // an eventfd: new work for the server thread
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool closed_ = false;

  // Touched by the receive loop only.
  std::optional<half_sweep_assembler> assembler_;
  // Viewers connected, as the server thread counts them: none, and the samples are not kept.
  std::atomic<size_t> viewers_{0};
  steady::time_point next_picture_ = steady::now();  // the server thread's
  steady::time_point picture_due_at_{}, last_sent_due_at_{};  // the server thread's

  // From the receive loop to the server thread.
  mutable std::mutex lock_;
  std::optional<half_sweep> waiting_;
  std::optional<probe_settings> settings_;
  bool settings_changed_ = false;
  probe_state state_;
  bool state_changed_ = false;
  igtl_counts counts_;

  // The server thread's own.
  std::vector<std::unique_ptr<client>> clients_;
};

// The counts as meta.json and the live page's state give them.
nlohmann::json igtl_json(const igtl_counts& counts);

// Opens the server for a command and says on standard error where viewers find it and what it
// sends; nullptr after saying why it could not.
std::unique_ptr<igtl_server> open_igtl_server(const igtl_config& config, const probe_state& state);
