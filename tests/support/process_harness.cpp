/*
 * Starts a firmware process and plays its peers over loopback sockets. spawn_firmware connects the
 * child's output to two pipes, each emptied by a drain thread that appends to a string under the
 * shared lock and wakes wait_console. A run ends by reaping the child and then joining the
 * readers, in that order, because the readers stop at the end of their pipes. The socket helpers
 * return -1 or false on failure, and those with a timeout wait through poll. A static initializer
 * may move the process into its own network namespace before main.
 */
#include "process_harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe_paths.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The loopback of a new namespace starts down. The current flags are read first and written back
// with IFF_UP added, so the other flags keep their values.
bool loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// The ports are fixed, so whole-process tests that run side by side each need a network of their
// own: with PROBE_TEST_OWN_NETWORK=1 (set by the build for its process tests) this process moves
// into a new network namespace, with only a loopback, before any test or thread starts.
[[maybe_unused]] const bool own_network = [] {
  const char* wanted = std::getenv("PROBE_TEST_OWN_NETWORK");
  if (wanted == nullptr || std::strcmp(wanted, "1") != 0) return false;
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "PROBE_TEST_OWN_NETWORK=1 but unshare(CLONE_NEWNET) failed: %s (needs root)\n",
                 std::strerror(errno));
    // _Exit ends the process at once, so no test runs on the shared network after a failed move.
    std::_Exit(1);
  }
  // The ip command is the fallback, run only when the ioctl route fails.
  if (!loopback_up() && std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "PROBE_TEST_OWN_NETWORK=1 but the new namespace's loopback cannot be brought up\n");
    std::_Exit(1);
  }
  return true;
}();

// The result is clamped at 0 because poll takes a negative timeout as wait forever.
int remaining_ms(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Body of a reader thread, which owns fd and closes it. It runs until end of file, which comes
// only when every copy of the pipe's write end is closed. The lock covers just the append, so a
// slow read does not hold up console or wait_console.
void drain(firmware_process* fw, int fd, std::string firmware_process::*sink) {
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    {
      std::lock_guard guard(fw->lock);
      (fw->*sink).append(chunk, static_cast<size_t>(got));
    }
    fw->grew.notify_all();
  }
  close(fd);
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Returns true when there is no child left to wait for, false while it still runs. Clearing pid
// after the wait keeps a later kill from hitting an unrelated process that was given the same
// number.
bool reap(firmware_process* fw, bool block) {
  if (fw->pid <= 0) return true;
  int status = 0;
  pid_t done = waitpid(fw->pid, &status, block ? 0 : WNOHANG);
  if (done != fw->pid) return false;
  // A child killed by SIGKILL, signal 9, is stored as 128 + 9 = 137.
  fw->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fw->pid = -1;
  return true;
}

// Call it once the process has ended: while the child holds the pipes open, the join blocks. The
// joinable checks make a second call harmless.
void join_readers(firmware_process* fw) {
  if (fw->out_reader.joinable()) fw->out_reader.join();
  if (fw->err_reader.joinable()) fw->err_reader.join();
}

// Readable also covers a closed or failed connection, so the caller's next recv has to tell data
// from an end. A signal that interrupts poll is not taken for a timeout.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

bool test_network_is_own() { return own_network; }

void run_side_by_side(const std::vector<std::function<void()>>& jobs) {
  // One char for each job rather than vector<bool>, whose packed bits could not be written by
  // several threads at once without a race.
  std::vector<char> left_over(jobs.size(), 0);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < jobs.size(); ++k)
    threads.emplace_back([&jobs, &left_over, k] {
      // A namespace is the calling thread's alone, and a process it forks inherits it.
      if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
        left_over[k] = 1;
        return;
      }
      jobs[k]();
    });
  // All threads are joined before left_over is read, so the jobs run again below do not overlap
  // with those still running.
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < jobs.size(); ++k)
    if (left_over[k] != 0) jobs[k]();
}

bool start_firmware(firmware_process* fw, const std::string& workdir, const std::vector<std::string>& env) {
  // The wait is skipped when the spawn fails. The text is the console line that shows the acceptor
  // is running, and a process that dies earlier makes this return false at the timeout.
  return spawn_firmware(fw, workdir, env) &&
         wait_console(fw, "in while loop tcp server thread", start_timeout_ms) != std::string::npos;
}

bool spawn_firmware(firmware_process* fw, const std::string& workdir, const std::vector<std::string>& env) {
  std::string directory = workdir;
  if (directory.empty()) {
    // mkdtemp replaces the X characters in this array, so it has to be writable.
    char pattern[] = "/tmp/probe-fw-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    directory = pattern;
  }
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return false;

  // The emulator's words come first and the server's path last. With no emulator words the server
  // itself becomes argv[0], the program execve runs; execve does not search PATH.
  std::vector<std::string> argv_text = split_words(probe_emulator);
  argv_text.push_back(fw->binary.empty() ? std::string(probe_server_path) : fw->binary);
  // An extra entry replaces an inherited one of the same name.
  std::vector<std::string> env_text;
  // Keeps the equals sign in the name, so PATH=/bin gives PATH= and does not match an entry for
  // PATHS.
  auto named = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** e = environ; *e; ++e) {
    const std::string inherited = *e;
    if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return named(x) == named(inherited); }))
      env_text.push_back(inherited);
  }
  for (const auto& extra : env) env_text.push_back(extra);

  // The parent-death signal set in the child follows the forking thread, not the whole process, so
  // a firmware started on a job's thread is killed when that thread ends.
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A test that dies (an abort, a timeout's kill) must not leave a firmware holding the ports.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // After dup2 the child needs only its standard descriptors. Dropping the originals leaves no
    // spare write end that would delay end of file.
    close(out_pipe[0]), close(out_pipe[1]), close(err_pipe[0]), close(err_pipe[1]);
    // Exit status 126 means the working directory could not be entered, 127 that the program could
    // not be executed.
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends too, or the readers would never see end of file and
  // join_readers would hang.
  close(out_pipe[1]);
  close(err_pipe[1]);
  fw->pid = pid;
  fw->out_reader = std::thread(drain, fw, out_pipe[0], &firmware_process::out);
  fw->err_reader = std::thread(drain, fw, err_pipe[0], &firmware_process::err);
  return true;
}

// Searches again each time a reader appends, so text that arrives split over several reads is
// still found. At the timeout it looks once more, since output may have come in just then. The
// offset returned can serve as the base of a later from.
size_t wait_console(firmware_process* fw, const std::string& text, int timeout_ms, size_t from) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock guard(fw->lock);
  for (;;) {
    size_t at = fw->out.find(text, from);
    if (at != std::string::npos) return at;
    if (fw->grew.wait_until(guard, deadline) == std::cv_status::timeout) return fw->out.find(text, from);
  }
}

// Returns a copy made under the lock, because the reader thread may be appending to the string.
std::string console(firmware_process* fw) {
  std::lock_guard guard(fw->lock);
  return fw->out;
}

std::string console_err(firmware_process* fw) {
  std::lock_guard guard(fw->lock);
  return fw->err;
}

// Polls every 10 ms and checks at least once, even with a timeout of 0. The readers are joined
// before returning, so console then gives the complete output. For a process already reaped it
// returns the stored status.
int wait_exit(firmware_process* fw, int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (!reap(fw, false)) {
    if (clock_type::now() >= deadline) return -1;
    usleep(10000);
  }
  join_readers(fw);
  return fw->exit_status;
}

void stop_firmware(firmware_process* fw) {
  if (fw->pid > 0) {
    kill(fw->pid, SIGKILL);
    reap(fw, true);
  }
  join_readers(fw);
}

firmware_process::~firmware_process() { stop_firmware(this); }

// A connection opened here stays open until the process has ended or the wait has timed out, while
// one passed in is left for the caller to close.
int shutdown_firmware(firmware_process* fw, int control_fd) {
  int fd = control_fd >= 0 ? control_fd : connect_control();
  if (fd < 0) return -1;
  settings_frame frame = make_frame({{17, 1}});
  send_all(fd, frame.data(), frame.size());
  int status = wait_exit(fw, start_timeout_ms);
  if (control_fd < 0) close(fd);
  return status;
}

// Counts without overlap: aa occurs twice in aaaa. The text must not be empty, since the search
// moves on by its length.
size_t count_of(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size()))
    ++count;
  return count;
}

// Writes the pairs one after another from the front and leaves the rest zero: {13, 0}, {17, 1}
// becomes the bytes 13, 0, 17, 1, 0 and so on. The 28 bytes hold at most 14 pairs, and ids and
// values are cut to their low 8 bits.
settings_frame make_frame(std::initializer_list<std::pair<int, int>> pairs) {
  settings_frame frame{};
  size_t k = 0;
  for (auto [id, value] : pairs) {
    frame[2 * k] = static_cast<uint8_t>(id);
    frame[2 * k + 1] = static_cast<uint8_t>(value);
    ++k;
  }
  return frame;
}

int connect_control() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(test_control_port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const void* data, size_t length) {
  auto bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test. A partial send continues with the bytes that remain.
    ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool read_exact(int fd, void* buffer, size_t length, int timeout_ms) {
  // One deadline covers the whole read, so a peer that sends in small pieces cannot stretch the
  // timeout. On false the buffer may already be partly filled.
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  auto bytes = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    if (!wait_readable(fd, remaining_ms(deadline))) return false;
    ssize_t got = recv(fd, bytes, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool nothing_arrives(int fd, int timeout_ms) {
  if (!wait_readable(fd, timeout_ms)) return true;
  return false;
}

// Data still pending is read and thrown away until the end shows. A reset connection counts as
// closed too.
bool peer_closes(int fd, int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  char chunk[4096];
  for (;;) {
    if (!wait_readable(fd, remaining_ms(deadline))) return false;
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
}

bool exchange(int fd, const settings_frame& frame, settings_frame* reply) {
  return send_all(fd, frame.data(), frame.size()) && read_exact(fd, reply->data(), reply->size());
}

int listen_tcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  // Allows binding the fixed port again while connections of an earlier run linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept_within(int listen_fd, int timeout_ms) {
  if (!wait_readable(listen_fd, timeout_ms)) return -1;
  return accept(listen_fd, nullptr, nullptr);
}

int bind_udp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Asks for 8388608 bytes so that a burst of datagrams can queue while the test is busy. The
  // kernel may grant less.
  int buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool receive_datagram(int fd, std::vector<uint8_t>* datagram, int timeout_ms) {
  if (!wait_readable(fd, timeout_ms)) return false;
  // The buffer is sized before the read so that no UDP datagram is truncated, then shrunk to what
  // arrived. An empty datagram gives true and an empty vector.
  datagram->resize(65536);
  ssize_t got = recv(fd, datagram->data(), datagram->size(), 0);
  if (got < 0) return false;
  datagram->resize(static_cast<size_t>(got));
  return true;
}

bool receive_frame(int fd, size_t frame_bytes, std::vector<uint8_t>* frame, int timeout_ms) {
  frame->resize(frame_bytes);
  return read_exact(fd, frame->data(), frame_bytes, timeout_ms);
}

// The turning step changes direction without moving, so the lines at both ends appear twice in a
// row. With L = 3 and count = 8 the result is 0, 1, 2, 2, 1, 0, 0, 1.
std::vector<int> sweep_order(int L, size_t count) {
  std::vector<int> order;
  int i = 0;
  bool forward = true;
  while (order.size() < count) {
    order.push_back(i);
    if (forward) {
      if (i < L - 1) ++i;
      else forward = false;
    } else {
      if (i > 0) --i;
      else forward = true;
    }
  }
  return order;
}
