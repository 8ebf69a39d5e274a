/*
 * Carries line frames from two sockets to the sinks, with all state of a run held in one
 * receive_run. The caller opens the run, then in a loop lets run_watch list the descriptors, polls
 * them and passes the result to run_service. From there each whole frame goes through take_frame,
 * which applies the requested drops, asks the port's tracker for a place and tells the sinks. The
 * closing functions read the same state to report counts and to judge whether the streams have
 * ended.
 */
#include "receive/receive_pipeline.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

#include "common/messages.h"

run_info run_info_of(const probe_settings& settings) {
  run_info info;
  info.settings = settings;
  info.tcp = probe_is_tcp(settings);
  info.sixteen = probe_is_16_bit(settings);
  info.frame_size = frame_size(settings);
  info.lines = settings.data[number_of_line];
  info.points = static_cast<int>(probe_points(settings));
  return info;
}

sector_geometry sector_of(const run_info& info) {
  const line_window w = probe_window(info.settings);
  return {info.lines, info.points, probe_angles(info.settings).per_line_deg, w.first_depth_m, w.depth_step_m};
}

std::string run_text(const run_info& info) {
  return counted(info.lines, "line") + " of " + counted(info.points, "point") + ", " + (info.sixteen ? "16" : "8") +
         " bits over " + (info.tcp ? "TCP" : "UDP") + ", " + (probe_is_emulated(info.settings) ? "emulated" : "measured");
}

std::optional<receive_run> run_open(const run_info& info, const drop_lists& drops, in_addr firmware,
                                    std::string* error) {
  receive_run run;
  run.info = info;
  for (int k = 0; k < 2; ++k) {
    auto port = stream_open(probe_stream_ports[k], info.tcp, info.frame_size, firmware, error);
    if (!port) return std::nullopt;
    run.ports[k] = std::move(*port);
    run.trackers[k] = tracker_create(info.lines);
    if (const auto found = drops.find(probe_stream_ports[k]); found != drops.end()) run.drops[k] = found->second;
  }
  // The extra byte exposes datagrams that are too long. UDP cuts a datagram to the buffer, so with
  // a buffer of exactly frame_size an oversized one would pass the length test in stream_read.
  run.chunk.resize(std::max<size_t>(info.frame_size, 1 << 16) + 1);
  return run;
}

// Indexes count from 0, so "7539:5" drops the sixth frame of port 7539. Entries are added as they
// are read: after a false return, those before the bad text are already in drops.
bool parse_drops(const std::vector<std::string>& texts, drop_lists* drops, std::string* error) {
  for (const auto& text : texts) {
    unsigned port = 0;
    unsigned long long index = 0;
    if (std::sscanf(text.c_str(), "%u:%llu", &port, &index) != 2 || (port != 7539 && port != 7540)) {
      *error = "--drop-datagram wants PORT:INDEX with PORT 7539 or 7540, not " + text;
      return false;
    }
    (*drops)[static_cast<uint16_t>(port)].insert(index);
  }
  return true;
}

// The run keeps the bare pointer, so the sink must stay alive until it is removed or the run
// receives no more.
void run_add_sink(receive_run* run, line_sink* sink) {
  sink->run_started(run->info);
  run->sinks.push_back(sink);
}

void run_remove_sink(receive_run* run, line_sink* sink) {
  run->sinks.erase(std::remove(run->sinks.begin(), run->sinks.end(), sink), run->sinks.end());
}

void run_watch(const receive_run& run, std::vector<pollfd>* watched) {
  for (const stream_port& p : run.ports)
    for (const int fd : {stream_data_fd(p), stream_listen_fd(p)})
      if (fd >= 0) watched->push_back({fd, POLLIN, 0});
}

namespace {

void take_frame(receive_run* run, int k, const uint8_t* frame) {
  // Counted before the drop test, so an index names a frame by its arrival whether or not earlier
  // ones were dropped. A dropped frame reaches neither the tracker nor last_frame; its place shows
  // up as lost when a later frame passes over it.
  const uint64_t arrival = run->arrivals[k]++;
  if (run->drops[k].count(arrival)) {
    ++run->dropped[k];
    return;
  }
  run->last_frame = steady::now();
  if (!run->first_frame) run->first_frame = run->last_frame;
  line_tracker& t = run->trackers[k];
  // Must be read before tracker_receive, which moves next on.
  const uint64_t expected = t.next;
  const uint64_t place = tracker_receive(&t, frame_line(frame, run->info.sixteen));
  // With 10 expected and 13 received, the sinks hear of 10, 11 and 12 as lost before they get the
  // line. A late frame has a place below expected and reports nothing. no_place is the largest
  // uint64_t, so without its own test a bad line number would start an all but endless loop.
  if (place != no_place && place > expected)
    for (uint64_t p = expected; p < place; ++p)
      for (line_sink* sink : run->sinks) sink->place_lost(k, p);
  // Frames with a bad line number are handed on too, with no_place. The frame pointer leads into a
  // receive buffer that is reused, so a sink that needs the bytes after take_line must copy them.
  const line_event event{k, place, frame, run->last_frame};
  for (line_sink* sink : run->sinks) sink->take_line(event);
}

// Lines from a stranger: said once a run and port, with who sent them and who may.
void tell_foreign(receive_run* run, int k, const sockaddr_in& from) {
  // Limits only the message; the foreign counter has already gone up and keeps counting.
  if (run->told_foreign[k]) return;
  run->told_foreign[k] = true;
  char stranger[INET_ADDRSTRLEN] = "?", firmware[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, stranger, sizeof stranger);
  inet_ntop(AF_INET, &run->ports[k].firmware, firmware, sizeof firmware);
  fail("port " + std::to_string(probe_stream_ports[k]) + ": " + (run->info.tcp ? "a connection" : "line frames") +
       " from " + stranger + ", not from the firmware at " + firmware + ": " +
       (run->info.tcp ? "closed" : "dropped") + " and counted as foreign, never kept (said once a run)");
}

}  // namespace

void run_service(receive_run* run, const std::vector<pollfd>& watched) {
  for (const pollfd& w : watched) {
    // Any event counts, not just POLLIN: after a hang-up or an error it is the read that finds out
    // and marks a TCP stream closed.
    if (w.revents == 0) continue;
    for (int k = 0; k < 2; ++k) {
      stream_port& p = run->ports[k];
      const auto foreign = [run, k](const sockaddr_in& from) { tell_foreign(run, k, from); };
      if (w.fd == stream_listen_fd(p)) {
        stream_accept(&p, foreign);
      } else if (w.fd == stream_data_fd(p)) {
        stream_read(
            &p, &run->chunk, [&](const uint8_t* frame) { take_frame(run, k, frame); },
            [&] { tracker_bad_frame(&run->trackers[k]); }, foreign);
      } else {
        // Not this port's descriptor, so the other port is tried. One that belongs to neither,
        // such as the control socket, is passed over.
        continue;
      }
      break;
    }
  }
}

port_counts run_counts(const receive_run& run, int k) {
  const line_tracker& t = run.trackers[k];
  // Filled by position, so the values must follow the order of the fields in port_counts; all are
  // uint64_t, and a swap would compile unnoticed.
  return {t.received, t.lost, t.out_of_order, t.bad, run.dropped[k], run.ports[k].foreign};
}

std::array<port_counts, 2> run_all_counts(const receive_run& run) { return {run_counts(run, 0), run_counts(run, 1)}; }

run_progress run_progress_of(const receive_run& run) {
  return {run_all_counts(run), {run.trackers[0].next, run.trackers[1].next}};
}

bool run_streams_closed(const receive_run& run) {
  return run.info.tcp && run.ports[0].closed && run.ports[1].closed;
}

bool run_torn_down(const receive_run& run, steady::time_point stop_sent_at) {
  if (run.info.tcp) {
    // A port that never connected does not hold up the end, provided the other one did. If neither
    // connected, only the quiet time after the stop decides.
    const bool all_closed =
        std::all_of(run.ports.begin(), run.ports.end(), [](const stream_port& p) { return p.closed || !p.stream; }) &&
        (run.ports[0].stream || run.ports[1].stream);
    const bool never_connected = !run.ports[0].stream && !run.ports[1].stream && elapsed_ms(stop_sent_at) > udp_quiet_ms;
    return all_closed || never_connected;
  }
  // Silence is measured from the later of the two times. If the last frame came 5 s before the
  // stop, the run still waits a full udp_quiet_ms after it.
  return elapsed_ms(std::max(run.last_frame, stop_sent_at)) > udp_quiet_ms;
}
