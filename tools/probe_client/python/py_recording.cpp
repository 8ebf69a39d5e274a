// probe.open_recording: a recording directory read back as the Scan its scan returned. The rows
// of lines.npy go through the tool's own sweep tracker again, which places them as it placed them
// while they arrived. The files are checked as hostile input: a header that does not match the
// settings, a torn last row, a meta.json that is no JSON are refused or cut, never trusted.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "probe_python.h"
#include "sinks/recording/npy.h"

namespace fs = std::filesystem;

namespace {

// What a recording directory holds, as far as it goes.
struct recording_contents {
  run_info info;
  std::vector<uint8_t> rows;  // lines.npy's whole rows, frame after frame
  size_t row_count = 0;
  std::array<port_counts, 2> counts{};
  std::string start_time, stop_time, stopped_by;
  std::string host;
};

std::string read_file(const fs::path& path, uintmax_t limit) {
  std::error_code problem;
  const uintmax_t size = fs::file_size(path, problem);
  if (problem) throw probe_error("cannot read " + path.string() + ": " + problem.message());
  if (size > limit) throw probe_error(path.string() + " is too large for what it should hold");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size)))
    throw probe_error("cannot read " + path.string() + ": " + std::strerror(errno));
  return text;
}

probe_settings settings_of(const nlohmann::json& meta, const std::string& where) {
  static const char* names[settings_size] = {"na", "tcp_udp", "number_of_bit", "decimation", "number_of_line",
                                             "number_of_point_msb", "number_of_point_lsb", "delay_msb", "delay_lsb",
                                             "angle", "tgc_start", "tgc_end", "emulator", "start"};
  const auto settings = meta.find("settings");
  if (settings == meta.end() || !settings->is_object() || !settings->contains("raw") || !(*settings)["raw"].is_object())
    throw probe_error(where + " holds no settings (a recording still being written, or not one of ours)");
  const nlohmann::json& raw = (*settings)["raw"];
  probe_settings s;
  for (size_t k = 1; k < settings_size; ++k) {
    const auto v = raw.find(names[k]);
    if (v == raw.end() || !v->is_number_unsigned() || v->get<uint64_t>() > 255)
      throw probe_error(where + ": the setting " + names[k] + " is missing or not a byte");
    s.data[k] = static_cast<uint8_t>(v->get<uint64_t>());
    const auto kept = stored_value(static_cast<Settings_ID>(k), s.data[k]);
    if (kept && *kept != s.data[k]) throw probe_error(where + ": " + names[k] + " is no value the firmware stores");
  }
  return s;
}

port_counts counts_of(const nlohmann::json& port) {
  port_counts c;
  auto get = [&](const char* name) -> uint64_t {
    const auto v = port.find(name);
    return v != port.end() && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
  };
  c.received = get("received");
  c.lost = get("lost");
  c.out_of_order = get("out_of_order");
  c.bad = get("bad_frames");
  c.dropped_on_request = get("dropped_on_request");
  return c;
}

std::string text_of(const nlohmann::json& meta, const char* name) {
  const auto v = meta.find(name);
  return v != meta.end() && v->is_string() ? v->get<std::string>() : "";
}

// lines.npy: the header our writer makes, checked against the settings; the whole rows after it.
void read_lines(const fs::path& path, recording_contents* c) {
  const size_t columns = static_cast<size_t>(c->info.points) + 1;
  const size_t row_bytes = c->info.frame_size;
  // A recording of a day at the fastest rate stays far below this.
  const std::string bytes = read_file(path, uintmax_t{1} << 36);
  if (bytes.size() < npy_header_size || bytes.compare(0, 6, "\x93NUMPY") != 0)
    throw probe_error(path.string() + " is no .npy file");
  const std::string header = bytes.substr(10, npy_header_size - 10);
  static const std::regex form(R"(^\{'descr': '(<i2|\|i1)', 'fortran_order': False, 'shape': \((\d+), (\d+)\), \} *\n$)");
  std::smatch m;
  if (!std::regex_match(header, m, form)) throw probe_error(path.string() + " has a header this tool did not write");
  if ((m[1] == "<i2") != c->info.sixteen || std::stoull(m[3]) != columns)
    throw probe_error(path.string() + " does not hold the frames its meta.json's settings make");
  // A row cut short (a recording that was killed while it wrote) is left out.
  c->row_count = (bytes.size() - npy_header_size) / row_bytes;
  c->rows.assign(bytes.begin() + npy_header_size, bytes.begin() + npy_header_size + c->row_count * row_bytes);
}

recording_contents read_recording(const std::string& dir) {
  recording_contents c;
  const fs::path meta_path = fs::path(dir) / "meta.json";
  nlohmann::json meta = nlohmann::json::parse(read_file(meta_path, 1 << 24), nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) throw probe_error(meta_path.string() + " is no JSON object");
  c.info = run_info_of(settings_of(meta, meta_path.string()));
  if (c.info.lines < 1) throw probe_error(meta_path.string() + ": a sweep of no lines");
  read_lines(fs::path(dir) / "lines.npy", &c);
  if (const auto ports = meta.find("ports"); ports != meta.end() && ports->is_object())
    for (int k = 0; k < 2; ++k)
      if (const auto p = ports->find(std::to_string(probe_stream_ports[k])); p != ports->end() && p->is_object())
        c.counts[k] = counts_of(*p);
  c.start_time = text_of(meta, "start_time");
  c.stop_time = text_of(meta, "stop_time");
  c.stopped_by = text_of(meta, "stopped_by");
  c.host = text_of(meta, "host");
  return c;
}

py::object open_recording(const std::string& dir) {
  scan_record r;
  {
    py::gil_scoped_release nogil;
    const recording_contents c = read_recording(dir);
    scan_block block = block_create(c.info, 0, 0);
    line_tracker tracker = tracker_create(c.info.lines);
    for (size_t k = 0; k < c.row_count; ++k) {
      const uint8_t* frame = c.rows.data() + k * c.info.frame_size;
      const uint64_t place = tracker_receive(&tracker, frame_line(frame, c.info.sixteen));
      if (place != no_place) block_put(&block, place, frame, std::numeric_limits<double>::quiet_NaN(), true);
    }
    block.counts = c.counts;
    r.block = std::make_shared<const scan_block>(std::move(block));
    r.host = c.host;
    r.start_time = c.start_time;
    r.stop_time = c.stop_time;
    r.stopped_by = c.stopped_by;
    r.recording = dir;
  }
  return py::cast(py_scan(std::move(r)));
}

}  // namespace

void bind_recording(py::module_& m) { m.def("open_recording", &open_recording, py::arg("dir")); }
