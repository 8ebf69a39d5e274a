// The live view engine's answers to the page's API: settings, start and stop, recording, and the
// snapshot PNG (made on the snapshot maker's thread). The link and the scans they act on are view_engine.cpp's.

#include <filesystem>

#include "common/client_clock.h"
#include "sinks/recording/recording_files.h"
#include "sinks/bmode/bmode.h"
#include "view/view_engine.h"
#include "view/web_checks.h"

api_response error_response(unsigned status, const std::string& message) {
  // A peer's bytes in the message need not be UTF-8: they are replaced, never thrown on.
  return {status, "application/json",
          nlohmann::json({{"error", message}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Runs on the engine's loop and picks the handler by path; the order of the tests matters. During
// a replay all paths but the snapshot go to handle_replay, so the handlers below do not run. While
// quitting, the early branches are passed over and each request ends at the 503.
void view_engine::handle(api_request request) {
  // A picture is the page's, replayed or live.
  if (!quitting_ && request.path != "/api/snapshot.png" &&
      (replay_ || request.path == "/api/replay" || request.path == "/api/recordings"))
    return handle_replay(std::move(request));
  if (request.path == "/api/store" && !quitting_) return store_last(request.reply);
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
  if (request.path == "/api/end") return end_firmware(reply);
  reply(error_response(404, "no such API: " + request.path));
}

// Checks in stages and sends nothing until all have passed: the JSON, the options, the refusals,
// the link, then the settings as they would become. A good request is answered later, from the
// callback that runs when the firmware has replied or the link is lost.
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
  // The change is tried on a copy of the settings in effect, because a value that is fine alone
  // may not go with the others.
  probe_settings next = settings_;
  apply_frame(&next, *build_frame(pairs));
  if (const std::string problem = frame_problem(next); !problem.empty()) return reply(error_response(400, problem));
  // A scan takes most settings at its start: one that runs is stopped with the same frame and
  // started again once it is down.
  const bool restart = scan_ == scan::scanning || scan_ == scan::starting;
  if (restart) pairs.emplace_back(static_cast<uint8_t>(start), 0);
  send_command(*build_frame(pairs), [this, reply, restart](bool replied) {
    if (!replied) return reply(error_response(502, "the firmware did not answer the settings frame"));
    // The reply comes on a later pass of the loop, when the scan may have ended or be stopping
    // already, so its state is looked at again. The restart is only noted here: check_scan begins
    // the new run once the old one is down.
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
  // A second press of Start changes nothing and is answered with the state, not an error.
  if (scan_ == scan::scanning || scan_ == scan::starting) return reply(state_response());
  if (scan_ == scan::stopping) {
    // A new run cannot begin while the old streams are closing; check_scan picks the flag up when
    // they are down.
    restart_ = true;
    return reply(state_response());
  }
  begin_run(reply);
}

void view_engine::stop_scan(const reply_fn& reply) {
  // Cleared before the early return: a Stop during the stopping half of a settings restart finds
  // the scan already stopping, and must still keep it from starting again.
  restart_ = false;
  if (link_ != link::up || scan_ == scan::idle || scan_ == scan::stopping) return reply(state_response());
  // The scan counts as stopping only once the firmware has answered; until then its lines are
  // received as before.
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
  // The tests rely on their order: the key is looked for only in an object, and its type is read
  // only when it is there. Starting while a recording runs, or ending when none does, is answered
  // with the state.
  if (!json || !parsed.is_object() || !parsed.contains("record") || !parsed["record"].is_boolean())
    return reply(error_response(400, (json ? "" : problem + ": ") +
                                         "send {\"record\": true} to start a recording, {\"record\": false} to end it"));
  if (!parsed["record"].get<bool>()) {
    if (recording_) finish_recording("record stop");
    return reply(state_response());
  }
  if (recording_) return reply(state_response());
  if (scan_ != scan::scanning || !run_) return reply(error_response(409, "no scan runs: start one, then record"));
  std::string error;
  unique_fd dir_fd;
  // A name of its own, made exclusively: two views (or two presses) in one second never share one.
  const auto dir = dir_make_fresh(options_.record_dir, recording_base_name(), &dir_fd, &error);
  if (!dir) return reply(error_response(500, error));
  recording_options ro;
  ro.dir = *dir;
  ro.host = options_.host;
  if (options_.dicom) ro.dicom = options_.dicom->next_series(), ro.worker = options_.dicom;
  // The callback reads run_ whenever it is called, so the recording must be finished before run_
  // is reset; end_run keeps that order.
  recording_ = recording::open(std::move(dir_fd), ro, run_->info, [this] { return run_progress_of(*run_); }, &error);
  if (!recording_) return reply(error_response(500, error));
  // The run gets a plain pointer and does not own the recording: finish_recording takes it out of
  // the run before destroying it.
  run_add_sink(&*run_, recording_.get());
  recording_started_ = utc_now();
  std::fprintf(stderr, "probe_client: recording into %s\n", dir->c_str());
  state_changed_ = true;
  reply(state_response());
}

void view_engine::end_firmware(const reply_fn& reply) {
  if (link_ != link::up)
    return reply(error_response(503, "not connected to the firmware at " + options_.host + ":" + std::to_string(probe_control_port)));
  restart_ = false;
  // Set before the frame goes out, since the link may drop before a reply is read: lose_link then
  // reports a shutdown that was asked for, and does not count the scan as lost.
  end_sent_ = true;
  // A frame is a row of id and value pairs; the first one is set here and the rest stay zero.
  frame_bytes frame{};
  frame[0] = static_cast<uint8_t>(end);
  frame[1] = 1;
  send_command(frame, [this, reply](bool replied) {
    if (!replied) return reply(error_response(502, "the firmware did not answer the end frame"));
    message_ = "the firmware shuts down, as asked from this view";
    // Its scan ends with it: the streams close with the teardown.
    if (scan_ == scan::scanning || scan_ == scan::starting) begin_stopping("firmware ended");
    reply(state_response());
  });
}

// Needs an open recording. The order matters: the progress is read and the sink removed while the
// run is still there, the intake ends, the files are finished, and the summary is taken from the
// recording before it is destroyed.
void view_engine::finish_recording(const std::string& why) {
  recording_summary s;
  s.start_time = recording_started_;
  s.stop_time = utc_now();
  s.stopped_by = why;
  // Stands in when there is no run left to ask; with a run, its own progress replaces it.
  s.progress.counts = last_counts_;
  if (run_) {
    s.progress = run_progress_of(*run_);
    run_remove_sink(&*run_, recording_.get());
  }
  if (igtl_) s.igtl = igtl_json(igtl_->counts());
  recording_->end_intake();
  // Read before finish(), so "error" tells of failures while lines were coming in, and "written"
  // how the finishing went.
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

void view_engine::store_last(const std::function<void(api_response)>& answer) {
  if (!options_.dicom || !options_.dicom->has_pacs())
    return answer(error_response(409, "no archive to store in: start the view with --pacs AE@HOST:PORT"));
  // Not an object until finish_recording has filled it for the first time.
  if (!last_recording_.is_object())
    return answer(error_response(409, "nothing recorded yet: record, then store the recording"));
  // The callback holds the answer but not the engine, so it touches none of the engine's fields
  // whenever it runs.
  options_.dicom->store(last_recording_["dir"].get<std::string>(), [answer](const store_result& r) {
    if (r.outcome != store_outcome::stored) return answer(error_response(502, r.message));
    answer({200, "application/json", nlohmann::json({{"stored", true}, {"message", r.message}}).dump()});
  });
  state_changed_ = true;
}

void view_engine::snapshot(const std::string& query, const reply_fn& answer) {
  bmode_options options;
  std::string error;
  if (!parse_snapshot_query(query, &options, &error)) return answer(error_response(400, error));
  // One picture at a time: a storm of requests costs the receiving nothing.
  if (snapshots_.busy()) return answer(error_response(503, "a snapshot is being made: ask again when it is done"));
  const sweep_image* sweep = live_.snapshot_sweep();
  if (const std::string why = snapshot_unavailable(sweep, live_.info().points); !why.empty())
    return answer(error_response(409, why));
  const sector_geometry geometry = sector_of(live_.info());
  if (const std::string too_large = snapshot_too_large(geometry, options.height); !too_large.empty())
    return answer(error_response(400, too_large));
  // make() takes the sweep by value: it is copied here, on the loop, before further lines can
  // change it.
  snapshots_.make(geometry, *sweep, options, answer);
}
