/*
 * Opens a recording directory, checks it and then answers for its rows by index. The order of the
 * three reading steps is fixed: meta.json's settings decide the element type and width that
 * lines.npy must have, and the row count of lines.npy limits how many times count. What
 * contradicts the settings or cannot be read refuses the whole recording with one message, while a
 * length that a cut-off explains becomes a note and the whole rows are still offered. Recordings
 * without a state or without times.npy are taken too, with their state and times worked out from
 * the other fields.
 */
#include "sinks/recording/recording_reader.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bounded_json.h"
#include "common/client_clock.h"
#include "sinks/recording/recording_files.h"

// Rows are handed out as raw bytes and a time is read straight into a double, with no byte
// swapping anywhere in between.
static_assert(std::endian::native == std::endian::little, "times.npy and lines.npy are read as they lie");

namespace {

// The names of the settings' bytes in meta.json, by ID.
constexpr const char* raw_names[settings_size] = {
    "na",        "tcp_udp",   "number_of_bit", "decimation", "number_of_line", "number_of_point_msb", "number_of_point_lsb",
    "delay_msb", "delay_lsb", "angle",         "tgc_start",  "tgc_end",        "emulator",            "start"};
// meta.json's stopped_by in a recording made before "state", while it recorded.
constexpr char legacy_placeholder[] = "still recording";

// A value as a message shows it: short.
std::string shown(const nlohmann::json& v) {
  // The replace handler matters: by default dump throws on text that is not valid UTF-8, and this
  // runs while an error is being reported. A longer text is cut to 37 bytes and three dots, 40 in
  // all.
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

// A whole number of meta.json at `where`, from 0 to `max`; false with what is wrong with it.
bool whole(const nlohmann::json& v, const std::string& where, uint64_t max, uint64_t* out, std::string* problem) {
  // The parser stores a number without a sign as unsigned, so this is the usual case. A number
  // written as 2.0 is a float and passes neither test.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= max) {
    *out = v.get<uint64_t>();
    return true;
  }
  // The sign is tested before the cast, since -1 cast to unsigned would become the largest value
  // and pass a wide limit.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  *problem = where + " is " + shown(v) + ", not a whole number from 0 to " + std::to_string(max);
  return false;
}

// Null for an absent name and also for a parent that is no object, so lookups can be chained
// without a type check. A member holding JSON null is still found. The pointer leads into the
// parsed tree and lasts as long as that does.
const nlohmann::json* member(const nlohmann::json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The object at `where`, which must be there.
const nlohmann::json* object_at(const nlohmann::json& parent, const std::string& name, const std::string& where,
                                std::string* problem) {
  const nlohmann::json* v = member(parent, name);
  if (v == nullptr) *problem = where + " is missing";
  else if (!v->is_object()) *problem = where + " is " + shown(*v) + ", not an object";
  else return v;
  return nullptr;
}

// Fills the counters of both stream ports, and stops at the first one that is missing or
// malformed.
bool read_ports(const nlohmann::json& meta, std::array<port_counts, 2>* ports, std::string* problem) {
  const nlohmann::json* all = object_at(meta, "ports", "ports", problem);
  if (all == nullptr) return false;
  for (int k = 0; k < 2; ++k) {
    const std::string port = std::to_string(probe_stream_ports[k]);
    const nlohmann::json* p = object_at(*all, port, "ports." + port, problem);
    if (p == nullptr) return false;
    // Pairs each name in meta.json with the counter it fills, so a new counter needs one more
    // entry here, and an exemption below if older recordings lack it.
    const std::pair<const char*, uint64_t*> fields[] = {
        {"received", &(*ports)[k].received},   {"lost", &(*ports)[k].lost},
        {"out_of_order", &(*ports)[k].out_of_order}, {"bad_frames", &(*ports)[k].bad},
        {"dropped_on_request", &(*ports)[k].dropped_on_request}, {"foreign", &(*ports)[k].foreign}};
    for (const auto& [name, out] : fields) {
      const nlohmann::json* v = member(*p, name);
      // An older recording counted no foreign frames.
      if (v == nullptr && std::strcmp(name, "foreign") == 0) continue;
      const std::string where = "ports." + port + "." + name;
      if (v == nullptr) {
        *problem = where + " is missing";
        return false;
      }
      if (!whole(*v, where, UINT64_MAX, out, problem)) return false;
    }
  }
  return true;
}

// A text of meta.json at `where` that must pass `rule`.
bool text_at(const nlohmann::json& object, const char* name, std::string (*rule)(const std::string&),
             std::string* out, std::string* problem) {
  // The rule returns an empty string for a text it accepts and the reason otherwise; out is
  // written just on acceptance.
  const nlohmann::json* v = member(object, name);
  const std::string where = std::string("dicom.") + name;
  if (v == nullptr) *problem = where + " is missing";
  else if (!v->is_string()) *problem = where + " is " + shown(*v) + ", not a text";
  else if (const std::string why = rule(v->get<std::string>()); !why.empty()) *problem = where + " is refused: " + why;
  else return *out = v->get<std::string>(), true;
  return false;
}

// Checks length and characters, not the structure of the dotted parts; an empty text passes.
std::string uid_problem(const std::string& uid) {
  return uid.size() <= 64 && uid.find_first_not_of("0123456789.") == std::string::npos ? "" : "it is no UID";
}

// An empty time passes as one not known; any other text must be one that utc_ms_of can read.
std::string utc_problem(const std::string& text) { return text.empty() || utc_ms_of(text) ? "" : "it is no UTC time"; }

// Stops at the first field that fails, by which time id may be partly filled, so the caller reads
// into a local and keeps it on success alone.
bool read_identity(const nlohmann::json& d, dicom_identity* id, std::string* problem) {
  if (!d.is_object()) return *problem = "dicom is " + shown(d) + ", not an object", false;
  uint64_t series = 1;
  const nlohmann::json* number = member(d, "series_number");
  if (number == nullptr) return *problem = "dicom.series_number is missing", false;
  // The INT32_MAX limit is what lets the number be cast to int below without changing.
  if (!whole(*number, "dicom.series_number", INT32_MAX, &series, problem)) return false;
  id->series_number = static_cast<int>(series);
  return text_at(d, "patient_name", dicom_name_problem, &id->patient.name, problem) &&
         text_at(d, "patient_id", dicom_long_text_problem, &id->patient.id, problem) &&
         text_at(d, "study_description", dicom_long_text_problem, &id->patient.study_description, problem) &&
         text_at(d, "study_instance_uid", uid_problem, &id->study_uid, problem) &&
         text_at(d, "study_start", utc_problem, &id->study_start, problem);
}

// Words the errno values that file_open_regular sets on purpose, ELOOP for a link and EINVAL for
// what is not a regular file; the rest get the system's text.
std::string open_problem(int error) {
  switch (error) {
    case ENOENT: return "it is missing";
    case ELOOP: return "it is a symbolic link (a recording's files are never reached through one)";
    case EINVAL: return "it is not a regular file";
    default: return std::string("it cannot be opened: ") + std::strerror(error);
  }
}

}  // namespace

std::optional<recording_reader> recording_reader::open(const std::string& dir, std::string* error) {
  recording_reader r;
  r.dir_path_ = dir;
  r.dir_ = dir_open(dir);
  if (!r.dir_) {
    // A link to a directory fails as no directory (ENOTDIR) under O_NOFOLLOW with O_DIRECTORY.
    const int why = errno;
    // The first errno is already saved, because lstat64 may overwrite it. ENOTDIR is turned into
    // ELOOP when the path itself is a link, so the user is told to name the directory rather than
    // that there is none.
    struct stat64 st {};
    errno = why == ENOTDIR && lstat64(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : why;
    *error = dir + (errno == ENOENT  ? " does not exist"
                    : errno == ELOOP ? " is a symbolic link: give the recording directory itself"
                    : errno == ENOTDIR ? " is not a directory (a recording is a directory: lines.npy, meta.json ...)"
                                       : std::string(": ") + std::strerror(errno));
    return std::nullopt;
  }
  // Each step uses what the one before it stored, and the first failure ends the opening with its
  // message in error.
  if (!r.read_meta(error) || !r.read_lines(error) || !r.read_times(error)) return std::nullopt;
  return r;
}

// Reads and checks every field the later steps rely on, so that rows are never interpreted with
// settings that were not checked first.
bool recording_reader::read_meta(std::string* error) {
  const std::string where = (std::filesystem::path(dir_path_) / recording_meta_file).string();
  std::string problem;
  // Captures problem by reference: the returns below set the text first, then call this through
  // the comma operator to put the path before it.
  const auto failed = [&] {
    *error = where + ": " + problem;
    return false;
  };
  const unique_fd file = file_open_regular(dir_.get(), recording_meta_file, O_RDONLY);
  if (!file) return problem = open_problem(errno), failed();
  struct stat64 st {};
  if (fstat64(file.get(), &st) != 0) return problem = std::strerror(errno), failed();
  if (static_cast<uint64_t>(st.st_size) > recording_meta_max_bytes)
    return problem = "it is " + std::to_string(st.st_size) + " bytes long, more than a recording's meta.json", failed();
  // The size was held to the limit above before this buffer is allocated. A file that shrinks in
  // the meantime gives a short read and is refused.
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (pread64(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return problem = "it cannot be read whole", failed();
  switch (json_parse_bounded(text, recording_meta_max_depth, &meta_)) {
    case json_reading::ok: break;
    case json_reading::too_deep:
      return problem = "it nests deeper than " + std::to_string(recording_meta_max_depth) + " levels", failed();
    case json_reading::not_json: return problem = "it is no JSON", failed();
  }
  if (!meta_.is_object()) return problem = "it is " + shown(meta_) + ", not a JSON object", failed();

  // Absent and null both leave stopped_by_ empty, which means no reason was recorded.
  if (const nlohmann::json* stopped = member(meta_, "stopped_by"); stopped != nullptr && !stopped->is_null()) {
    if (!stopped->is_string()) return problem = "stopped_by is " + shown(*stopped) + ", not a text", failed();
    stopped_by_ = stopped->get<std::string>();
  }
  const nlohmann::json* state = member(meta_, "state");
  legacy_ = state == nullptr;
  if (legacy_) {
    // Without a state, the reason for stopping decides: a real one means the recording ended in
    // order, none or the placeholder means it was cut off. The placeholder is then cleared so that
    // it is not passed on as a reason.
    finished_ = !stopped_by_.empty() && stopped_by_ != legacy_placeholder;
    if (stopped_by_ == legacy_placeholder) stopped_by_.clear();
  } else if (state->is_string() && (*state == recording_state_recording || *state == recording_state_finished)) {
    finished_ = *state == recording_state_finished;
    const nlohmann::json* dcm = member(meta_, "bmode_dcm");
    const nlohmann::json* pending = dcm != nullptr ? member(*dcm, "being_made") : nullptr;
    // Pending counts just for a finished recording, since one still in state \"recording\" has its
    // whole ending to be made. A value other than true counts as not pending.
    dicom_pending_ = finished_ && pending != nullptr && *pending == true;
  } else {
    return problem = "state is " + shown(*state) + ", neither \"recording\" nor \"finished\"", failed();
  }

  const nlohmann::json* settings = member(meta_, "settings");
  if (settings == nullptr && legacy_ && !finished_)
    return problem = "it holds no settings: the recording was cut off by a probe_client that wrote them only at "
                     "the end, and its lines cannot be read without them",
           failed();
  const nlohmann::json* raw = object_at(meta_, "settings", "settings", &problem);
  if (raw != nullptr) raw = object_at(*raw, "raw", "settings.raw", &problem);
  if (raw == nullptr) return failed();
  probe_settings s{};
  // Starts at 1, so byte 0 stays zero from the initialiser and is not looked for in meta.json.
  for (size_t k = 1; k < settings_size; ++k) {
    const std::string name = std::string("settings.raw.") + raw_names[k];
    const nlohmann::json* v = member(*raw, raw_names[k]);
    uint64_t byte = 0;
    if (v == nullptr) return problem = name + " is missing", failed();
    if (!whole(*v, name, 255, &byte, &problem)) return failed();
    s.data[k] = static_cast<uint8_t>(byte);
    // A byte that the firmware would have stored as something else cannot have been in force, and
    // the line and point counts worked out from it could be wrong. Where stored_value gives
    // nothing, the byte is taken as it is.
    const auto kept = stored_value(static_cast<Settings_ID>(k), s.data[k]);
    if (kept && *kept != s.data[k])
      return problem = name + " is " + std::to_string(byte) + ", no value the firmware stores", failed();
  }
  info_ = run_info_of(s);

  // Absent means the member keeps its initial value. Half the 64-bit range is the limit, which
  // leaves room for sums on places, such as rounding up to a whole sweep, without wrapping.
  if (const nlohmann::json* first = member(meta_, "first_place"); first != nullptr)
    if (!whole(*first, "first_place", UINT64_MAX / 2, &first_place_, &problem)) return failed();
  if (const nlohmann::json* zero = member(meta_, "time_zero"); zero != nullptr) {
    const auto ms = zero->is_string() ? utc_ms_of(zero->get<std::string>()) : std::nullopt;
    if (!ms) return problem = "time_zero is " + shown(*zero) + ", not a UTC time such as 2024-05-01T12:00:00.000Z", failed();
    time_zero_ms_ = ms;
  }
  if (!read_ports(meta_, &ports_, &problem)) return failed();
  if (const nlohmann::json* d = member(meta_, "dicom"); d != nullptr) {
    dicom_identity id;
    if (!read_identity(*d, &id, &problem)) return failed();
    dicom_ = id;
  }
  if (const nlohmann::json* p = member(meta_, "picture"); p != nullptr) {
    const nlohmann::json* range = member(*p, "range_db");
    uint64_t height = 0;
    if (range == nullptr || !range->is_number() || !(range->get<double>() > 0 && range->get<double>() <= 200))
      return problem = "picture.range_db is " + (range ? shown(*range) : std::string("missing")) +
                       ", not a number of dB above 0, up to 200",
             failed();
    const nlohmann::json* h = member(*p, "height");
    if (h == nullptr) return problem = "picture.height is missing", failed();
    // The number is checked from 0 up here and against the lower limit of 16 separately, so 10
    // gets its own message and 9000 fails in whole.
    if (!whole(*h, "picture.height", 8192, &height, &problem)) return failed();
    if (height < 16) return problem = "picture.height is " + std::to_string(height) + ", below 16", failed();
    picture_ = bmode_options{range->get<float>(), static_cast<int>(height)};
  }
  return true;
}

bool recording_reader::read_lines(std::string* error) {
  std::string problem;
  const auto failed = [&] {
    *error = (std::filesystem::path(dir_path_) / recording_lines_file).string() + ": " + problem;
    return false;
  };
  if (!npy_open_read(&lines_, dir_.get(), recording_lines_file, &problem)) return failed();
  const npy_type want = info_.sixteen ? npy_type::int16 : npy_type::int8;
  const std::string not_the_frames = "it does not hold the frames its meta.json's settings make: ";
  if (lines_.shape.type != want)
    return problem = not_the_frames + "it holds " + npy_type_name(lines_.shape.type) + ", the settings' " +
                     (info_.sixteen ? "16" : "8") + "-bit lines are " + npy_type_name(want),
           failed();
  // A row is the line number followed by the points, so settings of 512 points need 513 columns. A
  // file of another width would be cut into rows at the wrong bytes.
  if (!lines_.shape.two_d || lines_.shape.columns != static_cast<uint64_t>(info_.points) + 1)
    return problem = not_the_frames + "its rows have " + std::to_string(lines_.shape.columns) + " elements, the settings' lines " +
                     std::to_string(info_.points + 1) + " (N + 1)",
           failed();
  // The header's count may lag behind a recording that was cut off, so the whole rows in the file
  // are what counts and a difference is noted, not refused.
  if (header_rows() < rows())
    notes_.push_back("lines.npy's header counts " + std::to_string(header_rows()) + " rows; the file holds " +
                     std::to_string(rows()) + " whole ones, all offered");
  if (header_rows() > rows())
    notes_.push_back("lines.npy's header counts " + std::to_string(header_rows()) + " rows, but the file holds only " +
                     std::to_string(rows()) + " whole ones: those are offered");
  if (torn_bytes() > 0)
    notes_.push_back("lines.npy ends in " + std::to_string(torn_bytes()) + " bytes of a row begun and not ended: not offered");
  return true;
}

// Settles where the rows' times come from: times.npy, an even spread from start to stop, or
// nowhere.
bool recording_reader::read_times(std::string* error) {
  std::string problem;
  if (npy_open_read(&times_file_, dir_.get(), recording_times_file, &problem)) {
    if (times_file_.shape.type != npy_type::float64 || times_file_.shape.two_d) {
      *error = (std::filesystem::path(dir_path_) / recording_times_file).string() +
               ": it is no 1-D array of float64 (a row's arrival in seconds)";
      return false;
    }
    times_kind_ = recording_times::recorded;
    if (timed_rows() < rows())
      notes_.push_back("times.npy holds the times of " + std::to_string(timed_rows()) + " of the " +
                       std::to_string(rows()) + " rows: the rows after them have none");
    if (!time_zero_ms_) notes_.push_back("meta.json has no time_zero: the times count from a moment not known");
    return true;
  }
  // Absence is told by this exact text from npy_open_read. If the wording there changes, a
  // recording without times.npy is refused instead of having its times derived.
  if (problem != "it is missing") {
    *error = (std::filesystem::path(dir_path_) / recording_times_file).string() + ": " + problem;
    return false;
  }
  // An older recording: its rows spread evenly between its start and stop.
  const nlohmann::json* start = member(meta_, "start_time");
  const nlohmann::json* stop = member(meta_, "stop_time");
  const auto start_ms = start != nullptr && start->is_string() ? utc_ms_of(start->get<std::string>()) : std::nullopt;
  const auto stop_ms = stop != nullptr && stop->is_string() ? utc_ms_of(stop->get<std::string>()) : std::nullopt;
  // Requiring at least one row also keeps the division in time from dividing by zero.
  if (start_ms && stop_ms && *stop_ms >= *start_ms && rows() > 0) {
    times_kind_ = recording_times::derived;
    // Derived times count from the start, so the start replaces any time_zero that meta.json gave.
    time_zero_ms_ = start_ms;
    derived_span_s_ = (*stop_ms - *start_ms) / 1000.0;
    notes_.push_back("no times.npy (a recording made before times were kept): the rows' times are spread evenly "
                     "from start_time to stop_time");
  } else {
    notes_.push_back("no times.npy, and no start_time and stop_time to spread the rows between: no row has a time");
  }
  return true;
}

// The range check comes first, so a torn last row is never read; out must hold a full row of
// bytes.
bool recording_reader::row(uint64_t k, uint8_t* out) const { return k < rows() && npy_read_row(lines_, k, out); }

// Reads just the line number at the head of the row, two bytes for 16-bit samples and one for
// 8-bit, so going through the line numbers does not load the samples.
std::optional<int> recording_reader::row_line(uint64_t k) const {
  uint8_t head[2] = {};
  if (k >= rows() || !npy_read_row_start(lines_, k, info_.sixteen ? 2 : 1, head)) return std::nullopt;
  return frame_line(head, info_.sixteen);
}

// The two files can be cut off at different lengths: with 1000 rows and 990 times 990 count, and
// with 1010 times 1000 do.
uint64_t recording_reader::timed_rows() const {
  switch (times_kind_) {
    case recording_times::recorded: return std::min(times_file_.file_rows, rows());
    case recording_times::derived: return rows();
    case recording_times::none: return 0;
  }
  return 0;
}

std::optional<double> recording_reader::time(uint64_t k) const {
  if (k >= timed_rows()) return std::nullopt;
  // Row k lies k steps into the span, the last one a step short of the stop: four rows over 2 s
  // get 0, 0.5, 1 and 1.5.
  if (times_kind_ == recording_times::derived) return derived_span_s_ * static_cast<double>(k) / static_cast<double>(rows());
  // The value is passed on as stored, and may be the NaN that finishing writes for a row without a
  // time, so callers must test for a finite number.
  double t = 0;
  if (!npy_read_row(times_file_, k, &t)) return std::nullopt;
  return t;
}
