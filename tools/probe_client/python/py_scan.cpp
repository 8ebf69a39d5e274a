// probe.Scan: a scan's lines as numpy arrays with their geometry, its B-mode picture and its DICOM
// file, all through the tool's own code; probe.store: a bmode.dcm to an archive.

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

#include <unistd.h>

#include "probe_python.h"
#include "sinks/bmode/bmode.h"
#include "sinks/dicom/bmode_dicom.h"
#include "sinks/dicom/dicom_store.h"
#include "sinks/recording/npy.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"

namespace fs = std::filesystem;

namespace {

// An array over memory the block owns: the capsule keeps the block alive as long as the array.
py::array view(const std::shared_ptr<const scan_block>& block, const py::dtype& type,
               std::vector<py::ssize_t> shape, const void* data) {
  // The heap copy of the shared_ptr is one more reference to the block. The capsule deletes it
  // when numpy lets go of the array's base, so an array may outlive the Scan it came from.
  auto* owner = new std::shared_ptr<const scan_block>(block);
  py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<const scan_block>*>(p); });
  // Empty strides mean rows packed in C order. Passing a base makes numpy use the memory in place;
  // without one, pybind11 would copy it.
  py::array a(type, std::move(shape), {}, data, base);
  // The block is const and shared by several arrays and by the drawing code, so a write from
  // Python would change what all of them see.
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

// An array that owns its values.
template <typename T>
py::array owned(std::vector<T> values, std::vector<py::ssize_t> shape) {
  // The vector moves to the heap before its data pointer is taken, so the array points at storage
  // that stays put until the capsule deletes it.
  auto* owner = new std::vector<T>(std::move(values));
  py::capsule base(owner, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  py::array_t<T> a(std::move(shape), owner->data(), base);
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

// The member pointer picks which count to report, so one function serves lost, late, bad and
// received. counts[k] belongs to the port at the same index of probe_stream_ports.
py::dict per_port(const std::array<port_counts, 2>& counts, uint64_t port_counts::*field) {
  py::dict d;
  for (int k = 0; k < 2; ++k) d[py::int_(probe_stream_ports[k])] = counts[k].*field;
  return d;
}

// The sweep a picture shows: the one asked for, else the last whole one, else the only partial one.
uint64_t picture_sweep(const scan_block& b, std::optional<uint64_t> asked) {
  const auto lines = static_cast<uint64_t>(b.info.lines);
  // This must come before the division below: with no rows and first_place 0, the unsigned
  // first_place + rows - 1 would wrap to a huge number.
  if (b.rows == 0) throw probe_error("the scan holds no line to draw");
  // Sweeps are numbered from the start of the run, not of the block. With 128 lines, first_place
  // 100 and 200 rows, the places are 100 to 299, so first is 0 and last is 2.
  const uint64_t first = b.first_place / lines, last = (b.first_place + b.rows - 1) / lines;
  if (asked) {
    // A partial sweep at either end may be asked for; only one that has no row in the block at all
    // is refused.
    if (*asked < first || *asked > last)
      throw py::value_error("sweep " + std::to_string(*asked) + " refused: the scan holds sweeps " +
                            std::to_string(first) + " to " + std::to_string(last));
    return *asked;
  }
  // Without a whole sweep the rows can still touch two: 128 lines and places 100 to 149 give parts
  // of sweeps 0 and 1, and the later one, 1, is taken.
  return block_last_whole_sweep(b).value_or(last);
}

// The apex is in pixels of the image and may be fractional; pixel_mm turns distances from it into
// mm, as extent does.
struct bmode_picture {
  py::array image;
  double pixel_mm = 0, apex_x = 0, apex_y = 0;
  uint64_t sweep = 0;
};

// Options and sweep are checked before any drawing. The result is a new picture with its own
// pixels, so it does not depend on the scan afterwards.
bmode_picture draw(const py_scan& scan, float range_db, int height, std::optional<uint64_t> asked) {
  check_picture(range_db, height);
  const scan_block& b = *scan.record().block;
  if (b.info.points < 2) throw probe_error("lines of fewer than 2 points make no picture");
  const uint64_t sweep = picture_sweep(b, asked);
  grey_image image;
  {
    // Only C++ data is touched in this scope, so other Python threads can run while the picture is
    // drawn. The numpy array is made after it, because creating Python objects needs the GIL.
    py::gil_scoped_release nogil;
    std::vector<float> samples;
    std::vector<uint8_t> present;
    block_sweep_lines(b, sweep, &samples, &present);
    image = bmode_image(sector_of(b.info), samples, present, {range_db, height});
  }
  bmode_picture p;
  const int w = image.width, h = image.height;
  p.pixel_mm = image.pixel_m * 1e3;
  p.apex_x = image.apex_x;
  p.apex_y = image.apex_y;
  p.sweep = sweep;
  // numpy's shape is rows first, so height comes before width. The pixels are moved, not copied,
  // and the image is empty of them from here on.
  p.image = owned(std::move(image.pixels), {h, w});
  return p;
}

// lines.npy of the block's rows, as a recording keeps them, for the DICOM code to read.
std::vector<uint64_t> write_rows(const scan_block& b, int dir, const std::string& path) {
  npy_writer npy;
  // Each row has one column more than the points: column 0 holds the line number and the samples
  // follow, all in the one sample type.
  const size_t columns = static_cast<size_t>(b.info.points) + 1, width = block_sample_bytes(b.info);
  if (!npy_create(&npy, dir, recording_lines_file, b.info.sixteen ? npy_type::int16 : npy_type::int8, columns))
    throw probe_error("cannot write " + path);
  // One buffer serves every row. With int16 samples the line number's column is two bytes wide and
  // only its first is written below; the second keeps the zero from this fill.
  std::vector<uint8_t> frame(columns * width, 0);
  std::vector<uint64_t> places;
  for (size_t r = 0; r < b.rows; ++r) {
    // Lost rows are left out, so a row's index in the file is not its place. With first_place 10
    // and present 1, 0, 1 the file gets two rows and the returned places are 10 and 12.
    if (!b.present[r]) continue;
    const uint64_t place = b.first_place + r;
    frame[0] = static_cast<uint8_t>(sequence_line(place, b.info.lines));
    // The block's rows have no line number column, so a row there is one sample width shorter: 512
    // int16 points make 1024 bytes, against 1026 in the file.
    const size_t row_bytes = columns * width - width;
    std::copy_n(b.samples.data() + r * row_bytes, row_bytes, frame.data() + width);
    npy_append(&npy, frame.data());
    places.push_back(place);
  }
  if (!npy_close(&npy)) throw probe_error("cannot write " + path);
  return places;
}

// The rows are written to a scratch directory as lines.npy, a bmode_cine describes them with their
// places, sweeps and times, and write_bmode_dicom makes the file that is then renamed to the
// target. Bad options and an empty scan are refused before anything touches the disk.
uint64_t to_dicom(const py_scan& scan, const std::string& path, const dicom_patient& patient, float range_db,
                  int height) {
  check_picture(range_db, height);
  const scan_record& r = scan.record();
  const scan_block& b = *r.block;
  if (b.info.points < 2 || b.rows == 0) throw probe_error("the scan holds no line to make a frame of");
  const auto lines = static_cast<uint64_t>(b.info.lines);
  dicom_written written;
  {
    // Writing can take long, so the GIL is released for the whole block. The probe_errors thrown
    // inside are plain C++ exceptions; unwinding takes the GIL back before pybind11 turns them
    // into Python ones.
    py::gil_scoped_release nogil;
    // A bare name such as scan.dcm has an empty parent path; made absolute, it has the working
    // directory as parent, where the scratch directory can go.
    const fs::path target = fs::absolute(path);
    // Made beside the target, so that the finished file is moved there whole; a directory of its own.
    unique_fd scratch_fd;
    std::string error;
    // A rename cannot cross file systems, which is why the system's temporary directory would not
    // do. The process number keeps processes that write to the same directory apart.
    const auto made = dir_make_fresh(target.parent_path().string(), ".probe-dicom-" + std::to_string(getpid()),
                                     &scratch_fd, &error);
    if (!made) throw probe_error(error);
    const fs::path scratch = *made;
    const shared_dir dir = std::make_shared<const unique_fd>(std::move(scratch_fd));
    std::error_code problem;
    // Runs on every way out of the block, also when write_rows throws. A destructor must not
    // throw, so the error_code form of remove_all is used and its result dropped.
    struct remove_after {
      fs::path dir;
      ~remove_after() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
    } cleanup{scratch};

    bmode_cine cine;
    cine.dir = dir;
    cine.path = scratch.string();
    cine.info = b.info;
    cine.picture = {range_db, height};
    cine.row_places = write_rows(b, dir->get(), (scratch / recording_lines_file).string());
    const uint64_t last = picture_sweep(b, std::nullopt);
    // Rounds up to the first sweep that starts inside the block: with 128 lines, first_place 100
    // gives (100 + 127) / 128 = 1, while first_place 0 gives 0 and 128 gives 1.
    const uint64_t first_whole = (b.first_place + lines - 1) / lines;
    // When the block ends before another sweep begins, the rounded number lies past the last
    // sweep. Places 100 to 120 of 128 lines give last 0 and first_whole 1, so the partial sweep 0
    // becomes the only frame.
    cine.first_sweep = last >= first_whole ? first_whole : last;
    cine.last_sweep = last;
    for (size_t row = 0; row < b.rows; ++row) {
      if (!b.present[row]) continue;
      // Row times are seconds from the record's origin, and the sweep times are ms since 1970: an
      // origin of 5000 ms and a time of 0.25 s give 5250.
      const double ms = r.origin_utc_ms + b.times[row] * 1e3;
      // The first present row of a sweep sets both bounds and later ones widen them. A NaN time
      // compares false both ways, so it leaves bounds that are already known as they are.
      const auto [t, first] = cine.times.try_emplace((b.first_place + row) / lines, sweep_times{ms, ms});
      if (!first) {
        t->second.first_ms = std::min(t->second.first_ms, ms);
        t->second.last_ms = std::max(t->second.last_ms, ms);
      }
    }
    cine.start_time = r.start_time;
    cine.stop_time = r.stop_time;
    cine.settings = settings_json(b.info.settings);
    cine.identity.patient = patient;
    written = write_bmode_dicom(cine);
    // The target is touched only once the file is complete, so a failed write leaves an earlier
    // file of that name as it was. On success the rename replaces it.
    if (written.error.empty()) {
      fs::rename(written.path, target, problem);
      if (problem) written.error = "cannot write " + target.string() + ": " + problem.message();
    }
  }
  // Thrown after the block, when the scratch directory is gone and the GIL is held again. The
  // writer's own error and a failed rename both arrive here through the same text.
  if (!written.error.empty()) throw probe_error(written.error);
  return written.frames;
}

// The kind of exception tells what went wrong: ValueError for a malformed address or calling
// title, ProbeError when there is no file to send, StoreError when the sending itself did not
// succeed. The first two are settled before any connection is made.
std::string store(const std::string& path, const std::string& pacs, const std::string& calling_ae) {
  pacs_address address;
  std::string error;
  if (!parse_pacs_address(pacs, &address, &error)) throw py::value_error("pacs " + pacs + " refused: " + error);
  if (const std::string problem = ae_title_problem(calling_ae); !problem.empty())
    throw py::value_error("calling_ae \"" + calling_ae + "\" refused: " + problem);
  std::error_code problem;
  // With an error_code, a path that does not exist or cannot be examined reads as false instead of
  // throwing, and then ends in the "nothing to store" message below.
  const bool dir = fs::is_directory(path, problem);
  const std::string file = dir ? (fs::path(path) / "bmode.dcm").string() : path;
  if (!fs::is_regular_file(file, problem))
    throw probe_error("nothing to store: " + (dir ? path + " holds no bmode.dcm" : path + " is no file"));
  store_result result;
  {
    py::gil_scoped_release nogil;
    result = dicom_store_file(file, address, calling_ae);
  }
  // The failure text takes a directory: the one given, or the parent of the file given, which is
  // empty for a bare file name.
  if (result.outcome != store_outcome::stored)
    throw store_error(store_failure_text(result, dir ? path : fs::path(path).parent_path().string(), {pacs, calling_ae}));
  return result.message;
}

// Gives, for example, <probe.Scan 256 lines of 512 points, int16, sweep 3>. The sweep appears only
// for a live sweep and the directory only for a recorded scan.
std::string scan_repr(const py_scan& s) {
  const scan_block& b = *s.record().block;
  std::string text = "<probe.Scan " + std::to_string(b.rows) + " lines of " + std::to_string(b.info.points) +
                     " points, " + (b.info.sixteen ? "int16" : "int8");
  if (s.record().sweep) text += ", sweep " + std::to_string(*s.record().sweep);
  if (!s.record().recording.empty()) text += ", recorded in " + s.record().recording;
  return text + ">";
}

}  // namespace

void check_picture(float range_db, int height) {
  // Written as a negated comparison so that NaN is refused too; range_db <= 0 would let it
  // through.
  if (!(range_db > 0)) throw py::value_error("range_db " + std::to_string(range_db) + " refused: it takes a number above 0");
  if (height < picture_height_min || height > picture_height_max)
    throw py::value_error("height " + std::to_string(height) + " refused: it takes " + std::to_string(picture_height_min) +
                          " to " + std::to_string(picture_height_max));
}

dicom_patient checked_patient(const std::string& name, const std::string& id, const std::string& description) {
  // Each field's name, as Python callers spell it, stands beside its text and its rule. The loop
  // stops at the first text refused, so with several bad ones the error names the earliest in this
  // order.
  const std::pair<const char*, std::pair<const std::string*, std::string (*)(const std::string&)>> fields[] = {
      {"patient_name", {&name, dicom_name_problem}},
      {"patient_id", {&id, dicom_long_text_problem}},
      {"study_description", {&description, dicom_long_text_problem}}};
  for (const auto& [field, value] : fields)
    if (const std::string problem = dicom_refusal(*value.first, value.second); !problem.empty())
      throw py::value_error(std::string(field) + " " + problem);
  return {name, id, description};
}

double utc_now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whole seconds go through strftime and the milliseconds are added by hand, as strftime has no
// field for them. They are cut, not rounded, so they cannot reach 1000: 1500.9 gives
// 1970-01-01T00:00:01.500Z.
std::string utc_text_of(double ms) {
  const auto whole = static_cast<std::time_t>(std::floor(ms / 1000.0));
  std::tm parts{};
  // The _r form fills the caller's struct; plain gmtime shares a static one, which threads running
  // without the GIL could overwrite.
  gmtime_r(&whole, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char full[80];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(std::fmod(ms, 1000.0)));
  return full;
}

py_scan::py_scan(scan_record record) : record_(std::move(record)) {
  // Taken from record_, since the parameter has been moved from by now. Samples, present flags and
  // times are views into this block; line numbers, angles and depths are computed here and owned
  // by their arrays.
  const auto& block = record_.block;
  const scan_block& b = *block;
  const auto rows = static_cast<py::ssize_t>(b.rows), points = static_cast<py::ssize_t>(b.info.points);
  lines = view(block, b.info.sixteen ? py::dtype::of<int16_t>() : py::dtype::of<int8_t>(), {rows, points},
               b.samples.data());
  // numpy's bool is one byte, so the block's flags are read in place as they lie.
  present = view(block, py::dtype::of<bool>(), {rows}, b.present.data());
  times = view(block, py::dtype::of<double>(), {rows}, b.times.data());
  const sector_geometry g = sector_of(b.info);
  std::vector<int32_t> numbers(b.rows);
  std::vector<double> angles(b.rows);
  for (size_t r = 0; r < b.rows; ++r) {
    numbers[r] = sequence_line(b.first_place + r, b.info.lines);
    angles[r] = line_angle_deg(g, numbers[r]);
  }
  std::vector<double> depths(static_cast<size_t>(points));
  // Depths are the same for every row, so there is one per sample: a first depth of 0.01 m and a
  // step of 0.0005 m put sample 2 at 11 mm.
  for (size_t j = 0; j < depths.size(); ++j) depths[j] = (g.first_depth_m + j * g.depth_step_m) * 1e3;
  line_numbers = owned(std::move(numbers), {rows});
  angles_deg = owned(std::move(angles), {rows});
  depths_mm = owned(std::move(depths), {points});
}

void bind_scan(py::module_& m) {
  py::class_<bmode_picture>(m, "BMode", "A B-mode picture as the tool draws it, with its geometry in mm.")
      .def_readonly("image", &bmode_picture::image, "grey levels, rows x columns (uint8), the apex at the top")
      .def_readonly("pixel_mm", &bmode_picture::pixel_mm, "the edge of one square pixel, in mm")
      .def_readonly("apex_x", &bmode_picture::apex_x, "the apex, in pixels from the left (x to the right)")
      .def_readonly("apex_y", &bmode_picture::apex_y, "the apex, in pixels from the top (y with depth)")
      .def_readonly("sweep", &bmode_picture::sweep, "the sweep it shows")
      .def_property_readonly(
          "extent",
          [](const bmode_picture& p) {
            // For 800 x 600 pixels of 0.2 mm with the apex at (399.5, 0), this gives left -80,
            // right 80, bottom 119.9 and top -0.1. Bottom is the larger number because y grows
            // with depth.
            const auto h = static_cast<double>(p.image.shape(0)), w = static_cast<double>(p.image.shape(1));
            // Pixel centres lie at whole pixels; the edges half a pixel beyond.
            return py::make_tuple((-0.5 - p.apex_x) * p.pixel_mm, (w - 0.5 - p.apex_x) * p.pixel_mm,
                                  (h - 0.5 - p.apex_y) * p.pixel_mm, (-0.5 - p.apex_y) * p.pixel_mm);
          },
          "(left, right, bottom, top) in mm from the apex, for matplotlib's imshow(extent=...)")
      .def("__repr__", [](const bmode_picture& p) {
        return "<probe.BMode " + std::to_string(p.image.shape(1)) + " x " + std::to_string(p.image.shape(0)) +
               " pixels of " + std::to_string(p.pixel_mm) + " mm, sweep " + std::to_string(p.sweep) + ">";
      });

  // No constructor is bound, so Python gets a Scan only from functions such as open_recording. The
  // arrays are the ones made by py_scan's constructor, while the other properties read the record
  // at each access.
  py::class_<py_scan>(m, "Scan", "A scan's lines in the sweep order, with their geometry and losses.")
      .def_readonly("lines", &py_scan::lines, "samples, one row per place of the sweep order (int8 or int16)")
      .def_readonly("line_numbers", &py_scan::line_numbers, "the line of each row")
      .def_readonly("present", &py_scan::present, "False for a row whose frame was lost (its samples are 0)")
      .def_readonly("angles_deg", &py_scan::angles_deg, "each row's angle from the sector's middle, degrees")
      .def_readonly("depths_mm", &py_scan::depths_mm, "each sample's depth, mm")
      .def_readonly("times", &py_scan::times, "each row's arrival, seconds since the scan began (NaN: lost)")
      .def_property_readonly("settings", [](const py_scan& s) { return s.record().block->info.settings; })
      .def_property_readonly("first_place", [](const py_scan& s) { return s.record().block->first_place; },
                             "the place in the run's sweep order of row 0")
      .def_property_readonly("sweep", [](const py_scan& s) { return s.record().sweep; },
                             "for a live sweep, its number in the run; None for a whole scan")
      .def_property_readonly("missed", [](const py_scan& s) { return s.record().block->missed; },
                             "sweeps the queue dropped, unseen, since the sweep handed over before")
      .def_property_readonly("ended", [](const py_scan& s) { return s.record().block->ended; },
                             "for a live sweep, the sweeps the scan had ended when it was handed over")
      .def_property_readonly("newest", [](const py_scan& s) { return s.record().block->newest; },
                             "for a live sweep, the newest sweep the scan had ended when it was handed over")
      .def_property_readonly("arrived", [](const py_scan& s) {
        // Seconds since that clock's own zero, not since 1970, so it cannot be compared with
        // start_time or stop_time.
        return std::chrono::duration<double>(s.record().block->last_arrival.time_since_epoch()).count();
      }, "when its last frame arrived, on the clock of time.monotonic()")
      .def_property_readonly("handed", [](const py_scan& s) {
        return std::chrono::duration<double>(s.record().block->handed.time_since_epoch()).count();
      }, "for a live sweep, when the queue handed it over, on the clock of time.monotonic()")
      .def_property_readonly("lost", [](const py_scan& s) { return per_port(s.record().block->counts, &port_counts::lost); },
                             "frames lost per port (7539, 7540)")
      .def_property_readonly("late", [](const py_scan& s) {
        return per_port(s.record().block->counts, &port_counts::out_of_order);
      }, "frames that came after a later one, per port")
      .def_property_readonly("bad", [](const py_scan& s) { return per_port(s.record().block->counts, &port_counts::bad); },
                             "frames of a wrong size or line number, per port")
      .def_property_readonly("received", [](const py_scan& s) {
        return per_port(s.record().block->counts, &port_counts::received);
      })
      .def_property_readonly("start_time", [](const py_scan& s) { return s.record().start_time; })
      .def_property_readonly("stop_time", [](const py_scan& s) { return s.record().stop_time; })
      .def_property_readonly("stopped_by", [](const py_scan& s) { return s.record().stopped_by; })
      .def_property_readonly("recording", [](const py_scan& s) -> py::object {
        // An empty string means not recorded, which Python sees as None; Path("") would read as
        // the current directory.
        if (s.record().recording.empty()) return py::none();
        return py::module_::import("pathlib").attr("Path")(s.record().recording);
      }, "the recording directory, or None")
      .def("bmode", &draw, py::arg("range_db") = 50.0f, py::arg("height") = 600, py::arg("sweep") = py::none(),
           "The B-mode picture of one sweep (default: the last whole one), as bmode.png draws it.")
      .def(
          "to_dicom",
          [](const py_scan& s, const std::string& path, const std::string& name, const std::string& id,
             const std::string& description, float range_db, int height) {
            // The patient's texts are checked while the arguments are put together, so a refused
            // one raises ValueError before to_dicom creates anything.
            return to_dicom(s, path, checked_patient(name, id, description), range_db, height);
          },
          py::arg("path"), py::arg("patient_name") = dicom_default_patient_name,
          py::arg("patient_id") = dicom_default_patient_id,
          py::arg("study_description") = dicom_default_study_description, py::arg("range_db") = 50.0f,
          py::arg("height") = 600, "Writes the scan's sweeps as bmode.dcm does; returns the frames written.")
      .def("__len__", [](const py_scan& s) { return s.record().block->rows; })
      .def("__repr__", &scan_repr);

  m.def("store", &store, py::arg("path"), py::arg("pacs"), py::arg("calling_ae") = dicom_default_calling_ae,
        "Sends a bmode.dcm (or a recording directory's) to the archive AE@HOST:PORT; returns what came of it.");
}
