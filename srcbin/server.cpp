// The firmware process: the shared state, the control server on 7538 and the orderly shutdown.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

#include "board_safety.h"
#include "communication.h"
#include "settings.h"

namespace {

constexpr int control_capacity = 1;
constexpr auto poll_period = std::chrono::microseconds(1000000);
constexpr useconds_t final_pause_us = 1100000;

// The signal that asked for the shutdown (SIGTERM from the system, SIGINT from Ctrl-C), 0 while none came.
struct stop_request {
  std::atomic<int> signal{0};
  std::mutex lock;
  std::condition_variable came;
};
// Never destroyed: an exit on another thread must not wait for main's wait on it to end.
stop_request& stop = *new stop_request;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Stop signals are blocked in every thread but this one, which takes them in an ordinary context:
// the first asks for the shutdown; a second ends the process at once, as it would without us, but
// only once the board is safe, for which it waits for the board call in progress.
void* stop_signal_routine(void*) {
  const sigset_t set = stop_signals();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  {
    std::lock_guard guard(stop.lock);
    stop.signal = number;
  }
  stop.came.notify_all();
  while (sigwait(&set, &number) != 0) {
  }
  board_make_safe();
  std::signal(number, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(number);
  return nullptr;
}

void launch_stop_signal_thread() {
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, stop_signal_routine, nullptr);
  if (error != 0) {
    std::fprintf(stderr, "pthread_create(): %s\n", std::strerror(error));
    std::exit(error);
  }
  pthread_detach(thread);
}

// Sleeps for the period, or less when a stop signal comes.
void wait_stop_signal(std::chrono::microseconds period) {
  std::unique_lock guard(stop.lock);
  stop.came.wait_for(guard, period, [] { return stop.signal != 0; });
}

// A stop signal does what an `end` frame does: a running scan stops, then the shutdown follows.
void end_on_signal(Settings* settings, int number) {
  std::printf("%s received: shutting down as for an end frame\n", number == SIGTERM ? "SIGTERM" : "SIGINT");
  // `end` first: a start request applied meanwhile then starts no scan, or finds `start` cleared.
  settings->data[end] = 1;
  settings->data[start] = 0;
}

}  // namespace

int main(int, char**) {
  // Whatever ends the process, during a scan too, first makes the board safe.
  std::atexit(board_make_safe);
  board_make_safe_on_crash();
  // A client that vanishes must not end the process through a send anywhere.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so that every thread inherits them blocked; a signal that
  // comes before the thread that takes them waits for it.
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // The board's journal and the tests read the console while the process runs, often from a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  client lclient{};
  client* client_list = &lclient;
  auto RP_settings = std::make_unique<Settings>();
  SOCKET TCP_SOCKET = -1;

  int failed_step = init_TCP_server(&TCP_SOCKET, control_port, client_list, control_capacity);
  if (failed_step != 0) {
    // The failing step printed its call without a line end; nothing may wait on that socket.
    std::putchar('\n');
    return failed_step;
  }

  Settings_init(RP_settings.get());
  Settings_print(*RP_settings);

  auto serv_info = std::make_unique<server_info>(server_info{TCP_SOCKET, client_list, RP_settings.get()});
  launch_stop_signal_thread();
  launch_server(serv_info.get());

  while (RP_settings->data[end] != 1 && stop.signal == 0) {
    wait_stop_signal(poll_period);  // a stop signal cuts it short
    if (stop.signal == 0) std::puts("waiting");
  }
  if (stop.signal != 0 && RP_settings->data[end] != 1) end_on_signal(RP_settings.get(), stop.signal);
  usleep(final_pause_us);
  kill_thread();
  close_TCP_server(&TCP_SOCKET, client_list);
  clear_struct_client(client_list);
  // A scan thread reads the record until its teardown ends, and the board must be safe (motor
  // off, generator off, board released) before the process ends. Every wait of a scan gives way
  // to a stop, so this takes one line and the teardown.
  wait_scan_end();
  serv_info.reset();
  RP_settings.reset();
  return 0;
}
