#include "communication.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

pthread_t TCP_server_thread;
pthread_t Settings_server_routine_thread;
pthread_t data_thread;

namespace {

constexpr useconds_t shutdown_pause_us = 1000000;
// How long kill_thread waits for a cancelled control thread to finish unwinding.
constexpr auto cancel_wait = std::chrono::seconds(5);

// Whether the thread in a control handle still runs. The thread clears `running` under `lock`
// while it unwinds, and kill_thread cancels under the same lock only while it is set: a detached
// thread's handle means nothing once the thread has ended.
struct control_thread {
  std::mutex lock;
  std::condition_variable ended;
  bool running = false;
};

// Never destroyed: an exit on one thread must not take them from a control thread still ending.
control_thread& acceptor_state = *new control_thread;
control_thread& settings_state = *new control_thread;

// Lives on the stack of a control thread; its destructor runs when the thread ends itself with
// pthread_exit or unwinds from a cancellation alike.
struct running_mark {
  control_thread* state;
  pthread_t* handle;
  ~running_mark() {
    // Notified under the lock, so that whoever next takes the lock knows this thread is done with
    // the record, even when the process is about to end and destroy it.
    std::lock_guard guard(state->lock);
    // A settings command thread that is still ending must not clear the flag of its successor.
    if (state->running && pthread_equal(*handle, pthread_self())) state->running = false;
    state->ended.notify_all();
  }
};

// Creates a detached control thread with default attributes; a failed creation ends the process.
void launch_control(control_thread* state, pthread_t* handle, void* (*routine)(void*), server_info* info) {
  std::unique_lock guard(state->lock);
  pthread_t created;
  int error = pthread_create(&created, nullptr, routine, info);
  if (error != 0) {
    guard.unlock();
    std::fprintf(stderr, "pthread_create(): %s\n", std::strerror(error));
    std::exit(error);
  }
  *handle = created;
  state->running = true;
  pthread_detach(created);
}

// Cancels the thread if it still runs and waits, bounded, until it has unwound, so that nothing
// it was doing overlaps with the release of the table and the record.
void cancel_control(control_thread* state, const pthread_t* handle) {
  std::unique_lock guard(state->lock);
  if (!state->running) return;
  pthread_cancel(*handle);
  state->ended.wait_for(guard, cancel_wait, [state] { return !state->running; });
}

// Written in one piece, so that no other thread's line can cut through the dump on the console.
void print_frame(const uint8_t* buffer) {
  char text[32 + settings_frame_bytes * 20];
  int used = std::snprintf(text, sizeof text, "received settings:\n");
  for (int i = 0; i < settings_frame_bytes; ++i)
    used += std::snprintf(text + used, sizeof text - used, "buff[%i] = %i, ", i, buffer[i]);
  std::snprintf(text + used, sizeof text - used, "\n");
  std::fputs(text, stdout);
}

}  // namespace

void launch_server(server_info* info) {
  launch_control(&acceptor_state, &TCP_server_thread, TCP_server_routine, info);
}

void launch_settings_comm(server_info* info) {
  launch_control(&settings_state, &Settings_server_routine_thread, Settings_server_routine, info);
}

void kill_thread() {
  cancel_control(&acceptor_state, &TCP_server_thread);
  cancel_control(&settings_state, &Settings_server_routine_thread);
}

void* TCP_server_routine(void* arg) {
  auto info = static_cast<server_info*>(arg);
  running_mark mark{&acceptor_state, &TCP_server_thread};
  std::puts("start tcp server thread");
  for (;;) {
    std::puts("in while loop tcp server thread");
    bool registered = add_client(info->client_list, info->RP_settings, info->sock);
    uint32_t after = count_client(info->client_list);
    // A greeting that could not be sent has removed its client again: nobody to serve then.
    if (registered && after == 1) launch_settings_comm(info);
    std::printf("client number %i connected\n", static_cast<int>(after));
    // A full table refuses at once: sleep until a client leaves instead of spinning.
    if (!registered) wait_room_client(info->client_list);
  }
}

void* Settings_server_routine(void* arg) {
  auto info = static_cast<server_info*>(arg);
  running_mark mark{&settings_state, &Settings_server_routine_thread};
  client* table = info->client_list;
  Settings* settings = info->RP_settings;
  // One byte more than a frame: a receive may deliver it.
  uint8_t buffer[settings_frame_bytes + 1];
  for (;;) {
    if (count_client(table) == 0 || settings->data[end] == 1) break;
    std::puts("reading settings loop start");
    std::memset(buffer, 0, sizeof buffer);
    if (receive_TCP_server(table, buffer, settings_frame_bytes, 0) != 0) {
      clear_client(table, 0);
      // Our client has gone. The acceptor may already have registered the next one and started
      // its own settings command thread, so this one must not look at the table again.
      break;
    }
    print_frame(buffer);
    Settings_edit_from_TCP_buffer(settings, buffer);
    Settings_print(*settings);
    // A failed reply removes the client; the frame is acted on all the same.
    bool client_gone = send_TCP_server(table, buffer, settings_frame_bytes, 0) != 0;
    if (settings->data[end] == 1) {
      if (settings->data[start] == 1) {
        std::puts("red pitaya is running, killing data thread properly");
        settings->data[start] = 0;
        usleep(shutdown_pause_us);
      }
    } else if (settings->data[start] == 1) {
      launch_scan(info);
    } else {
      std::puts("I do no...");
    }
    if (client_gone) break;
  }
  std::puts("exit thread settings");
  pthread_exit(nullptr);
}
