#pragma once

// Paths where a file is expected but something else stands (a FIFO, a socket, a device), and a
// check that code meeting them refuses at once instead of waiting (a FIFO's open blocks until a
// writer comes).

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// A FIFO, a socket and a device at paths in `dir`, by the kind of each.
inline std::vector<std::pair<std::string, std::string>> special_files(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  unlink((dir + "/fifo").c_str());
  if (mkfifo((dir + "/fifo").c_str(), 0600) == 0) out.emplace_back(dir + "/fifo", "a FIFO");
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir + "/socket";
  unlink(socket_path.c_str());
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    out.emplace_back(socket_path, "a socket");
  if (s >= 0) close(s);
  out.emplace_back("/dev/null", "a device");
  return out;
}

struct refused_in_time {
  bool in_time = false;
  bool refused = false;
};
// Runs `opened` (true when the file was taken) in a child, which must be done within 5 s.
inline refused_in_time refused_at_once(const std::function<bool()>& opened) {
  const pid_t child = fork();
  if (child == 0) _exit(opened() ? 1 : 0);
  for (int k = 0; k < 500; ++k) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return {true, WIFEXITED(status) && WEXITSTATUS(status) == 0};
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return {};
}
