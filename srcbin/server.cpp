// The firmware process: the shared state, the control server on 7538 and the orderly shutdown.

#include <csignal>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "communication.h"
#include "settings.h"

namespace {

constexpr int control_capacity = 1;
constexpr useconds_t poll_period_us = 1000000;
constexpr useconds_t final_pause_us = 1100000;
// Bounded so that a scan thread stuck in its teardown cannot hold the shutdown for ever.
constexpr uint32_t scan_end_wait_us = 5000000;

}  // namespace

int main(int, char**) {
  // A client that vanishes must not end the process through a send anywhere.
  std::signal(SIGPIPE, SIG_IGN);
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
  launch_server(serv_info.get());

  while (RP_settings->data[end] != 1) {
    usleep(poll_period_us);
    std::puts("waiting");
  }
  usleep(final_pause_us);
  kill_thread();
  close_TCP_server(&TCP_SOCKET, client_list);
  clear_struct_client(client_list);
  // A scan thread reads the record until its teardown ends. One still held in a send after the
  // bounded wait would read it when it wakes: leave the record to the end of the process then.
  if (!wait_scan_end(scan_end_wait_us)) {
    serv_info.release();
    RP_settings.release();
    return 0;
  }
  serv_info.reset();
  RP_settings.reset();
  return 0;
}
