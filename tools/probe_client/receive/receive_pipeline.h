#pragma once

// The receive side of one scan run: the two stream receivers, the frame cutter and the sweep
// tracker of each port, and the sinks every placed frame goes to (the recording, the live page,
// an image server). A new output is a new sink; the loop that receives stays as it is.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <poll.h>

#include "link/sector_geometry.h"
#include "common/client_clock.h"
#include "link/client_settings.h"
#include "receive/client_sweep.h"
#include "receive/stream_receiver.h"

// After the stop request: how long the firmware may take to finish its line and tear down.
constexpr int teardown_timeout_ms = 15000;
// Over UDP nothing marks the teardown: the run is taken as over after this much silence.
constexpr int udp_quiet_ms = 1000;

// What a run's frames are, fixed when it starts: the firmware keeps the transport, the width and
// the frame length of its start until the next scan.
struct run_info {
  uint32_t id = 0;  // counts the runs of one tool, from 1
  probe_settings settings;
  bool tcp = true;
  bool sixteen = true;
  size_t frame_size = 0;
  int lines = 0;
  int points = 0;
};
run_info run_info_of(const probe_settings& settings);
// "64 lines of 1024 points, 16 bits over TCP, measured": what a run receives.
std::string run_text(const run_info& info);
// Where the run's lines and samples lie in the sector.
sector_geometry sector_of(const run_info& info);

struct line_event {
  int port;               // 0: 7539, 1: 7540
  uint64_t place;         // in the sweep order, or no_place for a line number the sweep does not have
  const uint8_t* frame;   // frame_size bytes, as they came
  steady::time_point arrival;
};

class line_sink {
 public:
  virtual ~line_sink() = default;
  // For a sink that outlives runs (the live page, an image server): a run begins, and ends.
  virtual void run_started(const run_info& /*info*/) {}
  virtual void run_ended() {}
  // Every frame of the right length that arrived, in order of arrival.
  virtual void take_line(const line_event& event) = 0;
  // A place of the sweep order that frames after it passed over; a late frame may still fill it.
  virtual void place_lost(int /*port*/, uint64_t /*place*/) {}
};

// Arrival numbers, per port, of frames to drop as if they had been lost (tests of the loss accounting).
using drop_lists = std::map<uint16_t, std::set<uint64_t>>;

// "PORT:INDEX" texts of the command line; false with a message.
bool parse_drops(const std::vector<std::string>& texts, drop_lists* drops, std::string* error);

struct port_counts {
  uint64_t received = 0, lost = 0, out_of_order = 0, bad = 0, dropped_on_request = 0;
  // Datagrams (UDP) or connections (TCP) from another address than the firmware's: never taken.
  uint64_t foreign = 0;
};

// Where a run stands: each port's counts and the place its next frame should have.
struct run_progress {
  std::array<port_counts, 2> counts{};
  std::array<uint64_t, 2> next{};
};

struct receive_run {
  run_info info;
  std::array<stream_port, 2> ports;
  std::array<line_tracker, 2> trackers;
  std::array<uint64_t, 2> arrivals{};  // frames of the right size, in order of arrival
  std::array<uint64_t, 2> dropped{};
  std::array<std::set<uint64_t>, 2> drops;
  std::vector<line_sink*> sinks;
  std::array<bool, 2> told_foreign{};  // a stranger's lines are said once a run, per port
  std::optional<steady::time_point> first_frame;
  steady::time_point last_frame = steady::now();
  std::vector<uint8_t> chunk;
};

// Opens both receivers for a run of these settings, taking lines from `firmware` only (the
// address the control session talks to); nullopt with the reason.
std::optional<receive_run> run_open(const run_info& info, const drop_lists& drops, in_addr firmware,
                                    std::string* error);
// The sink hears that the run started, then takes its frames from here on.
void run_add_sink(receive_run* run, line_sink* sink);
void run_remove_sink(receive_run* run, line_sink* sink);

// Adds the run's descriptors that have something to read to `watched`.
void run_watch(const receive_run& run, std::vector<pollfd>* watched);
// Reads every ready descriptor of `watched` that belongs to the run, and hands what it carried on.
void run_service(receive_run* run, const std::vector<pollfd>& watched);

port_counts run_counts(const receive_run& run, int port);
std::array<port_counts, 2> run_all_counts(const receive_run& run);
run_progress run_progress_of(const receive_run& run);
// TCP: the firmware has closed both streams (the scan ended without us, or the firmware went down).
bool run_streams_closed(const receive_run& run);
// After a stop request sent at `stop_sent_at`: the scan has stopped once its streams close (TCP)
// or go quiet (UDP); a TCP scan whose streams never came is over after the same quiet.
bool run_torn_down(const receive_run& run, steady::time_point stop_sent_at);
