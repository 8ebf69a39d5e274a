// Writes the emulated image (default image_hand.txt): 16384 rows of 64 integers, row i holding
// sample i of columns 0..63. Column c is the line a measured default scan would record for line c,
// over the whole 16384-sample buffer at decimation 1: the simulated board's phantom at the angle
// the motor reaches for that line, with the default TGC, converted as the 16-bit measured line is.
//
// Usage: image_maker [output path]

#include <cstdio>
#include <cstring>
#include <vector>

#include "board_library.h"
#include "communication.h"
#include "rp_sim_control.h"
#include "settings.h"
#include "stepper.h"
#include "talvineRP2.h"

namespace {

constexpr uint32_t samples = image_samples;
constexpr int columns = image_columns;

constexpr char usage[] = "usage: image_maker [path]   (default image_hand.txt; a path that begins with - as ./-name)\n";

}  // namespace

int main(int argc, char** argv) {
  // An option is never taken for the path: `--help` would otherwise become a 2 MB file of that name.
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc > 2 || (argc > 1 && argv[1][0] == '-')) {
    std::fprintf(stderr, "image_maker: %s: not a path\n%s", argc > 2 ? argv[2] : argv[1], usage);
    return 2;
  }
  const char* path = argc > 1 ? argv[1] : "image_hand.txt";

  rp_sim_reset();
  rp_sim_record_calls(false);
  Settings settings{};
  Settings_init(&settings);

  // The TGC curve that a default scan plays on output 1 (the board must be open for it).
  rp_Init();
  init_ramp(settings);
  const rp_sim_generator generator = rp_sim_generator_state(0);
  std::vector<float> tgc;
  for (float s : generator.samples) tgc.push_back(generator.amplitude * s);

  // Homing leaves the motor one step out (angle 0 is one step); each line is one snapped angle on.
  stepper motor{};
  init_stepper(&motor);
  set_mode(&motor, 0);
  float home_angle = 0.0f;
  const int home_steps = step_number(&motor, &home_angle);
  float line_angle = static_cast<float>(Settings_get_value(settings, angle)) /
                     static_cast<float>(Settings_get_value(settings, number_of_line) - 1);
  const int line_steps = step_number(&motor, &line_angle);

  std::vector<int32_t> image(static_cast<size_t>(samples) * columns);
  std::vector<float> volts(samples);
  for (int c = 0; c < columns; ++c) {
    rp_sim_line_request request{};
    request.angle = static_cast<float>(home_steps + c * line_steps) * motor.step_angle;
    request.first_sample = 0;
    request.decimation = 1;
    request.averaging = true;
    request.tgc = tgc.data();
    request.tgc_length = static_cast<uint32_t>(tgc.size());
    request.tgc_frequency = generator.frequency;
    request.tgc_periods = generator.burst_count;
    request.noise_seed = static_cast<uint64_t>(c) + 1;
    rp_sim_make_line(request, volts.data(), samples);
    for (uint32_t i = 0; i < samples; ++i)
      image[static_cast<size_t>(i) * columns + c] = static_cast<int32_t>(volts[i] * 2048.0f);
  }

  rp_Release();

  FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  for (uint32_t i = 0; i < samples; ++i) {
    for (int c = 0; c < columns; ++c)
      std::fprintf(out, c + 1 < columns ? "%d " : "%d\n", image[static_cast<size_t>(i) * columns + c]);
  }
  if (std::fclose(out) != 0) {
    std::perror(path);
    return 1;
  }
  std::printf("wrote %s: %u rows of %d columns\n", path, samples, columns);
  return 0;
}
