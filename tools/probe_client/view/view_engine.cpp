// The live view engine: its poll loop, the control link, the scans it runs and the state it
// publishes; its answers to the API are in view_api.cpp.

#include "view/view_engine.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "common/client_clock.h"
#include "common/interrupts.h"
#include "common/messages.h"

// Describes the sector for the page: lengths go from metres to millimetres (0.02 m becomes 20),
// and the display values come from the layout for this number of points.
nlohmann::json sector_json(const probe_settings& settings) {
  const line_window w = probe_window(settings);
  const sweep_angles a = probe_angles(settings);
  const display_layout shown = display_layout_of(w.points);
  return {{"lines", a.lines},
          {"points", w.points},
          {"per_line_deg", a.per_line_deg},
          {"sector_deg", a.sector_deg},
          {"first_depth_mm", w.first_depth_m * 1e3},
          {"depth_step_mm", w.depth_step_m * 1e3},
          {"display_points", shown.count},
          {"display_bin", shown.bin}};
}

view_engine::view_engine(const view_options& options, request_inbox* inbox, view_publisher* publisher)
    : options_(options), inbox_(inbox), publisher_(publisher), live_(options.page_envelope) {
  publisher_->show_screen(live_.screen());
}

// One thread does it all: each pass looks at interrupts, the link and the scan, waits for input,
// serves it and publishes. Returns 2 when the settings given at the start were refused, otherwise
// 0.
int view_engine::run() {
  const interrupt_guard interrupt_handling;
  publish_state();
  std::vector<pollfd> watched;
  for (;;) {
    // The first interrupt asks for a stop, and the loop goes on so that the firmware's answer and
    // the last lines still come in; a second one leaves without waiting for them.
    if (interrupts_seen() > 0 && !quitting_) {
      quitting_ = true;
      stop_for_quit();
    }
    if (startup_refused_) break;
    if (quitting_ && (scan_ == scan::idle || !run_ || link_ != link::up || interrupts_seen() > 1)) break;
    if (link_ == link::down && !quitting_ && !options_.no_firmware && steady::now() >= next_connect_) connect();
    if (in_flight_ && elapsed_ms(sent_at_) > reply_timeout_ms) lose_link("no reply to the settings frame");
    check_scan();

    // The order is relied on below: the inbox is entry 0, and the control socket, when there is
    // one, entry 1. The run's sockets come after them.
    watched.assign({{inbox_->wake_fd(), POLLIN, 0}});
    const int control_fd = control_ ? control_->socket.get() : -1;
    if (control_fd >= 0) watched.push_back({control_fd, POLLIN, 0});
    if (run_) run_watch(*run_, &watched);
    // Bounds the sleep, so that the timeouts above are looked at about ten times a second even
    // when nothing arrives.
    int wait_ms = 100;
    if (replay_) wait_ms = std::min(wait_ms, replay_->wait_ms(steady::now()));
    const int ready = poll(watched.data(), watched.size(), wait_ms);
    if (ready > 0) {
      if (run_) run_service(&*run_, watched);
      if (recording_ && recording_->failed()) {
        // A full disk: said at once (finish prints it), and the recording ends with what it holds.
        message_ = "the recording stopped: " + recording_->failure();
        finish_recording("write failed");
      }
      // The link may have changed since the poll, so its result counts only if the socket is still
      // the one that was watched.
      if (control_fd >= 0 && watched[1].revents != 0 && control_ && control_->socket.get() == control_fd)
        read_control();
      // Requests come after the control reply, so that they see the settings and the scan state it
      // brought.
      if (watched[0].revents != 0)
        for (api_request& r : inbox_->take_all()) handle(std::move(r));
    }
    if (replay_) replay_->service(steady::now());
    publisher_->screen_changed();
    if (state_changed_ || elapsed_ms(last_publish_) >= state_interval_ms) publish_state();
  }
  // The run ends first, and any recording with it. Then each waiting command and request is told
  // that nothing more will come, so no caller is left without an answer.
  if (run_) end_run(quitting_ ? "interrupt" : "probe_client ended");
  if (replay_) replay_->end_cut(quitting_ ? "interrupt" : "probe_client ended");
  replay_.reset();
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
  // Taken after the attempt, so the pause counts from its end, however long the attempt itself
  // took.
  next_connect_ = steady::now() + std::chrono::milliseconds(reconnect_interval_ms);
  state_changed_ = true;
  if (!session) {
    // Printed once per outage: the flag stays set until a greeting arrives.
    if (!told_unreachable_) fail(error + "; trying again every second");
    told_unreachable_ = true;
    message_ = end_sent_ ? "the firmware has shut down, as asked from this view: start it again to go on" : error;
    return;
  }
  control_keep_alive(*session);
  control_ = std::move(session);
  // The socket is open, but send_next holds frames back until the greeting has been read and the
  // link is up.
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
  end_sent_ = false;
  message_.clear();
  state_changed_ = true;
  std::fprintf(stderr, "probe_client: connected to %s:%u\n", options_.host.c_str(), probe_control_port);
  if (igtl_ && !replay_) {
    igtl_->set_settings(settings_);
    igtl_->set_state({true, false, "connected, not scanning"});
  }
  // This scan has no run here, so check_scan can end the stopping only by time; the reply sets the
  // clock again, so that the time counts from the firmware's answer.
  if (settings.data[start] == 1) {
    std::fprintf(stderr, "probe_client: a scan is running (left by an earlier client): stopping it first\n");
    scan_ = scan::stopping;
    stop_sent_at_ = steady::now();
    send_command(start_frame(false), [this](bool replied) {
      if (replied) stop_sent_at_ = steady::now();
    });
  }
  // The settings given at the start go out after the first greeting only; after later ones the
  // view puts back what it has sent since, if that is called for.
  if (!first_greeting) return reapply_chosen();
  const auto pairs = request_pairs(requests_of(options_.settings));
  if (pairs.empty()) {
    print_settings_in_effect(settings_);
    return;
  }
  probe_settings next = settings_;
  apply_frame(&next, *build_frame(pairs));
  if (const std::string problem = frame_problem(next); !problem.empty()) {
    fail(problem + ". Nothing was sent");
    // run() sees this on its next pass and leaves with 2.
    startup_refused_ = true;
    return;
  }
  // Keeps a copy of the greeted settings: by the time this runs, read_control has put the frame
  // into settings_, and the printout compares the two.
  send_command(*build_frame(pairs), [this, greeted = settings_](bool replied) {
    if (replied) print_settings_in_effect(greeted);
  });
}

// A firmware that restarted greets with its start-up defaults: the settings this view had set go
// to it again. One that greets with other settings (another client changed them meanwhile) keeps them.
void view_engine::reapply_chosen() {
  const probe_settings start_up = probe_settings_defaults();
  bool at_defaults = true, differs = false;
  std::vector<std::pair<uint8_t, uint8_t>> pairs;
  // All settings are compared with the defaults, but only those this view sent are gathered. Say a
  // default is 32 and the view had set 64: a greeting with 32 gets 64 again, one with 64 needs
  // nothing, and one with 48 is left as it is, with a message.
  for (uint32_t id = tcp_udp; id < start; ++id) {
    at_defaults = at_defaults && settings_.data[id] == start_up.data[id];
    if (!chosen_ids_[id]) continue;
    pairs.emplace_back(static_cast<uint8_t>(id), chosen_.data[id]);
    differs = differs || chosen_.data[id] != settings_.data[id];
  }
  if (!differs) return;
  if (!at_defaults) {
    message_ = "the firmware came back with settings other than those this view set (another client changed them?): they stand";
    return;
  }
  const nlohmann::json values = settings_by_name(chosen_);
  std::string named;
  for (const setting_definition& d : setting_definitions) {
    if (!chosen_ids_[d.id]) continue;
    const nlohmann::json& v = values[d.name];
    named += (named.empty() ? "" : ", ") + std::string(d.name) + " " + (v.is_string() ? v.get<std::string>() : v.dump());
  }
  probe_settings next = settings_;
  apply_frame(&next, *build_frame(pairs));
  if (const std::string problem = frame_problem(next); !problem.empty()) {
    message_ = "the firmware came back with its start-up defaults; the settings this view set are not sent again: " + problem;
    fail(message_);
    return;
  }
  fail("the firmware came back with its start-up defaults: sending again the settings this view set (" + named + ")");
  send_command(*build_frame(pairs), [this, named](bool replied) {
    if (replied)
      message_ = "the firmware came back with its start-up defaults: the settings this view set are applied again (" + named + ")";
  });
}

void view_engine::print_settings_in_effect(const probe_settings& greeted) const {
  std::printf("%s", settings_in_effect(greeted, settings_, options_.settings).c_str());
  std::fflush(stdout);
}

void view_engine::lose_link(const std::string& reason) {
  // Several paths may report the same loss; only the first one acts.
  if (link_ == link::down) return;
  const std::string why = end_sent_ ? "it shut down, as asked" : reason;
  fail("lost the firmware at " + options_.host + ":7538: " + why + (quitting_ ? "" : "; trying again every second"));
  control_.reset();
  link_ = link::down;
  incoming_count_ = 0;
  in_flight_ = false;
  message_ = end_sent_ ? "the firmware has shut down, as asked from this view: start it again to go on" : why;
  told_unreachable_ = told_unreachable_ || end_sent_;  // the line above said it all
  state_changed_ = true;
  // The queue is emptied now, but its callbacks run last, when the run has ended and the link and
  // the scan are down, so the state they answer with is already the new one.
  auto pending = std::exchange(commands_, {});
  // Stays set over repeated losses until begin_run opens a new run. A pending restart counts as a
  // scan too, but a shutdown that was asked for does not.
  scan_lost_ = !end_sent_ && (scan_lost_ || scan_ == scan::starting || scan_ == scan::scanning || restart_);
  if (run_) end_run(end_sent_ ? "firmware ended" : "firmware lost");
  if (igtl_ && !replay_) igtl_->set_state({false, false, "the firmware does not answer"});
  scan_ = scan::idle;
  restart_ = false;
  // The first new attempt is made without the usual pause.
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
  // TCP may deliver a frame in pieces: they gather in the buffer until it is full, and only whole
  // frames are looked at.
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
  // Taken out of the queue and marked as answered before its callback runs, so that the callback
  // can send a further command.
  command done = std::move(commands_.front());
  commands_.pop_front();
  in_flight_ = false;
  exchanges_.emplace_back(frame_text(done.frame), frame_text(incoming_));
  if (exchanges_.size() > exchanges_kept) exchanges_.pop_front();
  message_ = incoming_ == done.frame ? "" : "the reply differs from the frame sent";
  // What was sent is applied, also when the reply differs; the difference shows in the message and
  // the kept exchanges. This must come before the callback, whose answer reports these settings.
  apply_frame(&settings_, done.frame);
  if (igtl_ && !replay_) igtl_->set_settings(settings_);
  state_changed_ = true;
  if (done.then) done.then(true);
  send_next();
}

void view_engine::send_command(const frame_bytes& frame, std::function<void(bool)> then) {
  // Notes which settings this view has set, for reapply_chosen. Start and the ids above it are
  // left out, so that a reconnect never starts a scan or shuts the firmware down by itself.
  for (size_t k = 0; k < settings_size; ++k) {
    const uint8_t id = frame[2 * k];
    if (id >= tcp_udp && id < start) chosen_ids_[id] = true;
  }
  // Noted when sent, not when answered: a setting whose reply was lost with the link can still be
  // sent again.
  apply_frame(&chosen_, frame);
  commands_.push_back({frame, std::move(then)});
  send_next();
}

void view_engine::send_next() {
  // One frame is out at a time, because a reply is matched to the command at the front of the
  // queue by order alone. The command stays there until read_control takes the reply.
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
  // The start goes out behind the frames not yet answered: the run is the one they make.
  probe_settings next = settings_;
  // Example: with 32 lines in effect and a frame for 64 still unanswered, the run is laid out for
  // 64.
  for (const command& c : commands_) apply_frame(&next, c.frame);
  if (const std::string problem = frame_problem(next); !problem.empty()) {
    message_ = problem;
    if (reply) reply(error_response(409, problem));
    return;
  }
  run_info info = run_info_of(next);
  // The start frame has not been sent yet, but the run's settings already show the scan as on.
  info.settings.data[start] = 1;
  std::string error;
  // Opened before the start frame is queued: if this fails, the firmware has not been told
  // anything.
  auto run = run_open(info, options_.drops, control_ ? control_peer(*control_) : in_addr{}, &error);
  if (!run) {
    message_ = error;
    state_changed_ = true;
    // The reply is empty when check_scan restarts a scan, as that request was answered long
    // before.
    if (reply) reply(error_response(409, error));
    return;
  }
  run_ = std::move(run);
  scan_lost_ = false;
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
    // The answer may come after this run has been stopped or replaced; the id and the state tell
    // whether it is still the one meant.
    if (scan_ == scan::starting && run_id_ == id) {
      scan_ = scan::scanning;
      // The wait for the first line counts from the answer, not from the time spent in the queue.
      run_started_at_ = steady::now();
      fail("scan started: " + run_text(run_->info));
    }
    if (reply) reply(state_response());
  });
}

// Only marks the scan: the run stays open until check_scan finds its streams down and ends it with
// this reason. A recording takes no more lines from here on.
void view_engine::begin_stopping(const std::string& why) {
  scan_ = scan::stopping;
  stop_sent_at_ = steady::now();
  stop_reason_ = why;
  if (recording_) recording_->end_intake();
  state_changed_ = true;
}

void view_engine::end_run(const std::string& why) {
  // Comes first, as the recording's summary is read from the run.
  if (recording_) finish_recording(why);
  if (run_)
    last_counts_ = run_all_counts(*run_);
  // The sinks hear of the end while the run still exists; the counts kept above are what the state
  // shows afterwards.
  for (line_sink* sink : sinks_) sink->run_ended();
  publisher_->screen_changed();
  run_.reset();
  state_changed_ = true;
}

void view_engine::check_scan() {
  if (scan_ == scan::stopping) {
    // A stopping scan ends in one of three ways: after a fixed time when there is no run here,
    // when the run's streams are down, or at the timeout if they do not close.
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
    // Start pressed during the stop, or changed settings, lead here. The flag is cleared first, so
    // a start that fails is not tried again on each pass.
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
  // Applies once a first line has come; until then the check for the first line below does. With a
  // limit of 5 s, it holds from 5001 ms after the last frame.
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
  const std::string no_line = "no line frame arrived within " + std::to_string(options_.first_line_timeout_s) +
                              " s (does a firewall hold back ports 7539 and 7540?)";
  // The message is compared so that only this notice is cleared, not a newer one that took its
  // place.
  if (told_no_line_ && run_->first_frame && message_ == no_line) {
    message_.clear();  // the first line came after all
    state_changed_ = true;
  }
  if (!run_->first_frame && !told_no_line_ && elapsed_ms(run_started_at_) > options_.first_line_timeout_s * 1000) {
    told_no_line_ = true;
    message_ = no_line;
    fail(message_);
    state_changed_ = true;
  }
}

void view_engine::stop_for_quit() {
  // Without this, check_scan could still be holding a restart from before the interrupt. A scan
  // that is already stopping needs no second stop frame.
  restart_ = false;
  if (link_ != link::up || (scan_ != scan::scanning && scan_ != scan::starting)) return;
  send_command(start_frame(false), [this](bool replied) {
    if (replied && (scan_ == scan::scanning || scan_ == scan::starting)) begin_stopping("interrupt");
  });
}

// ---- state ----

nlohmann::json view_engine::state() const {
  // Indexed by the scan's enum value: the names must keep the order of the enum.
  static const char* scan_names[] = {"idle", "starting", "scanning", "stopping"};
  nlohmann::json j;
  j["host"] = options_.host;
  j["connection"] = link_ == link::up ? "connected" : link_ == link::greeting ? "waiting for the greeting" : "disconnected";
  if (options_.no_firmware) j["connection"] = "none: this view replays a recording and drives no firmware";
  j["connected"] = link_ == link::up;
  // Said for as long as it holds, whatever else happens meanwhile: until a person presses Start.
  const std::string lost = "the scan stopped when the firmware went away: press Start to scan again";
  // The notice goes ahead of any other message and does not replace it. While the link is down,
  // the message about the link stands alone.
  j["message"] = scan_lost_ && link_ == link::up ? lost + (message_.empty() ? "" : "; " + message_) : message_;
  // While the firmware is away its settings are unknown: it may come back with others.
  const bool known = link_ == link::up;
  j["settings"] = known ? settings_by_name(settings_) : nlohmann::json(nullptr);
  j["settings_text"] = known ? describe_settings(settings_) : "";
  j["sector"] = known ? sector_json(settings_) : nlohmann::json(nullptr);
  j["last_sent"] = last_sent_;
  j["last_reply"] = exchanges_.empty() ? "" : exchanges_.back().second;
  j["frames"] = nlohmann::json::array();
  for (const auto& [sent, reply] : exchanges_) j["frames"].push_back({{"sent", sent}, {"reply", reply}});
  j["scan"] = scan_names[static_cast<int>(scan_)];
  j["scanning"] = scan_ == scan::scanning || scan_ == scan::starting;
  std::array<port_counts, 2> counts = last_counts_;
  if (run_) {
    // Taken from the run's own settings: those in effect may have changed since it began.
    const run_info& i = run_->info;
    j["run"] = sector_json(i.settings);
    j["run"].update({{"id", run_id_},
                     {"transport", i.tcp ? "tcp" : "udp"},
                     {"bits", i.sixteen ? 16 : 8},
                     {"source", probe_is_emulated(i.settings) ? "emulated" : "measured"},
                     {"lines_received", run_->trackers[0].received},
                     {"sweeps", run_->trackers[0].next / static_cast<uint64_t>(i.lines)}});
    // A run's counts replace those kept from the last one, port by port.
    for (int k = 0; k < 2; ++k) counts[k] = run_counts(*run_, k);
  } else {
    j["run"] = nullptr;
  }
  j["ports"] = {{"7539", port_json(counts[0])}, {"7540", port_json(counts[1])}};
  // One sweep is the run's number of lines: 640 lines per second at 32 lines make 20 sweeps per
  // second.
  j["rates"] = {{"lines_per_s", lines_per_s_},
                {"sweeps_per_s", run_ ? lines_per_s_ / run_->info.lines : 0.0}};
  j["recording"] = {{"active", recording_ != nullptr},
                    {"dir", recording_ ? recording_->dir() : ""},
                    {"lines", recording_ ? recording_->rows() : 0},
                    {"last", last_recording_}};
  j["igtl"] = igtl_ ? igtl_json(igtl_->counts()) : nlohmann::json(nullptr);
  j["dicom"] = options_.dicom ? options_.dicom->state() : nlohmann::json(nullptr);
  j["replay"] = nullptr;
  // Comes last, so that a replay can replace what was written above.
  if (replay_) replay_->overlay(&j);
  return j;
}

api_response view_engine::state_response() const { return {200, "application/json", state().dump()}; }

void view_engine::publish_state() {
  const double seconds = std::chrono::duration<double>(steady::now() - rate_since_).count();
  // State changes can publish in quick succession; rates over such short spans would jump, so the
  // last one stands until 0.25 s have passed. 160 lines in 0.25 s give 640 per second.
  if (seconds >= 0.25) {
    const uint64_t received = run_ ? run_->trackers[0].received : 0;
    // A new run counts from zero again: fewer lines than before give 0, where the unsigned
    // difference would wrap to a huge number.
    lines_per_s_ = received >= rate_received_ ? (received - rate_received_) / seconds : 0.0;
    rate_received_ = received;
    rate_since_ = steady::now();
  }
  publisher_->publish_state(state().dump());
  state_changed_ = false;
  last_publish_ = steady::now();
}
