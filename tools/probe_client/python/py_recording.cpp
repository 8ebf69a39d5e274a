// probe.open_recording: a recording directory read back as the Scan its scan returned, through
// the tool's recording reader (sinks/recording/recording_reader.h): finished, cut off by a crash
// or a kill, or made before times.npy. Its rows go through the tool's own sweep tracker again,
// which places them as it placed them while they arrived. The files are checked as hostile input:
// whatever does not fit is refused with what is wrong, a torn last row is cut, never trusted.

#include <cmath>
#include <limits>

#include "probe_python.h"
#include "receive/client_sweep.h"
#include "sinks/recording/recording_reader.h"

namespace {

py::object open_recording(const std::string& dir) {
  scan_record r;
  {
    py::gil_scoped_release nogil;
    std::string error;
    const auto rec = recording_reader::open(dir, &error);
    if (!rec) throw probe_error(error);
    const run_info& info = rec->info();
    scan_block block = block_create(info, rec->first_place(), 0);
    line_tracker tracker = tracker_create(info.lines);
    tracker.next = rec->first_place();
    std::vector<uint8_t> frame(rec->row_bytes());
    for (uint64_t k = 0; k < rec->rows(); ++k) {
      if (!rec->row(k, frame.data())) throw probe_error(dir + "/lines.npy: row " + std::to_string(k) + " cannot be read");
      const uint64_t place = tracker_receive(&tracker, frame_line(frame.data(), info.sixteen));
      // Times spread evenly over an older recording are a guess, not arrivals: NaN, as times not known.
      const auto t = rec->times() == recording_times::recorded ? rec->time(k) : std::nullopt;
      const double seconds = t.value_or(std::numeric_limits<double>::quiet_NaN());
      if (place != no_place) block_put(&block, place, frame.data(), seconds, true);
    }
    block.counts = rec->ports();
    r.block = std::make_shared<const scan_block>(std::move(block));
    const auto text = [&rec](const char* key) {
      const auto it = rec->meta().find(key);
      return it != rec->meta().end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    r.host = text("host");
    r.start_time = text("start_time");
    r.stop_time = text("stop_time");
    r.stopped_by = rec->stopped_by();
    r.recording = dir;
    r.origin_utc_ms = rec->time_zero_ms().value_or(0);
  }
  return py::cast(py_scan(std::move(r)));
}

}  // namespace

void bind_recording(py::module_& m) { m.def("open_recording", &open_recording, py::arg("dir")); }
