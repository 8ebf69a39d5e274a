/*
 * Records one run into a directory: every line frame as a row of one .npy file, its arrival time
 * in a second, and a JSON description beside them. Frames come in through take_line, which appends
 * the row at once, holds its time back until a sweep is passed, and keeps the samples for the
 * final picture. Each passed sweep writes the times out and updates both headers, and now and then
 * the description, so that the files can be read while the run goes on. finish closes the arrays
 * and hands what it gathered to recording_write_end, which makes the PNG and then the DICOM cine,
 * itself or through a worker.
 */
#include "sinks/recording/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "common/client_clock.h"
#include "common/messages.h"
#include "sinks/bmode/bmode.h"
#include "sinks/bmode/picture_scale.h"
#include "sinks/dicom/dicom_worker.h"

// Gives the settings twice: the raw bytes by name, and the values worked out from them in physical
// units.
nlohmann::json settings_json(const probe_settings& s) {
  const line_window w = probe_window(s);
  const sweep_angles a = probe_angles(s);
  // The position in this list is the index into the settings' data, so its order must follow
  // theirs; entry 0 is only a filler, and the loop below starts at 1.
  static const char* names[settings_size] = {"na",          "tcp_udp",     "number_of_bit",       "decimation",
                                             "number_of_line", "number_of_point_msb", "number_of_point_lsb",
                                             "delay_msb",   "delay_lsb",   "angle",               "tgc_start",
                                             "tgc_end",     "emulator",    "start"};
  nlohmann::json raw;
  for (size_t k = 1; k < settings_size; ++k) raw[names[k]] = s.data[k];
  return {
      {"raw", raw},
      {"transport", probe_is_tcp(s) ? "TCP" : "UDP"},
      {"bits", probe_is_16_bit(s) ? 16 : 8},
      {"line_source", probe_is_emulated(s) ? "emulated" : "measured"},
      {"lines_per_image", a.lines},
      {"points_per_line", probe_points(s)},
      {"delay_samples", probe_delay(s)},
      {"adc_decimation", effective_decimation(s)},
      {"sampling_rate_mhz", 1.0 / w.sample_period_us},
      {"window_start_us", w.start_us},
      {"window_length_us", w.length_us},
      {"first_depth_mm", w.first_depth_m * 1e3},
      {"depth_step_mm", w.depth_step_m * 1e3},
      {"sector_angle_asked_deg", s.data[angle]},
      {"motor_steps_per_line", a.steps_per_line},
      {"angle_per_line_deg", a.per_line_deg},
      {"sector_swept_deg", a.sector_deg},
      {"tgc_start_v", s.data[tgc_start] / 255.0},
      {"tgc_end_v", s.data[tgc_end] / 255.0},
  };
}

nlohmann::json port_json(const port_counts& c) {
  return {{"received", c.received},
          {"lost", c.lost},
          {"out_of_order", c.out_of_order},
          {"bad_frames", c.bad},
          {"dropped_on_request", c.dropped_on_request},
          {"foreign", c.foreign}};
}

// Counts of the recording's own span, as the difference of two running totals. early_fills puts
// back places that were lost before the start and arrived during it: lost 5 at the start, one of
// them filled in and 2 new ones lost gives 6 at the end, and 6 + 1 - 5 = 2.
port_counts span_counts(const port_counts& end, const port_counts& start, uint64_t early_fills) {
  // A count that went down since the start (a place lost before it, filled in it) is no loss of the span.
  const auto less = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  return {less(end.received, start.received),        less(end.lost + early_fills, start.lost),
          less(end.out_of_order, start.out_of_order), less(end.bad, start.bad),
          less(end.dropped_on_request, start.dropped_on_request), less(end.foreign, start.foreign)};
}

namespace {

constexpr const char* lines_name = recording_lines_file;
constexpr const char* times_name = recording_times_file;
constexpr const char* meta_name = recording_meta_file;
constexpr const char* png_name = recording_png_file;

std::string in_dir(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

nlohmann::json ports_json(const std::array<port_counts, 2>& counts) {
  nlohmann::json ports;
  for (int k = 0; k < 2; ++k) ports[std::to_string(probe_stream_ports[k])] = port_json(counts[k]);
  return ports;
}

}  // namespace

// The wall clock and the steady clock are read for the same moment, or given as a pair by the
// options. Arrivals are measured on the steady clock against it, so setting the wall clock during
// a recording does not bend the times.
recording::recording(const recording_options& options, const run_info& info)
    : options_(options), info_(info), store_(sweep_store_create(info.lines, info.points)),
      samples_(static_cast<size_t>(info.points)),
      utc_at_open_(std::chrono::floor<std::chrono::milliseconds>(options.zero ? options.zero->utc
                                                                               : std::chrono::system_clock::now())),
      steady_at_open_(options.zero ? options.zero->on_steady : steady::now()), meta_written_at_(steady::now()) {}

// Creates the files and writes the first meta.json; on failure it returns nullptr with the reason
// in `error`.
std::unique_ptr<recording> recording::open(unique_fd dir, const recording_options& options, const run_info& info,
                                           progress_source progress, std::string* error) {
  std::unique_ptr<recording> r(new recording(options, info));
  r->dir_ = std::make_shared<const unique_fd>(std::move(dir));
  r->progress_ = std::move(progress);
  // The totals at this moment are the base that meta_now subtracts, so the counts of the run
  // before the recording do not enter it.
  if (r->progress_) r->at_open_ = r->progress_();
  r->first_place_ = r->passed_ = r->at_open_.next[0];
  // The sweep already under way counts as not yet flushed: with 64 lines and a first place of 100
  // this is 1, and the first flush comes when place 127 is passed.
  r->flushed_sweeps_ = r->first_place_ / static_cast<uint64_t>(info.lines);
  const int fd = r->dir_->get();
  // Reads errno, so it has to be called right after the step that failed.
  const auto cannot = [&](const char* name) {
    *error = "cannot create " + in_dir(options.dir, name) + ": " + std::strerror(errno);
    return nullptr;
  };
  // One column more than the points, as column 0 holds the line number. `failed` is looked at as
  // well because npy_create returns true when only the header could not be written.
  if (!npy_create(&r->npy_, fd, lines_name, info.sixteen ? npy_type::int16 : npy_type::int8, info.points + 1u) ||
      r->npy_.failed)
    return cannot(lines_name);
  if (!npy_create(&r->times_, fd, times_name, npy_type::float64, 0) || r->times_.failed) return cannot(times_name);
  if (!meta_room_keep(fd)) return cannot(".meta.json.room");
  if (!r->write_meta(r->meta_now(r->at_open_))) return cannot(meta_name);
  return r;
}

// Means something only once a write has failed; if both arrays failed, the lines are the ones
// named.
std::string recording::failure() const {
  const bool lines = npy_.failed;
  return "writing " + in_dir(options_.dir, lines ? lines_name : times_name) +
         " failed: " + std::strerror(lines ? npy_.error : times_.error);
}

recording::~recording() {
  // A recording left unfinished still shows every row written, with its time.
  if (finished_) return;
  write_times();
  npy_close(&times_);
  npy_close(&npy_);
}

// Counts the sweeps that lie wholly within the recording: the start is rounded up to a sweep's
// first place and the end rounded down. With 64 lines, first place 100 and places passed up to
// 300, these are sweeps 2 and 3, so 2.
uint64_t recording::sweeps_complete() const {
  const auto lines = static_cast<uint64_t>(info_.lines);
  const uint64_t end = std::min<uint64_t>(passed_, stop_place_.value_or(UINT64_MAX)) / lines;
  const uint64_t begin = (first_place_ + lines - 1) / lines;
  return end > begin ? end - begin : 0;
}

void recording::end_intake() { intake_ = false; }

// After a failed write nothing more is taken, and after the intake has ended the frames of port
// index 0 are only counted. Frames of the other port never become rows; they matter here only for
// the early fills.
void recording::take_line(const line_event& e) {
  if (failed()) return;
  if (!intake_) {
    if (e.port == 0) ++after_stop_;
    return;
  }
  // Has to come before the port check, since span_counts needs these for both ports.
  if (e.place != no_place && e.place < at_open_.next[e.port]) ++early_fills_[e.port];
  if (e.port != 0) return;
  if (options_.place_limit > 0 && e.place != no_place && e.place >= options_.place_limit) {
    // The last wanted place was lost: this frame is the first beyond it.
    stop_place_ = e.place;
    full_ = true;
    intake_ = false;
    ++after_stop_;
    return;
  }
  npy_append(&npy_, e.frame);
  if (npy_.failed) return;  // that row is not in the file
  // Only after the row is in the file: times and places are kept one per row, in the order of the
  // rows, and a row that failed must have neither.
  pending_times_.push_back(std::chrono::duration<double>(e.arrival - steady_at_open_).count());
  row_places_.push_back(e.place);
  // A frame without a place stays as a row with its time, but belongs to no sweep and so to no
  // picture.
  if (e.place == no_place) return;
  const auto utc = utc_at_open_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(e.arrival - steady_at_open_);
  const double ms = std::chrono::duration<double, std::milli>(utc.time_since_epoch()).count();
  const auto lines = static_cast<uint64_t>(info_.lines);
  // The sweep is the place divided by the lines, so place 130 of 64 lines is in sweep 2. Its first
  // and last times are kept by minimum and maximum because frames may arrive out of order.
  const auto [times, first] = sweep_times_.try_emplace(e.place / lines, sweep_times{ms, ms});
  if (!first) {
    times->second.first_ms = std::min(times->second.first_ms, ms);
    times->second.last_ms = std::max(times->second.last_ms, ms);
  }
  frame_samples(e.frame, samples_.size(), info_.sixteen, samples_.data());
  sweep_store_add(&store_, e.place, samples_.data());
  // The maximum, so that a late frame does not move the end back.
  passed_ = std::max(passed_, e.place + 1);
  if (options_.place_limit > 0 && e.place + 1 == options_.place_limit) {
    full_ = true;
    intake_ = false;
  }
  // A sweep is complete once its last place is passed: taken, or passed over by a later frame.
  if (passed_ / lines > flushed_sweeps_) {
    // When frames are lost one frame may pass several sweeps, and one flush serves them all: with
    // 64 lines, going from place 60 to 200 takes this from 0 to 3.
    flushed_sweeps_ = passed_ / lines;
    sweep_done();
  }
}

void recording::write_times() {
  npy_append(&times_, pending_times_.data(), pending_times_.size());
  pending_times_.clear();
}

void recording::sweep_done() {
  // times.npy first: its header never counts fewer rows than lines.npy's.
  write_times();
  npy_show_rows(&times_);
  npy_show_rows(&npy_);
  // The headers are updated at each flush, the description only once meta_refresh_ms has gone by,
  // however short the sweeps are.
  if (elapsed_ms(meta_written_at_) < meta_refresh_ms) return;
  write_meta(meta_now(progress_ ? progress_() : at_open_));
  meta_written_at_ = steady::now();
}

// Describes the recording as still running. Fields known only at the end are null here and filled
// in by finish and recording_write_end.
nlohmann::json recording::meta_now(const run_progress& progress) const {
  // The smaller of the two header counts, so that a reader following the recording finds both a
  // line and a time for each row counted.
  const uint64_t shown = std::min(npy_.shown, times_.shown);
  std::array<port_counts, 2> counts;
  for (int k = 0; k < 2; ++k) counts[k] = span_counts(progress.counts[k], at_open_.counts[k], early_fills_[k]);
  nlohmann::json meta;
  meta["state"] = recording_state_recording;
  meta["host"] = options_.host;
  meta["start_time"] = utc_text(utc_at_open_);
  meta["stop_time"] = nullptr;
  meta["stopped_by"] = nullptr;
  meta["time_zero"] = utc_text(utc_at_open_);
  meta["settings"] = settings_json(info_.settings);
  meta["frame_bytes"] = info_.frame_size;
  meta["first_place"] = first_place_;
  meta["picture"] = {{"range_db", options_.range_db}, {"height", options_.height}};
  meta["lines_received"] = shown;
  meta["lines_npy"] = {{"dtype", info_.sixteen ? "int16" : "int8"},
                       {"shape", {shown, info_.points + 1}},
                       {"port", 7539},
                       {"column_0", "line number (read it as unsigned)"}};
  meta["times_npy"] = {{"dtype", "float64"}, {"shape", {shown}}, {"unit", "seconds since time_zero"}};
  meta["sweeps_requested"] = options_.sweeps_requested;
  meta["seconds_requested"] = options_.seconds_requested;
  meta["sweeps_complete"] = sweeps_complete();
  meta["lines_after_stop"] = after_stop_;
  meta["ports"] = ports_json(counts);
  meta["igtl"] = nullptr;
  meta["made_from"] = options_.made_from;
  const dicom_identity& id = options_.dicom;
  meta["dicom"] = {{"patient_name", id.patient.name},       {"patient_id", id.patient.id},
                   {"study_description", id.patient.study_description}, {"study_instance_uid", id.study_uid},
                   {"study_start", id.study_start},         {"series_number", id.series_number}};
  meta["bmode"] = nullptr;
  meta["bmode_dcm"] = nullptr;
  return meta;
}

bool recording::write_meta(const nlohmann::json& meta) { return meta_replace(dir_->get(), meta.dump(2) + "\n"); }

// To be called once: it closes the arrays and moves the places, the times and the description out.
// Returns 0, or 1 when a part of the recording could not be written; the pictures are attempted
// even after a failed write.
int recording::finish(const recording_summary& s) {
  finished_ = true;
  int status = 0;
  write_times();
  // Taken before closing, so that an earlier failure is reported with its own file and errno and
  // not as a failure to close.
  const bool failed_before = failed();
  const std::string failed_text = failure();
  // The rows and their times to the disk before meta.json says the recording is finished.
  const bool closed = npy_close(&times_, true) && npy_close(&npy_, true);
  if (!closed || failed_before) {
    fail(failed_before ? failed_text : "writing " + in_dir(options_.dir, lines_name) + " failed");
    status = 1;
  }
  nlohmann::json meta = meta_now(s.progress);
  // Replaces the header counts that meta_now took with the rows wholly in the files.
  meta["lines_received"] = npy_.rows;
  meta["lines_npy"]["shape"] = {npy_.rows, info_.points + 1};
  meta["times_npy"]["shape"] = {times_.rows};
  meta["state"] = recording_state_finished;
  meta["start_time"] = s.start_time.empty() ? utc_text(utc_at_open_) : s.start_time;
  meta["stop_time"] = s.stop_time;
  meta["stopped_by"] = s.stopped_by;
  meta["igtl"] = s.igtl;

  recording_ending end;
  // Shared ownership, so the directory stays open for a worker that is still writing after this
  // recording is gone.
  end.dir = dir_;
  end.path = options_.dir;
  end.info = info_;
  end.picture = {options_.range_db, options_.height};
  // Only lent: recording_write_end reads the samples before it returns and passes no pointer to
  // them on.
  end.store = &store_;
  end.row_places = std::move(row_places_);
  end.times = std::move(sweep_times_);
  // Rounded up, as in sweeps_complete: first place 100 of 64 lines gives sweep 2, because sweep 1
  // began before the recording.
  end.first_whole_sweep = (first_place_ + info_.lines - 1) / info_.lines;
  end.start_time = meta["start_time"];
  end.stop_time = s.stop_time;
  end.identity = options_.dicom;
  end.worker = options_.worker;
  end.meta = std::move(meta);
  return std::max(status, recording_write_end(std::move(end), &dicom_frames_));
}

// Picks the sweep to show, writes its PNG, then either ends the description there, hands the cine
// to the worker, or makes the DICOM file before returning. dicom_frames stays 0 except in the last
// case. A failed step sets the status to 1 without stopping the ones after it.
int recording_write_end(recording_ending e, uint64_t* dicom_frames) {
  *dicom_frames = 0;
  int status = 0;
  const int dir = e.dir->get();
  const int lines = e.info.lines, points = e.info.points;
  // The newest complete sweep is preferred; the one still being gathered serves only when there is
  // none and at least one of its lines came.
  const sweep_image* sweep = last_complete_sweep(*e.store);
  if (sweep == nullptr && e.store->current.sweep != no_place) {
    std::fprintf(stderr, "probe_client: no sweep was completed: bmode.png and bmode.dcm show the partial one\n");
    sweep = &e.store->current;
  }
  // From here on `sweep` may be used only when this is true.
  const bool pictures = sweep != nullptr && points >= 2;
  if (pictures) {
    const sector_geometry sector = sector_of(e.info);
    const scaled_picture scaled = picture_with_scale(sector, bmode_image(sector, sweep->samples, sweep->present, e.picture));
    const grey_image& image = scaled.image;
    std::string bytes;
    std::string problem = encode_png(image, &bytes);
    if (problem.empty() && !file_replace(dir, png_name, bytes)) problem = std::strerror(errno);
    if (!problem.empty()) {
      fail("writing " + in_dir(e.path, png_name) + " failed: " + problem);
      status = 1;
    }
    // The lines that never arrived, listed so that a reader can tell a gap from dark tissue.
    std::vector<int> absent;
    for (int k = 0; k < lines; ++k)
      if (!sweep->present[static_cast<size_t>(k)]) absent.push_back(k);
    // If the PNG could not be written only the file name is null; sweep, scale and geometry are
    // still given, since the DICOM file is made all the same.
    e.meta["bmode"] = {{"file", problem.empty() ? nlohmann::json(png_name) : nlohmann::json(nullptr)},
                       {"sweep", sweep->sweep},       {"lost_lines", absent},
                       {"range_db", e.picture.range_db}, {"width", image.width},  {"height", image.height},
                       {"pixel_mm", image.pixel_m * 1e3}, {"apex_x", image.apex_x}, {"apex_y", image.apex_y},
                       // The sector's picture without the scale around it, as bmode.dcm's frames hold it.
                       {"picture", {{"x", scaled.picture_x}, {"y", scaled.picture_y},
                                    {"width", scaled.picture_width}, {"height", scaled.picture_height}}}};
  } else {
    e.meta["bmode"] = nullptr;
    std::fprintf(stderr, "probe_client: no bmode.png: %s\n", points < 2 ? "lines of fewer than 2 points" : "no line arrived");
  }
  if (!pictures) {
    e.meta["bmode_dcm"] = nullptr;
    // With no cine to follow, this is the last writing of meta.json, and the room kept for it at
    // the opening can go.
    if (!meta_replace(dir, e.meta.dump(2) + "\n")) {
      fail("writing " + in_dir(e.path, meta_name) + " failed: " + std::strerror(errno));
      status = 1;
    }
    meta_room_drop(dir);
    return status;
  }
  bmode_cine cine;
  cine.dir = e.dir;
  cine.path = e.path;
  cine.info = e.info;
  cine.picture = e.picture;
  cine.row_places = std::move(e.row_places);
  // Every whole sweep up to the one bmode.png shows, and that one alone when it is the first, partial one.
  cine.first_sweep = sweep->sweep >= e.first_whole_sweep ? e.first_whole_sweep : sweep->sweep;
  // With first whole sweep 2 and sweep 4 shown, the cine runs from 2 to 4; with only the partial
  // sweep 1 shown, it is 1 to 1.
  cine.last_sweep = sweep->sweep;
  cine.times = std::move(e.times);
  cine.start_time = e.start_time;
  cine.stop_time = e.stop_time;
  // Copied out before the description is moved into the cine two lines on.
  cine.settings = e.meta["settings"];
  cine.identity = e.identity;
  cine.meta = std::move(e.meta);
  if (e.worker != nullptr) {
    // Finished but for bmode.dcm, which the worker makes and then says so in meta.json: should
    // the tool end before, `finish` makes it.
    nlohmann::json now = cine.meta;
    now["bmode_dcm"] = {{"file", nullptr}, {"being_made", true}};
    // Has to be written before the cine is handed over: the worker writes meta.json too, and this
    // interim text must not replace its final one.
    if (!meta_replace(dir, now.dump(2) + "\n")) {
      fail("writing " + in_dir(e.path, meta_name) + " failed: " + std::strerror(errno));
      status = 1;
    }
    e.worker->write(std::move(cine));
    return status;
  }
  // Without a worker the file is made here and the caller waits. Sweeps left out are reported but
  // leave the status as it is, while an error sets it to 1.
  const dicom_written w = write_bmode_dicom(cine);
  if (!w.error.empty()) {
    fail(w.error);
    status = 1;
  } else if (w.sweeps_left_out > 0) {
    fail(dicom_left_out_text(w));
  }
  *dicom_frames = w.frames;
  return status;
}
