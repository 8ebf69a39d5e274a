// The digital pins 0 to 23: each an input (reads 0) until made an output, only an output may be
// driven, levels 0 and 1 only; an edge of the step pin reaches the driver, one of the pulse pin
// (the external trigger) the generator's bursts and the capture.

#include "sim_pins.h"

#include "sim_acquisition.h"
#include "sim_board.h"
#include "sim_generator.h"
#include "sim_motor.h"
#include "sim_trace.h"

namespace boardsim {
namespace {

// A pin's level may have changed (its latch or its direction): the driver and the trigger see edges.
void pin_changed(board& b, int32_t pin, int32_t before) {
  const int32_t after = pin_level(b, pin);
  if (before == after) return;
  const double t = now_us(b);
  if (pin == pin_step) {
    if (after == 1)
      step_rises(b, t);
    else
      step_falls(b, t);
  }
  if (pin == pin_pulse) {
    generator_pulse_edge(b, after == 1, t);
    acquisition_pulse_edge(b, after == 1, t);
  }
}

int32_t refuse_pin(board& b, int32_t pin) {
  return refuse(b, rp_sim_error_pin_number, "no pin %d", static_cast<int>(pin));
}

}  // namespace

bool valid_pin(int32_t pin) { return pin >= 0 && pin < rp_sim_pins; }

int32_t pin_level(const board& b, int32_t pin) { return b.pins.direction[pin] == 1 ? b.pins.latch[pin] : 0; }

int32_t pins_set_direction(board& b, int32_t pin, int32_t direction) {
  if (!valid_pin(pin)) return refuse_pin(b, pin);
  if (direction != 0 && direction != 1)
    return refuse(b, rp_sim_error_out_of_range, "direction %d", static_cast<int>(direction));
  const int32_t before = pin_level(b, pin);
  b.pins.direction[pin] = direction;
  pin_changed(b, pin, before);
  return rp_sim_ok;
}

int32_t pins_set_state(board& b, int32_t pin, int32_t state) {
  if (!valid_pin(pin)) return refuse_pin(b, pin);
  if (state != 0 && state != 1) return refuse(b, rp_sim_error_out_of_range, "level %d", static_cast<int>(state));
  if (b.pins.direction[pin] != 1)
    return refuse(b, rp_sim_error_input_pin, "pin %d is an input", static_cast<int>(pin));
  const int32_t before = pin_level(b, pin);
  b.pins.latch[pin] = state;
  pin_changed(b, pin, before);
  return rp_sim_ok;
}

int32_t pins_get_state(board& b, int32_t pin, int32_t* state) {
  if (!b.initialised || !valid_pin(pin) || state == nullptr) {
    record(b, "rp_DpinGetState", pin);
    if (!b.initialised) return refuse_closed(b);
    if (!valid_pin(pin)) return refuse_pin(b, pin);
    return refuse(b, rp_sim_error_no_argument, "no level to write");
  }
  *state = pin_level(b, pin);
  record(b, "rp_DpinGetState", pin, *state);
  return rp_sim_ok;
}

}  // namespace boardsim
