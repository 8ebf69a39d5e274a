// Measured scans on the simulated board: the board calls of a whole run in their order, a board
// whose trigger never comes, and lines read only once the board has written their window.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "board_library_kind.h"
#include "rp_sim_control.h"
#include "scan_support.h"

namespace {

// One trace line per board call; the step pulses of a move become one "steps n" entry, and the
// generator's 16384 samples are cut off.
std::vector<std::string> compact_trace(const std::vector<std::string>& trace) {
  std::vector<std::string> calls;
  for (size_t k = 0; k < trace.size(); ++k) {
    if (trace[k] == "rp_DpinSetState 17 1" && k + 1 < trace.size() && trace[k + 1] == "rp_DpinSetState 17 0") {
      int steps = 0;
      while (k + 1 < trace.size() && trace[k] == "rp_DpinSetState 17 1" && trace[k + 1] == "rp_DpinSetState 17 0") {
        ++steps;
        k += 2;
      }
      --k;
      calls.push_back("steps " + std::to_string(steps));
    } else if (trace[k].rfind("rp_GenArbWaveform", 0) == 0) {
      std::istringstream words(trace[k]);
      std::string name, channel, length;
      words >> name >> channel >> length;
      calls.push_back(name + " " + channel + " " + length);
    } else {
      calls.push_back(trace[k]);
    }
  }
  return calls;
}

// The calls of a measured run of `lines` lines with L lines per image, N points and no delay,
// whose moves take `steps_per_line` steps.
std::vector<std::string> expected_run(int lines, int L, int N, int steps_per_line) {
  std::vector<std::string> calls = {
      "rp_Init",
      "rp_DpinSetDirection 23 1", "rp_DpinSetState 23 1",  // init_RP prepares the pulse pin
      "rp_DpinSetDirection 23 1", "rp_DpinSetState 23 1",  // and so does init_pulse
      "rp_AcqSetDecimation 0", "rp_AcqSetGain 0 0",
      "rp_GenWaveform 0 7", "rp_GenArbWaveform 0 16384", "rp_GenMode 0 1", "rp_GenBurstCount 0 1",
      "rp_GenAmp 0 1", "rp_GenFreq 0 2466.6665", "rp_GenTriggerSource 0 2", "rp_GenOutEnable 0",
  };
  for (int pin = 21; pin >= 16; --pin) calls.push_back("rp_DpinSetDirection " + std::to_string(pin) + " 1");
  for (int pin = 21; pin >= 16; --pin) calls.push_back("rp_DpinSetState " + std::to_string(pin) + " 0");
  for (const char* c : {"rp_DpinSetState 20 0", "rp_DpinSetState 19 0", "rp_DpinSetState 18 0",  // mode 0
                        "rp_DpinSetState 21 1",                                                 // enable
                        "rp_DpinSetState 21 1", "rp_DpinSetState 16 1", "steps 1024",             // homing
                        "rp_DpinSetState 16 0", "steps 1"})
    calls.push_back(c);

  const std::vector<int> order = sweep_order(L, static_cast<size_t>(lines) + 1);
  for (int k = 0; k < lines; ++k) {
    for (std::string c : {"rp_AcqStart", "rp_AcqSetTriggerSrc 6"}) calls.push_back(c);
    calls.push_back("rp_AcqSetTriggerDelay " + std::to_string(N - 8192));
    for (std::string c : {"rp_DpinGetState 23 1", "rp_DpinSetState 23 0", "rp_AcqGetTriggerState 0"})
      calls.push_back(c);
    calls.push_back("rp_AcqGetLatestDataV 0 " + std::to_string(N));
    for (std::string c : {"rp_DpinGetState 23 0", "rp_DpinSetState 23 1"}) calls.push_back(c);
    const int next = order[static_cast<size_t>(k) + 1];
    if (next != order[static_cast<size_t>(k)]) {
      calls.push_back(next > order[static_cast<size_t>(k)] ? "rp_DpinSetState 16 0" : "rp_DpinSetState 16 1");
      calls.push_back("steps " + std::to_string(steps_per_line));
    }
  }
  for (const char* c : {"rp_DpinSetState 21 0", "rp_GenOutDisable 0", "rp_Release"}) calls.push_back(c);
  return calls;
}

TEST(ScanMeasured, BoardCallsOfARunComeInOrder) {
  const std::string dir = make_workdir();
  const std::string trace_path = dir + "/trace.txt";
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir, {"RP_SIM_TRACE=" + trace_path}));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));

  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::tcp));
  constexpr int L = 10;
  constexpr int N = 1024;
  const size_t from = console(&fw).size();
  apply_settings(control, {{4, L}, {13, 1}});
  ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
  constexpr size_t frames = 12;
  const std::vector<int> order = sweep_order(L, frames);
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < frames; ++k) {
    ASSERT_TRUE(receive_line(&rc, 1, 2 * (N + 1), &bytes, reply_timeout_ms)) << "frame " << k;
    const line_frame frame = decode_frame(bytes, 16);
    EXPECT_EQ(frame.index, order[k]);
    // Volts x 2048: the phantom's echoes and the noise floor never give a silent line.
    EXPECT_NE(std::count(frame.samples.begin(), frame.samples.end(), 0), N) << "frame " << k;
  }
  std::thread drain([&rc] { EXPECT_TRUE(peer_closes(rc.stream_1, start_timeout_ms)); });
  const size_t to = stop_scan(&fw, control, from);
  drain.join();
  close_receiver(&rc);
  ASSERT_NE(to, std::string::npos);

  const std::string text = console(&fw);
  for (size_t at : find_in_order(text,
                                 {"Simple emulator is running! Bazinga", "initialize 16 bits data: ", "init float buffer",
                                  "Connected", "Connected", "client initialized", "close TCP client",
                                  "emulator thread off"},
                                 from))
    EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("Warning, no trigger"), std::string::npos);

  // rp_Release writes the trace out.
  const std::vector<std::string> calls = compact_trace(read_lines(trace_path));
  const int lines = static_cast<int>(std::count(calls.begin(), calls.end(), "rp_AcqStart"));
  ASSERT_GE(lines, static_cast<int>(frames));
  // 60 / 9 degrees per line is 18 whole steps of 0.3515625.
  const std::vector<std::string> expected = expected_run(lines, L, N, 18);
  for (size_t k = 0; k < std::max(calls.size(), expected.size()); ++k) {
    ASSERT_EQ(k < calls.size() ? calls[k] : "(end of trace)", k < expected.size() ? expected[k] : "(end of run)")
        << "board call " << k;
  }

  EXPECT_EQ(shutdown_firmware(&fw, control), 0) << console_err(&fw);
  close(control);
  stop_firmware(&fw);
}

// The motor's part in emulated runs: an 8-bit run leaves it where homing put it, a 16-bit run
// moves it between lines as a measured run does.
TEST(ScanMeasured, EmulatedRunsMoveTheMotorOnlyIn16Bit) {
  const std::string dir = make_workdir();
  const std::string trace_path = dir + "/trace.txt";
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir, {"RP_SIM_TRACE=" + trace_path}));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));

  constexpr size_t frames = 20;
  for (int bits : {8, 16}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit");
    receiving_computer rc;
    ASSERT_TRUE(open_receiver(&rc, transport::udp));
    const size_t from = console(&fw).size();
    apply_settings(control, {{1, 0}, {2, bits}, {12, 1}, {13, 1}});
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < frames; ++k) ASSERT_TRUE(receive_line(&rc, 1, 0, &bytes, start_timeout_ms));
    ASSERT_NE(stop_scan(&fw, control, from), std::string::npos);
    close_receiver(&rc);
  }
  EXPECT_EQ(shutdown_firmware(&fw, control), 0) << console_err(&fw);
  close(control);
  stop_firmware(&fw);

  // One run per rp_Init; the steps after homing are the sweep's.
  std::vector<std::vector<std::string>> runs;
  for (const std::string& call : compact_trace(read_lines(trace_path))) {
    if (call == "rp_Init") runs.emplace_back();
    if (!runs.empty()) runs.back().push_back(call);
  }
  ASSERT_EQ(runs.size(), 2u);
  for (size_t r = 0; r < runs.size(); ++r) {
    const std::vector<std::string>& calls = runs[r];
    const auto homing = std::find(calls.begin(), calls.end(), "steps 1024");
    ASSERT_NE(homing, calls.end());
    ASSERT_EQ(*(homing + 2), "steps 1");
    const auto sweep_moves = std::count(homing + 3, calls.end(), "steps 2");
    const auto other_steps = std::count_if(homing + 3, calls.end(), [](const std::string& c) {
      return c.rfind("steps ", 0) == 0 && c != "steps 2";
    });
    EXPECT_EQ(other_steps, 0) << "run " << r;
    if (r == 0) {
      EXPECT_EQ(sweep_moves, 0) << "an 8-bit emulated run moved the motor";
    } else {
      // Every line but the last moved on by two steps of 0.3515625 degrees.
      EXPECT_GE(sweep_moves, static_cast<long>(frames) - 1);
    }
  }
}

TEST(ScanMeasured, MissingTriggerWarnsOnceAndShutdownStillEndsTheRun) {
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, "", {"RP_SIM_NO_TRIGGER=1"}));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));

  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::udp));
  const size_t from = console(&fw).size();
  apply_settings(control, {{1, 0}, {2, 8}, {13, 1}});
  // Each line waits out the trigger bound and still goes out.
  std::vector<uint8_t> bytes;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(receive_line(&rc, 1, 1025, &bytes, start_timeout_ms)) << "frame " << k;
    EXPECT_EQ(bytes.size(), 1025u);
    EXPECT_EQ(bytes[0], k);
  }
  ASSERT_NE(wait_console(&fw, "line 2, udp, 8 bits", reply_timeout_ms, from), std::string::npos);

  // A shutdown during the run: the scan ends before main lets the record go.
  EXPECT_EQ(shutdown_firmware(&fw, control), 0) << console_err(&fw);
  close(control);
  stop_firmware(&fw);
  close_receiver(&rc);
  const std::string text = console(&fw);
  EXPECT_EQ(count_of(text.substr(from), "Warning, no trigger"), 1u);
  const std::vector<size_t> steps =
      find_in_order(text, {"red pitaya is running, killing data thread properly", "emulator thread off"}, from);
  for (size_t at : steps) EXPECT_NE(at, std::string::npos);
}

// ---- The capture window, on either board library ----

struct window_case {
  const char* name;
  int decimation;  // stored
  int points;
  int delay;
};

// The ADC's decimation for a stored one: 1, 8, and 64 for every value from 16.
int adc_factor(int stored) { return stored == 1 ? 1 : stored == 8 ? 8 : 64; }

// Long windows, and deep ones: after the trigger the board writes delay + points samples, which
// takes 8 to 131 us here; a line read sooner holds samples from before the pulse.
const std::vector<window_case> window_cases = {
    {"decimation 1, no delay", 1, 1024, 0},
    {"decimation 1, 9000 samples deep", 1, 2048, 9000},
    {"decimation 8, the README's first image", 8, 1800, 0},
    {"decimation 8, 1200 samples deep", 8, 600, 1200},
    {"decimation 64, no delay", 64, 256, 0},
    {"decimation 64, 120 samples deep", 64, 130, 120},
};

// On the current library only what tells the libraries apart: its factors 8 and 64 are the older
// library's index 1 and 2, and decimation 1 after them (the older index 0 is no factor: refused,
// it would leave the 64 set before).
const std::vector<window_case> window_cases_current = {
    {"decimation 8, the README's first image", 8, 1800, 0},
    {"stored decimation 16, 120 samples deep", 16, 130, 120},
    {"decimation 1, 9000 samples deep", 1, 2048, 9000},
};

std::vector<std::pair<int, int>> window_settings(const window_case& c) {
  return {{2, 16}, {3, c.decimation}, {5, c.points >> 8}, {6, c.points & 0xff}, {7, c.delay >> 8},
          {8, c.delay & 0xff}, {10, 30}, {11, 160}, {12, 0}, {13, 1}};
}

void apply_pairs(int control, const std::vector<std::pair<int, int>>& pairs) {
  settings_frame frame{};
  for (size_t k = 0; k < pairs.size(); ++k) {
    frame[2 * k] = static_cast<uint8_t>(pairs[k].first);
    frame[2 * k + 1] = static_cast<uint8_t>(pairs[k].second);
  }
  settings_frame reply{};
  ASSERT_TRUE(exchange(control, frame, &reply));
}

// Every reflector of the phantom in the window shows in the line nearest its angle at its round
// trip's sample, well above the line's noise.
void expect_reflectors_at_their_depths(const window_case& c, const std::vector<line_frame>& sweep) {
  constexpr double step_degrees = 0.3515625;  // line l of a default sweep: (1 + 2 l) steps out
  const int factor = adc_factor(c.decimation);
  for (const rp_sim_reflector& r : rp_sim_phantom()) {
    const double at = 2.0 * r.depth / 1480.0 * 125e6 / factor - c.delay;
    if (at < 0 || at >= c.points) continue;
    const auto l = static_cast<size_t>(std::lround((r.angle / step_degrees - 1.0) / 2.0));
    ASSERT_LT(l, sweep.size());
    const std::vector<int32_t>& line = sweep[l].samples;
    std::vector<int32_t> magnitude(line.size());
    std::transform(line.begin(), line.end(), magnitude.begin(), [](int32_t v) { return std::abs(v); });
    std::vector<int32_t> sorted = magnitude;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const int32_t noise = sorted[sorted.size() / 2];
    // The pulse lasts 2 us (4 sigma each way).
    const int reach = static_cast<int>(std::ceil(1e-6 * 125e6 / factor)) + 2;
    const auto from = static_cast<size_t>(std::max(0.0, at - reach));
    const auto to = static_cast<size_t>(std::min<double>(c.points, at + reach + 1));
    const int32_t peak = *std::max_element(magnitude.begin() + from, magnitude.begin() + to);
    EXPECT_GT(peak, 8 + 4 * noise) << "the reflector at " << r.depth * 1000 << " mm, " << r.angle
                                     << " degrees: line " << l << ", sample " << at;
  }
}

// The decimation call of each scan (one per rp_Init) as the trace shows it.
std::vector<std::string> decimation_calls(const std::vector<std::string>& trace) {
  std::vector<std::string> calls;
  for (const std::string& line : trace)
    if (line.rfind("rp_AcqSetDecimation", 0) == 0) calls.push_back(line);
  return calls;
}

std::string decimation_call(rp_sim_library_kind kind, int stored) {
  const int factor = adc_factor(stored);
  if (kind == rp_sim_library_current) return "rp_AcqSetDecimationFactor " + std::to_string(factor);
  return "rp_AcqSetDecimation " + std::to_string(factor == 1 ? 0 : factor == 8 ? 1 : 2);
}

constexpr char current_library_line[] =
    "Board library of a current release: decimation set as its factor with rp_AcqSetDecimationFactor";

class ScanMeasuredLibrary : public testing::TestWithParam<rp_sim_library_kind> {};

TEST_P(ScanMeasuredLibrary, ReflectorsShowAtTheirDepthsOnceTheWindowIsWritten) {
  const rp_sim_library_kind kind = GetParam();
  const std::vector<window_case>& cases = kind == rp_sim_library_current ? window_cases_current : window_cases;
  const std::string dir = make_workdir();
  const std::string trace_path = dir + "/trace.txt";
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir, {"RP_SIM_TRACE=" + trace_path,
                                        std::string("RP_SIM_LIBRARY=") + board_library_name(kind)}));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));
  for (const window_case& c : cases) {
    SCOPED_TRACE(c.name);
    receiving_computer rc;
    ASSERT_TRUE(open_receiver(&rc, transport::tcp));
    const size_t from = console(&fw).size();
    ASSERT_NO_FATAL_FAILURE(apply_pairs(control, window_settings(c)));
    ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
    std::vector<line_frame> sweep;
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 64; ++k) {
      ASSERT_TRUE(receive_line(&rc, 1, 2 * static_cast<size_t>(c.points + 1), &bytes, reply_timeout_ms));
      sweep.push_back(decode_frame(bytes, 16));
      ASSERT_EQ(sweep.back().index, k);
    }
    std::thread drain([&rc] { peer_closes(rc.stream_1, start_timeout_ms); });
    ASSERT_NE(stop_scan(&fw, control, from), std::string::npos);
    drain.join();
    close_receiver(&rc);
    expect_reflectors_at_their_depths(c, sweep);
  }
  EXPECT_EQ(shutdown_firmware(&fw, control), 0) << console_err(&fw);
  close(control);
  stop_firmware(&fw);
  // The current library is named once, at the first scan; the older one's console is as ever.
  EXPECT_EQ(count_of(console(&fw), current_library_line), kind == rp_sim_library_current ? 1u : 0u);
  const std::vector<std::string> trace = read_lines(trace_path);
  std::vector<std::string> expected;
  for (const window_case& c : cases) expected.push_back(decimation_call(kind, c.decimation));
  EXPECT_EQ(decimation_calls(trace), expected);
  for (const char* remark : {"# early read", "# refused"})
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [remark](const std::string& line) { return line.rfind(remark, 0) == 0; }),
              0)
        << "a capture read before the board had written its window, or a call the board refused";
}

INSTANTIATE_TEST_SUITE_P(BoardLibrary, ScanMeasuredLibrary,
                         testing::Values(rp_sim_library_older, rp_sim_library_current),
                         [](const testing::TestParamInfo<rp_sim_library_kind>& info) {
                           return std::string(board_library_name(info.param));
                         });

enum class leave_by { stop, end };

// The longest wait the line streams see: a window 62000 samples deep at decimation 64 takes 32 ms
// to write, most of each line. A stop or an end that comes meanwhile is acted on as one that comes
// during the trigger wait: the line goes out whole, then the teardown runs.
TEST(ScanMeasured, StopOrEndDuringTheWindowWaitEndsTheRunAfterItsLine) {
  constexpr int points = 2000;
  constexpr int delay = 60000;
  const std::vector<std::pair<int, int>> deep = {
      {3, 64}, {5, points >> 8}, {6, points & 0xff}, {7, delay >> 8}, {8, delay & 0xff}, {12, 0}, {13, 1}};
  const size_t frame_bytes = 2 * (points + 1);
  const std::string dir = make_workdir();
  const std::string trace_path = dir + "/trace.txt";
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, dir, {"RP_SIM_TRACE=" + trace_path}));
  int control = -1;
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&control));
  for (leave_by by : {leave_by::stop, leave_by::end}) {
    SCOPED_TRACE(by == leave_by::stop ? "stop" : "end");
    receiving_computer rc;
    ASSERT_TRUE(open_receiver(&rc, transport::tcp));
    const size_t from = console(&fw).size();
    ASSERT_NO_FATAL_FAILURE(apply_pairs(control, deep));
    ASSERT_TRUE(accept_streams(&rc, start_timeout_ms));
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(receive_line(&rc, 1, frame_bytes, &bytes, reply_timeout_ms));
    size_t rest = 0;
    std::thread drain([&] {
      char chunk[65536];
      for (ssize_t got; (got = recv(rc.stream_1, chunk, sizeof chunk, 0)) > 0;) rest += static_cast<size_t>(got);
    });
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(apply_pairs(control, {{by == leave_by::stop ? 13 : 17, by == leave_by::stop ? 0 : 1}}));
    ASSERT_NE(wait_console(&fw, "emulator thread off", start_timeout_ms, from), std::string::npos);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    drain.join();
    close_receiver(&rc);
    EXPECT_LT(took, 5.0) << "the run went on for " << took << " s after the " << (by == leave_by::stop ? "stop" : "end");
    EXPECT_EQ(rest % frame_bytes, 0u) << "the line in flight did not go out whole";
  }
  EXPECT_EQ(wait_exit(&fw, start_timeout_ms), 0) << console_err(&fw);
  close(control);
  stop_firmware(&fw);
  expect_board_left_safe(trace_path, true);
}

}  // namespace
