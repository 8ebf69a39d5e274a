/*
 * Completes a recording from the rows already on disk. The reader opens and checks the directory,
 * lines.npy and then times.npy are brought to the same row count in place, the rows are replayed
 * through a line_tracker into a sweep_store, and the result goes to recording_write_end as one
 * recording_ending. The new state is set in memory and handed over last, so a failure before that
 * leaves meta.json as it was. When just bmode.dcm was pending, the array files and meta.json's
 * values are not settled again.
 */
#include "sinks/recording/recording_finish.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "common/client_clock.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"
#include "sinks/recording/recording_reader.h"

namespace {

// Cuts an .npy file of our own header to `rows` rows of `row_bytes`, adds `extra` (rows of the
// same size) after them, and makes the header count them all.
bool settle_npy(int dir, const char* name, npy_type type, uint64_t columns, uint64_t rows, const std::string& extra,
                std::string* error) {
  const unique_fd fd = file_open_regular(dir, name, O_RDWR);
  npy_shape shape;
  std::string problem;
  if (!fd) problem = std::strerror(errno);
  else if (!npy_read_header(fd.get(), &shape, &problem)) {}
  else if (shape.data_offset != npy_header_size) problem = "its header is not the one this tool writes: left as it is";
  if (problem.empty()) {
    // A column count of 0 means a 1-D array, whose row is a single item: float64 times take 8
    // bytes a row, int16 lines of 513 columns take 1026.
    const uint64_t row_bytes = npy_item_bytes(type) * (columns == 0 ? 1 : columns);
    const auto end = static_cast<off64_t>(npy_header_size + rows * row_bytes);
    const uint64_t added = extra.size() / row_bytes;
    const std::string header = npy_header(type, rows + added, columns);
    // The data is cut, extended and synced before the header is written, so the new header never
    // reaches the disk ahead of the rows it counts. The header is overwritten in place, which is
    // why the data offset had to equal npy_header_size.
    if (ftruncate64(fd.get(), end) != 0 || pwrite64(fd.get(), extra.data(), extra.size(), end) != static_cast<ssize_t>(extra.size()) ||
        fsync(fd.get()) != 0 || pwrite64(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        fsync(fd.get()) != 0)
      problem = std::strerror(errno);
  }
  if (problem.empty()) return true;
  *error = std::string("cannot finish ") + name + ": " + problem;
  return false;
}

// The rows put back in the sweep order, from the recording's first place on, as they were taken.
struct replayed {
  sweep_store store;
  // One entry per row of the file, no_place included, so index k here is row k of lines.npy.
  std::vector<uint64_t> row_places;
  std::map<uint64_t, sweep_times> times;
  uint64_t passed = 0;
  std::optional<double> last_ms;
};

bool replay_rows(const recording_reader& rec, replayed* out, std::string* error) {
  const run_info& info = rec.info();
  const auto lines = static_cast<uint64_t>(info.lines);
  out->store = sweep_store_create(info.lines, info.points);
  line_tracker tracker = tracker_create(info.lines);
  tracker.next = rec.first_place();
  out->passed = rec.first_place();
  std::vector<uint8_t> row(rec.row_bytes());
  std::vector<float> samples(static_cast<size_t>(info.points));
  for (uint64_t k = 0; k < rec.rows(); ++k) {
    if (!rec.row(k, row.data())) {
      *error = rec.dir() + "/lines.npy: row " + std::to_string(k) + " cannot be read";
      return false;
    }
    const uint64_t place = tracker_receive(&tracker, frame_line(row.data(), info.sixteen));
    out->row_places.push_back(place);
    const auto t = rec.time(k);
    // A time is usable when it was read, is no NaN and can be tied to the clock by time_zero;
    // without time_zero the replay gives no sweep any times.
    const bool timed = t && std::isfinite(*t) && rec.time_zero_ms();
    const double ms = timed ? *rec.time_zero_ms() + *t * 1000.0 : 0.0;
    if (timed) out->last_ms = ms;
    if (place == no_place) continue;
    out->passed = std::max(out->passed, place + 1);
    frame_samples(row.data(), samples.size(), info.sixteen, samples.data());
    sweep_store_add(&out->store, place, samples.data());
    if (!timed) continue;
    // Division by the lines per sweep gives the sweep: with 128 lines, place 300 falls in sweep 2.
    // The first timed row of a sweep sets both ends, later ones widen them.
    const auto [times, first] = out->times.try_emplace(place / lines, sweep_times{ms, ms});
    if (!first) {
      times->second.first_ms = std::min(times->second.first_ms, ms);
      times->second.last_ms = std::max(times->second.last_ms, ms);
    }
  }
  return true;
}

// meta.json of a recording finished afterwards: what it kept, and why it ended.
void settle_meta(const recording_reader& rec, const replayed& rows, const finish_report* report, nlohmann::json* m) {
  const run_info& info = rec.info();
  nlohmann::json& meta = *m;
  meta["state"] = recording_state_finished;
  meta["stopped_by"] = recording_cut_off;
  const std::string stop_time = rows.last_ms ? utc_text(std::chrono::system_clock::time_point(
                                                   std::chrono::milliseconds(static_cast<int64_t>(*rows.last_ms))))
                                             : "";
  meta["stop_time"] = rows.last_ms ? nlohmann::json(stop_time) : nlohmann::json(nullptr);
  meta["lines_received"] = rec.rows();
  meta["lines_npy"] = {{"dtype", info.sixteen ? "int16" : "int8"},
                       {"shape", {rec.rows(), info.points + 1}},
                       {"port", 7539},
                       {"column_0", "line number (read it as unsigned)"}};
  if (rec.times() == recording_times::recorded) {
    meta["times_npy"] = {{"dtype", "float64"}, {"shape", {rec.rows()}}, {"unit", "seconds since time_zero"}};
  }
  meta["sweeps_complete"] = report->sweeps_complete;
  meta["finished_afterwards"] = {{"at", utc_now()},
                                 {"header_rows", report->header_rows},
                                 {"rows_kept", report->rows_kept},
                                 {"torn_bytes_cut", report->torn_bytes},
                                 {"rows_without_time", report->rows_without_time}};
}

}  // namespace

int recording_finish(const std::string& dir, const finish_options& options, finish_report* report,
                     std::string* error) {
  auto rec = recording_reader::open(dir, error);
  if (!rec) return 1;
  report->notes = rec->notes();
  if (rec->finished() && !rec->dicom_pending()) {
    report->was_finished = true;
    return 0;
  }
  // Ended in order but for bmode.dcm: its rows and meta.json stand, the cine is made.
  report->dicom_only = rec->finished();
  const run_info& info = rec->info();
  const int d = rec->dir_fd();
  report->header_rows = rec->header_rows();
  report->rows_kept = rec->rows();
  report->torn_bytes = rec->torn_bytes();
  report->rows_without_time = rec->rows() - rec->timed_rows();
  if (!report->dicom_only && !settle_npy(d, recording_lines_file, info.sixteen ? npy_type::int16 : npy_type::int8, info.points + 1u,
                  rec->rows(), "", error))
    return 1;
  if (!report->dicom_only && rec->times() == recording_times::recorded) {
    // timed_rows is at most rows, so the difference cannot wrap. With 1000 rows and 990 times, ten
    // NaNs (80 bytes) are appended; surplus times are cut instead.
    const std::vector<double> unknown(rec->rows() - rec->timed_rows(), std::numeric_limits<double>::quiet_NaN());
    const std::string extra(reinterpret_cast<const char*>(unknown.data()), unknown.size() * sizeof(double));
    if (!settle_npy(d, recording_times_file, npy_type::float64, 0, rec->timed_rows(), extra, error)) return 1;
  }

  replayed rows;
  if (!replay_rows(*rec, &rows, error)) return 1;
  const auto lines = static_cast<uint64_t>(info.lines);
  // Rounding up finds the first sweep taken from its first line, rounding down the end. With 128
  // lines, first place 130 and 700 passed, begin is 2 and end is 5: sweeps 2, 3 and 4 count,
  // whether or not lines were lost inside them.
  const uint64_t begin = (rec->first_place() + lines - 1) / lines;
  const uint64_t end = rows.passed / lines;
  report->sweeps_complete = end > begin ? end - begin : 0;

  nlohmann::json meta = rec->meta();
  if (!report->dicom_only) settle_meta(*rec, rows, report, &meta);

  recording_ending ending;
  // A duplicate, so the ending and whatever shares it own a descriptor that does not close with
  // the reader's.
  ending.dir = std::make_shared<const unique_fd>(fcntl(d, F_DUPFD_CLOEXEC, 0));
  ending.path = dir;
  ending.info = info;
  ending.picture = rec->picture().value_or(options.picture);
  // A pointer into the local rows, which must stay alive until recording_write_end returns; the
  // places and times are moved out instead.
  ending.store = &rows.store;
  ending.row_places = std::move(rows.row_places);
  ending.times = std::move(rows.times);
  ending.first_whole_sweep = begin;
  // Reads meta by reference, so it must be used before meta is moved into the ending. A null or
  // absent text gives an empty string.
  const auto text_of = [&meta](const char* key) {
    const auto it = meta.find(key);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ending.start_time = text_of("start_time");
  ending.stop_time = text_of("stop_time");
  if (rec->dicom()) {
    ending.identity = *rec->dicom();
  } else {
    ending.identity.patient = options.patient;
  }
  ending.meta = std::move(meta);
  return recording_write_end(std::move(ending), &report->dicom_frames);
}
