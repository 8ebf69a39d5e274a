#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>

#include "TCP_API.h"

extern pthread_t TCP_server_thread;
extern pthread_t Settings_server_routine_thread;
extern pthread_t data_thread;

constexpr uint16_t control_port = 7538;
constexpr uint16_t stream_port_1 = 7539;
constexpr uint16_t stream_port_2 = 7540;

// Control threads.
void launch_server(server_info* info);
void launch_settings_comm(server_info* info);
// Cancels the acceptor and the settings command thread, those of them that still run.
void kill_thread();
void* TCP_server_routine(void* info);
void* Settings_server_routine(void* info);

// Scan thread.
// Starts a scan thread unless one runs. A request that arrives while the previous run is still
// tearing down starts the new run once that one has ended; a request during a run changes nothing.
void launch_scan(server_info* info);
void* emulator_thread(void* info);
[[noreturn]] void simple_emulator(Settings* settings, SOCKADDR_IN receiver);
// Waits until no scan thread runs any more.
void wait_scan_end();

// Line sources. The emulated image: 64 columns of 16384 samples, column c at c * 16384.
constexpr int image_columns = 64;
constexpr int image_samples = 16384;
using emulated_image = std::unique_ptr<int32_t[]>;

// Reads image_hand.txt from the working directory. Anything but a regular file counts as missing
// ("can't open file...", all zeros); the first 100 failed reads are listed, the rest counted.
// The messages go to the console, or, given `held`, are added to it. Throws std::bad_alloc when
// memory runs out.
emulated_image load_image(std::string* held = nullptr);

// The image of a run, read on a thread of its own while the motor homes. Its messages are held,
// so that the console shows them where the set-up reads the image, after the homing.
struct image_load {
  std::thread thread;
  emulated_image image;
  std::string messages;
};
// Starts load_image on a second thread. When no thread can be had, end_image_load reads it.
void begin_image_load(image_load* load);
// Waits for the load, prints its messages and hands its image over: null when memory ran out.
emulated_image end_image_load(image_load* load);
// Waits for the load, if a thread runs it, and drops the image and its messages: for a run that
// ends in its set-up.
void abandon_image_load(image_load* load);

// Reads one number of the image file as fscanf("%i") would, starting at `*cursor`. Returns 1 on a
// match (value stored, cursor past it), 0 on a matching failure, -1 at the end of the text; on
// failure the cursor is left where fscanf would leave the stream.
int read_image_number(const char** cursor, const char* text_end, int32_t* value);
// Reads numbers as that many read_image_number calls would, but only plain decimals (an optional
// minus, digits not led by a 0 unless it stands alone, seven bytes at most, white space after
// them), and only while 128 bytes of text and room for 32 more values are left; stops before the
// first number that is not plain. Returns how many it read; the cursor stands after the last.
// Uses SSE2 where the build has it.
int read_plain_image_numbers(const char** cursor, const char* text_end, int32_t* values, int count);
// The same from 64-bit words alone: the form on the board, and the reference for the SSE2 one.
int read_plain_image_numbers_portable(const char** cursor, const char* text_end, int32_t* values, int count);
// `line` holds N + 1 elements: bytes when `bits` is 8, 16-bit words otherwise. Elements 1..N are written.
// Returns false when the trigger did not come in time (the line then carries what the board gave).
bool measure_line(const Settings* settings, float* capture, int N, void* line, int bits);
void emulate_line(const int32_t* image, int line_index, int N, int D, void* line, int bits);
