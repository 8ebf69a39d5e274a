#include "settings.h"

#include <cstdio>

#include <pthread.h>

namespace {

uint8_t byte_of(const Settings& settings, Settings_ID id) { return settings.data[id].load(); }

void store(Settings* settings, Settings_ID id, int32_t value) {
  settings->data[id].store(static_cast<uint8_t>(value & 0xFF));
}

int32_t clamp_byte(int32_t value) { return value < 0 ? 0 : (value >= 255 ? 255 : value); }

int32_t flag(int32_t value) { return value == 0 ? 0 : 1; }

// Stores a 16-bit quantity as its high byte under `msb` and its low byte under the next ID.
void store_pair(Settings* settings, Settings_ID msb, int32_t value) {
  store(settings, msb, (value >> 8) & 0xFF);
  store(settings, static_cast<Settings_ID>(msb + 1), value & 0xFF);
}

}  // namespace

void Settings_init(Settings* settings) {
  store(settings, tcp_udp, 1);
  store(settings, number_of_bit, 16);
  store(settings, decimation, 1);
  store(settings, number_of_line, 64);
  store(settings, number_of_point_msb, 4);
  store(settings, number_of_point_lsb, 0);
  store(settings, delay_msb, 0);
  store(settings, delay_lsb, 0);
  store(settings, angle, 60);
  store(settings, tgc_start, 50);
  store(settings, tgc_end, 50);
  store(settings, emulator, 0);
  store(settings, start, 0);
  store(settings, client_id, 0);
  store(settings, ready, 0);
  store(settings, end, 0);
}

void Settings_edit(Settings* settings, Settings_ID id, int32_t value) {
  switch (id) {
    case na:
      return;
    case tcp_udp:
    case emulator:
    case start:
    case end:
      store(settings, id, flag(value));
      return;
    case number_of_bit:
      store(settings, id, value <= 8 ? 8 : 16);
      return;
    case decimation:
      // Wider callers are held to the largest byte multiple of 8: a low byte of 0 would make the
      // sampling rate a division by zero.
      store(settings, id, value <= 7 ? 1 : (value >= 255 ? 248 : (value & ~7)));
      return;
    case number_of_line:
      puts("Warning we have to look at the minimum angle step to change sector or number of line");
      store(settings, id, value < 10 ? 10 : (value >= 255 ? 255 : value));
      return;
    case number_of_point_msb:
    case number_of_point_lsb:
    case delay_msb:
    case delay_lsb:
    case tgc_start:
    case tgc_end:
      store(settings, id, clamp_byte(value));
      return;
    case angle:
      store(settings, id, value <= 10 ? 10 : clamp_byte(value));
      return;
    default:  // settings_size, client_id, ready and every ID above end
      printf("Warning trying to edit not editable (undefined ID=%i) settings\n", static_cast<int>(id));
      return;
  }
}

void Settings_edit_from_TCP_buffer(Settings* settings, const uint8_t* buffer) {
  for (int k = 0; k < int{settings_size}; ++k)
    Settings_edit(settings, static_cast<Settings_ID>(buffer[2 * k]), buffer[2 * k + 1]);
}

void Settings_edit_number_of_point(Settings* settings, int32_t number) {
  if (number < 12) {
    puts("Warning, number of point to small, minimum is 12 actually");
    number = 12;
  } else if (number > 16384) {
    puts("Warning, maximum number of point is 2^16-1 = 16384");
    number = 16384;
  }
  store_pair(settings, number_of_point_msb, number);
}

void Settings_edit_delay(Settings* settings, int32_t delay) {
  if (delay < 0) {
    puts("Warning, delay is negative");
    delay = 0;
  } else if (delay > 16384) {
    puts("Warning, maximum number of point is 2^12 = 16384");
    delay = 16384;
  }
  store_pair(settings, delay_msb, delay);
}

uint32_t Settings_get_value(const Settings& settings, Settings_ID id) { return byte_of(settings, id); }

uint32_t Settings_get_number_of_point(const Settings& settings) {
  return byte_of(settings, number_of_point_msb) * 256u + byte_of(settings, number_of_point_lsb);
}

uint32_t Settings_get_delay(const Settings& settings) {
  return byte_of(settings, delay_msb) * 256u + byte_of(settings, delay_lsb);
}

uint32_t Settings_get_adc_decimation(const Settings& settings) {
  return adc_decimation_of(byte_of(settings, decimation));
}

namespace {

// Gains of the TGC amplifier for a control level in volts; single precision, every step rounded.
struct tgc_gain {
  float LO;
  float HI;
};

tgc_gain gain_of(float V) {
  const float g = 48.0f * V;
  return {g - 4.5f, g + 7.5f};
}

}  // namespace

void Settings_print(const Settings& settings) {
  // Each byte is read once, so a figure and the value printed beside it agree while a frame lands.
  uint8_t b[start + 1];
  for (uint32_t id = tcp_udp; id <= start; ++id) b[id] = byte_of(settings, static_cast<Settings_ID>(id));

  // The rate, and the delay's time and depth, are those of the samples the ADC really takes.
  const float rate = 125.0f / static_cast<float>(adc_decimation_of(b[decimation]));
  const float period = 1.0f / rate;
  const float Vs = static_cast<float>(b[tgc_start]) / 255.0f;
  const float Ve = static_cast<float>(b[tgc_end]) / 255.0f;
  const int delay = b[delay_msb] * 256 + b[delay_lsb];
  const float time = static_cast<float>(delay) * period;
  const float depth = time * 0.74f;
  const tgc_gain gs = gain_of(Vs);
  const tgc_gain ge = gain_of(Ve);

  // The report goes out in one piece, so no other thread's line lands inside it; a cancel request
  // waits for its end, or the stream's lock would stay taken.
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  flockfile(stdout);
  puts("\nRedPitaya settings:");
  puts(b[tcp_udp] != 0 ? "Data send via TCP" : "Data send via UDP");
  printf("Data encoded in %i bits\n", b[number_of_bit]);
  printf("Decimation: %i => true sampling rate: %f\n", b[decimation], static_cast<double>(rate));
  printf("Number of line per image: %i\n", b[number_of_line]);
  printf("Number of point per line: %i\n", b[number_of_point_msb] * 256 + b[number_of_point_lsb]);
  printf("Delay: %i point => %f us, or %f mm (c=1480m.s^{-1}\n)", delay, static_cast<double>(time),
         static_cast<double>(depth));
  printf("Angle of the sector of the image: %i\n", b[angle]);
  printf("TGC value at beggining of measurement: %f V, => %f dB (LO mode), => %f dB (HI mode)\n",
         static_cast<double>(Vs), static_cast<double>(gs.LO), static_cast<double>(gs.HI));
  printf("TGC value at end of measurement: %f V, => %f dB (LO mode), => %f dB (HI mode)\n",
         static_cast<double>(Ve), static_cast<double>(ge.LO), static_cast<double>(ge.HI));
  puts(b[emulator] != 0 ? "RedPitaya send emulated data" : "RedPitaya send measured data");
  puts(b[start] == 1 ? "RedPitaya is running" : "RedPitaya is waiting start command");
  funlockfile(stdout);
  pthread_setcancelstate(cancel_state, nullptr);
}
