#pragma once

// A second computer for whole-process tests: a network namespace of its own, joined to the test's
// namespace (where the firmware runs) by a veth pair. Sockets made through it live there and reach
// the firmware at `near_address`; the firmware reaches them at `far_address`. `vanish` takes its
// end of the link down: from then on it answers nothing, not even with a reset, as a laptop that
// sleeps or loses its cable.

#include <cstdint>
#include <functional>
#include <string>

struct far_computer {
  int netns = -1;  // a descriptor of its network namespace
  std::string near_link;
  std::string far_link;
  std::string near_address;
  std::string far_address;
  // The link and the namespace go with it.
  ~far_computer();
};

// Empty when made, else why the machine cannot make one (for GTEST_SKIP).
std::string make_far_computer(far_computer* far);
// A socket of `type` in the far computer's namespace; -1 on failure.
int far_socket(far_computer* far, int type);
// A control client on the far computer, connected to the firmware's port 7538; -1 on failure.
int far_connect_control(far_computer* far);
// A TCP listener on the far computer's address; -1 on failure.
int far_listen_tcp(far_computer* far, uint16_t port);
// Takes the far end of the link down (`ip link set DEV down` there); true when done.
bool vanish(far_computer* far);
// `command` as a shell command run in the far computer's namespace (nsenter), for system().
std::string far_command(const far_computer* far, const std::string& command);
// Runs `act` on this thread inside the far computer's namespace: the sockets it makes (a library's
// own included) and the processes it starts live there. False when the namespace could not be entered.
bool in_far_computer(far_computer* far, const std::function<void()>& act);
