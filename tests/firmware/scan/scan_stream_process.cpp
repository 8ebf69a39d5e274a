// Emulated scans seen from the receiving computer: what each line frame holds on 7539 and 7540,
// the sweep order, and the console lines of each transport and encoding.

#include <thread>

#include <gtest/gtest.h>

#include "scan_support.h"

namespace {

// Every row lists 1..64, so every sample of line c is c + 1.
int32_t column_number(int, int c) { return c + 1; }
// Big enough in the far columns to leave the 16-bit range and the 8-bit clamp, signed near the
// start of a column so that a mean of eight truncates toward zero, and a ramp so that a group
// that wraps past sample 16383 shows.
int32_t ramp(int i, int c) {
  const int32_t scale = (c % 10 + 1) * (c % 10 + 1) * (c % 10 + 1);
  return scale * (i - 100);
}

struct stream_case {
  const char* name;
  transport kind;
  int bits;
  int D;
  int N;
  int L;
  int32_t (*image)(int, int);
  size_t frames;       // checked on each port
  const char* report;  // what follows "line %i, " in each line report; null: no report at all
  const char* dec;     // the line printed before each report; null: none
};

const stream_case stream_cases[] = {
    // Two whole back-and-forth cycles and the start of a third: each end line twice.
    {"tcp_16_bit_copy", transport::tcp, 16, 1, 1024, 10, column_number, 41, nullptr, nullptr},
    // N = 3000 > 2048: element 2049 is the mean of samples 0..7 again; 8-bit clamps.
    {"tcp_8_bit_mean_of_eight_wraps", transport::tcp, 8, 8, 3000, 10, ramp, 21, "tcp, 8 bits", nullptr},
    {"udp_16_bit_copy_wraps", transport::udp, 16, 1, 1200, 10, ramp, 21, "udp, 16 bits", "dec 1, 16 bit"},
    {"udp_16_bit_mean_of_eight", transport::udp, 16, 16, 3000, 12, ramp, 13, "udp, 16 bits", "dec 8, 16 bit"},
    {"udp_8_bit_no_points", transport::udp, 8, 1, 0, 10, column_number, 21, "udp, 8 bits", nullptr},
    {"tcp_16_bit_no_points", transport::tcp, 16, 1, 0, 10, column_number, 21, nullptr, nullptr},
};

void run_stream_case(firmware_process* fw, int control, const std::string& dir, const stream_case& sc) {
  SCOPED_TRACE(sc.name);
  write_image(dir, sc.image);
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, sc.kind));

  const size_t from = console(fw).size();
  apply_settings(control, {{1, sc.kind == transport::tcp ? 1 : 0},
                           {2, sc.bits},
                           {3, sc.D},
                           {4, sc.L},
                           {5, sc.N >> 8},
                           {6, sc.N & 0xff},
                           {12, 1},
                           {13, 1}});
  ASSERT_TRUE(accept_streams(&rc, start_timeout_ms)) << "the firmware did not connect to 7539/7540";

  std::vector<std::vector<int32_t>> expected;
  for (int c = 0; c < sc.L; ++c) expected.push_back(expected_emulated_line(sc.image, c, sc.N, sc.D, sc.bits));
  const size_t frame_bytes = static_cast<size_t>(sc.N + 1) * (sc.bits / 8);
  const std::vector<int> order = sweep_order(sc.L, sc.frames);

  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < sc.frames; ++k) {
    for (int port : {1, 2}) {
      SCOPED_TRACE("frame " + std::to_string(k) + " on port " + std::to_string(port == 1 ? 7539 : 7540));
      ASSERT_TRUE(receive_line(&rc, port, frame_bytes, &bytes, reply_timeout_ms));
      ASSERT_EQ(bytes.size(), frame_bytes);
      const line_frame frame = decode_frame(bytes, sc.bits);
      ASSERT_EQ(frame.index, order[k]);
      ASSERT_EQ(frame.samples, expected[static_cast<size_t>(frame.index)]);
      if (sc.image == column_number && sc.N > 0) {
        ASSERT_EQ(frame.samples.front(), frame.index + 1);
      }
    }
  }

  // The firmware waits on 7539 for a receiver that reads: keep reading until it closes.
  std::thread drain([&rc] {
    if (rc.kind == transport::tcp) {
      EXPECT_TRUE(peer_closes(rc.stream_1, start_timeout_ms));
    }
  });
  const size_t to = stop_scan(fw, control, from);
  drain.join();
  if (rc.kind == transport::tcp) {
    EXPECT_TRUE(peer_closes(rc.stream_2, reply_timeout_ms));
  }
  close_receiver(&rc);
  ASSERT_NE(to, std::string::npos);

  const std::string text = console(fw);
  const bool tcp = sc.kind == transport::tcp;
  const std::vector<size_t> steps = find_in_order(
      text,
      {"Simple emulator is running! Bazinga", sc.bits == 8 ? "initialize 8 bits data: " : "initialize 16 bits data: ",
       tcp ? "Connected" : "init UDP client", tcp ? "Connected" : "UDP client ready", "client initialized",
       tcp ? "close TCP client" : "close UDP client", "emulator thread off"},
      from);
  for (size_t s = 0; s < steps.size(); ++s) EXPECT_NE(steps[s], std::string::npos) << "set-up or teardown step " << s;
  EXPECT_EQ(count_of(text.substr(from, to - from), "Simple emulator is running! Bazinga"), 1u);

  const std::vector<std::string> lines = console_lines(text, from, to);
  const auto reports = line_reports(lines);
  if (sc.report == nullptr) {
    EXPECT_TRUE(reports.empty()) << reports.size() << " line reports in a run that prints none";
  } else {
    ASSERT_GE(reports.size(), sc.frames);
    const std::vector<int> sent = sweep_order(sc.L, reports.size());
    for (size_t k = 0; k < reports.size(); ++k) {
      EXPECT_EQ(reports[k].first, sent[k]) << "report " << k;
      EXPECT_EQ(reports[k].second, sc.report) << "report " << k;
    }
  }
  // Each line of a UDP 16-bit emulated run announces itself just before its report.
  size_t dec_lines = 0;
  std::string previous;
  for (const auto& line : lines) {
    if (line.rfind("dec ", 0) == 0) {
      ++dec_lines;
      EXPECT_EQ(line, sc.dec ? sc.dec : "(no dec line)");
    } else if (line.rfind("line ", 0) == 0 && sc.dec) {
      EXPECT_EQ(previous, sc.dec) << "before " << line;
    }
    if (line.rfind("dec ", 0) == 0 || line.rfind("line ", 0) == 0) previous = line;
  }
  EXPECT_EQ(dec_lines, sc.dec ? reports.size() : 0u);
}

TEST(ScanStream, EmulatedLinesReachBothPortsInSweepOrder) {
  const std::string dir = make_workdir();
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));

  for (const stream_case& sc : stream_cases) {
    run_stream_case(&fw, control, dir, sc);
    if (HasFatalFailure()) break;
  }

  EXPECT_EQ(shutdown_firmware(&fw, control), 0) << console_err(&fw);
  close(control);
  stop_firmware(&fw);
}

}  // namespace
