// probe_client's DICOM parts without a firmware: which sweeps a recording's bmode.dcm holds and
// what each frame is, read back with DCMTK's reader; the archive address as typed; what a store's
// status means.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "client_support.h"
#include "link/client_settings.h"
#include "receive/client_sweep.h"
#include "receive/receive_pipeline.h"
#include "sinks/bmode/bmode.h"
#include "sinks/dicom/dicom_options.h"
#include "sinks/dicom/dicom_store.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"

namespace {

namespace fs = std::filesystem;

// Feeds invented scan lines into a real recording, then compares the files it leaves with pictures
// worked out separately. sample_at and frame_at make the line at any place from the place alone,
// so expected_frame can rebuild a sweep without keeping what was sent. Each cine case gives an
// order of arrival, and the recording must be finished before bmode.dcm is read. The text and
// address tests are tables of inputs with the phrase a refusal must contain, and accepted texts
// also go through a recording and an outside validator. The tests share only these constants and
// the helpers below.
constexpr int lines = 10, points = 200;
// Spacing of the invented arrival times; the expected frame times in the cine cases are worked out
// from it.
constexpr double ms_per_frame = 5.0;

// The point count is split over two bytes, and 200 fits in the low one, so the high one is 0. A
// count above 255 needs both set, or the recording and frame_at would disagree on the length of a
// line.
run_info small_run() {
  probe_settings s = probe_settings_defaults();
  s.data[number_of_line] = lines;
  s.data[number_of_point_msb] = 0;
  s.data[number_of_point_lsb] = points;
  s.data[decimation] = 8;
  return run_info_of(s);
}

// Sample j of the frame at `place`: an echo whose depth follows the line and whose strength
// follows the sweep, so that every frame of the cine differs from the others.
int16_t sample_at(uint64_t place, int j) {
  const int line = sequence_line(place, lines);
  // The division is between integers before the cast: places 10 to 19 all give sweep 1, with a
  // peak factor of 500 against 300 for sweep 0.
  const double sweep = static_cast<double>(place / lines);
  const double t = j - (40.0 + 12.0 * line);
  return static_cast<int16_t>(std::lround((300.0 + 200.0 * sweep) * std::exp(-t * t / 18.0) * std::sin(1.3 * j) +
                                          5.0 * std::sin(0.7 * j)));
}

// Wire form of a line: a 16-bit line number, then the samples, all low byte first, which makes 2 x
// 201 = 402 bytes here. The number's high byte can stay 0 only while there are at most 256 lines.
std::vector<uint8_t> frame_at(uint64_t place) {
  std::vector<uint8_t> f(2 * (points + 1));
  const int line = sequence_line(place, lines);
  f[0] = static_cast<uint8_t>(line);
  f[1] = 0;
  for (int j = 0; j < points; ++j) {
    // Going through uint16_t keeps the two's complement bits and makes the shift below plain: -2
    // becomes 0xFFFE and is stored as FE FF.
    const auto v = static_cast<uint16_t>(sample_at(place, j));
    f[2 * (j + 1)] = static_cast<uint8_t>(v & 0xFF);
    f[2 * (j + 1) + 1] = static_cast<uint8_t>(v >> 8);
  }
  return f;
}

// What a frame of sweep `sweep` with these places present should show, made without the recording.
grey_image expected_frame(const run_info& info, uint64_t sweep, const std::set<uint64_t>& places) {
  // Rows are indexed by line, not by place, so the order in which a sweep visits its lines does
  // not matter. A lost line keeps its zeros.
  std::vector<float> samples(static_cast<size_t>(lines) * points, 0.0f);
  std::vector<uint8_t> present(lines, 0);
  // The half-open range of one sweep's places: sweep 1 is 10 to 19.
  for (uint64_t p = sweep * lines; p < (sweep + 1) * lines; ++p) {
    if (!places.count(p)) continue;
    const int line = sequence_line(p, lines);
    // Marks the line as received, which zeros alone could not tell from a silent echo.
    present[static_cast<size_t>(line)] = 1;
    for (int j = 0; j < points; ++j) samples[static_cast<size_t>(line) * points + j] = sample_at(p, j);
  }
  return bmode_image(sector_of(info), samples, present, {});
}

// One recording to play and what its bmode.dcm must hold. The position of a place in arrivals sets
// its time; the place itself sets its line and sweep.
struct cine_case {
  const char* name;
  uint64_t first_place;               // where the recording began (the page's Record: mid-sweep)
  uint64_t place_limit;               // scan --sweeps K: K x L, or 0
  std::vector<uint64_t> arrivals;     // places in order of arrival; a lost place is missing
  std::vector<uint64_t> frame_sweeps; // the sweeps bmode.dcm should hold
  // Mean time from one frame to the next, compared to within 0.001 ms.
  double frame_time_ms;
};

// The end is excluded: places(0, 13) gives 0 to 12, so place 13 can be added later as a late
// arrival.
std::vector<uint64_t> places(uint64_t from, uint64_t to, std::set<uint64_t> without = {}) {
  std::vector<uint64_t> v;
  for (uint64_t p = from; p < to; ++p)
    if (!without.count(p)) v.push_back(p);
  return v;
}

// Appends without sorting, since the order of the result is the order of arrival.
std::vector<uint64_t> joined(std::initializer_list<std::vector<uint64_t>> parts) {
  std::vector<uint64_t> v;
  for (const auto& part : parts) v.insert(v.end(), part.begin(), part.end());
  return v;
}

class BmodeCine : public testing::TestWithParam<cine_case> {};

// One frame per whole sweep up to the one bmode.png shows, each the picture bmode.png would be of
// that sweep (a lost line black, a late one in its place), the last one bmode.png's sector, and the
// frame time from the arrivals (5 ms apart, so 50 ms a sweep of 10 lines).
TEST_P(BmodeCine, HoldsEveryWholeSweepAsBmodePngDrawsIt) {
  const cine_case& c = GetParam();
  const std::string dir = fresh_directory("cine");
  ASSERT_FALSE(dir.empty());
  const run_info info = small_run();
  recording_options options;
  options.dir = dir;
  options.place_limit = c.place_limit;
  options.dicom.patient = {"DOE^JANE", "P-0042", "phantom study"};
  options.dicom.study_uid = "1.2.3.4.5";
  options.dicom.series_number = 7;
  std::string error;
  run_progress at_start;
  // Tells the recording which place comes first. With 4, places 0 to 3 lie before its beginning
  // and sweep 0 cannot be whole.
  at_start.next = {c.first_place, c.first_place};
  const auto rec = recording::open(dir_open(dir), options, info, [at_start] { return at_start; }, &error);
  ASSERT_TRUE(rec) << error;
  const steady::time_point start = steady::now();
  std::set<uint64_t> kept;
  for (size_t k = 0; k < c.arrivals.size(); ++k) {
    const std::vector<uint8_t> f = frame_at(c.arrivals[k]);
    // Times are computed, not waited for, so the frame time does not depend on the machine's
    // speed: arrival 19 is stamped 95 ms after the start.
    const auto at = start + std::chrono::microseconds(static_cast<int64_t>(k * ms_per_frame * 1000));
    rec->take_line({0, c.arrivals[k], f.data(), at});
    // Mirrors the limit the recording should apply. With a limit of 20, places 20 to 25 are still
    // handed over but must not appear in a frame.
    if (c.place_limit == 0 || c.arrivals[k] < c.place_limit) kept.insert(c.arrivals[k]);
  }
  recording_summary summary;
  // Study date and time are expected from this text as it stands, in UTC: 20240501 and 120000.000.
  summary.start_time = "2024-05-01T12:00:00.000Z";
  summary.stop_time = "2024-05-01T12:00:01.000Z";
  testing::internal::CaptureStderr();
  // bmode.dcm is read only after this succeeds.
  ASSERT_EQ(rec->finish(summary), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec->dicom_frames(), c.frame_sweeps.size());

  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile((dir + "/bmode.dcm").c_str()).good());
  DcmDataset* ds = file.getDataset();
  OFString text;
  Sint32 frames = 0;
  ASSERT_TRUE(ds->findAndGetSint32(DCM_NumberOfFrames, frames).good());
  // Stops the test on a mismatch, because the loops below find each frame by its index.
  ASSERT_EQ(frames, static_cast<Sint32>(c.frame_sweeps.size()));
  ds->findAndGetOFString(DCM_FrameTime, text);
  // Frame Time is stored as decimal text, hence the conversion and the tolerance.
  EXPECT_NEAR(std::stod(text.c_str()), c.frame_time_ms, 1e-3);
  ds->findAndGetOFString(DCM_PatientName, text);
  EXPECT_EQ(text, "DOE^JANE");
  ds->findAndGetOFString(DCM_PatientID, text);
  EXPECT_EQ(text, "P-0042");
  ds->findAndGetOFString(DCM_StudyDescription, text);
  EXPECT_EQ(text, "phantom study");
  ds->findAndGetOFString(DCM_StudyInstanceUID, text);
  EXPECT_EQ(text, "1.2.3.4.5");
  ds->findAndGetOFString(DCM_SeriesNumber, text);
  EXPECT_EQ(text, "7");
  ds->findAndGetOFString(DCM_StudyDate, text);
  EXPECT_EQ(text, "20240501");
  ds->findAndGetOFString(DCM_StudyTime, text);
  EXPECT_EQ(text, "120000.000");

  Uint16 rows = 0, columns = 0;
  ds->findAndGetUint16(DCM_Rows, rows);
  ds->findAndGetUint16(DCM_Columns, columns);
  // The dataset keeps ownership of this buffer, so it is not freed here and is valid only while
  // `file` lives.
  const Uint8* pixels = nullptr;
  unsigned long count = 0;
  ASSERT_TRUE(ds->findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
  // Widened first, as the product of two 16-bit values would otherwise be computed as int.
  const size_t frame_bytes = size_t{rows} * columns;
  // More bytes than the frames need are allowed, since DICOM pads a value to an even length.
  ASSERT_GE(count, frame_bytes * c.frame_sweeps.size());
  for (size_t k = 0; k < c.frame_sweeps.size(); ++k) {
    // Built from every place kept, whatever its time of arrival, so a late line must show in its
    // own sweep's frame.
    const grey_image want = expected_frame(info, c.frame_sweeps[k], kept);
    // Equal sizes come first: std::equal takes its length from the expected picture alone.
    ASSERT_EQ(want.width, columns);
    ASSERT_EQ(want.height, rows);
    EXPECT_TRUE(std::equal(want.pixels.begin(), want.pixels.end(), pixels + k * frame_bytes))
        << "frame " << k << " is not sweep " << c.frame_sweeps[k];
  }
  png_grey png;
  ASSERT_TRUE(read_png_sector(dir, &png));
  ASSERT_EQ(png.pixels.size(), frame_bytes);
  // Skips all frames but the last: with three frames the comparison starts at 2 x frame_bytes.
  EXPECT_TRUE(std::equal(png.pixels.begin(), png.pixels.end(), pixels + (c.frame_sweeps.size() - 1) * frame_bytes))
      << "the last frame is not bmode.png's sector";

  // The region puts the apex where the picture has it, and a pixel is as large as the picture's.
  const grey_image last = expected_frame(info, c.frame_sweeps.back(), kept);
  DcmItem* region = nullptr;
  ASSERT_TRUE(ds->findAndGetSequenceItem(DCM_SequenceOfUltrasoundRegions, region, 0).good());
  Float64 delta_x = 0, delta_y = 0, value_x = 0, value_y = 0;
  Sint32 ref_x = 0, ref_y = 0;
  region->findAndGetFloat64(DCM_PhysicalDeltaX, delta_x);
  region->findAndGetFloat64(DCM_PhysicalDeltaY, delta_y);
  region->findAndGetFloat64(DCM_ReferencePixelPhysicalValueX, value_x);
  region->findAndGetFloat64(DCM_ReferencePixelPhysicalValueY, value_y);
  region->findAndGetSint32(DCM_ReferencePixelX0, ref_x);
  region->findAndGetSint32(DCM_ReferencePixelY0, ref_y);
  // The region's scale is in centimetres per pixel and pixel_m in metres, so 0.0002 m is expected
  // as 0.02.
  EXPECT_DOUBLE_EQ(delta_x, last.pixel_m * 100.0);
  EXPECT_DOUBLE_EQ(delta_y, last.pixel_m * 100.0);
  // Solves for the pixel where the physical value is 0, the apex. A reference pixel 100 that
  // stands for 2 cm at 0.02 cm a pixel puts it at column 0. The reference pixel is a whole number,
  // so its value has to carry any fraction of the apex's position.
  EXPECT_NEAR(ref_x - value_x / delta_x, last.apex_x, 1e-9);
  EXPECT_NEAR(ref_y - value_y / delta_y, last.apex_y, 1e-9);

  EXPECT_FALSE(fs::exists(dir + "/.bmode.dcm.frames")) << "the frames' scratch file stayed";
  // After a failure the directory stays, so that its files can be looked at.
  if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, BmodeCine,
    testing::Values(
        // Line 3 of sweep 1 (place 13) comes late, after place 22: it is in its frame all the same.
        cine_case{"ALostLineAndALateOne", 0, 0,
                  joined({places(0, 13), places(14, 23), {13}, places(23, 34)}), {0, 1, 2}, 50.0},
        // Arrivals 9 and 19 end sweeps 0 and 2.
        cine_case{"AWhollyLostSweepIsABlackFrame", 0, 0, joined({places(0, 10), places(20, 32)}), {0, 1, 2},
                  (19 - 9) * ms_per_frame / 2},
        cine_case{"TheLineLostLastIsBlackInTheLastFrame", 0, 0, joined({places(0, 19), {20}}), {0, 1}, 45.0},
        // The page's Record begins mid-sweep: that sweep is no frame.
        cine_case{"BegunMidSweep", 4, 0, places(4, 26), {1}, 9.0 * ms_per_frame * lines / (lines - 1)},
        cine_case{"NoSweepCompletedShowsThePartialOne", 0, 0, places(0, 6), {0}, 5.0 * ms_per_frame * lines / (lines - 1)},
        // scan --sweeps 2: what comes after the last wanted place is not kept.
        cine_case{"FramesBeyondTheSweepsAskedForAreNotKept", 0, 20, places(0, 26), {0, 1}, 50.0}),
    [](const testing::TestParamInfo<cine_case>& info) { return std::string(info.param.name); });

// ---- the texts of bmode.dcm ----

struct text_case {
  const char* name;
  std::string value;
  bool person;       // a person's name (PN), else a long string (LO: patient ID, description)
  const char* rule;  // part of the refusal; nullptr: accepted
};

// A name, ID or description is UTF-8 within its value representation's rules; what breaks one is
// refused with that rule. Every one accepted goes into a bmode.dcm in which Debian's dciodvfy
// finds no error.
TEST(DicomText, WhatIsAcceptedIsValidDicomAndTheRestIsRefusedWithItsRule) {
  // The limit counts bytes, not letters: 32 two-byte letters pass and 33, at 66 bytes, do not. =
  // and ^ are separators only in a person's name, so the description may hold them. The overlong
  // form is written as two literals because a hex escape would otherwise take the D of DOE as
  // another digit.
  const text_case cases[] = {
      {"family and given", "DOE^JANE", true, nullptr},
      {"Cyrillic", "Иванов^Дмитрий", true, nullptr},
      {"three groups", "山田^太郎=山田^太郎=やまだ^たろう", true, nullptr},
      {"five components", "Doe^Jane^Q^Dr^Jr", true, nullptr},
      {"64 bytes", std::string(64, 'A'), true, nullptr},
      {"64 bytes of two-byte letters", [] { std::string t; for (int k = 0; k < 32; ++k) t += "Ж"; return t; }(), true, nullptr},
      {"empty", "", true, nullptr},
      {"an ID of 64 bytes", std::string(64, '7'), false, nullptr},
      {"a description with = and ^", "B-mode = sector ^ scan", false, nullptr},
      {"not UTF-8", "DOE\xff^JANE", true, "not valid UTF-8 (byte 4 is 0xff)"},
      {"an overlong form", "\xc0\xaf" "DOE", true, "not valid UTF-8"},
      {"a surrogate", "\xed\xa0\x80", false, "not valid UTF-8"},
      {"cut inside a letter", "DOE\xe5\xb1", true, "not valid UTF-8"},
      {"six components", "a^b^c^d^e^f", true, "at most 5 components"},
      {"six components in the second group", "a=b^c^d^e^f^g", true, "at most 5 components"},
      {"four groups", "a=b=c=d", true, "at most 3 component groups"},
      {"65 bytes", std::string(65, 'A'), true, "at most 64 bytes"},
      {"33 two-byte letters", [] { std::string t; for (int k = 0; k < 33; ++k) t += "Ж"; return t; }(), false,
       "at most 64 bytes"},
      {"a backslash", "DOE\\JANE", true, "a backslash separates values"},
      {"a line end", "P-0042\n", false, "control character"},
      {"an escape", "\x1b[31mDOE", true, "control character"},
      {"a C1 control", "DOE\xc2\x85", true, "control character"},
  };
  // Points into `cases`, which outlives it.
  std::vector<const text_case*> accepted;
  for (const text_case& c : cases) {
    // An empty answer means accepted; otherwise it is the refusal's text.
    const std::string problem = c.person ? dicom_name_problem(c.value) : dicom_long_text_problem(c.value);
    if (c.rule == nullptr) {
      EXPECT_EQ(problem, "") << c.name;
      accepted.push_back(&c);
    } else {
      EXPECT_NE(problem.find(c.rule), std::string::npos) << c.name << ": " << problem;
    }
  }
  constexpr char dciodvfy[] = "/usr/bin/dciodvfy";
  // Comes after the table's checks, which need no tool and have run by now.
  if (access(dciodvfy, X_OK) != 0) SKIP_WITHOUT_TOOL(dciodvfy + std::string(" is missing (Debian's dicom3tools)"));
  const run_info info = small_run();
  for (const text_case* c : accepted) {
    const std::string dir = fresh_directory("text");
    recording_options options;
    options.dir = dir;
    // A name is tried as the patient's name; any other text is tried as patient ID and description
    // at once, with plain values in the remaining fields.
    options.dicom.patient = {c->person ? c->value : "DOE^JANE", c->person ? "P-1" : c->value,
                             c->person ? "scan" : c->value};
    std::string error;
    const auto rec = recording::open(dir_open(dir), options, info, {}, &error);
    ASSERT_TRUE(rec) << error;
    // One whole sweep, enough for a frame.
    for (uint64_t p = 0; p < lines; ++p) {
      const std::vector<uint8_t> f = frame_at(p);
      rec->take_line({0, p, f.data(), steady::now()});
    }
    recording_summary summary;
    summary.start_time = summary.stop_time = "2024-05-01T12:00:00.000Z";
    testing::internal::CaptureStderr();
    ASSERT_EQ(rec->finish(summary), 0);
    testing::internal::GetCapturedStderr();
    const std::string out = dir + "/dciodvfy.txt";
    // Fails only if the command could not be launched. The tool's exit status is not looked at;
    // the verdict comes from its report, with both output streams in one file.
    ASSERT_EQ(std::system((std::string(dciodvfy) + " " + dir + "/bmode.dcm > " + out + " 2>&1").c_str()) == -1, false);
    const std::string report = file_text(out);
    EXPECT_EQ(report.find("Error"), std::string::npos) << c->name << ":\n" << report;
    // HasFailure covers the whole test, so after one failure the directories of later texts stay
    // too.
    if (!HasFailure()) fs::remove_all(dir);
  }
}

// ---- the archive's address and answers ----

struct address_case {
  const char* name;
  const char* text;
  const char* called_ae;  // nullptr: refused
  const char* host;
  uint16_t port;
  const char* problem;    // part of the refusal
};

class PacsAddress : public testing::TestWithParam<address_case> {};

TEST_P(PacsAddress, IsReadOrRefusedWithTheReason) {
  const address_case& c = GetParam();
  pacs_address a;
  std::string error;
  const bool read = parse_pacs_address(c.text, &a, &error);
  // A refusal is judged by its reason alone; `a` is not looked at.
  if (c.called_ae == nullptr) {
    EXPECT_FALSE(read) << c.text;
    EXPECT_NE(error.find(c.problem), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(a.called_ae, c.called_ae);
  EXPECT_EQ(a.host, c.host);
  EXPECT_EQ(a.port, c.port);
}

// Pairs sit on both sides of the title's limit: 16 characters pass, 17 do not. Ports 0 and 65536
// lie just outside the range, and 42a shows that leading digits are not enough.
INSTANTIATE_TEST_SUITE_P(
    Texts, PacsAddress,
    testing::Values(address_case{"NameAndAddress", "ORTHANC@127.0.0.1:4242", "ORTHANC", "127.0.0.1", 4242, ""},
                    address_case{"HostName", "PACS_1@pacs.example.org:104", "PACS_1", "pacs.example.org", 104, ""},
                    address_case{"Ipv6", "ARCHIVE@[::1]:11112", nullptr, "", 0, "IPv4 only"},
                    address_case{"SixteenCharacters", "ABCDEFGHIJKLMNOP@h:1", "ABCDEFGHIJKLMNOP", "h", 1, ""},
                    address_case{"NoAt", "127.0.0.1:4242", nullptr, "", 0, "AE@HOST:PORT"},
                    address_case{"NoPort", "ORTHANC@127.0.0.1", nullptr, "", 0, "AE@HOST:PORT"},
                    address_case{"EmptyTitle", "@127.0.0.1:4242", nullptr, "", 0, "not empty"},
                    address_case{"SeventeenCharacters", "ABCDEFGHIJKLMNOPQ@h:1", nullptr, "", 0, "at most 16"},
                    address_case{"Backslash", "A\\B@h:1", nullptr, "", 0, "printable ASCII"},
                    address_case{"NoHost", "ORTHANC@:4242", nullptr, "", 0, "host"},
                    address_case{"PortZero", "ORTHANC@h:0", nullptr, "", 0, "1 to 65535"},
                    address_case{"PortTooLarge", "ORTHANC@h:65536", nullptr, "", 0, "1 to 65535"},
                    address_case{"PortNotANumber", "ORTHANC@h:42a", nullptr, "", 0, "1 to 65535"}),
    [](const testing::TestParamInfo<address_case>& info) { return std::string(info.param.name); });

// Looks for a phrase, not the whole text, so the wording around it may change. 0xA700 and 0xA7FF
// must both read as out of resources, so the meaning belongs to a range and not to one code.
TEST(StoreStatus, SaysWhatTheArchiveMeant) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0x0000, "success"},
      {0xA700, "out of resources"},
      {0xA7FF, "out of resources"},
      {0xA900, "does not match the SOP class"},
      {0xC123, "cannot understand"},
      {0x0122, "does not store Ultrasound Multi-frame Images"},
      {0x0124, "not authorized"},
      {0xB000, "a warning: it coerced"},
      {0x0999, "a status this tool does not know"},
  };
  for (const auto& [status, meaning] : cases)
    EXPECT_NE(store_status_text(status).find(meaning), std::string::npos) << std::hex << status;
}

}  // namespace
