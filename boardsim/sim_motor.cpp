// The step/direction driver and its motor: the driver acts on a step pulse at least 1 us high
// after at least 1 us low, with the enable, direction and mode pins latched at its rising edge;
// modes 1024 to 8192 steps per turn (16384 whenever mode pin 18 is high); the rotor follows up to
// 1.5 turns per second in every mode and stops at the end stop (0 degrees, the home position).

#include "sim_motor.h"

#include <algorithm>

#include "sim_board.h"
#include "sim_pins.h"
#include "sim_trace.h"

namespace boardsim {
namespace {

int32_t step_per_turn_from_pins(int32_t m1, int32_t m2, int32_t m3) {
  if (m3) return 16384;  // the driver's finest microstep whenever its third mode input is high
  return 1024 << (m1 + 2 * m2);
}

}  // namespace

int32_t motor_step_per_turn(const board& b) {
  return step_per_turn_from_pins(pin_level(b, pin_mode_1), pin_level(b, pin_mode_2), pin_level(b, pin_mode_3));
}

float motor_angle(const board& b) {
  return static_cast<float>(b.motor.units * 360.0 / rp_sim_units_per_turn);
}

void step_rises(board& b, double t) {
  driver_state& d = b.motor.driver;
  d.low_before_us = t - d.fall_us;
  d.rise_us = t;
  d.enabled = pin_level(b, pin_enable) == 1;
  d.direction = pin_level(b, pin_direction);
  d.step_per_turn = motor_step_per_turn(b);
}

// The driver acts on a step pulse once it has ended: with the levels it latched at the rising
// edge, if the pulse and the low time before it were long enough, and the rotor follows if the
// step came no sooner after the last one than its pull-out period in that mode.
void step_falls(board& b, double t) {
  motor_drive& m = b.motor;
  driver_state& d = m.driver;
  d.fall_us = t;
  if (!d.enabled) return;  // a disabled driver ignores its step input
  const double high = t - d.rise_us;
  if (high < rp_sim_step_pulse_us || d.low_before_us < rp_sim_step_pulse_us) {
    ++m.missed;
    remark(b, "missed step: %.3f us high after %.3f us low, the driver needs %.3f us", high,
           std::min(d.low_before_us, 1e9), rp_sim_step_pulse_us);
    return;
  }
  const double period = d.rise_us - d.last_step_us;
  d.last_step_us = d.rise_us;
  const double pull_out = rp_sim_pull_out_period_us(d.step_per_turn);
  if (period < pull_out) {
    ++m.missed;
    remark(b, "missed step: %.3f us after the last step, the motor pulls out below %.3f us", period, pull_out);
    return;
  }
  const int32_t units = rp_sim_units_per_turn / d.step_per_turn;
  // Direction 1 runs towards the end stop at 0; the shaft stops there.
  if (d.direction == 0) {
    m.units += units;
  } else if (m.units == 0) {
    ++m.blocked;
  } else {
    m.units = std::max(0, m.units - units);
  }
  if (m.step_runs.empty() || m.step_runs.back().direction != d.direction) m.step_runs.push_back({d.direction, 0});
  ++m.step_runs.back().count;
}

}  // namespace boardsim
