// Stepper motor driver, seen through the simulated board's pins and motor.

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_library.h"
#include "rp_sim_control.h"
#include "stepper.h"

// GoogleTest finds this printer by argument-dependent lookup, so it stands in the namespace of the
// type, outside the unnamed one below. Without it a failed comparison of step runs could not show
// direction and count in this readable form.
void PrintTo(const rp_sim_step_run& r, std::ostream* os) { *os << "{dir " << r.direction << ", " << r.count << "}"; }

namespace {


// Every test gets a freshly reset board and a motor that is initialised but still disabled. A test
// that expects steps has to call enable_stepper itself, and it picks its mode with set_mode first
// or lets the loop do so.
class board_stepper : public testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before rp_Init, so the recorded call list starts with rp_Init and nothing
    // from an earlier test remains in it.
    rp_sim_reset();
    rp_Init();
    init_stepper(&motor);
  }
  stepper motor{};
};

// The order is the driver's: every pin an output before any is driven.
TEST_F(board_stepper, init_leaves_six_outputs_low_and_the_motor_disabled) {
  const std::vector<std::string> expected = {
      "rp_Init",
      "rp_DpinSetDirection 21 1", "rp_DpinSetDirection 20 1", "rp_DpinSetDirection 19 1",
      "rp_DpinSetDirection 18 1", "rp_DpinSetDirection 17 1", "rp_DpinSetDirection 16 1",
      "rp_DpinSetState 21 0",     "rp_DpinSetState 20 0",     "rp_DpinSetState 19 0",
      "rp_DpinSetState 18 0",     "rp_DpinSetState 17 0",     "rp_DpinSetState 16 0"};
  // The whole list is compared, so an extra, lacking or reordered call fails as well as a wrong
  // level.
  EXPECT_EQ(rp_sim_calls(), expected);
  EXPECT_EQ(motor.mode, 0);
  for (int32_t pin = 16; pin <= 21; ++pin) {
    EXPECT_EQ(rp_sim_pin_state(pin).direction, 1) << pin;
    EXPECT_EQ(rp_sim_pin_state(pin).level, 0) << pin;
  }

  // The driver is still disabled here: 10 degrees would be 28 steps in mode 0, yet none may be
  // recorded.
  set_mode(&motor, 0);
  float angle = 10.0f;
  float speed = 1.0f;
  move(&motor, &angle, &speed, 0);
  EXPECT_TRUE(rp_sim_step_runs().empty()) << "a disabled driver ignores the step pin";

  enable_stepper(&motor);
  EXPECT_EQ(rp_sim_pin_state(21).level, 1);
  disable_stepper(&motor);
  EXPECT_EQ(rp_sim_pin_state(21).level, 0);
}

struct mode_case {
  int mode;
  int32_t pins[3];  // pin_mode_1, pin_mode_2, pin_mode_3
  // Doubles from one mode to the next, from 1024 in mode 0 to 16384 in mode 4, while the step
  // angle halves.
  int32_t step_per_turn;
  float step_angle;
};

class set_mode_test : public board_stepper, public testing::WithParamInterface<mode_case> {};

TEST_P(set_mode_test, drives_the_mode_pins_the_driver_reads) {
  const mode_case& c = GetParam();
  set_mode(&motor, c.mode);
  EXPECT_EQ(motor.mode, c.mode);
  EXPECT_EQ(motor.step_per_turn, c.step_per_turn);
  EXPECT_EQ(motor.step_angle, c.step_angle);
  // Exact equality is sound here: the divisors are powers of two, so 360 / 1024 = 0.3515625 and
  // its halves have no rounding in a float.
  EXPECT_EQ(motor.step_angle, 360.0f / static_cast<float>(c.step_per_turn));
  EXPECT_EQ(rp_sim_pin_state(20).level, c.pins[0]);
  EXPECT_EQ(rp_sim_pin_state(19).level, c.pins[1]);
  EXPECT_EQ(rp_sim_pin_state(18).level, c.pins[2]);
  // The simulated motor must arrive at the same resolution as the stepper struct, otherwise the
  // angles computed from the struct would not be the angles turned.
  EXPECT_EQ(rp_sim_motor_state().step_per_turn, c.step_per_turn);
}

INSTANTIATE_TEST_SUITE_P(board, set_mode_test,
                         testing::Values(mode_case{0, {0, 0, 0}, 1024, 0.3515625f},
                                         mode_case{1, {1, 0, 0}, 2048, 0.17578125f},
                                         mode_case{2, {0, 1, 0}, 4096, 0.087890625f},
                                         mode_case{3, {1, 1, 0}, 8192, 0.0439453125f},
                                         // All three pins high, not the third alone.
                                         mode_case{4, {1, 1, 1}, 16384, 0.02197265625f}),
                         [](const testing::TestParamInfo<mode_case>& info) {
                           return "mode_" + std::to_string(info.param.mode);
                         });

TEST_F(board_stepper, unknown_mode_changes_only_the_mode_field) {
  set_mode(&motor, 2);
  // Taken after the valid mode 2 is set, so any pin write by the call with mode 5 would make the
  // two lists differ. The step size stays that of mode 2: 360 / 4096 = 0.087890625 degrees.
  const std::vector<std::string> before = rp_sim_calls();
  set_mode(&motor, 5);
  EXPECT_EQ(motor.mode, 5);
  EXPECT_EQ(motor.step_per_turn, 4096);
  EXPECT_EQ(motor.step_angle, 0.087890625f);
  EXPECT_EQ(rp_sim_calls(), before) << "no pin is written";
}

// The half-period is in whole microseconds, 500000 / (steps per turn x speed), cut off and never
// below 450. In mode 0 half a turn per second gives 976.56, so 976, and one turn gives 488.28, so
// 488. Three turns would give 162 and are held at 450.
struct speed_case {
  const char* name;
  float speed;
  int half_period;
  float speed_back;
};

// A step is two half-periods, hence 500000 us rather than a full second: 500000 / 1024 = 488.28 us
// at one turn per second, and divided by the 450 us floor this is the highest speed.
constexpr float fastest_mode_0 = 500000.0f / 1024.0f / 450.0f;  // 1.0850694 turns per second

class half_step_time_test : public board_stepper, public testing::WithParamInterface<speed_case> {};

TEST_P(half_step_time_test, limits_the_step_rate_and_writes_the_speed_back) {
  const speed_case& c = GetParam();
  set_mode(&motor, 0);
  float speed = c.speed;
  EXPECT_EQ(half_step_time(&motor, &speed), c.half_period);
  EXPECT_FLOAT_EQ(speed, c.speed_back);
}

// The clamped speed is passed in again because callers reuse the variable that was written back:
// it must give the same 450 and not creep. Not-a-number has its own case because it compares false
// with everything, so a plain range check can let it through.
INSTANTIATE_TEST_SUITE_P(
    board, half_step_time_test,
    testing::Values(speed_case{"clamped", 3.0f, 450, 1.0850694f},
                    speed_case{"clamped_speed_passed_again", 1.0850694f, 450, 1.0850694f},
                    speed_case{"half_turn_per_second", 0.5f, 976, 0.5f},
                    speed_case{"one_turn_per_second", 1.0f, 488, 1.0f},
                    // Never a division by zero nor a sleep without end: the fastest speed instead.
                    speed_case{"zero", 0.0f, 450, fastest_mode_0},
                    speed_case{"negative", -2.0f, 450, fastest_mode_0},
                    speed_case{"not_a_number", std::numeric_limits<float>::quiet_NaN(), 450, fastest_mode_0}),
    [](const testing::TestParamInfo<speed_case>& info) { return info.param.name; });

// The angle is cut to whole steps, not rounded, and raised to one step at least; angle_back is
// steps times step angle. 60 / 63 = 0.952 degrees is 2.71 steps, so 2 steps and 0.703125 degrees
// come back.
struct angle_case {
  const char* name;
  int mode;
  float angle;
  int steps;
  float angle_back;
};

const angle_case angle_cases[] = {
    {"ten_degrees", 0, 10.0f, 28, 9.84375f},
    {"zero_is_one_step", 0, 0.0f, 1, 0.3515625f},
    {"below_one_step", 0, 0.2f, 1, 0.3515625f},
    {"negative_is_one_step", 0, -5.0f, 1, 0.3515625f},
    {"default_line_angle", 0, 60.0f / 63.0f, 2, 0.703125f},
    {"full_turn_finest_mode", 4, 360.0f, 16384, 360.0f},
};

class step_number_test : public board_stepper, public testing::WithParamInterface<angle_case> {};

TEST_P(step_number_test, whole_steps_at_least_one) {
  const angle_case& c = GetParam();
  set_mode(&motor, c.mode);
  float angle = c.angle;
  EXPECT_EQ(step_number(&motor, &angle), c.steps);
  EXPECT_EQ(angle, c.angle_back);
}

INSTANTIATE_TEST_SUITE_P(board, step_number_test, testing::ValuesIn(angle_cases),
                         [](const testing::TestParamInfo<angle_case>& info) { return info.param.name; });

class move_test : public board_stepper, public testing::WithParamInterface<angle_case> {};

// The same cases on the motor, except the 16384-step turn that would take 15 s.
TEST_P(move_test, steps_reach_the_motor_in_the_direction_given) {
  const angle_case& c = GetParam();
  set_mode(&motor, c.mode);
  enable_stepper(&motor);
  // Positions are compared as differences from here, so the test does not depend on where the
  // reset leaves the motor.
  const int32_t start = rp_sim_motor_state().units;
  float angle = c.angle;
  float speed = 3.0f;
  move(&motor, &angle, &speed, 0);
  EXPECT_EQ(angle, c.angle_back);
  EXPECT_FLOAT_EQ(speed, fastest_mode_0);
  EXPECT_EQ(rp_sim_motor_state().missed, 0);
  const std::vector<rp_sim_step_run> forward = {{0, c.steps}};
  EXPECT_EQ(rp_sim_step_runs(), forward);
  // A unit is one step of the finest mode, 1 / 16384 of a turn, so a mode 0 step is 16384 / 1024 =
  // 16 units. The factor holds only while the cases run here are all in mode 0.
  EXPECT_EQ(rp_sim_motor_state().units - start, c.steps * 16);
  EXPECT_EQ(rp_sim_pin_state(17).level, 0) << "each step ends low";

  // The angle now holds the written-back value, an exact multiple of the step, so the way back has
  // the same number of steps and ends exactly at the start.
  move(&motor, &angle, &speed, 1);
  EXPECT_EQ(rp_sim_motor_state().units, start);
  EXPECT_EQ(rp_sim_pin_state(16).level, 1);
  EXPECT_EQ(rp_sim_motor_state().missed, 0);
}

// The bound takes the first five entries of the table, so the long full turn has to stay after
// them, and a case added to the table needs this bound looked at.
INSTANTIATE_TEST_SUITE_P(board, move_test, testing::ValuesIn(angle_cases, angle_cases + 5),
                         [](const testing::TestParamInfo<angle_case>& info) { return info.param.name; });

TEST_F(board_stepper, move_at_zero_speed_still_ends) {
  set_mode(&motor, 0);
  enable_stepper(&motor);
  float angle = 1.0f;
  float speed = 0.0f;
  move(&motor, &angle, &speed, 0);
  // One entry is one unbroken run in a single direction, not one step: 1 degree makes 2 steps
  // here.
  EXPECT_EQ(rp_sim_step_runs().size(), 1u);
  EXPECT_FLOAT_EQ(speed, fastest_mode_0);
}

// Scan start-up: a full turn towards the end stop, then the start angle.
struct homing_case {
  const char* name;
  float motor_at;   // degrees from the end stop before homing
  // From 35 degrees the stop is 99.56 steps away: 100 steps move, the last one in part, and 924 of
  // the 1024 press. From 359 degrees it is 1021.2 steps, so 1022 move and 2 press.
  int32_t blocked;  // steps of the turn that press against the closed end stop (a part step moves)
};

class homing_test : public board_stepper, public testing::WithParamInterface<homing_case> {};

TEST_P(homing_test, full_turn_back_then_one_step_out) {
  rp_sim_set_motor_angle(GetParam().motor_at);
  set_mode(&motor, 0);
  enable_stepper(&motor);
  // A start angle of 0 still makes one step, by the minimum of one step per move, which is why the
  // motor ends at 0.3515625 degrees and not on the stop.
  init_position(&motor, 0.0f);
  const std::vector<rp_sim_step_run> expected = {{1, 1024}, {0, 1}};
  EXPECT_EQ(rp_sim_step_runs(), expected);
  const rp_sim_motor m = rp_sim_motor_state();
  EXPECT_EQ(m.steps, 1);
  EXPECT_EQ(m.angle, 0.3515625f);
  EXPECT_EQ(m.missed, 0) << "every step at a pace the motor follows";
  EXPECT_EQ(m.blocked, GetParam().blocked) << "the turn ends against the end stop";
  EXPECT_FALSE(m.end_stop_closed) << "and one step out of it";
  EXPECT_EQ(rp_sim_pin_state(21).level, 1);
}

INSTANTIATE_TEST_SUITE_P(board, homing_test,
                         testing::Values(homing_case{"from_mid_sector", 35.0f, 1024 - 100},
                                         homing_case{"from_end_stop", 0.0f, 1024},
                                         homing_case{"from_almost_a_turn", 359.0f, 1024 - 1022}),
                         [](const testing::TestParamInfo<homing_case>& info) { return info.param.name; });

// Line i of a default scan sits (1 + 2 i) steps from the end stop.
TEST_F(board_stepper, default_sweep_lines_sit_two_steps_apart) {
  set_mode(&motor, 0);
  enable_stepper(&motor);
  init_position(&motor, 0.0f);
  // 64 lines have 63 gaps between them. The first move writes 0.703125 back, and the later ones
  // start from that value and must still make 2 steps, giving positions 3, 5 and 7.
  float angle = 60.0f / 63.0f;
  float speed = 3.0f;
  for (int line = 1; line <= 3; ++line) {
    move(&motor, &angle, &speed, 0);
    EXPECT_EQ(rp_sim_motor_state().steps, 1 + 2 * line);
  }
  EXPECT_EQ(angle, 0.703125f);
  EXPECT_FLOAT_EQ(speed, fastest_mode_0);
  EXPECT_EQ(rp_sim_motor_state().missed, 0);
}

// The driver's limits fit the fastest speed the firmware asks for, in every mode: no step is lost.
TEST_F(board_stepper, fastest_speed_is_followed_in_every_mode) {
  enable_stepper(&motor);
  for (int mode = 0; mode <= 4; ++mode) {
    set_mode(&motor, mode);
    const int32_t before = rp_sim_motor_state().units;
    float angle = 4.0f * motor.step_angle;
    float speed = 100.0f;
    move(&motor, &angle, &speed, 0);
    // Four steps are 64 units in mode 0 and 4 units in mode 4. The position is read anew for each
    // mode because the moves add up, while the missed count is checked once for all of them.
    EXPECT_EQ(rp_sim_motor_state().units - before, 4 * 16384 / motor.step_per_turn) << "mode " << mode;
  }
  EXPECT_EQ(rp_sim_motor_state().missed, 0);
}

// The step timing rests on wait(): it may be late, never early.
TEST(board_stepper_wait, never_returns_before_the_time_asked) {
  for (uint32_t us : {1u, 20u, 75u, 100u, 450u, 976u, 2000u}) {
    for (int k = 0; k < 5; ++k) {
      // The clock is read before the call and is monotonic, so the measured time includes the
      // call's own cost and no change of the system time can disturb it. Only the lower bound is
      // asked, since a busy machine may delay the return.
      const auto t0 = std::chrono::steady_clock::now();
      wait(us);
      const auto elapsed = std::chrono::steady_clock::now() - t0;
      ASSERT_GE(elapsed, std::chrono::microseconds(us)) << us << " us";
    }
  }
  // Zero has no bound to check; the call only has to return.
  wait(0u);
}

}  // namespace
