#include "sinks/recording/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "sinks/bmode/bmode.h"
#include "sinks/bmode/picture_scale.h"
#include "sinks/dicom/dicom_worker.h"
#include "common/messages.h"

nlohmann::json settings_json(const probe_settings& s) {
  const line_window w = probe_window(s);
  const sweep_angles a = probe_angles(s);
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
          {"dropped_on_request", c.dropped_on_request}};
}

namespace {

// meta.json is written at the start with this much room, and over it at the end: a disk that fills
// meanwhile still takes it.
constexpr size_t meta_reserve = 32 * 1024;

std::string meta_path_of(const std::string& dir) { return (std::filesystem::path(dir) / "meta.json").string(); }

// Writes `text` over the file's first bytes and cuts it after them; false with errno set.
bool write_over(const std::string& path, const std::string& text) {
  unique_file file(std::fopen(path.c_str(), "r+"));
  if (file == nullptr) file.reset(std::fopen(path.c_str(), "w"));
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() &&
                       std::fflush(file.get()) == 0 &&
                       ftruncate(fileno(file.get()), static_cast<off_t>(text.size())) == 0;
  return std::fclose(file.release()) == 0 && written;
}

}  // namespace

recording::recording(const recording_options& options, const run_info& info)
    : options_(options), info_(info), store_(sweep_store_create(info.lines, info.points)),
      samples_(static_cast<size_t>(info.points)) {}

std::unique_ptr<recording> recording::open(const recording_options& options, const run_info& info,
                                           const std::array<port_counts, 2>& counts, uint64_t first_place,
                                           std::string* error) {
  std::unique_ptr<recording> r(new recording(options, info));
  r->counts_at_open_ = counts;
  r->first_place_ = first_place;
  std::error_code problem;
  std::filesystem::create_directories(options.dir, problem);
  r->npy_path_ = (std::filesystem::path(options.dir) / "lines.npy").string();
  if (problem || !npy_open(&r->npy_, r->npy_path_, info.sixteen, info.points + 1u) || r->npy_.failed) {
    *error = "cannot write " + r->npy_path_ + (problem            ? ": " + problem.message()
                                               : r->npy_.error != 0 ? std::string(": ") + std::strerror(r->npy_.error)
                                                                    : "");
    return nullptr;
  }
  std::string placeholder = "{\"stopped_by\": \"still recording\"}\n";
  placeholder.resize(meta_reserve, ' ');
  if (!write_over(meta_path_of(options.dir), placeholder)) {
    *error = "cannot write " + meta_path_of(options.dir) + ": " + std::strerror(errno);
    return nullptr;
  }
  return r;
}

std::string recording::failure() const {
  return "writing " + npy_path_ + " failed: " + std::strerror(npy_.error);
}

recording::~recording() {
  // A recording left unfinished still gets its shape, so what it holds can be read.
  if (!finished_) npy_close(&npy_);
}

void recording::take_line(const line_event& e) {
  if (e.port != 0 || npy_.failed) return;
  if (!intake_) {
    ++after_stop_;
    return;
  }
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
  row_places_.push_back(e.place);
  if (e.place == no_place) return;
  const auto utc = utc_at_open_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(e.arrival - steady_at_open_);
  const double ms = std::chrono::duration<double, std::milli>(utc.time_since_epoch()).count();
  const auto [times, first] = sweep_times_.try_emplace(e.place / static_cast<uint64_t>(info_.lines), sweep_times{ms, ms});
  if (!first) {
    times->second.first_ms = std::min(times->second.first_ms, ms);
    times->second.last_ms = std::max(times->second.last_ms, ms);
  }
  frame_samples(e.frame, samples_.size(), info_.sixteen, samples_.data());
  sweep_store_add(&store_, e.place, samples_.data());
  if (options_.place_limit > 0 && e.place + 1 == options_.place_limit) {
    full_ = true;
    intake_ = false;
  }
}

int recording::finish(const recording_summary& s) {
  finished_ = true;
  int status = 0;
  const bool failed_before = npy_.failed;
  if (!npy_close(&npy_)) {
    fail(failed_before ? failure() : "writing " + npy_path_ + " failed");
    status = 1;
  }
  const int lines = info_.lines, points = info_.points;
  nlohmann::json meta;
  meta["host"] = s.host;
  meta["start_time"] = s.start_time;
  meta["stop_time"] = s.stop_time;
  meta["stopped_by"] = s.stopped_by;
  meta["settings"] = settings_json(info_.settings);
  meta["frame_bytes"] = info_.frame_size;
  meta["lines_received"] = npy_.rows;
  meta["lines_npy"] = {{"dtype", info_.sixteen ? "int16" : "int8"},
                       {"shape", {npy_.rows, points + 1}},
                       {"port", 7539},
                       {"column_0", "line number (read it as unsigned)"}};
  meta["sweeps_requested"] = s.sweeps_requested;
  meta["seconds_requested"] = s.seconds_requested;
  // Whole sweeps between the first place this recording could take and the last one it passed.
  const uint64_t end = std::min<uint64_t>(s.places_passed, stop_place_.value_or(UINT64_MAX)) / lines;
  const uint64_t begin = (first_place_ + lines - 1) / lines;
  sweeps_complete_ = end > begin ? end - begin : 0;
  meta["sweeps_complete"] = sweeps_complete_;
  meta["lines_after_stop"] = after_stop_;
  nlohmann::json ports;
  for (int k = 0; k < 2; ++k) {
    const port_counts& now = s.counts[k];
    const port_counts& then = counts_at_open_[k];
    ports[std::to_string(probe_stream_ports[k])] =
        port_json({now.received - then.received, now.lost - then.lost, now.out_of_order - then.out_of_order,
                   now.bad - then.bad, now.dropped_on_request - then.dropped_on_request});
  }
  meta["ports"] = ports;
  meta["igtl"] = s.igtl;

  const sweep_image* sweep = last_complete_sweep(store_);
  if (sweep == nullptr && store_.current.sweep != no_place) {
    std::fprintf(stderr, "probe_client: no sweep was completed: bmode.png and bmode.dcm show the partial one\n");
    sweep = &store_.current;
  }
  if (sweep != nullptr && points >= 2) {
    const sector_geometry sector = sector_of(info_);
    const scaled_picture scaled =
        picture_with_scale(sector, bmode_image(sector, sweep->samples, sweep->present, {options_.range_db, options_.height}));
    const grey_image& image = scaled.image;
    const std::string png_path = (std::filesystem::path(options_.dir) / "bmode.png").string();
    const std::string problem = write_png(png_path, image);
    if (!problem.empty()) {
      fail("writing " + png_path + " failed: " + problem);
      status = 1;
      // What was begun is no picture (a full disk): none is left, and meta.json names none.
      std::error_code ignored;
      std::filesystem::remove(png_path, ignored);
    }
    std::vector<int> absent;
    for (int k = 0; k < lines; ++k)
      if (!sweep->present[static_cast<size_t>(k)]) absent.push_back(k);
    meta["bmode"] = {{"file", problem.empty() ? nlohmann::json("bmode.png") : nlohmann::json(nullptr)},
                     {"sweep", sweep->sweep},      {"lost_lines", absent},
                     {"range_db", options_.range_db}, {"width", image.width},   {"height", image.height},
                     {"pixel_mm", image.pixel_m * 1e3}, {"apex_x", image.apex_x}, {"apex_y", image.apex_y},
                     // The sector's picture without the scale around it, as bmode.dcm's frames hold it.
                     {"picture", {{"x", scaled.picture_x}, {"y", scaled.picture_y},
                                  {"width", scaled.picture_width}, {"height", scaled.picture_height}}}};
  } else {
    meta["bmode"] = nullptr;
    std::fprintf(stderr, "probe_client: no bmode.png: %s\n", points < 2 ? "lines of fewer than 2 points" : "no line arrived");
  }
  const std::string meta_path = meta_path_of(options_.dir);
  if (!write_over(meta_path, meta.dump(2) + "\n")) {
    fail("writing " + meta_path + " failed: " + std::strerror(errno));
    status = 1;
  }
  if (sweep != nullptr && points >= 2) status = std::max(status, write_dicom(s, begin, sweep->sweep));
  return status;
}

int recording::write_dicom(const recording_summary& s, uint64_t first_whole_sweep, uint64_t shown_sweep) {
  bmode_cine cine;
  cine.dir = options_.dir;
  cine.info = info_;
  cine.picture = {options_.range_db, options_.height};
  cine.row_places = std::move(row_places_);
  // Every whole sweep up to the one bmode.png shows, and that one alone when it is the first, partial one.
  cine.first_sweep = shown_sweep >= first_whole_sweep ? first_whole_sweep : shown_sweep;
  cine.last_sweep = shown_sweep;
  cine.times = std::move(sweep_times_);
  cine.start_time = s.start_time;
  cine.stop_time = s.stop_time;
  cine.settings = settings_json(info_.settings);
  cine.identity = options_.dicom;
  if (options_.worker != nullptr) {
    options_.worker->write(std::move(cine));
    return 0;
  }
  const dicom_written w = write_bmode_dicom(cine);
  if (!w.error.empty()) {
    fail("writing " + w.path + " failed: " + w.error);
    return 1;
  }
  if (w.sweeps_left_out > 0) fail(dicom_left_out_text(w));
  dicom_frames_ = w.frames;
  return 0;
}
