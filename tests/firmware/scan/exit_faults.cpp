// Faults of the system calls after which the firmware ends the process, for the tests of those
// exits. Linked into a second server binary whose firmware objects reach these calls through
// -Wl,--wrap; the firmware's code is the same as the server's. PROBE_EXIT_FAULT names the fault:
//   udp_socket          every datagram socket() fails with EMFILE (a UDP run's line streams)
//   accept=N            the Nth accept() fails with EINVAL, which is not retried
//   settings_thread=N   the Nth settings command thread cannot be created (EAGAIN)
//   control_shutdown    shutdown() of a control connection (local port 7538) fails with EINVAL

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include "communication.h"

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_accept(int sock, sockaddr* peer, socklen_t* length);
int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* arg);
int __real_shutdown(int sock, int how);
}

namespace {

struct exit_fault {
  std::string name;
  int nth = 1;
};

// Never destroyed: the firmware's threads go on calling while the process exits.
const exit_fault& fault() {
  static const exit_fault* const f = [] {
    auto* parsed_made = new exit_fault;
    exit_fault& parsed = *parsed_made;
    const char* text = std::getenv("PROBE_EXIT_FAULT");
    if (text == nullptr) return parsed_made;
    parsed.name = text;
    const size_t equals = parsed.name.find('=');
    if (equals != std::string::npos) {
      parsed.nth = std::atoi(parsed.name.c_str() + equals + 1);
      parsed.name.resize(equals);
    }
    return parsed_made;
  }();
  return *f;
}

// True for the call that is to fail: the nth one counted by `calls`.
bool nth_call(const char* name, std::atomic<int>* calls) {
  if (fault().name != name) return false;
  return calls->fetch_add(1) + 1 == fault().nth;
}

std::atomic<int> accepts{0};
std::atomic<int> settings_threads{0};

}  // namespace

extern "C" {

int __wrap_socket(int domain, int type, int protocol) {
  if (fault().name == "udp_socket" && (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_DGRAM) {
    errno = EMFILE;
    return -1;
  }
  return __real_socket(domain, type, protocol);
}

int __wrap_accept(int sock, sockaddr* peer, socklen_t* length) {
  if (nth_call("accept", &accepts)) {
    errno = EINVAL;
    return -1;
  }
  return __real_accept(sock, peer, length);
}

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* arg) {
  if (routine == Settings_server_routine && nth_call("settings_thread", &settings_threads)) return EAGAIN;
  return __real_pthread_create(thread, attributes, routine, arg);
}

int __wrap_shutdown(int sock, int how) {
  if (fault().name == "control_shutdown") {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == control_port) {
      errno = EINVAL;
      return -1;
    }
  }
  return __real_shutdown(sock, how);
}

}  // extern "C"
