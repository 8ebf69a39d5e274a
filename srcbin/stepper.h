#pragma once

#include <cstdint>

// The driver's enable input: high = motor enabled.
constexpr int32_t stepper_pin_enable = 21;

// The stepper motor's pins and microstep scale. `step_per_turn` and `step_angle` are set by
// `set_mode`, which must run before any motion.
struct stepper {
  int32_t pin_enable;
  int32_t pin_mode_1;
  int32_t pin_mode_2;
  int32_t pin_mode_3;
  int32_t pin_step;
  int32_t pin_direction;
  int32_t mode;
  int32_t step_per_turn;
  float step_angle;
};

void init_gpio(int32_t pin, int32_t direction);
void set_gpio(int32_t pin, int32_t level);
// Sleeps the calling thread for at least that many microseconds, and not much longer.
void wait(uint32_t microseconds);

void init_stepper(stepper* motor);
void enable_stepper(stepper* motor);
void disable_stepper(stepper* motor);
void set_mode(stepper* motor, int mode);
// Half-period of the step signal in us for a speed in turns per second; writes the speed used back.
int half_step_time(stepper* motor, float* speed);
// Whole steps for an angle in degrees (at least one); writes the angle reached back.
int step_number(stepper* motor, float* angle);
// Turns the motor; writes the angle and speed it used back.
void move(stepper* motor, float* angle, float* speed, int direction);
// One full turn in direction 1 (homing), then `angle` in direction 0.
void init_position(stepper* motor, float angle);
