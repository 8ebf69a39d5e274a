// The recording as it lies on disk, without a firmware: what a kill at any row leaves, what
// `finish` makes of it, the reader against hostile directories, the directory a recording may
// take, and the counts of a span that begins mid-run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client_support.h"
#include "link/client_settings.h"
#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"
#include "sinks/recording/recording_finish.h"
#include "sinks/recording/recording_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr int lines = 10, points = 50;

run_info small_run(bool sixteen = true) {
  probe_settings s = probe_settings_defaults();
  s.data[number_of_line] = lines;
  s.data[number_of_point_msb] = 0;
  s.data[number_of_point_lsb] = points;
  s.data[decimation] = 8;
  s.data[number_of_bit] = sixteen ? 16 : 8;
  s.data[start] = 1;
  return run_info_of(s);
}

// The frame the firmware would send at `place`: its line number, then an echo that moves with it.
std::vector<uint8_t> frame_at(const run_info& info, uint64_t place, int line = -1) {
  const int number = line >= 0 ? line : sequence_line(place, lines);
  std::vector<uint8_t> f(info.frame_size);
  const size_t width = info.sixteen ? 2 : 1;
  f[0] = static_cast<uint8_t>(number);
  for (int j = 0; j < points; ++j) {
    const auto v = static_cast<int16_t>(std::lround(90.0 * std::sin(0.9 * j) * std::exp(-(j - 5.0 - 3.0 * number) *
                                                                                       (j - 5.0 - 3.0 * number) / 8.0)));
    f[width * (j + 1)] = static_cast<uint8_t>(v & 0xFF);
    if (width == 2) f[width * (j + 1) + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
  return f;
}

class RecordingOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_directory("recording");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }
  // A recording of `info` in `path`, which began at `next` in the run's order.
  std::unique_ptr<recording> open(const run_info& info, const std::string& path, run_progress at_start = {},
                                  progress_source source = {}) {
    recording_options o;
    o.dir = path;
    o.height = 120;
    std::string error;
    if (!source) source = [at_start] { return at_start; };
    auto rec = recording::open(dir_open(path), o, info, source, &error);
    EXPECT_TRUE(rec) << error;
    return rec;
  }
  std::string dir;
};

struct on_disk {
  uint64_t header_rows = 0, whole_rows = 0, times_header = 0, times_rows = 0;
  nlohmann::json meta;
  ino_t meta_inode = 0;
};

on_disk look(const std::string& dir, size_t row_bytes) {
  on_disk d;
  npy_file npy;
  EXPECT_TRUE(read_npy(dir + "/lines.npy", &npy));
  d.header_rows = npy.rows;
  d.whole_rows = npy.data.size() / row_bytes;
  npy_file times;
  EXPECT_TRUE(read_npy(dir + "/times.npy", &times));
  d.times_header = times.rows;
  d.times_rows = times.data.size() / 8;
  d.meta = nlohmann::json::parse(file_text(dir + "/meta.json"), nullptr, false);
  struct stat st {};
  stat((dir + "/meta.json").c_str(), &st);
  d.meta_inode = st.st_ino;
  return d;
}

// A kill at any row leaves a recording numpy reads: lines.npy's header counts at least every row
// up to the last sweep completed before that row and never more than the file holds, times.npy's
// header never fewer than lines.npy's with a time for each, meta.json whole JSON that says it is
// recording. The times go to the disk only when a sweep completes, and meta.json is replaced at
// most once a second. At the end the counts of meta.json and the frames of bmode.dcm agree.
TEST_F(RecordingOnDisk, EveryRowLeavesARecordingThatReads) {
  const run_info info = small_run();
  // Place 19, the last of sweep 1, is lost: that sweep completes when place 20 passes over it.
  // A frame with a line number the sweep has not is kept as a row, in no sweep.
  std::vector<std::pair<uint64_t, int>> arrivals;
  for (uint64_t p = 0; p < 36; ++p) {
    if (p == 19) continue;
    arrivals.emplace_back(p, -1);
    if (p == 25) arrivals.emplace_back(no_place, 200);
  }
  const auto started = std::chrono::steady_clock::now();
  auto rec = open(info, dir);
  ASSERT_TRUE(rec);
  const on_disk at_open = look(dir, info.frame_size);
  EXPECT_EQ(at_open.meta["state"], "recording");
  uint64_t complete_rows = 0;  // rows up to the end of the last sweep completed
  uint64_t passed = 0, times_writes = 0, last_times_rows = 0, meta_writes = 0;
  ino_t meta_inode = at_open.meta_inode;
  for (size_t k = 0; k < arrivals.size(); ++k) {
    const auto [place, line] = arrivals[k];
    const std::vector<uint8_t> f = frame_at(info, place == no_place ? 0 : place, line);
    const uint64_t completed_before = passed / lines;
    rec->take_line({0, place, f.data(), std::chrono::steady_clock::now()});
    if (place != no_place) passed = std::max(passed, place + 1);
    // The row that completed a sweep (or passed over its end) is in the file when it returns.
    if (passed / lines > completed_before) complete_rows = k + 1;
    const on_disk d = look(dir, info.frame_size);
    SCOPED_TRACE("after row " + std::to_string(k));
    EXPECT_EQ(d.whole_rows, k + 1) << "each row is written as it comes";
    EXPECT_LE(d.header_rows, d.whole_rows);
    EXPECT_GE(d.header_rows, complete_rows);
    EXPECT_GE(d.times_header, d.header_rows) << "times.npy's header counts at least lines.npy's rows";
    EXPECT_GE(d.times_rows, d.header_rows) << "each row lines.npy counts has its time";
    ASSERT_TRUE(d.meta.is_object()) << "meta.json is whole JSON at every instant";
    EXPECT_EQ(d.meta["state"], "recording");
    if (d.times_rows != last_times_rows) ++times_writes, last_times_rows = d.times_rows;
    if (d.meta_inode != meta_inode) ++meta_writes, meta_inode = d.meta_inode;
  }
  EXPECT_EQ(times_writes, 3u) << "times.npy grows once a sweep, not once a row";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(meta_writes, static_cast<uint64_t>(seconds) + 1) << "meta.json replaced at most about once a second";

  recording_summary s;
  s.stop_time = utc_now();
  s.stopped_by = "sweeps";
  testing::internal::CaptureStderr();
  ASSERT_EQ(rec->finish(s), 0);
  testing::internal::GetCapturedStderr();
  const on_disk end = look(dir, info.frame_size);
  EXPECT_EQ(end.header_rows, arrivals.size());
  EXPECT_EQ(end.times_header, arrivals.size());
  EXPECT_EQ(end.meta["state"], "finished");
  EXPECT_EQ(end.meta["sweeps_complete"], 3);
  EXPECT_EQ(end.meta["bmode_dcm"]["frames"], 3) << "bmode.dcm holds the sweeps meta.json counts";
  EXPECT_EQ(rec->dicom_frames(), 3u);
  for (const char* left : {".meta.json.room", ".meta.json.part", ".bmode.dcm.part", ".bmode.png.part"})
    EXPECT_FALSE(fs::exists(dir + "/" + left)) << left;
}

// A recording begun mid-run counts the losses of its own span: a late frame that fills a place
// lost before it began is out of order in it, and takes nothing off the losses it saw itself.
TEST_F(RecordingOnDisk, ASpanBegunMidRunCountsOnlyItsOwnLosses) {
  const run_info info = small_run();
  run_progress at_start;
  at_start.counts[0] = {30, 5, 0, 0, 2, 0};
  at_start.next = {35, 35};
  run_progress now = at_start;
  auto rec = open(info, dir, at_start, [&now] { return now; });
  ASSERT_TRUE(rec);
  // Place 33 comes late (the run had lost it before the recording), then 35 to 49 less 40, 41, 42.
  const std::vector<uint64_t> places = {33, 35, 36, 37, 38, 39, 43, 44, 45, 46, 47, 48, 49};
  for (const uint64_t p : places) {
    const auto f = frame_at(info, p);
    rec->take_line({0, p, f.data(), std::chrono::steady_clock::now()});
  }
  // What the run's tracker counts by then: one loss filled, three new ones.
  now.counts[0] = {30 + places.size(), 5 - 1 + 3, 1, 0, 2, 7};
  now.next = {50, 50};
  recording_summary s;
  s.progress = now;
  s.stopped_by = "record stop";
  testing::internal::CaptureStderr();
  ASSERT_EQ(rec->finish(s), 0);
  testing::internal::GetCapturedStderr();
  const nlohmann::json meta = read_meta(dir);
  const nlohmann::json& port = meta["ports"]["7539"];
  EXPECT_EQ(port["received"], places.size());
  EXPECT_EQ(port["lost"], 3) << port.dump();
  EXPECT_EQ(port["out_of_order"], 1);
  EXPECT_EQ(port["dropped_on_request"], 0) << "the drops were before it";
  EXPECT_EQ(port["foreign"], 7);
  EXPECT_EQ(meta["first_place"], 35);
  // Whole sweeps from its first place on: sweep 4 (places 40 to 49).
  EXPECT_EQ(meta["sweeps_complete"], 1);
  EXPECT_EQ(meta["bmode_dcm"]["frames"], 1);
}

// What a kill leaves: a copy of the directory taken between two rows, with the start of a row
// that did not end. `finish` cuts that row, counts every whole one, gives the rows whose time was
// not yet written NaN, and makes bmode.png, bmode.dcm and meta.json as the end would; a second
// `finish` changes nothing.
TEST_F(RecordingOnDisk, FinishEndsWhatAKillLeft) {
  const run_info info = small_run(false);
  const std::string live = dir + "/live", cut = dir + "/cut";
  fs::create_directories(live);
  fs::create_directories(cut);
  auto rec = open(info, live);
  ASSERT_TRUE(rec);
  for (uint64_t p = 0; p < 27; ++p) {
    const auto f = frame_at(info, p);
    rec->take_line({0, p, f.data(), std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * p)});
  }
  for (const char* name : {"lines.npy", "times.npy", "meta.json"}) fs::copy_file(live + "/" + name, cut + "/" + name);
  {
    std::ofstream torn(cut + "/lines.npy", std::ios::app | std::ios::binary);
    torn.write(reinterpret_cast<const char*>(frame_at(info, 27).data()), 17);
  }
  rec.reset();

  finish_report report;
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_EQ(recording_finish(cut, {}, &report, &error), 0) << error;
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(report.was_finished);
  EXPECT_EQ(report.header_rows, 20u) << "the header counted the two sweeps completed";
  EXPECT_EQ(report.rows_kept, 27u);
  EXPECT_EQ(report.torn_bytes, 17u);
  EXPECT_EQ(report.rows_without_time, 7u);
  EXPECT_EQ(report.sweeps_complete, 2u);

  npy_file npy, times;
  ASSERT_TRUE(read_npy(cut + "/lines.npy", &npy));
  EXPECT_EQ(npy.rows, 27u);
  EXPECT_EQ(npy.data.size(), 27u * info.frame_size) << "the torn row is cut";
  ASSERT_TRUE(read_npy(cut + "/times.npy", &times));
  ASSERT_EQ(times.rows, 27u);
  ASSERT_EQ(times.data.size(), 27u * 8);
  const auto* t = reinterpret_cast<const double*>(times.data.data());
  EXPECT_TRUE(std::isfinite(t[19]) && std::isnan(t[20]) && std::isnan(t[26]));
  const nlohmann::json meta = read_meta(cut);
  EXPECT_EQ(meta["state"], "finished");
  EXPECT_EQ(meta["stopped_by"], "cut off");
  EXPECT_EQ(meta["lines_received"], 27);
  EXPECT_EQ(meta["sweeps_complete"], 2);
  EXPECT_EQ(meta["finished_afterwards"]["torn_bytes_cut"], 17);
  EXPECT_EQ(meta["bmode_dcm"]["frames"], 2);
  EXPECT_EQ(meta["bmode"]["sweep"], 1) << "bmode.png shows the last sweep completed";
  EXPECT_TRUE(fs::exists(cut + "/bmode.png"));

  const auto before = directory_listing(cut);
  finish_report again;
  ASSERT_EQ(recording_finish(cut, {}, &again, &error), 0) << error;
  EXPECT_TRUE(again.was_finished);
  EXPECT_EQ(directory_listing(cut), before) << "a finished recording is left as it is";
}

// A recording made before times.npy and "state" still opens: finished when it says why it
// stopped, its rows' times spread from start_time to stop_time, and said so. One cut off then
// held only a placeholder: that gets a clear message.
TEST_F(RecordingOnDisk, AnOlderRecordingOpensWithItsTimesDerived) {
  const run_info info = small_run();
  auto rec = open(info, dir);
  ASSERT_TRUE(rec);
  for (uint64_t p = 0; p < 20; ++p) {
    const auto f = frame_at(info, p);
    rec->take_line({0, p, f.data(), std::chrono::steady_clock::now()});
  }
  recording_summary s;
  s.start_time = "2024-05-01T12:00:00.000Z";
  s.stop_time = "2024-05-01T12:00:02.000Z";
  s.stopped_by = "sweeps";
  testing::internal::CaptureStderr();
  ASSERT_EQ(rec->finish(s), 0);
  testing::internal::GetCapturedStderr();
  nlohmann::json meta = read_meta(dir);
  for (const char* key : {"state", "time_zero", "first_place", "times_npy", "dicom", "picture", "bmode_dcm"}) meta.erase(key);
  for (auto& port : meta["ports"]) port.erase("foreign");
  std::ofstream(dir + "/meta.json") << meta.dump(2);
  fs::remove(dir + "/times.npy");

  std::string error;
  const auto old = recording_reader::open(dir, &error);
  ASSERT_TRUE(old) << error;
  EXPECT_TRUE(old->finished());
  EXPECT_TRUE(old->legacy());
  EXPECT_EQ(old->rows(), 20u);
  EXPECT_EQ(old->times(), recording_times::derived);
  ASSERT_TRUE(old->time(10).has_value());
  EXPECT_DOUBLE_EQ(*old->time(10), 1.0);
  EXPECT_NE(old->notes().back().find("spread evenly"), std::string::npos);

  std::ofstream(dir + "/meta.json") << std::string("{\"stopped_by\": \"still recording\"}") + std::string(300, ' ');
  EXPECT_FALSE(recording_reader::open(dir, &error));
  EXPECT_NE(error.find("holds no settings"), std::string::npos) << error;
}

struct hostile_case {
  const char* name;
  std::function<void(const std::string& dir, nlohmann::json* meta)> spoil;
  const char* message;  // part of the refusal
};

class HostileRecording : public RecordingOnDisk, public testing::WithParamInterface<hostile_case> {};

// A directory that is not what the tool wrote is refused with a message that names what is wrong,
// never an exception or a wait.
TEST_P(HostileRecording, IsRefusedWithWhatIsWrong) {
  const hostile_case& c = GetParam();
  const run_info info = small_run();
  {
    auto rec = open(info, dir);
    ASSERT_TRUE(rec);
    for (uint64_t p = 0; p < 12; ++p) {
      const auto f = frame_at(info, p);
      rec->take_line({0, p, f.data(), std::chrono::steady_clock::now()});
    }
  }
  nlohmann::json meta = read_meta(dir);
  c.spoil(dir, &meta);
  if (!meta.is_null()) std::ofstream(dir + "/meta.json") << meta.dump();
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  const auto rec = recording_reader::open(dir, &error);
  EXPECT_FALSE(rec) << c.name;
  EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "no wait";
}

// A FIFO in a file's place: should the reader wait on it, a writer comes after two seconds and
// lets it go on, so that the wait shows as one rather than as a test that never ends.
void fifo_in_place_of(const std::string& path) {
  fs::remove(path);
  mkfifo(path.c_str(), 0600);
  std::thread([path] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int k = 0; k < 50; ++k, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) return static_cast<void>(close(fd));
    }
  }).detach();
}

void replace_file(const std::string& path, const std::string& bytes) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, HostileRecording,
    testing::Values(
        hostile_case{"HugeLineCount", [](auto, auto* m) { (*m)["settings"]["raw"]["number_of_line"] = 1e30; },
                     "settings.raw.number_of_line is 1e+30, not a whole number from 0 to 255"},
        hostile_case{"NegativeByte", [](auto, auto* m) { (*m)["settings"]["raw"]["angle"] = -3; },
                     "settings.raw.angle is -3"},
        hostile_case{"ByteAsText", [](auto, auto* m) { (*m)["settings"]["raw"]["number_of_bit"] = "16"; },
                     "settings.raw.number_of_bit is \"16\""},
        hostile_case{"ValueTheFirmwareNeverStores", [](auto, auto* m) { (*m)["settings"]["raw"]["number_of_line"] = 3; },
                     "settings.raw.number_of_line is 3, no value the firmware stores"},
        hostile_case{"MissingByte", [](auto, auto* m) { (*m)["settings"]["raw"].erase("delay_lsb"); },
                     "settings.raw.delay_lsb is missing"},
        hostile_case{"SettingsNoObject", [](auto, auto* m) { (*m)["settings"] = nlohmann::json::array({1, 2}); },
                     "settings is [1,2], not an object"},
        hostile_case{"NoSettings", [](auto, auto* m) { m->erase("settings"); }, "settings is missing"},
        hostile_case{"StateUnknown", [](auto, auto* m) { (*m)["state"] = "paused"; }, "state is \"paused\""},
        hostile_case{"FirstPlaceNegative", [](auto, auto* m) { (*m)["first_place"] = -1; }, "first_place is -1"},
        hostile_case{"TimeZeroNoTime", [](auto, auto* m) { (*m)["time_zero"] = 5; }, "time_zero is 5"},
        hostile_case{"CountAsFraction", [](auto, auto* m) { (*m)["ports"]["7540"]["lost"] = 2.5; },
                     "ports.7540.lost is 2.5"},
        hostile_case{"PortMissing", [](auto, auto* m) { (*m)["ports"].erase("7539"); }, "ports.7539 is missing"},
        hostile_case{"PatientNameWithTooManyGroups",
                     [](auto, auto* m) { (*m)["dicom"]["patient_name"] = "a=b=c=d"; },
                     "dicom.patient_name is refused: a name has at most 3 component groups"},
        hostile_case{"PictureHeightTooLarge", [](auto, auto* m) { (*m)["picture"]["height"] = 1u << 31; },
                     "picture.height is 2147483648"},
        hostile_case{"NotAnObject", [](auto, auto* m) { *m = nlohmann::json::array(); }, "not a JSON object"},
        hostile_case{"NoJson", [](const std::string& d, auto* m) { *m = nullptr, replace_file(d + "/meta.json", "{\"a\": "); },
                     "meta.json: it is no JSON"},
        hostile_case{"DeepNesting",
                     [](const std::string& d, auto* m) {
                       *m = nullptr;
                       replace_file(d + "/meta.json", std::string(100000, '[') + std::string(100000, ']'));
                     },
                     "nests deeper than 16 levels"},
        hostile_case{"HugeMeta",
                     [](const std::string& d, auto* m) {
                       *m = nullptr;
                       replace_file(d + "/meta.json", "\"" + std::string(17 << 20, 'x') + "\"");
                     },
                     "more than a recording's meta.json"},
        hostile_case{"MetaIsAFifo",
                     [](const std::string& d, auto* m) {
                       *m = nullptr;
                       fifo_in_place_of(d + "/meta.json");
                     },
                     "meta.json: it is not a regular file"},
        hostile_case{"MetaIsALink",
                     [](const std::string& d, auto* m) {
                       fs::rename(d + "/meta.json", d + "/elsewhere.json");
                       fs::create_symlink(d + "/elsewhere.json", d + "/meta.json");
                       *m = nullptr;
                     },
                     "meta.json: it is a symbolic link"},
        hostile_case{"LinesMissing", [](const std::string& d, auto*) { fs::remove(d + "/lines.npy"); },
                     "lines.npy: it is missing"},
        hostile_case{"LinesNoNpy", [](const std::string& d, auto*) { replace_file(d + "/lines.npy", "PK\x03\x04 zip"); },
                     "lines.npy: it is no .npy file"},
        hostile_case{"LinesOtherWidth",
                     [](const std::string& d, auto*) { replace_file(d + "/lines.npy", npy_header(npy_type::int8, 0, 51)); },
                     "it holds int8, the settings' 16-bit lines are int16"},
        hostile_case{"LinesOtherLength",
                     [](const std::string& d, auto*) { replace_file(d + "/lines.npy", npy_header(npy_type::int16, 0, 40)); },
                     "its rows have 40 elements, the settings' lines 51"},
        hostile_case{"LinesHeaderClaimsHugeText",
                     [](const std::string& d, auto*) {
                       replace_file(d + "/lines.npy", std::string("\x93NUMPY\x02\x00\xff\xff\xff\x7f", 12));
                     },
                     "more than a .npy header holds"},
        hostile_case{"LinesHeaderMalformedShape",
                     [](const std::string& d, auto*) {
                       std::string h = npy_header(npy_type::int16, 0, 51);
                       h.replace(h.find("(0, 51)"), 7, "(0, x1)");
                       replace_file(d + "/lines.npy", h);
                     },
                     "its header's shape is no tuple"},
        hostile_case{"TimesTwoD",
                     [](const std::string& d, auto*) { replace_file(d + "/times.npy", npy_header(npy_type::float64, 0, 2)); },
                     "times.npy: it is no 1-D array of float64"}),
    [](const testing::TestParamInfo<hostile_case>& info) { return std::string(info.param.name); });

// The reader offers every whole row a cut-off lines.npy holds, whatever its header says, and
// never a torn one; it says what it found.
TEST_F(RecordingOnDisk, TheReaderOffersEveryWholeRowAndNoTornOne) {
  const run_info info = small_run();
  {
    auto rec = open(info, dir);
    ASSERT_TRUE(rec);
    for (uint64_t p = 0; p < 14; ++p) {
      const auto f = frame_at(info, p);
      rec->take_line({0, p, f.data(), std::chrono::steady_clock::now()});
    }
  }
  struct row_case {
    const char* name;
    uint64_t header_rows;
    size_t torn;
    uint64_t offered;
    const char* note;
  };
  const std::string whole = file_text(dir + "/lines.npy");
  const row_case cases[] = {
      {"header behind the rows, as after a kill", 10, 0, 14, "all offered"},
      {"a torn last row", 14, 9, 14, "not offered"},
      {"header beyond the file", 20, 0, 14, "only 14 whole ones"},
  };
  for (const row_case& c : cases) {
    replace_file(dir + "/lines.npy",
                 npy_header(npy_type::int16, c.header_rows, points + 1) + whole.substr(128) + std::string(c.torn, '\x7f'));
    std::string error;
    const auto rec = recording_reader::open(dir, &error);
    ASSERT_TRUE(rec) << c.name << ": " << error;
    EXPECT_EQ(rec->rows(), c.offered) << c.name;
    EXPECT_EQ(rec->torn_bytes(), c.torn) << c.name;
    std::vector<uint8_t> row(rec->row_bytes());
    ASSERT_TRUE(rec->row(13, row.data())) << c.name;
    EXPECT_EQ(row, frame_at(info, 13)) << c.name;
    EXPECT_FALSE(rec->row(14, row.data())) << c.name;
    bool noted = false;
    for (const auto& n : rec->notes()) noted = noted || n.find(c.note) != std::string::npos;
    EXPECT_TRUE(noted) << c.name;
  }
}

// ---- the directory a recording takes ----

struct claim_case {
  const char* name;
  std::function<void(const std::string& path, const std::string& outside)> make;
  bool overwrite;
  dir_claim result;
  const char* message;
};

class RecordingDirectory : public RecordingOnDisk, public testing::WithParamInterface<claim_case> {};

// scan --out: a new or empty directory is taken; one that holds anything is refused unless
// --overwrite, which removes what it holds, links as links; a link or a file there is refused.
// Nothing outside the directory changes.
TEST_P(RecordingDirectory, IsTakenOrRefused) {
  const claim_case& c = GetParam();
  const std::string path = dir + "/out", outside = dir + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/precious") << "another user's file";
  std::ofstream(outside + "/own") << "kept";
  c.make(path, outside);
  const auto outside_before = directory_listing(outside);
  std::string message;
  EXPECT_EQ(dir_check_for_recording(path, c.overwrite, &message), c.result) << c.name << ": " << message;
  unique_fd taken;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dir_claim_for_recording(path, c.overwrite, &taken, &message), c.result) << c.name << ": " << message;
  const std::string said = testing::internal::GetCapturedStderr();
  if (c.result == dir_claim::taken) {
    std::vector<std::string> left;
    ASSERT_TRUE(taken);
    ASSERT_TRUE(dir_entries(taken.get(), &left));
    EXPECT_TRUE(left.empty()) << c.name;
    if (c.overwrite && std::string(c.message) != "") {
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
  } else {
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
  }
  EXPECT_EQ(directory_listing(outside), outside_before) << c.name << ": nothing outside changes";
}

INSTANTIATE_TEST_SUITE_P(
    Claims, RecordingDirectory,
    testing::Values(
        claim_case{"Absent", [](auto, auto) {}, false, dir_claim::taken, ""},
        claim_case{"Empty", [](const std::string& p, auto) { fs::create_directories(p); }, false, dir_claim::taken, ""},
        claim_case{"HoldsARecording",
                   [](const std::string& p, auto) {
                     fs::create_directories(p);
                     std::ofstream(p + "/lines.npy") << "x";
                     std::ofstream(p + "/meta.json") << "{}";
                   },
                   false, dir_claim::refused, "already holds 2 entries (a recording?)"},
        claim_case{"HoldsLinksOverwritten",
                   [](const std::string& p, const std::string& o) {
                     fs::create_directories(p + "/inner");
                     fs::create_symlink(o + "/precious", p + "/lines.npy");
                     fs::create_symlink(o, p + "/linked-dir");
                     fs::create_symlink(o + "/precious", p + "/inner/meta.json");
                   },
                   true, dir_claim::taken, "removed the 3 entries"},
        claim_case{"ALink",
                   [](const std::string& p, const std::string& o) { fs::create_symlink(o, p); }, true,
                   dir_claim::refused, "is a symbolic link"},
        claim_case{"AFile", [](const std::string& p, auto) { std::ofstream(p) << "x"; }, true, dir_claim::refused,
                   "is not a directory"}),
    [](const testing::TestParamInfo<claim_case>& info) { return std::string(info.param.name); });

// The page's recordings: many recorders asking for one name at once each get a directory of
// their own, BASE, BASE-2, BASE-3 ...
TEST_F(RecordingOnDisk, FreshNamesAreNeverShared) {
  constexpr int recorders = 4, each = 25;
  std::vector<std::vector<std::string>> made(recorders);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < recorders; ++r)
    threads.emplace_back([&, r] {
      ++ready;
      while (ready < recorders) std::this_thread::yield();
      for (int k = 0; k < each; ++k) {
        unique_fd fd;
        std::string error;
        if (const auto path = dir_make_fresh(dir, "probe-2024-05-01T12-00-00", &fd, &error)) made[r].push_back(*path);
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& m : made) all.insert(m.begin(), m.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(recorders * each));
  EXPECT_TRUE(all.count(dir + "/probe-2024-05-01T12-00-00"));
  EXPECT_TRUE(all.count(dir + "/probe-2024-05-01T12-00-00-" + std::to_string(recorders * each)));
}

// A link named like a recording's file is never written through: a new file is refused in its
// place, and a whole-file write replaces the link itself.
TEST_F(RecordingOnDisk, ALinkNamedLikeAFileIsNeverWrittenThrough) {
  const std::string outside = dir + "/precious";
  std::ofstream(outside) << "another user's file";
  const std::string rec_dir = dir + "/rec";
  fs::create_directories(rec_dir);
  const unique_fd fd = dir_open(rec_dir);
  for (const char* name : {"lines.npy", "times.npy"}) {
    fs::create_symlink(outside, rec_dir + "/" + name);
    EXPECT_FALSE(file_create(fd.get(), name)) << name;
    EXPECT_EQ(errno, EEXIST) << name;
    fs::remove(rec_dir + "/" + name);
  }
  fs::create_symlink(outside, rec_dir + "/meta.json");
  fs::create_symlink(outside, rec_dir + "/.meta.json.part");
  ASSERT_TRUE(file_replace(fd.get(), "meta.json", "{}"));
  EXPECT_FALSE(fs::is_symlink(rec_dir + "/meta.json"));
  EXPECT_EQ(file_text(rec_dir + "/meta.json"), "{}");
  EXPECT_EQ(file_text(outside), "another user's file");
}

}  // namespace
