// The live view engine's replay: the recordings the page may choose from, a replay opened and
// closed, and the API while one runs (Start and Stop play and pause it, Record writes a cut, Store
// sends its bmode.dcm; what drives the firmware is refused, saying why). The replay itself is
// view_replay.cpp's.

#include <filesystem>

#include "view/view_engine.h"
#include "view/web_checks.h"

namespace {

const char* const not_while_replaying = "a replay shows the recording's settings: they cannot be changed";

}  // namespace

// The names are directory names, which may hold bytes that are not UTF-8. A plain dump throws on
// those, so the replace handler writes a substitute character and the list still goes out.
// Recordings beyond the listing limit are only counted, in "more".
api_response view_engine::recordings_response() const {
  std::vector<std::string> names;
  size_t more = 0;
  std::string error;
  if (!recordings_in(options_.record_dir, recordings_listed_max, &names, &more, &error))
    return error_response(500, error);
  return {200, "application/json",
          nlohmann::json({{"dir", options_.record_dir}, {"recordings", names}, {"more", more}})
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// The old replay goes first: its destructor ends its cut and its run in the shared sinks.
// Assigning the new one over it would build that one first, so the sinks would see the new run
// start and then the old one end.
void view_engine::open_replay(replay_source source) {
  replay_.reset();
  replay_outlets out;
  out.sinks = sinks_;
  out.igtl = igtl_;
  // The engine's own counter gives the run ids, so they keep rising from one replay to the next.
  out.next_run_id = [this] { return ++run_id_; };
  out.record_dir = options_.record_dir;
  out.dicom = options_.dicom;
  // These are read before the source is moved into the replay, because the log line below still
  // needs them.
  const std::string dir = source.recording().dir();
  const uint64_t rows = source.rows();
  const double seconds = source.duration_s();
  replay_ = std::make_unique<view_replay>(std::move(source), out);
  std::fprintf(stderr, "probe_client: replaying %s (%llu lines over %.1f s)\n", dir.c_str(),
               static_cast<unsigned long long>(rows), seconds);
  state_changed_ = true;
}

void view_engine::close_replay() {
  if (!replay_) return;
  std::fprintf(stderr, "probe_client: the replay of %s ends\n", replay_->dir().c_str());
  replay_.reset();
  // The replay put its own settings and state on the image server, so the firmware's are put back.
  // A replay opens only while no scan runs, hence "not scanning" when the link is up.
  if (igtl_) {
    igtl_->set_settings(settings_);
    igtl_->set_state(link_ == link::up ? probe_state{true, false, "connected, not scanning"}
                                       : probe_state{false, false, "the firmware does not answer"});
  }
  state_changed_ = true;
}

// With no replay open, only /api/recordings and /api/replay may come here: the branches below them
// use replay_ without a check. The reply wrapper holds answer by reference, so it must not outlive
// this call.
void view_engine::handle_replay(api_request request) {
  auto answer = std::move(request.reply);
  // The state goes out before the answer, so that GET /api/state after it tells what it did.
  const reply_fn reply = [this, &answer](api_response response) {
    publish_state();
    answer(std::move(response));
  };
  const std::string& path = request.path;
  if (path == "/api/recordings") return reply(recordings_response());
  const steady::time_point now = steady::now();
  nlohmann::json body;
  std::string problem;
  // These four requests are taken without a body. For any other path a malformed body gives 400
  // before the path itself is looked at.
  const bool posted = path != "/api/store" && path != "/api/start" && path != "/api/stop" && path != "/api/end";
  if (posted && !parse_json_body(request.body, &body, &problem)) return reply(error_response(400, problem));

  if (path == "/api/replay") {
    replay_request r;
    if (!parse_replay_request(body, &r, &problem)) return reply(error_response(400, problem));
    // Close comes before open, and open before the controls, so one request can open a recording
    // and then seek in it. If a later part is refused, the earlier ones stay done.
    if (r.close) {
      if (options_.no_firmware && replay_)
        return reply(error_response(409, "this view was started with --replay and drives no firmware: there is no live "
                                         "scan to go back to (open another recording, or end the view with Ctrl-C)"));
      close_replay();
    }
    if (r.open) {
      if (const std::string why = recording_name_problem(*r.open); !why.empty()) return reply(error_response(400, why));
      // Another replay may be replaced, but a live scan may not, as both feed the same sinks.
      if (!replay_ && scan_ != scan::idle)
        return reply(error_response(409, "a scan runs: stop it, then replay a recording"));
      const std::string dir = (std::filesystem::path(options_.record_dir) / *r.open).string();
      std::string error;
      // The new source is opened before the current replay is dropped, so a name that cannot be
      // opened leaves that replay running.
      auto source = replay_source::open(dir, &error);
      if (!source) return reply(error_response(400, "cannot replay " + *r.open + ": " + error));
      open_replay(std::move(*source));
    }
    const bool controls = r.speed || r.loop || r.seek || r.step || r.play;
    if (controls && !replay_) return reply(error_response(409, "no recording is replayed: open one first"));
    if (controls)
      if (auto refusal = replay_->control(r, now)) return reply(*refusal);
    return reply(state_response());
  }

  // A replay runs: the probe's controls act on it where they make sense.
  if (path == "/api/start") {
    replay_->play(true, now);
    return reply(state_response());
  }
  if (path == "/api/stop") {
    replay_->play(false, now);
    return reply(state_response());
  }
  if (path == "/api/record") {
    cut_request cut;
    if (!parse_cut_request(body, &cut, &problem)) return reply(error_response(400, problem));
    if (auto refusal = replay_->record(cut)) return reply(*refusal);
    state_changed_ = true;
    return reply(state_response());
  }
  if (path == "/api/store") {
    if (!options_.dicom || !options_.dicom->has_pacs())
      return answer(error_response(409, "no archive to store in: start the view with --pacs AE@HOST:PORT"));
    if (!replay_->has_dicom())
      return answer(error_response(409, replay_->dir() + " has no bmode.dcm (a recording cut off: probe_client finish " +
                                            replay_->dir() + " makes it)"));
    // Answered from the DICOM worker's thread.
    options_.dicom->store(replay_->dir(), [answer](const store_result& r) {
      if (r.outcome != store_outcome::stored) return answer(error_response(502, r.message));
      answer({200, "application/json", nlohmann::json({{"stored", true}, {"message", r.message}}).dump()});
    });
    state_changed_ = true;
    return;
  }
  if (path == "/api/settings") return reply(error_response(409, std::string(not_while_replaying) + " (leave the replay first)"));
  if (path == "/api/end")
    return reply(error_response(409, options_.no_firmware ? "this view replays a recording and drives no firmware"
                                                          : "a replay runs: leave it first, then shut the firmware down"));
  reply(error_response(404, "no such API: " + path));
}
