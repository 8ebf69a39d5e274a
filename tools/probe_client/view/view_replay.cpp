/*
 * Plays a recording's rows into the same sinks a live run feeds, paced by a clock that ties wall
 * time to recorded time. The engine calls service() in its loop and sleeps for wait_ms(); each
 * turn indexes a little, advances a cut and plays the rows that are due. Requests come through
 * control() and record(), which return a response only to refuse. Playing, seeking and stepping
 * share last_due_, the recorded time reached, and whatever moves it or changes the speed must call
 * anchor() afterwards. A seek or a restart ends the sinks' run and begins another, while a step
 * forward continues the current one.
 */
#include "view/view_replay.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "link/setting_names.h"
#include "common/client_clock.h"
#include "common/messages.h"
#include "sinks/dicom/dicom_worker.h"
#include "sinks/recording/recording_files.h"
#include "view/view_engine.h"

namespace {

// A seek past this many sweeps beyond the first can be no sweep of a recording: each row passes
// at most two sweeps.
uint64_t furthest_sweep(const replay_source& s) { return s.first_sweep() + 2 * s.rows(); }

// The input is milliseconds since the clock's epoch, with a fraction: 1500.25 becomes 1.50025 s.
// The cast is needed because a floating-point duration does not convert by itself to the clock's
// whole ticks.
std::string utc_of_ms(double ms) {
  return utc_text(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double, std::milli>(ms))));
}

}  // namespace

// Lists by name the directories that hold a regular meta file; symbolic links are not followed at
// either level. An entry that cannot be examined is passed over, and only a failure to list the
// directory itself returns false.
bool recordings_in(const std::string& dir, size_t max, std::vector<std::string>* names, size_t* more,
                   std::string* error) {
  names->clear();
  *more = 0;
  const unique_fd d = dir_open(dir);
  std::vector<std::string> all;
  if (!d || !dir_entries(d.get(), &all)) {
    *error = "cannot list the recordings in " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::sort(all.begin(), all.end());
  for (const std::string& name : all) {
    struct stat64 st {};
    if (fstatat64(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string meta = name + "/" + recording_meta_file;
    if (fstatat64(d.get(), meta.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // With max 2 and five recordings, the first two names are returned and *more is 3.
    if (names->size() < max) names->push_back(name);
    else ++*more;
  }
  return true;
}

// ---- the replay ----

view_replay::view_replay(replay_source source, replay_outlets outlets)
    : source_(std::move(source)), out_(std::move(outlets)) {
  // The image server gets the settings before restart() begins the run and announces its state.
  if (out_.igtl) out_.igtl->set_settings(source_.info().settings);
  restart(steady::now());
}

view_replay::~view_replay() {
  // The cut is finished before the run ends. Both calls do nothing when there is nothing to end.
  end_cut("replay closed");
  end_run();
}

void view_replay::begin_run() {
  // The id is set first, since the sinks are handed the run's info in the next step.
  source_.set_run_id(out_.next_run_id ? out_.next_run_id() : 1);
  for (line_sink* sink : out_.sinks) sink->run_started(source_.info());
  running_ = true;
  shown_.reset();
  tell_viewers();
}

void view_replay::end_run() {
  // This guard lets restart(), land() and the destructor call here freely: the sinks get one end
  // for each start.
  if (!running_) return;
  for (line_sink* sink : out_.sinks) sink->run_ended();
  running_ = false;
}

void view_replay::restart(steady::time_point now) {
  end_run();
  begin_run();
  source_.seek(source_.first_sweep());
  // The clock starts one line period before the first row, so that row falls due one period from
  // now. The position is therefore slightly negative at first, which json() shows as 0.
  last_due_ = source_.row_time(0) - source_.period_s();
  ended_ = false;
  anchor(now);
}

// Makes now correspond to last_due_ at the current speed. Without it a change would apply to time
// already past: 10 s after the last anchor at speed 1, switching to 2 would jump the position from
// 10 s to 20 s.
void view_replay::anchor(steady::time_point now) {
  clock_.speed = speed_;
  clock_.wall_origin = now;
  clock_.recorded_origin = last_due_;
}

bool view_replay::play_one(steady::time_point arrival) {
  if (!source_.play_row(out_.sinks, arrival)) return false;
  ++rows_played_;
  ++rate_rows_;
  // The shown sweep only rises within a run, so a late row of an earlier sweep does not take it
  // back.
  if (const auto sweep = source_.shown_sweep()) shown_ = std::max(shown_.value_or(0), *sweep);
  return true;
}

// Plays without pacing up to, but not including, end_row. Afterwards last_due_ moves to the time
// of the last row passed, never backwards; the check for 0 keeps the index from wrapping when no
// row has been passed.
void view_replay::play_rows_until(uint64_t end_row) {
  while (source_.next_row() < end_row && play_one(steady::now())) {
  }
  if (source_.next_row() > 0) last_due_ = std::max(last_due_, source_.row_time(source_.next_row() - 1));
}

// Shows one whole sweep at once, in a fresh run, and leaves the clock at its end. Setting
// last_due_ from the sweep's first row is what lets a seek go backwards, because play_rows_until()
// only raises it.
void view_replay::land(uint64_t sweep, steady::time_point now) {
  end_run();
  begin_run();
  source_.seek(sweep);
  const uint64_t end = source_.sweep_end(sweep);
  last_due_ = source_.row_time(source_.next_row()) - source_.period_s();
  play_rows_until(end);
  // Live, its last places passed over were told lost when the next sweep's first line came.
  if (end < source_.rows()) source_.tell_lost_before((sweep + 1) * lines(), out_.sinks);
  shown_ = sweep;
  ended_ = source_.at_end();
  anchor(now);
  tell_viewers();
}

void view_replay::step_on(steady::time_point now) {
  uint64_t target = shown_.value_or(source_.first_sweep());
  // A sweep only partly played is finished first. If sweep 4 ends at row 512 and play paused at
  // row 300, one step completes sweep 4 and the next step shows sweep 5.
  if (shown_ && source_.next_row() >= source_.sweep_end(target)) ++target;
  if (source_.at_end() || !source_.index_to(target)) return;
  const uint64_t end = source_.sweep_end(target);
  play_rows_until(end);
  if (end < source_.rows()) source_.tell_lost_before((target + 1) * lines(), out_.sinks);
  shown_ = target;
  ended_ = source_.at_end();
  anchor(now);
}

void view_replay::play(bool on, steady::time_point now) {
  // Play at the end starts over from the first sweep. Otherwise the anchor below resumes from
  // last_due_, so the time spent paused is not counted.
  if (on && source_.at_end()) restart(now);
  playing_ = on;
  if (on) ended_ = false;
  anchor(now);
  tell_viewers();
}

void view_replay::index_some() {
  const steady::time_point began = steady::now();
  while (!source_.index_complete() && elapsed_ms(began) < replay_index_turn_ms) source_.index_more(64);
}

void view_replay::service(steady::time_point now) {
  index_some();
  // A false return means the cut is complete or its writing failed; the sink tells which. This
  // runs while paused too, as does the indexing above.
  if (cut_ && !cut_->advance(replay_cut_slice)) {
    // A full disk: said at once, and the cut ends with what it holds.
    const bool failed = cut_->sink().failed();
    if (failed) message_ = "the recording stopped: " + cut_->sink().failure();
    end_cut(failed ? "write failed" : "cut");
  }
  // The rate is averaged over at least a quarter of a second: 500 rows in 0.5 s give 1000 per
  // second. It is updated before the paused return, so it falls to 0 when play stops.
  if (const double s = std::chrono::duration<double>(now - rate_since_).count(); s >= 0.25) {
    rows_per_s_ = rate_rows_ / s;
    rate_rows_ = 0;
    rate_since_ = now;
  }
  if (!playing_) return;
  const double position = clock_position(clock_, now);
  const steady::time_point began = steady::now();
  while (!source_.at_end()) {
    // A row whose recorded time lies before its predecessor's is due together with it, so due
    // times never go back.
    const double t = std::max(last_due_, source_.row_time(source_.next_row()));
    // Rows still due when the turn's time is used up wait for the next turn, so that the engine's
    // loop gets to its other work.
    if (t > position || elapsed_ms(began) >= replay_turn_ms) break;
    // Lateness is counted in wall time: 0.1 s of recording behind at speed 2 is 50 ms. At full
    // speed there is no schedule to be late for.
    if (speed_ > 0 && (position - t) / speed_ * 1e3 > replay_late_ms) ++late_rows_;
    if (!play_one(steady::now())) break;
    last_due_ = t;
  }
  if (!source_.at_end()) return;
  // Looping leaves playing_ set, and restart() gives the sinks a new run for each pass.
  if (loop_) {
    restart(now);
    return;
  }
  playing_ = false;
  ended_ = true;
  tell_viewers();
}

// Zero keeps the loop turning while indexing, a cut or full-speed play has work left. Paused,
// nothing is due, so a second is enough; otherwise the wait lasts until the next row's due time,
// which follows the same rule as in service().
int view_replay::wait_ms(steady::time_point now) const {
  if (!source_.index_complete() || cut_) return 0;
  if (!playing_) return 1000;
  if (speed_ <= 0) return 0;
  return clock_wait_ms(clock_, std::max(last_due_, source_.row_time(source_.next_row())), now, 1000);
}

// The parts are applied in this order, so one request can set the speed, seek and then play. A
// refused seek returns early: speed and loop are already changed, step and play are not done.
std::optional<api_response> view_replay::control(const replay_request& r, steady::time_point now) {
  if (r.speed) {
    speed_ = *r.speed;
    anchor(now);
  }
  if (r.loop) loop_ = *r.loop;
  if (r.seek) {
    const uint64_t sweep = *r.seek;
    // The cheap range checks come first, so an impossible sweep does not cause the rest of the
    // recording to be indexed. The message is built after the indexing and names the last sweep
    // known by then.
    if (sweep < source_.first_sweep() || sweep > furthest_sweep(source_) || !source_.index_to(sweep))
      return error_response(400, "seek takes a sweep from " + std::to_string(source_.first_sweep()) + " to " +
                                     std::to_string(source_.last_indexed_sweep()) + ", not " + std::to_string(sweep));
    land(sweep, now);
  }
  if (r.step && *r.step > 0) {
    for (int64_t k = 0; k < *r.step && !source_.at_end(); ++k) step_on(now);
    tell_viewers();
  } else if (r.step && *r.step < 0) {
    const uint64_t back = static_cast<uint64_t>(-*r.step);
    const uint64_t from = shown_.value_or(source_.first_sweep());
    // The step back is limited to the first sweep, which also keeps the unsigned subtraction from
    // wrapping: from sweep 3 with first sweep 1, going back 5 becomes going back 2.
    land(from - std::min(back, from - source_.first_sweep()), now);
  }
  if (r.play) play(*r.play, now);
  return std::nullopt;
}

std::optional<api_response> view_replay::record(const cut_request& request) {
  if (!request.record) {
    end_cut("record stop");
    return std::nullopt;
  }
  // A second request while a cut runs changes nothing and is not refused.
  if (cut_) return std::nullopt;
  message_.clear();
  std::string error;
  // Without a last sweep the whole recording must be indexed to find it. No sweep has this number,
  // so the index runs to the end and the result is not needed.
  if (!request.to) source_.index_to(UINT64_MAX);
  const uint64_t from = request.from.value_or(source_.first_sweep());
  const uint64_t to = request.to.value_or(source_.last_indexed_sweep());
  if (to > furthest_sweep(source_) || !source_.index_to(to) || from < source_.first_sweep() || from > to)
    return error_response(400, "a cut takes sweeps from " + std::to_string(source_.first_sweep()) + " to " +
                                   std::to_string(source_.last_indexed_sweep()) + ", the first no later than the last");
  const std::string source_name = std::filesystem::path(dir()).filename().string();
  // Trimming the source's name keeps the new one within the usual 255-byte limit: 200 + 8 for
  // "-sweeps-" + two numbers of up to 20 digits and a dash come to 249.
  const std::string base = source_name.substr(0, 200) + "-sweeps-" + std::to_string(from) + "-" + std::to_string(to);
  unique_fd dir_fd;
  const auto made = dir_make_fresh(out_.record_dir, base, &dir_fd, &error);
  if (!made) return error_response(500, error);
  recording_options options;
  options.dir = *made;
  options.worker = out_.dicom;
  if (out_.dicom) options.dicom = out_.dicom->next_series();
  // This only sets the cut up; service() writes it slice by slice, so the request is answered at
  // once.
  cut_ = recording_cut::open(source_, from, to, std::move(dir_fd), options, &error);
  if (!cut_) return error_response(500, error);
  std::fprintf(stderr, "probe_client: recording sweeps %llu to %llu of %s into %s\n",
               static_cast<unsigned long long>(from), static_cast<unsigned long long>(to), dir().c_str(), made->c_str());
  return std::nullopt;
}

void view_replay::end_cut(const std::string& why) {
  if (!cut_) return;
  // r refers into the cut, so the summary and the log line are made before cut_ is reset. They
  // come after finish(), whose status decides "written".
  const recording& r = cut_->sink();
  const std::string failure = r.failed() ? r.failure() : "";
  const int status = cut_->finish(why);
  last_cut_ = {{"dir", r.dir()},       {"error", failure},           {"lines", r.rows()},
               {"sweeps", r.sweeps_complete()}, {"stopped_by", why}, {"written", status == 0},
               {"from", cut_->first_sweep()},   {"to", cut_->last_sweep()}};
  std::fprintf(stderr, "probe_client: recording %s ended (%s): %llu lines\n", r.dir().c_str(), why.c_str(),
               static_cast<unsigned long long>(r.rows()));
  cut_.reset();
}

// Looks through the recording's open directory handle at each call, so a bmode.dcm made later is
// noticed. A symbolic link does not count.
bool view_replay::has_dicom() const {
  struct stat64 st {};
  return fstatat64(source_.recording().dir_fd(), recording_dicom_file, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

void view_replay::tell_viewers() {
  if (!out_.igtl) return;
  const std::string name = std::filesystem::path(dir()).filename().string();
  // playing_ is tested before ended_, so callers must settle both flags before calling.
  std::string text = playing_ ? "replaying " + name + ": " + run_text(source_.info())
                     : ended_ ? "the replay of " + name + " has ended"
                              : "the replay of " + name + " is paused";
  out_.igtl->set_state({true, playing_, text});
}

nlohmann::json view_replay::json() const {
  const recording_reader& rec = source_.recording();
  nlohmann::json ports;
  for (int k = 0; k < 2; ++k) ports[std::to_string(probe_stream_ports[k])] = port_json(rec.ports()[k]);
  nlohmann::json cut = nullptr;
  if (cut_) cut = {{"from", cut_->first_sweep()}, {"to", cut_->last_sweep()}};
  // Until "indexed" is true, "last_sweep" is only the last one found so far and may still grow. A
  // speed of 0 or less is reported as "max".
  return {{"dir", rec.dir()},
          {"name", std::filesystem::path(rec.dir()).filename().string()},
          {"state", rec.finished() ? recording_state_finished : recording_state_recording},
          {"stopped_by", rec.stopped_by()},
          {"playing", playing_},
          {"ended", ended_},
          {"speed", speed_ > 0 ? nlohmann::json(speed_) : nlohmann::json("max")},
          {"loop", loop_},
          {"sweep", shown_ ? nlohmann::json(*shown_) : nlohmann::json(nullptr)},
          {"first_sweep", source_.first_sweep()},
          {"last_sweep", source_.last_indexed_sweep()},
          {"indexed", source_.index_complete()},
          {"position_s", std::max(0.0, last_due_)},
          {"duration_s", source_.duration_s()},
          {"time_zero", rec.time_zero_ms() ? nlohmann::json(utc_of_ms(*rec.time_zero_ms())) : nlohmann::json(nullptr)},
          {"rows", source_.rows()},
          {"next_row", source_.next_row()},
          {"rows_played", rows_played_},
          {"late_rows", late_rows_},
          {"recorded_ports", ports},
          {"notes", source_.notes()},
          {"dicom", has_dicom()},
          {"cut", cut}};
}

// Overwrites the engine's live state in place with the recording's values under the same keys;
// keys not set here keep what the engine put there.
void view_replay::overlay(nlohmann::json* state) const {
  nlohmann::json& j = *state;
  const run_info& i = source_.info();
  const line_tracker& t = source_.tracker();
  j["settings"] = settings_by_name(i.settings);
  j["settings_text"] = describe_settings(i.settings);
  j["sector"] = sector_json(i.settings);
  j["scan"] = playing_ ? "replaying" : "paused";
  j["scanning"] = playing_;
  j["run"] = sector_json(i.settings);
  // "sweeps" is a whole-number division of the next expected line: with 128 lines and next at 300
  // it is 2.
  j["run"].update({{"id", i.id},
                   {"transport", i.tcp ? "tcp" : "udp"},
                   {"bits", i.sixteen ? 16 : 8},
                   {"source", probe_is_emulated(i.settings) ? "emulated" : "measured"},
                   {"lines_received", t.received},
                   {"sweeps", t.next / lines()}});
  // The replay has one tracker for all rows, so its counts go under the first port and the second
  // stays empty. The counts per port as recorded are in json()'s "recorded_ports".
  j["ports"] = {{"7539", port_json({t.received, t.lost, t.out_of_order, t.bad, 0, 0})}, {"7540", port_json({})}};
  j["rates"] = {{"lines_per_s", rows_per_s_}, {"sweeps_per_s", rows_per_s_ / static_cast<double>(lines())}};
  j["recording"] = {{"active", cut_ != nullptr},
                    {"dir", cut_ ? cut_->sink().dir() : ""},
                    {"lines", cut_ ? cut_->sink().rows() : 0},
                    {"last", last_cut_}};
  // The engine's own message stays unless the replay has one to show.
  if (!message_.empty()) j["message"] = message_;
  j["replay"] = json();
}
