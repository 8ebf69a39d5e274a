// `settings` and `scan`: one settings frame, or one scan received into a recording directory.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "common/client_clock.h"
#include "cli/commands.h"
#include "link/control_session.h"
#include "sinks/igtl/igtl_server.h"
#include "common/interrupts.h"
#include "common/messages.h"
#include "receive/receive_pipeline.h"
#include "receive/scan_run.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"

namespace {

// 2.5, 600, 1e+06: a number as a person would type it.
std::string number_text(double x) {
  // %g keeps six significant digits and drops trailing zeros, so 1234567 becomes 1.23457e+06. The
  // longest finite result, such as -1.23457e-308, has 13 characters and fits easily.
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// Connects and reads the greeting, printing what went wrong.
std::optional<control_session> open_session(const std::string& host, probe_settings* settings) {
  // The greeting is read only when the connection stands. Either step leaves its reason in error,
  // and both callers turn the nullopt into status 1.
  std::string error;
  auto session = control_connect(host, connect_timeout_ms, &error);
  if (session && control_read_greeting(*session, settings, &error)) return session;
  fail(error);
  return std::nullopt;
}

// Sends one frame and waits for the reply. A failure is printed here, so a caller only has to
// return. A reply that differs from the frame is warned of but still counts as success: true means
// answered, not that each value was echoed.
bool command(const control_session& session, const frame_bytes& frame, frame_bytes* reply) {
  std::string error;
  if (!control_command(session, frame, reply, &error)) {
    fail(error);
    return false;
  }
  if (*reply != frame) std::fprintf(stderr, "probe_client: the reply differs from the frame sent\n");
  return true;
}

void print_progress(const receive_run& run, const recording& rec, steady::time_point started, bool final_line,
                    bool tty) {
  // The final line measures up to the last frame, so that the wait for the firmware's teardown
  // does not lower the rate.
  const auto until = final_line ? run.last_frame : steady::now();
  // Counts from the first frame, or from the start of receiving while none has come. The floor of
  // a millisecond keeps the division below defined: 6000 rows in 2 s give 3000 lines/s.
  const double seconds = std::max(1e-3, std::chrono::duration<double>(until - run.first_frame.value_or(started)).count());
  // On a terminal the carriage return rewrites the same line, and the three trailing spaces cover
  // what a slightly longer earlier text left behind. The final line, and every line when stderr is
  // not a terminal, ends with a newline.
  std::fprintf(stderr,
               "%sreceived %s (%.0f lines/s), %s; 7539 lost %llu, out of order %llu; "
               "7540 lost %llu, out of order %llu%s",
               tty ? "\r" : "", counted(rec.rows(), "line").c_str(), rec.rows() / seconds,
               counted(run.trackers[0].next / run.info.lines, "sweep").c_str(),
               static_cast<unsigned long long>(run.trackers[0].lost),
               static_cast<unsigned long long>(run.trackers[0].out_of_order),
               static_cast<unsigned long long>(run.trackers[1].lost),
               static_cast<unsigned long long>(run.trackers[1].out_of_order), tty && !final_line ? "   " : "\n");
}

// Receives a started scan into `rec` until it should stop, stops it and waits for the firmware's
// teardown.
scan_outcome receive(const control_session& session, receive_run* run, recording* rec, const scan_options& so) {
  const auto started = steady::now();
  const bool tty = isatty(STDERR_FILENO);
  scan_watch watch;
  watch.seconds = so.seconds;
  watch.first_line_timeout_s = so.first_line_timeout_s;
  // An empty string means go on. The order decides which reason is given when several hold at
  // once: a full recording reports "sweeps" even if Ctrl-C was pressed too. stop_text compares
  // these words, so change them in both places. The time limit is not tested here; it goes to
  // scan_receive in watch.seconds.
  watch.stop_reason = [rec]() -> std::string {
    if (rec->full()) return "sweeps";
    if (rec->failed()) return "write failed";  // finish says what failed
    if (interrupts_seen() > 0) return "interrupt";
    return "";
  };
  watch.stopping = [rec] { rec->end_intake(); };
  // The first interrupt asks for an orderly stop through stop_reason; a second one makes this
  // true.
  watch.give_up = [] { return interrupts_seen() > 1; };
  // Holds references to started and tty, locals of this function, so the watch must not be used
  // after receive returns.
  watch.progress = [&](bool final_line) { print_progress(*run, *rec, started, final_line, tty); };
  watch.report = fail;
  return scan_receive(session, run, watch);
}

// Why the scan stopped, as a sentence: "Stopped after 2 sweeps", "Stopped by Ctrl-C".
std::string stop_text(const std::string& stopped_by, int64_t sweeps_wanted, const scan_options& so) {
  // Only "seconds" reads so.seconds, which is set when that limit was given: 1 gives "Stopped
  // after 1 second", 2.5 gives "Stopped after 2.5 seconds". A reason without a sentence of its own
  // is shown as it is, as in "Stopped: write failed".
  if (stopped_by == "sweeps") return "Stopped after " + counted(static_cast<uint64_t>(sweeps_wanted), "sweep");
  if (stopped_by == "seconds")
    return "Stopped after " + number_text(*so.seconds) + (*so.seconds == 1 ? " second" : " seconds");
  if (stopped_by == "interrupt") return last_interrupt_signal() == SIGTERM ? "Stopped by SIGTERM" : "Stopped by Ctrl-C";
  return "Stopped: " + stopped_by;
}

}  // namespace

int run_settings(const std::string& host, const setting_options& o, bool stop, bool end_firmware) {
  const auto requests = requests_of(o);
  // Comes before open_session, so a refused value costs no connection.
  if (!all_accepted(requests)) return 2;
  auto pairs = request_pairs(requests);
  // A stop is the start setting written as 0; run_scan starts a scan by writing 1 to the same
  // setting.
  if (stop) pairs.emplace_back(static_cast<uint8_t>(start), 0);
  if (end_firmware) pairs.emplace_back(static_cast<uint8_t>(end), 1);

  probe_settings settings;
  const auto session = open_session(host, &settings);
  if (!session) return 1;
  std::printf("Settings of the probe at %s:\n%s", host.c_str(), describe_settings(settings).c_str());
  // With no options, no --stop and no --end the command only shows the greeting's settings and
  // sends no frame.
  if (pairs.empty()) return 0;
  const frame_bytes frame = *build_frame(pairs);
  frame_bytes reply{};
  if (!command(*session, frame, &reply)) return 1;
  std::printf("\nSent   %s\nReply  %s\n", frame_text(frame).c_str(), frame_text(reply).c_str());
  // The settings shown afterwards are worked out on this side, as the greeting's with the sent
  // frame applied; they are not read from the firmware again.
  apply_frame(&settings, frame);
  if (end_firmware) std::printf("\nThe firmware shuts down.\n");
  else std::printf("\nSettings now in force:\n%s", describe_settings(settings).c_str());
  return 0;
}

int run_scan(const std::string& host, const setting_options& o, const scan_options& so) {
  const auto requests = requests_of(o);
  // Refusals are collected rather than returned one by one, so that a single run tells the user
  // about all of them.
  auto refusals = refusals_of(requests);
  if (so.sweeps && *so.sweeps < 1)
    refusals.push_back("--sweeps " + std::to_string(*so.sweeps) + " refused: it takes 1 or more");
  // The negated comparison refuses NaN along with 0 and negative numbers.
  if (so.seconds && !(*so.seconds > 0))
    refusals.push_back("--seconds " + number_text(*so.seconds) + " refused: it takes a number above 0");
  if (!(so.range_db > 0))
    refusals.push_back("--range-db " + number_text(so.range_db) + " refused: it takes a number above 0");
  if (!none_refused(refusals)) return 2;
  drop_lists drops;
  if (std::string wrong; !parse_drops(so.drops, &drops, &wrong)) {
    fail(wrong);
    return 2;
  }
  // --sweeps 3 gives 3, --seconds alone gives 0, and neither gives 1. The 0 makes place_limit 0
  // below and leaves the end of the scan to the clock.
  const int64_t sweeps_wanted = so.sweeps.value_or(so.seconds ? 0 : 1);
  // An earlier recording is never replaced unasked: refused before anything is sent. Without
  // --out the recording gets a new directory of its own.
  std::string out = so.out;
  std::string problem;
  if (!out.empty()) {
    // An early look, before connecting. The directory is claimed further down by
    // dir_claim_for_recording, which can still fail if things changed in between.
    if (const dir_claim c = dir_check_for_recording(out, so.overwrite, &problem); c != dir_claim::taken) {
      fail(problem);
      return c == dir_claim::refused ? 2 : 1;
    }
  }

  // Declared outside the block because the recording is finished and reported on after the
  // connection has closed.
  std::unique_ptr<recording> rec;
  recording_summary summary;
  bool got_lines = false;
  {
    probe_settings settings;
    const auto session = open_session(host, &settings);
    if (!session) return 1;
    // Read from the greeting before the options are applied to settings. The copy in greeted
    // likewise keeps the old values, for settings_in_effect to compare with the new ones.
    const bool was_running = settings.data[start] == 1;
    const probe_settings greeted = settings;
    auto pairs = request_pairs(requests);
    apply_frame(&settings, *build_frame(pairs));
    // The settings of the run, as meta.json gives them: start is set once the scan runs.
    run_info info = run_info_of(settings);
    info.settings.data[start] = 1;
    // Judges the options together with the values that the firmware already holds, which are known
    // only after the greeting. Nothing has been sent yet, so the status is 2.
    if (const std::string problem = frame_problem(settings); !problem.empty()) {
      none_refused({problem});
      return 2;
    }

    frame_bytes reply{};
    if (was_running) {
      std::fprintf(stderr, "probe_client: a scan is running (left by an earlier client): stopping it first\n");
      if (!command(*session, start_frame(false), &reply)) return 1;
      sleep(2);  // its teardown: the line in progress, the endpoints, the board
    }

    std::string error;
    // The streams are opened before the start frame goes out, as datagrams that arrive at a port
    // nobody has open are lost. They are opened after an earlier scan was stopped and given its
    // two seconds.
    auto run = run_open(info, drops, control_peer(*session), &error);
    if (!run) {
      fail(error);
      return 1;
    }
    // Comes after run_open, so that a failure there leaves no new directory behind and removes no
    // earlier recording.
    unique_fd out_dir;
    if (out.empty()) {
      const auto fresh = dir_make_fresh(default_recordings_dir, recording_base_name(), &out_dir, &error);
      if (!fresh) {
        fail(error);
        return 1;
      }
      out = *fresh;
      fail("recording into " + out);
    } else if (const dir_claim c = dir_claim_for_recording(out, so.overwrite, &out_dir, &error); c != dir_claim::taken) {
      fail(error);
      return c == dir_claim::refused ? 2 : 1;
    }
    recording_options ro;
    ro.dir = out;
    ro.host = host;
    ro.range_db = so.range_db;
    ro.height = so.height;
    // The sweeps wanted as a number of lines: 2 sweeps of 256 lines make 512 places.
    ro.place_limit = static_cast<uint64_t>(sweeps_wanted) * info.lines;
    // null in the JSON marks a limit that the user did not give, even where the default of one
    // sweep applies.
    ro.sweeps_requested = so.sweeps ? nlohmann::json(*so.sweeps) : nlohmann::json(nullptr);
    ro.seconds_requested = so.seconds ? nlohmann::json(*so.seconds) : nlohmann::json(nullptr);
    ro.dicom.patient = so.patient;
    const receive_run& receiving = *run;
    rec = recording::open(std::move(out_dir), ro, info, [&receiving] { return run_progress_of(receiving); }, &error);
    if (!rec) {
      fail(error);
      return 1;
    }
    // The scan's outputs: the recording, and the OpenIGTLink server when asked for.
    run->info.id = 1;
    // The list holds plain pointers and owns nothing; rec and igtl keep the objects alive until
    // the run has ended.
    std::vector<line_sink*> sinks = {rec.get()};
    // Viewers may connect before the start: they see the scan from its first sweep.
    std::unique_ptr<igtl_server> igtl;
    if (so.igtl.port) {
      igtl = open_igtl_server({so.igtl, so.range_db, so.height}, scanning_state(info));
      if (!igtl) return 1;
      igtl->set_settings(info.settings);
      sinks.push_back(igtl.get());
    }
    for (line_sink* sink : sinks) run_add_sink(&*run, sink);
    // In place before the start frame, so that it covers the whole time the scan can run; receive
    // learns of the signals through interrupts_seen.
    const interrupt_guard interrupt_handling;

    // Start: the settings and the start flag in one frame, applied in order.
    pairs.emplace_back(static_cast<uint8_t>(start), 1);
    const std::string start_time = utc_now();
    if (!command(*session, *build_frame(pairs), &reply)) {
      // The start may have been applied all the same: never leave a scan running behind us.
      control_send(*session, start_frame(false));
      return 1;
    }
    std::printf("%s", settings_in_effect(greeted, settings, o).c_str());
    // stdout is buffered when it goes to a file or a pipe; without the flush the settings could
    // appear only after the scan.
    std::fflush(stdout);
    fail("scan started: " + run_text(info));
    const scan_outcome outcome = receive(*session, &*run, rec.get(), so);
    // The run goes away with this block, so what finish and the closing report need is copied into
    // summary.
    summary.start_time = start_time;
    summary.stop_time = outcome.stop_time;
    summary.stopped_by = outcome.stopped_by;
    summary.progress = outcome.progress;
    got_lines = outcome.got_lines;
    for (line_sink* sink : sinks) sink->run_ended();
    if (igtl) {
      // Closed before its counts are read, so that the numbers in the summary are the final ones.
      igtl->close();
      summary.igtl = igtl_json(igtl->counts());
    }
  }  // the streams and the control connection close here, after the firmware's teardown

  int status = rec->finish(summary);

  std::printf("%s; %s (%s complete) in %s\n", stop_text(summary.stopped_by, sweeps_wanted, so).c_str(),
              counted(rec->rows(), "line").c_str(), counted(rec->sweeps_complete(), "sweep").c_str(), out.c_str());
  for (int k = 0; k < 2; ++k) {
    const port_counts& c = summary.progress.counts[k];
    std::printf("  port %u: %llu received, %llu lost, %llu out of order, %llu bad, %llu foreign\n",
                probe_stream_ports[k], static_cast<unsigned long long>(c.received),
                static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.out_of_order),
                static_cast<unsigned long long>(c.bad), static_cast<unsigned long long>(c.foreign));
  }
  if (summary.igtl.is_object())
    std::printf("  OpenIGTLink: %llu sweeps sent to %zu viewers\n", summary.igtl["sweeps_sent"].get<unsigned long long>(),
                summary.igtl["clients"].size());
  if (!so.store.pacs.empty()) {
    // max lets a failed store raise the status but never lets a good one hide a failed recording:
    // finish 1 and store 0 give 1.
    if (rec->dicom_frames() > 0) status = std::max(status, run_store(out, so.store));
    else status = 1, fail("nothing stored in the archive: " + out + " holds no bmode.dcm");
  }
  // A scan that brought no line counts as failed, even when the empty recording was finished
  // without an error.
  if (!got_lines) status = 1;
  return status;
}
