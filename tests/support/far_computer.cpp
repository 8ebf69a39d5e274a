/*
 * Builds a second network namespace, links it to the test's own with a veth pair and makes sockets
 * inside it. make_far_computer has to succeed first, since the other functions use the descriptor,
 * link names and addresses it stores. Sockets are made by moving this thread into the namespace
 * for a moment, shell commands enter through nsenter. A socket stays in the namespace it was
 * created in, so connecting, binding and listening can happen after the thread is back.
 */
#include "far_computer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process_harness.h"

namespace {

// Addresses of a private /24 that a test machine is unlikely to use itself.
constexpr char near_ip[] = "10.75.39.1";
// Both addresses share one /24, so each end reaches the other without any added route.
constexpr char far_ip[] = "10.75.39.2";

// Call it before anything else that may change errno, such as close.
std::string errno_text(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// This thread's network namespace, to come back to.
int own_namespace() { return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

// The namespace as a path that `ip` and `nsenter` can open.
std::string namespace_path(const far_computer* far) {
  // Names this process by pid because another process opens the path, for which "self" would mean
  // itself. It works only while netns stays open here.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(far->netns);
}

// In a pipeline the redirection covers only the last command, whose status is also the one tested.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool run_far(const far_computer* far, const std::string& command) { return run(far_command(far, command)); }

sockaddr_in address_of(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

}  // namespace

// A copy would delete the link and close the descriptor a second time, so pass far_computer by
// pointer.
far_computer::~far_computer() {
  if (!near_link.empty()) run("ip link del " + near_link);  // takes its peer with it
  if (netns >= 0) close(netns);
}

std::string make_far_computer(far_computer* far) {
  if (!run("ip -V") || !run("nsenter --version")) return "needs ip (iproute2) and nsenter (util-linux)";
  // Must be opened before unshare: afterwards the same path leads to the new namespace.
  const int home = own_namespace();
  if (home < 0) return errno_text("open /proc/thread-self/ns/net");
  if (unshare(CLONE_NEWNET) != 0) {
    const std::string why = errno_text("unshare(CLONE_NEWNET)") + " (needs root)";
    close(home);
    return why;
  }
  // The open descriptor keeps the new namespace alive once this thread has left it.
  far->netns = own_namespace();
  const bool back = setns(home, CLONE_NEWNET) == 0;
  close(home);
  if (!back) std::abort();  // the firmware would start in the wrong namespace
  if (far->netns < 0) return errno_text("open the new namespace");

  // Linux allows 15 characters in an interface name; the remainder keeps this to 7, so pid 1234567
  // gives "pn34567".
  const std::string tag = std::to_string(getpid() % 100000);
  far->near_link = "pn" + tag;
  far->far_link = "pf" + tag;
  far->near_address = near_ip;
  far->far_address = far_ip;
  if (!run("ip link add " + far->near_link + " type veth peer name " + far->far_link + " netns " +
           namespace_path(far))) {
    // The destructor would otherwise delete a link of that name which this object did not make.
    far->near_link.clear();
    return "cannot make a veth pair here";
  }
  const bool up = run("ip addr add " + far->near_address + "/24 dev " + far->near_link) &&
                  run("ip link set " + far->near_link + " up") && run_far(far, "ip link set lo up") &&
                  run_far(far, "ip addr add " + far->far_address + "/24 dev " + far->far_link) &&
                  run_far(far, "ip link set " + far->far_link + " up");
  // near_link stays set, so the destructor still removes the half-configured pair.
  if (!up) return "cannot set up the veth pair";
  // Up only once both ends see the carrier: a first SYN into a link still coming up may be lost.
  for (int waited = 0; waited < 5000; waited += 20) {
    if (run("ip link show " + far->near_link + " | grep -q LOWER_UP")) return "";
    usleep(20000);
  }
  return "the veth pair did not come up";
}

// Only the first simple command runs there: in "a | b" the outer shell starts b in the test's own
// namespace.
std::string far_command(const far_computer* far, const std::string& command) {
  return "nsenter --net=" + namespace_path(far) + " " + command;
}

// `act` must return normally; an exception would leave the thread in the far namespace and `home`
// open.
bool in_far_computer(far_computer* far, const std::function<void()>& act) {
  const int home = own_namespace();
  if (home < 0) return false;
  const bool entered = setns(far->netns, CLONE_NEWNET) == 0;
  if (entered) {
    act();
    if (setns(home, CLONE_NEWNET) != 0) std::abort();  // the rest of the test would run in the wrong namespace
  }
  close(home);
  return entered;
}

int far_socket(far_computer* far, int type) {
  int sock = -1;
  in_far_computer(far, [&] { sock = socket(AF_INET, type, 0); });
  return sock;
}

int far_connect_control(far_computer* far) {
  const int fd = far_socket(far, SOCK_STREAM);
  if (fd < 0) return -1;
  const sockaddr_in firmware = address_of(far->near_address.c_str(), test_control_port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&firmware), sizeof firmware) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int far_listen_tcp(far_computer* far, uint16_t port) {
  const int fd = far_socket(far, SOCK_STREAM);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a test listen again on a port whose earlier connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = address_of(far->far_address.c_str(), port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool vanish(far_computer* far) { return run_far(far, "ip link set " + far->far_link + " down"); }
