// Measured scans on the simulated board: the board calls of a whole run in their order, and a
// board whose trigger never comes.

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
