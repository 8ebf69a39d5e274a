#include "view/view_engine.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "sinks/bmode/bmode.h"
#include "common/client_clock.h"
#include "common/interrupts.h"
#include "common/messages.h"
#include "view/web_checks.h"

namespace {

using namespace std::chrono_literals;

api_response error_response(unsigned status, const std::string& message) {
  // A peer's bytes in the message need not be UTF-8: they are replaced, never thrown on.
  return {status, "application/json",
          nlohmann::json({{"error", message}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// A directory for a new recording under `root`, named by the time it starts.
std::string new_recording_dir(const std::string& root) {
  std::string stamp = utc_now().substr(0, 19);  // 2024-05-01T12:00:00
  for (char& c : stamp)
    if (c == ':') c = '-';
  const std::filesystem::path base = std::filesystem::path(root) / ("probe-" + stamp);
  std::filesystem::path dir = base;
  for (int k = 2; std::filesystem::exists(dir); ++k) dir = base.string() + "-" + std::to_string(k);
  return dir.string();
}

}  // namespace

view_engine::view_engine(const view_options& options, request_inbox* inbox, view_publisher* publisher)
    : options_(options), inbox_(inbox), publisher_(publisher) {}

int view_engine::run() {
  const interrupt_guard interrupt_handling;
  publish_state();
  std::vector<pollfd> watched;
  for (;;) {
    if (interrupts_seen() > 0 && !quitting_) {
      quitting_ = true;
      stop_for_quit();
    }
    if (startup_refused_) break;
    if (quitting_ && (scan_ == scan::idle || !run_ || link_ != link::up || interrupts_seen() > 1)) break;
    if (link_ == link::down && !quitting_ && steady::now() >= next_connect_) connect();
    if (in_flight_ && elapsed_ms(sent_at_) > reply_timeout_ms) lose_link("no reply to the settings frame");
    check_scan();

    watched.assign({{inbox_->wake_fd(), POLLIN, 0}});
    const int control_fd = control_ ? control_->socket.get() : -1;
    if (control_fd >= 0) watched.push_back({control_fd, POLLIN, 0});
    if (run_) run_watch(*run_, &watched);
    const int wait_ms = live_.pending_bytes() > 0 ? std::max(0, line_batch_ms - elapsed_ms(last_lines_)) : 100;
    const int ready = poll(watched.data(), watched.size(), wait_ms);
    if (ready > 0) {
      if (run_) run_service(&*run_, watched);
      if (recording_ && recording_->failed()) {
        // A full disk: said at once (finish prints it), and the recording ends with what it holds.
        message_ = "the recording stopped: " + recording_->failure();
        finish_recording("write failed");
      }
      if (control_fd >= 0 && watched[1].revents != 0 && control_ && control_->socket.get() == control_fd)
        read_control();
      if (watched[0].revents != 0)
        for (api_request& r : inbox_->take_all()) handle(std::move(r));
    }
    publish_lines(false);
    if (state_changed_ || elapsed_ms(last_publish_) >= state_interval_ms) publish_state();
  }
  if (run_) end_run(quitting_ ? "interrupt" : "probe_client ended");
  for (command& c : std::exchange(commands_, {}))
    if (c.then) c.then(false);
  for (api_request& r : inbox_->take_all()) r.reply(error_response(503, "probe_client is shutting down"));
  publish_state();
  return startup_refused_ ? 2 : 0;
}

// ---- control connection ----

void view_engine::connect() {
  std::string error;
  auto session = control_connect(options_.host, reconnect_timeout_ms, &error);
  next_connect_ = steady::now() + std::chrono::milliseconds(reconnect_interval_ms);
  state_changed_ = true;
  if (!session) {
    if (!told_unreachable_) fail(error + "; trying again every second");
    told_unreachable_ = true;
    message_ = error;
    return;
  }
  control_keep_alive(*session);
  control_ = std::move(session);
  link_ = link::greeting;
  incoming_count_ = 0;
  message_ = "connected, waiting for the greeting (the firmware serves one control client at a time)";
}

void view_engine::on_greeting(const probe_settings& settings) {
  const bool first_greeting = !greeted_;
  settings_ = settings;
  greeted_ = true;
  link_ = link::up;
  told_unreachable_ = false;
  message_.clear();
  state_changed_ = true;
  std::fprintf(stderr, "probe_client: connected to %s:%u\n", options_.host.c_str(), probe_control_port);
  if (igtl_) {
    igtl_->set_settings(settings_);
    igtl_->set_state({true, false, "connected, not scanning"});
  }
  if (settings.data[start] == 1) {
    std::fprintf(stderr, "probe_client: a scan is running (left by an earlier client): stopping it first\n");
    scan_ = scan::stopping;
    stop_sent_at_ = steady::now();
    send_command(start_frame(false), [this](bool replied) {
      if (replied) stop_sent_at_ = steady::now();
    });
  }
  if (!first_greeting) return;  // after a reconnection the firmware's settings stand
  const auto pairs = request_pairs(requests_of(options_.settings));
  if (pairs.empty()) {
    print_settings_in_effect(settings_);
    return;
  }
  probe_settings next = settings_;
  apply_frame(&next, *build_frame(pairs));
  if (const std::string problem = frame_problem(next); !problem.empty()) {
    fail(problem + ". Nothing was sent");
    startup_refused_ = true;
    return;
  }
  send_command(*build_frame(pairs), [this, greeted = settings_](bool replied) {
    if (replied) print_settings_in_effect(greeted);
  });
}

void view_engine::print_settings_in_effect(const probe_settings& greeted) const {
  std::printf("%s", settings_in_effect(greeted, settings_, options_.settings).c_str());
  std::fflush(stdout);
}

void view_engine::lose_link(const std::string& why) {
  if (link_ == link::down) return;
  fail("lost the firmware at " + options_.host + ":7538: " + why + (quitting_ ? "" : "; trying again every second"));
  control_.reset();
  link_ = link::down;
  incoming_count_ = 0;
  in_flight_ = false;
  message_ = why;
  state_changed_ = true;
  auto pending = std::exchange(commands_, {});
  if (run_) end_run("firmware lost");
  if (igtl_) igtl_->set_state({false, false, "the firmware does not answer"});
  scan_ = scan::idle;
  restart_ = false;
  next_connect_ = steady::now();
  for (command& c : pending)
    if (c.then) c.then(false);
}

void view_engine::read_control() {
  const ssize_t n = recv(control_->socket.get(), incoming_.data() + incoming_count_, incoming_.size() - incoming_count_,
                         MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    lose_link(n == 0 ? "the firmware closed the control connection"
                     : std::string("the control connection failed: ") + std::strerror(errno));
    return;
  }
  incoming_count_ += static_cast<size_t>(n);
  if (incoming_count_ < incoming_.size()) return;
  incoming_count_ = 0;
  if (link_ == link::greeting) {
    const std::string problem = greeting_problem(options_.host, incoming_);
    if (!problem.empty()) {
      lose_link(problem);
      return;
    }
    on_greeting(*parse_greeting(incoming_));
    return;
  }
  if (!in_flight_) return;  // nothing was asked: no reply to take
  command done = std::move(commands_.front());
  commands_.pop_front();
  in_flight_ = false;
  exchanges_.emplace_back(frame_text(done.frame), frame_text(incoming_));
  if (exchanges_.size() > exchanges_kept) exchanges_.pop_front();
  message_ = incoming_ == done.frame ? "" : "the reply differs from the frame sent";
  apply_frame(&settings_, done.frame);
  if (igtl_) igtl_->set_settings(settings_);
  state_changed_ = true;
  if (done.then) done.then(true);
  send_next();
}

void view_engine::send_command(const frame_bytes& frame, std::function<void(bool)> then) {
  commands_.push_back({frame, std::move(then)});
  send_next();
}

void view_engine::send_next() {
  if (in_flight_ || commands_.empty() || link_ != link::up) return;
  if (!control_send(*control_, commands_.front().frame)) {
    lose_link(std::string("cannot send the settings frame: ") + std::strerror(errno));
    return;
  }
  in_flight_ = true;
  sent_at_ = steady::now();
  last_sent_ = frame_text(commands_.front().frame);
  state_changed_ = true;
}

// ---- scans ----

void view_engine::begin_run(const reply_fn& reply) {
  if (const std::string problem = frame_problem(settings_); !problem.empty()) {
    message_ = problem;
    if (reply) reply(error_response(409, problem));
    return;
  }
  run_info info = run_info_of(settings_);
  info.settings.data[start] = 1;
  std::string error;
  auto run = run_open(info, options_.drops, &error);
  if (!run) {
    message_ = error;
    state_changed_ = true;
    if (reply) reply(error_response(409, error));
    return;
  }
  run_ = std::move(run);
  const uint32_t id = ++run_id_;
  run_->info.id = id;
  for (line_sink* sink : sinks_) run_add_sink(&*run_, sink);
  scan_ = scan::starting;
  run_started_at_ = steady::now();
  rate_received_ = 0;
  told_no_line_ = false;
  told_silent_ = false;
  stop_reason_.clear();
  state_changed_ = true;
  send_command(start_frame(true), [this, reply, id](bool replied) {
    if (!replied) {
      if (reply) reply(error_response(502, "the firmware did not answer the start"));
      return;
    }
    if (scan_ == scan::starting && run_id_ == id) {
      scan_ = scan::scanning;
      run_started_at_ = steady::now();
      fail("scan started: " + run_text(run_->info));
    }
    if (reply) reply(state_response());
  });
}

void view_engine::begin_stopping(const std::string& why) {
  scan_ = scan::stopping;
  stop_sent_at_ = steady::now();
  stop_reason_ = why;
  if (recording_) recording_->end_intake();
  state_changed_ = true;
}

void view_engine::end_run(const std::string& why) {
  if (recording_) finish_recording(why);
  if (run_)
    last_counts_ = run_all_counts(*run_);
  for (line_sink* sink : sinks_) sink->run_ended();
  publish_lines(true);
  run_.reset();
  state_changed_ = true;
}

void view_engine::check_scan() {
  if (scan_ == scan::stopping) {
    if (!run_) {
      // A scan of an earlier client: no streams of ours tell when it is over.
      if (elapsed_ms(stop_sent_at_) <= leftover_teardown_ms) return;
    } else {
      const bool over = run_torn_down(*run_, stop_sent_at_);
      if (!over && elapsed_ms(stop_sent_at_) <= teardown_timeout_ms) return;
      if (!over) fail("the firmware did not end its line streams after the stop request");
      end_run(stop_reason_);
    }
    scan_ = scan::idle;
    state_changed_ = true;
    if (restart_ && link_ == link::up && !quitting_) {
      restart_ = false;
      begin_run({});
    }
    return;
  }
  if (scan_ != scan::scanning || !run_) return;
  if (run_streams_closed(*run_)) {
    message_ = "the firmware closed the line streams";
    fail(message_);
    end_run(message_);
    scan_ = scan::idle;
    return;
  }
  const bool silent = run_->first_frame && elapsed_ms(run_->last_frame) > options_.first_line_timeout_s * 1000;
  if (told_silent_ && !silent) {
    told_silent_ = false;  // the lines came back
    message_.clear();
    state_changed_ = true;
  }
  if (silent && !told_silent_) {
    // The firmware keeps scanning but sends nothing more: it gave up a receiver that took
    // nothing for 10 s (this computer stalled, say).
    told_silent_ = true;
    message_ = "no line frame for " + std::to_string(options_.first_line_timeout_s) +
               " s while the scan runs: the firmware has dropped the line streams; Stop and Start to scan again";
    fail(message_);
    state_changed_ = true;
  }
  if (!run_->first_frame && !told_no_line_ && elapsed_ms(run_started_at_) > options_.first_line_timeout_s * 1000) {
    told_no_line_ = true;
    message_ = "no line frame arrived within " + std::to_string(options_.first_line_timeout_s) +
               " s (does a firewall hold back ports 7539 and 7540?)";
    fail(message_);
    state_changed_ = true;
  }
}

void view_engine::stop_for_quit() {
  restart_ = false;
  if (link_ != link::up || (scan_ != scan::scanning && scan_ != scan::starting)) return;
  send_command(start_frame(false), [this](bool replied) {
    if (replied && (scan_ == scan::scanning || scan_ == scan::starting)) begin_stopping("interrupt");
  });
}

// ---- the API ----

void view_engine::handle(api_request request) {
  // A picture is answered from the snapshot maker's thread and changes no state.
  if (request.path == "/api/snapshot.png" && !quitting_) return snapshot(request.query, request.reply);
  // The state goes out before the answer, so that GET /api/state after it tells what it did.
  const reply_fn reply = [this, answer = std::move(request.reply)](api_response response) {
    publish_state();
    answer(std::move(response));
  };
  if (quitting_) return reply(error_response(503, "probe_client is shutting down"));
  if (request.path == "/api/settings") return apply_settings(request.body, reply);
  if (request.path == "/api/start") return start_scan(reply);
  if (request.path == "/api/stop") return stop_scan(reply);
  if (request.path == "/api/record") return record(request.body, reply);
  reply(error_response(404, "no such API: " + request.path));
}

void view_engine::apply_settings(const std::string& body, const reply_fn& reply) {
  nlohmann::json parsed;
  std::string problem;
  if (!parse_json_body(body, &parsed, &problem))
    return reply(error_response(400, problem + ": send an object such as {\"lines\": 32}"));
  setting_options options;
  std::string error;
  if (!setting_options_from_json(parsed, &options, &error)) return reply(error_response(400, error));
  const auto requests = requests_of(options);
  if (const auto refusals = refusals_of(requests); !refusals.empty()) {
    std::string text;
    for (const auto& r : refusals) text += (text.empty() ? "" : "; ") + r;
    return reply(error_response(400, text));
  }
  if (link_ != link::up)
    return reply(error_response(503, "not connected to the firmware at " + options_.host + ":" + std::to_string(probe_control_port)));
  auto pairs = request_pairs(requests);
  if (pairs.empty()) return reply(state_response());
  probe_settings next = settings_;
  apply_frame(&next, *build_frame(pairs));
  if (const std::string problem = frame_problem(next); !problem.empty()) return reply(error_response(400, problem));
  // A scan takes most settings at its start: one that runs is stopped with the same frame and
  // started again once it is down.
  const bool restart = scan_ == scan::scanning || scan_ == scan::starting;
  if (restart) pairs.emplace_back(static_cast<uint8_t>(start), 0);
  send_command(*build_frame(pairs), [this, reply, restart](bool replied) {
    if (!replied) return reply(error_response(502, "the firmware did not answer the settings frame"));
    if (restart && (scan_ == scan::scanning || scan_ == scan::starting)) {
      begin_stopping("settings changed");
      restart_ = true;
    }
    reply(state_response());
  });
}

void view_engine::start_scan(const reply_fn& reply) {
  if (link_ != link::up)
    return reply(error_response(503, "not connected to the firmware at " + options_.host + ":" + std::to_string(probe_control_port)));
  if (scan_ == scan::scanning || scan_ == scan::starting) return reply(state_response());
  if (scan_ == scan::stopping) {
    restart_ = true;
    return reply(state_response());
  }
  begin_run(reply);
}

void view_engine::stop_scan(const reply_fn& reply) {
  restart_ = false;
  if (link_ != link::up || scan_ == scan::idle || scan_ == scan::stopping) return reply(state_response());
  send_command(start_frame(false), [this, reply](bool replied) {
    if (!replied) return reply(error_response(502, "the firmware did not answer the stop"));
    if (scan_ == scan::scanning || scan_ == scan::starting) begin_stopping("scan stopped");
    reply(state_response());
  });
}

void view_engine::record(const std::string& body, const reply_fn& reply) {
  nlohmann::json parsed;
  std::string problem;
  const bool json = parse_json_body(body, &parsed, &problem);
  if (!json || !parsed.is_object() || !parsed.contains("record") || !parsed["record"].is_boolean())
    return reply(error_response(400, (json ? "" : problem + ": ") +
                                         "send {\"record\": true} to start a recording, {\"record\": false} to end it"));
  if (!parsed["record"].get<bool>()) {
    if (recording_) finish_recording("record stop");
    return reply(state_response());
  }
  if (recording_) return reply(state_response());
  if (scan_ != scan::scanning || !run_) return reply(error_response(409, "no scan runs: start one, then record"));
  const std::string dir = new_recording_dir(options_.record_dir);
  std::string error;
  recording_ = recording::open({dir}, run_->info, run_all_counts(*run_),
                               run_->trackers[0].next, &error);
  if (!recording_) return reply(error_response(500, error));
  run_add_sink(&*run_, recording_.get());
  recording_started_ = utc_now();
  std::fprintf(stderr, "probe_client: recording into %s\n", dir.c_str());
  state_changed_ = true;
  reply(state_response());
}

void view_engine::finish_recording(const std::string& why) {
  recording_summary s;
  s.host = options_.host;
  s.start_time = recording_started_;
  s.stop_time = utc_now();
  s.stopped_by = why;
  if (run_) {
    s.counts = run_all_counts(*run_);
    s.places_passed = run_->trackers[0].next;
    run_remove_sink(&*run_, recording_.get());
  }
  if (igtl_) s.igtl = igtl_json(igtl_->counts());
  recording_->end_intake();
  const std::string failure = recording_->failed() ? recording_->failure() : "";
  const int status = recording_->finish(s);
  last_recording_ = {{"dir", recording_->dir()},
                     {"error", failure},
                     {"lines", recording_->rows()},
                     {"sweeps", recording_->sweeps_complete()},
                     {"stopped_by", why},
                     {"written", status == 0}};
  std::fprintf(stderr, "probe_client: recording %s ended (%s): %llu lines\n", recording_->dir().c_str(), why.c_str(),
               static_cast<unsigned long long>(recording_->rows()));
  recording_.reset();
  state_changed_ = true;
}

void view_engine::snapshot(const std::string& query, const reply_fn& answer) {
  bmode_options options;
  std::string error;
  if (!parse_snapshot_query(query, &options, &error)) return answer(error_response(400, error));
  // One picture at a time: a storm of requests costs the receiving nothing.
  if (snapshots_.busy()) return answer(error_response(503, "a snapshot is being made: ask again when it is done"));
  const sweep_image* sweep = live_.snapshot_sweep();
  if (sweep == nullptr || live_.info().points < 2)
    return answer(error_response(409, "no line has arrived yet: start a scan first"));
  const sector_geometry geometry = sector_of(live_.info());
  if (const std::string too_large = snapshot_too_large(geometry, options.height); !too_large.empty())
    return answer(error_response(400, too_large));
  snapshots_.make(geometry, *sweep, options, answer);
}

// ---- state ----

nlohmann::json view_engine::state() const {
  static const char* scan_names[] = {"idle", "starting", "scanning", "stopping"};
  nlohmann::json j;
  j["host"] = options_.host;
  j["connection"] = link_ == link::up ? "connected" : link_ == link::greeting ? "waiting for the greeting" : "disconnected";
  j["connected"] = link_ == link::up;
  j["message"] = message_;
  j["settings"] = greeted_ ? settings_by_name(settings_) : nlohmann::json(nullptr);
  j["settings_text"] = greeted_ ? describe_settings(settings_) : "";
  j["last_sent"] = last_sent_;
  j["last_reply"] = exchanges_.empty() ? "" : exchanges_.back().second;
  j["frames"] = nlohmann::json::array();
  for (const auto& [sent, reply] : exchanges_) j["frames"].push_back({{"sent", sent}, {"reply", reply}});
  j["scan"] = scan_names[static_cast<int>(scan_)];
  j["scanning"] = scan_ == scan::scanning || scan_ == scan::starting;
  std::array<port_counts, 2> counts = last_counts_;
  if (run_) {
    const run_info& i = run_->info;
    const line_window w = probe_window(i.settings);
    const sweep_angles a = probe_angles(i.settings);
    j["run"] = {{"id", run_id_},
                {"lines", i.lines},
                {"points", i.points},
                {"transport", i.tcp ? "tcp" : "udp"},
                {"bits", i.sixteen ? 16 : 8},
                {"source", probe_is_emulated(i.settings) ? "emulated" : "measured"},
                {"per_line_deg", a.per_line_deg},
                {"sector_deg", a.sector_deg},
                {"first_depth_mm", w.first_depth_m * 1e3},
                {"depth_step_mm", w.depth_step_m * 1e3},
                {"display_points", live_.layout().count},
                {"display_bin", live_.layout().bin},
                {"lines_received", run_->trackers[0].received},
                {"sweeps", run_->trackers[0].next / static_cast<uint64_t>(i.lines)}};
    for (int k = 0; k < 2; ++k) counts[k] = run_counts(*run_, k);
  } else {
    j["run"] = nullptr;
  }
  j["ports"] = {{"7539", port_json(counts[0])}, {"7540", port_json(counts[1])}};
  j["rates"] = {{"lines_per_s", lines_per_s_},
                {"sweeps_per_s", run_ ? lines_per_s_ / run_->info.lines : 0.0}};
  j["recording"] = {{"active", recording_ != nullptr},
                    {"dir", recording_ ? recording_->dir() : ""},
                    {"lines", recording_ ? recording_->rows() : 0},
                    {"last", last_recording_}};
  j["igtl"] = igtl_ ? igtl_json(igtl_->counts()) : nlohmann::json(nullptr);
  return j;
}

api_response view_engine::state_response() const { return {200, "application/json", state().dump()}; }

void view_engine::publish_lines(bool now) {
  if (live_.pending_bytes() == 0) {
    last_lines_ = steady::now();
    return;
  }
  if (!now && elapsed_ms(last_lines_) < line_batch_ms && live_.pending_bytes() < line_batch_bytes) return;
  publisher_->publish_lines(live_.take_records());
  last_lines_ = steady::now();
}

void view_engine::publish_state() {
  const double seconds = std::chrono::duration<double>(steady::now() - rate_since_).count();
  if (seconds >= 0.25) {
    const uint64_t received = run_ ? run_->trackers[0].received : 0;
    lines_per_s_ = received >= rate_received_ ? (received - rate_received_) / seconds : 0.0;
    rate_received_ = received;
    rate_since_ = steady::now();
  }
  publisher_->publish_state(state().dump());
  state_changed_ = false;
  last_publish_ = steady::now();
}
