#pragma once

// Helpers for whole-process tests of probe_client: the real binary started with its output in
// files, and what it writes read back without its own code.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

// Generous: the suite also runs under sanitizers.
constexpr int client_run_timeout_ms = 180000;

// A fresh temporary directory named after `tag`; empty on failure.
std::string fresh_test_directory(const char* tag);
std::string file_text(const std::string& path);

// Starts probe_client with these arguments, its standard output and error going to
// dir/client.out and dir/client.err.
pid_t spawn_client(const std::vector<std::string>& args, const std::string& dir);
// Its exit status, or -1 (after killing it) when it runs past the timeout.
int wait_client(pid_t pid, int timeout_ms = client_run_timeout_ms);

nlohmann::json read_meta(const std::string& recording);

// A .npy file: dtype ("<i2", "|i1"), shape and the data bytes.
struct npy_file {
  std::string descr;
  uint64_t rows = 0, columns = 0;
  std::string data;
};
bool read_npy(const std::string& path, npy_file* npy);
