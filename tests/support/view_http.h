#pragma once

// The live view as a script speaks to it in whole-process tests: its HTTP API over loopback (or
// from whatever network namespace the calling thread is in), and the tool started on a port the
// system picks.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "process_harness.h"

struct http_reply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request on a fresh connection to 127.0.0.1:port, answered within `timeout_s`. Host
// defaults to the address served.
http_reply request(uint16_t port, boost::beast::http::verb method, const std::string& target,
                   const std::string& body = "", const std::map<std::string, std::string>& headers = {},
                   int timeout_s = 30);
http_reply post(uint16_t port, const std::string& target, const std::string& body = "",
                const std::map<std::string, std::string>& headers = {}, int timeout_s = 30);
nlohmann::json state(uint16_t port);
// Polls the state until `done` holds; the last state seen.
nlohmann::json wait_state(uint16_t port, const std::function<bool(const nlohmann::json&)>& done,
                          int timeout_ms = reply_timeout_ms);

// Starts `probe_client view` with `args` after it (and --listen 127.0.0.1:0 unless they hold
// --listen), its output in `dir`/`name`.out and .err, and waits until it prints the page's address
// ("open `url_prefix`PORT/"), is connected and the settings its options name are in force; its
// pid, and `*port` the port it serves. -1 (the tool killed) when it does not come up in time.
pid_t start_view(const std::vector<std::string>& args, const std::string& dir, const std::string& name,
                 uint16_t* port, const std::string& url_prefix = "http://127.0.0.1:");
