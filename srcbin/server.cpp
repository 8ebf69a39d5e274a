// The firmware process: the shared state, the control server on 7538 and the orderly shutdown.

#include <csignal>
#include <cstdio>
#include <memory>

#include <pthread.h>
#include <unistd.h>

#include "communication.h"
#include "settings.h"

namespace {

constexpr int control_capacity = 1;
constexpr useconds_t poll_period_us = 1000000;
constexpr useconds_t final_pause_us = 1100000;

// The signal that asked for the shutdown (SIGTERM from the system, SIGINT from Ctrl-C), 0 while none came.
volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int number) {
  if (stop_signal != 0) {
    // A second signal while the shutdown runs ends the process at once, as it would without us.
    std::signal(number, SIG_DFL);
    raise(number);
    return;
  }
  stop_signal = number;
}

// Only main takes SIGTERM and SIGINT: the threads it starts inherit them blocked, so a signal cuts
// main's poll short instead of some other thread's call.
void take_stop_signals(int how) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(how, &stop_signals, nullptr);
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
  // A client that vanishes must not end the process through a send anywhere.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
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
  take_stop_signals(SIG_BLOCK);
  launch_server(serv_info.get());
  take_stop_signals(SIG_UNBLOCK);

  while (RP_settings->data[end] != 1 && stop_signal == 0) {
    usleep(poll_period_us);  // a stop signal cuts it short
    if (stop_signal == 0) std::puts("waiting");
  }
  if (stop_signal != 0 && RP_settings->data[end] != 1) end_on_signal(RP_settings.get(), stop_signal);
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
