// Whole runs on the simulated board, judged by the board itself: its timed trace
// (RP_SIM_TRACE_TIME=1) must show no refused call, no missed step and no clipping, steps no
// closer than the driver's half-periods allow, and emulated lines paced as the motor would be.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>

#include <gtest/gtest.h>

#include "scan_support.h"

namespace {

struct timed_call {
  int64_t us;
  std::string call;
};

std::vector<timed_call> read_timed_trace(const std::string& path) {
  std::ifstream in(path);
  std::vector<timed_call> calls;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    timed_call c{};
    words >> c.us;
    std::getline(words >> std::ws, c.call);
    calls.push_back(c);
  }
  return calls;
}

// One motor move: the rising edges of its step pulses, back to back.
using step_times = std::vector<int64_t>;

std::vector<step_times> moves_of(const std::vector<timed_call>& trace) {
  std::vector<step_times> moves;
  bool in_move = false;
  for (const timed_call& c : trace) {
    if (c.call == "rp_DpinSetState 17 1") {
      if (!in_move) moves.emplace_back();
      moves.back().push_back(c.us);
      in_move = true;
    } else if (c.call != "rp_DpinSetState 17 0") {
      in_move = false;
    }
  }
  return moves;
}

// What the board said against the run: refusals, missed steps, clipping.
std::vector<std::string> remarks_of(const std::vector<timed_call>& trace) {
  std::vector<std::string> remarks;
  for (const timed_call& c : trace)
    if (c.call.rfind("# ", 0) == 0) remarks.push_back(c.call);
  return remarks;
}

// Two waits of the 450 us half-period per step; stamps are whole microseconds.
constexpr int64_t least_step_period_us = 2 * 450 - 1;

void expect_steps_at_the_drivers_pace(const std::vector<step_times>& moves) {
  for (size_t m = 0; m < moves.size(); ++m)
    for (size_t k = 1; k < moves[m].size(); ++k)
      ASSERT_GE(moves[m][k] - moves[m][k - 1], least_step_period_us) << "move " << m << ", step " << k;
}

struct traced_firmware {
  std::string dir;
  std::string trace;
  firmware_process fw;
  int control = -1;
};

void start_traced(traced_firmware* t) {
  t->dir = make_workdir();
  t->trace = t->dir + "/trace.txt";
  ASSERT_TRUE(start_firmware(&t->fw, t->dir, {"RP_SIM_TRACE=" + t->trace, "RP_SIM_TRACE_TIME=1"}));
  ASSERT_NO_FATAL_FAILURE(connect_greeted(&t->control));
}

// Receives `frames` frames on 7539 over UDP during a run started with `pairs`, stops the run and
// shuts the firmware down, which writes the trace out.
void run_udp(traced_firmware* t, std::initializer_list<std::pair<int, int>> pairs, size_t frames) {
  receiving_computer rc;
  ASSERT_TRUE(open_receiver(&rc, transport::udp));
  const size_t from = console(&t->fw).size();
  apply_settings(t->control, pairs);
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < frames; ++k) ASSERT_TRUE(receive_line(&rc, 1, 0, &bytes, start_timeout_ms)) << "frame " << k;
  ASSERT_NE(stop_scan(&t->fw, t->control, from), std::string::npos);
  close_receiver(&rc);
  EXPECT_EQ(shutdown_firmware(&t->fw, t->control), 0) << console_err(&t->fw);
  close(t->control);
  stop_firmware(&t->fw);
}

// A 16-bit emulated run turns the motor between lines and pauses for the travel the motor would
// take: with the defaults two steps of 900 us and a pause of 1800 us, 3600 us a line.
TEST(BoardRun, EmulatedLinesArePacedAsTheMotorWouldBe) {
  traced_firmware t;
  ASSERT_NO_FATAL_FAILURE(start_traced(&t));
  ASSERT_NO_FATAL_FAILURE(run_udp(&t, {{1, 0}, {12, 1}, {13, 1}}, 40));

  const std::vector<timed_call> trace = read_timed_trace(t.trace);
  EXPECT_EQ(remarks_of(trace), std::vector<std::string>{});
  const std::vector<step_times> moves = moves_of(trace);
  ASSERT_GE(moves.size(), 2u + 31u) << "homing, then a move after each line";
  EXPECT_EQ(moves[0].size(), 1024u);
  EXPECT_EQ(moves[1].size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_steps_at_the_drivers_pace(moves));

  // The sweep's first 30 lines after line 0, within one pass of the 64 lines. Late lines are not
  // made up for, so the time can only be longer; one line's send may come late out of the first.
  constexpr int lines = 30;
  for (size_t m = 2; m < 2 + lines + 1; ++m) ASSERT_EQ(moves[m].size(), 2u) << "move " << m;
  const int64_t spent = moves[2 + lines].front() - moves[2].front();
  EXPECT_GE(spent, 0.9 * lines * 3600.0) << "emulated lines come faster than the motor could turn";
}

struct pacing_case {
  const char* name;
  int lines;
  int sector;         // degrees
  int steps;          // what the motor really turns per line: whole steps, at least one
  int64_t period_us;  // 2 x 450 us per step, and a pause as long as the move
};

const pacing_case pacing_cases[] = {
    {"defaults: 60 degrees over 64 lines", 64, 60, 2, 3600},
    // 10 / 254 degrees asks for less than one step (0.3515625): the motor turns one all the same.
    {"255 lines over 10 degrees, less than a step each", 255, 10, 1, 1800},
    {"10 lines over 60 degrees", 10, 60, 18, 32400},
};

#if defined(__SANITIZE_THREAD__)
constexpr bool lines_keep_time = false;
#else
constexpr bool lines_keep_time = true;
#endif

// The gaps between the starts of successive moves, each one line period (two across a turn at
// an end of the sweep), in the order of the run.
std::vector<int64_t> gaps_us(const std::vector<step_times>& moves, size_t first) {
  std::vector<int64_t> gaps;
  for (size_t m = first + 1; m < moves.size(); ++m) gaps.push_back(moves[m].front() - moves[m - 1].front());
  return gaps;
}

// The shortest mean of two gaps in a row. A line that sent late makes its gap longer and the next
// one shorter by as much, which the pair cancels; a loaded machine makes lines late but never
// early, so the pair least delayed is the period the firmware keeps, whatever else runs.
int64_t fastest_pair_us(const std::vector<int64_t>& gaps) {
  int64_t fastest = INT64_MAX;
  for (size_t k = 1; k < gaps.size(); ++k) fastest = std::min(fastest, (gaps[k - 1] + gaps[k]) / 2);
  return fastest;
}

// A 16-bit emulated line takes what the motor's move for the angle it really turns takes, twice:
// the move itself and a pause as long. The time a line spends sending is taken out of its pause,
// so the median line keeps the period (within 2 %: after a line that sent late the next one
// starts early by as much). Late lines are not made up for, and a loaded machine makes many of
// them, so of the upper bound the two lines in a row least delayed are asked, which a pause too
// long would make slow as well.
TEST(BoardRun, EmulatedLinePeriodMatchesTheAngleTheMotorTurns) {
  for (const pacing_case& c : pacing_cases) {
    SCOPED_TRACE(c.name);
    traced_firmware t;
    ASSERT_NO_FATAL_FAILURE(start_traced(&t));
    ASSERT_NO_FATAL_FAILURE(run_udp(&t, {{1, 0}, {4, c.lines}, {9, c.sector}, {12, 1}, {13, 1}}, 40));

    const std::vector<timed_call> trace = read_timed_trace(t.trace);
    EXPECT_EQ(remarks_of(trace), std::vector<std::string>{});
    const std::vector<step_times> moves = moves_of(trace);
    // Homing, the move to the start position, then a move after each line but the turns.
    ASSERT_GE(moves.size(), 2u + 30u);
    for (size_t m = 2; m < moves.size(); ++m) ASSERT_EQ(moves[m].size(), static_cast<size_t>(c.steps)) << "move " << m;
    const std::vector<int64_t> gaps = gaps_us(moves, 2);
    std::vector<int64_t> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const int64_t median = sorted[sorted.size() / 2];
    const int64_t fastest_pair = fastest_pair_us(gaps);
    const std::string seen = "median " + std::to_string(median) + " us, fastest two in a row " +
                             std::to_string(fastest_pair) + " us, fastest " + std::to_string(sorted.front()) + " us";
    EXPECT_GE(median, c.period_us - c.period_us / 50) << "emulated lines come faster than the motor turns: " << seen;
    if (!lines_keep_time) continue;
    EXPECT_LE(fastest_pair, c.period_us + c.period_us / 20) << "emulated lines come slower than the motor turns: "
                                                            << seen;
  }
  if (!lines_keep_time) GTEST_SKIP() << "under TSan a line's own work outlasts its pause: only the lower bound is asked";
}

// A measured run: every board call accepted, every step followed, nothing clipped.
TEST(BoardRun, MeasuredRunIsRefusedNothingAndMissesNoStep) {
  traced_firmware t;
  ASSERT_NO_FATAL_FAILURE(start_traced(&t));
  // 10 lines over 60 degrees: 18 steps a move.
  ASSERT_NO_FATAL_FAILURE(run_udp(&t, {{1, 0}, {2, 8}, {4, 10}, {13, 1}}, 12));

  const std::vector<timed_call> trace = read_timed_trace(t.trace);
  ASSERT_FALSE(trace.empty());
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace.front().call, "rp_Init");
  EXPECT_EQ(trace[trace.size() - 2].call, "rp_Release");
  EXPECT_EQ(trace.back().call, "at exit: motor disabled, generator off, board released");
  EXPECT_EQ(remarks_of(trace), std::vector<std::string>{});
  const std::vector<step_times> moves = moves_of(trace);
  ASSERT_GE(moves.size(), 2u + 10u);
  for (size_t m = 2; m < moves.size(); ++m) EXPECT_EQ(moves[m].size(), 18u) << "move " << m;
  ASSERT_NO_FATAL_FAILURE(expect_steps_at_the_drivers_pace(moves));
  for (size_t k = 1; k < trace.size(); ++k) ASSERT_GE(trace[k].us, trace[k - 1].us) << "the board's clock runs on";
}

}  // namespace
