// Stepper motor behind a step/direction driver on six digital pins.

#include "stepper.h"

#include <cerrno>
#include <ctime>

#include <sys/prctl.h>

#include "board_library.h"
#include "board_safety.h"

namespace {

constexpr int32_t pin_output = 1;

struct microstep_mode {
  int32_t mode_1;
  int32_t mode_2;
  int32_t mode_3;
  int32_t step_per_turn;
  float step_angle;
};

constexpr microstep_mode modes[] = {
    {0, 0, 0, 1024, 0.3515625f},
    {1, 0, 0, 2048, 0.17578125f},
    {0, 1, 0, 4096, 0.087890625f},
    {1, 1, 0, 8192, 0.0439453125f},
    {1, 1, 1, 16384, 0.02197265625f},
};
constexpr int mode_count = sizeof modes / sizeof modes[0];

// The driver needs at least this long between edges of the step pin.
constexpr float min_half_step = 450.0f;
// Step/direction drivers read the direction at the rising step edge and need it steady for a
// set-up time before it (200 ns on the simplest, 650 ns on others): it is held at least this long.
constexpr uint32_t direction_setup_us = 1;
constexpr float homing_turn = 360.0f;
constexpr float homing_speed = 3.0f;
constexpr uint32_t homing_pause_us = 100;

// The kernel may wake a sleeper this much late; the rest of the wait is a poll of the clock.
constexpr long wake_margin_ns = 70000;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void init_gpio(int32_t pin, int32_t direction) { board_call(rp_DpinSetDirection, pin, direction); }

void set_gpio(int32_t pin, int32_t level) { board_call(rp_DpinSetState, pin, level); }

void wait(uint32_t microseconds) {
  if (microseconds == 0) return;
  const int64_t deadline = now_ns() + static_cast<int64_t>(microseconds) * 1000;
  // Default timer slack (50 us) would make every step late; 1 ns asks the kernel to be exact.
  thread_local bool slack_set = false;
  if (!slack_set) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    slack_set = true;
  }
  const int64_t wake = deadline - wake_margin_ns;
  if (wake > now_ns()) {
    const timespec at{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      // Interrupted by a signal: sleep on to the same deadline.
    }
  }
  while (now_ns() < deadline) {
  }
}

void init_stepper(stepper* motor) {
  motor->pin_enable = stepper_pin_enable;
  motor->pin_mode_1 = 20;
  motor->pin_mode_2 = 19;
  motor->pin_mode_3 = 18;
  motor->pin_step = 17;
  motor->pin_direction = 16;
  motor->mode = 0;
  const int32_t pins[] = {motor->pin_enable, motor->pin_mode_1, motor->pin_mode_2,
                          motor->pin_mode_3, motor->pin_step,   motor->pin_direction};
  for (int32_t pin : pins) board_call(rp_DpinSetDirection, pin, pin_output);
  // All low: the motor stays disabled until enable_stepper.
  for (int32_t pin : pins) board_call(rp_DpinSetState, pin, 0);
}

void enable_stepper(stepper* motor) { board_call(rp_DpinSetState, motor->pin_enable, 1); }

void disable_stepper(stepper* motor) { board_call(rp_DpinSetState, motor->pin_enable, 0); }

void set_mode(stepper* motor, int mode) {
  motor->mode = mode;
  if (mode < 0 || mode >= mode_count) return;  // an unknown mode keeps the pins and the scale
  const microstep_mode& m = modes[mode];
  board_call(rp_DpinSetState, motor->pin_mode_1, m.mode_1);
  board_call(rp_DpinSetState, motor->pin_mode_2, m.mode_2);
  board_call(rp_DpinSetState, motor->pin_mode_3, m.mode_3);
  motor->step_per_turn = m.step_per_turn;
  motor->step_angle = m.step_angle;
}

int half_step_time(stepper* motor, float* speed) {
  const float per_turn = static_cast<float>(motor->step_per_turn);
  int half_period;
  float t;
  // A speed of zero or below (or not a number) would divide by zero or never end: run at the
  // fastest speed the driver allows instead.
  if (!(*speed > 0.0f)) {
    t = min_half_step;
  } else {
    t = ((1000000.0f / per_turn) / *speed) * 0.5f;
  }
  if (t < min_half_step) {
    half_period = static_cast<int>(min_half_step);
    t = min_half_step;
  } else {
    half_period = static_cast<int>(t);
  }
  *speed = (500000.0f / per_turn) / t;
  return half_period;
}

int step_number(stepper* motor, float* angle) {
  float a = *angle;
  if (a < motor->step_angle) {
    a = motor->step_angle;
    *angle = motor->step_angle;
  }
  const int n = static_cast<int>(a / motor->step_angle);
  *angle = static_cast<float>(n) * motor->step_angle;
  return n;
}

void move(stepper* motor, float* angle, float* speed, int direction) {
  board_call(rp_DpinSetState, motor->pin_direction, direction);
  const int half_period = half_step_time(motor, speed);
  const int n = step_number(motor, angle);
  if (n < 1) return;
  // Held at every move, changed or not: the pin is not read back, and 1 us per move costs nothing.
  wait(direction_setup_us);
  for (int i = 0; i < n; ++i) {
    board_call(rp_DpinSetState, motor->pin_step, 1);
    wait(static_cast<uint32_t>(half_period));
    board_call(rp_DpinSetState, motor->pin_step, 0);
    wait(static_cast<uint32_t>(half_period));
  }
}

void init_position(stepper* motor, float angle) {
  board_call(rp_DpinSetState, motor->pin_enable, 1);
  wait(homing_pause_us);
  float turn = homing_turn;
  float speed = homing_speed;
  // A full turn towards the end stop brings the motor home from wherever it stood.
  move(motor, &turn, &speed, 1);
  wait(homing_pause_us);
  float local_angle = angle;
  move(motor, &local_angle, &speed, 0);
}
