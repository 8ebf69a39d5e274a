#pragma once

// The live view's web server (Boost.Beast): the page's files, the HTTP API and a WebSocket that
// pushes line records and state. It runs on a thread of its own; what the API asks of the probe
// goes to the view engine through a request inbox and is answered when the engine has done it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/unique_fd.h"
#include "view/screen_lines.h"
#include "view/web_access.h"
#include "view/web_checks.h"
#include "view/web_tls.h"

struct api_response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct api_request {
  std::string path;    // "/api/settings"
  std::string query;   // what follows '?'
  std::string body;
  // Called once, from any thread.
  std::function<void(api_response)> reply;
};

// Requests from the server's thread to the engine's, with a descriptor the engine polls.
class request_inbox {
 public:
  request_inbox();
  void push(api_request request);
  std::deque<api_request> take_all();
  int wake_fd() const { return wake_.get(); }

 private:
  std::mutex lock_;
  std::deque<api_request> requests_;
  unique_fd wake_;  // an eventfd
};

// What the engine hands the pages.
class view_publisher {
 public:
  virtual ~view_publisher() = default;
  // The state as JSON: every page gets it, and GET /api/state answers with the latest.
  virtual void publish_state(std::string json) = 0;
  // The board the pages take their lines from (screen_lines.h), once, before any change.
  virtual void show_screen(std::shared_ptr<screen_lines> screen) = 0;
  // The board changed: a page waiting for lines takes them. Cheap when none waits.
  virtual void screen_changed() = 0;
};

class web_server : public view_publisher {
 public:
  // Loads the page's files from `web_root` and listens; nullptr with the reason. `access` says
  // who may use it (its `listening` is filled in here). With `tls` the port speaks HTTPS and
  // answers plain HTTP with the https address only.
  static std::unique_ptr<web_server> start(const listen_address& listen, const std::string& web_root,
                                           request_inbox* inbox, std::string* error, view_access access = {},
                                           const tls_identity* tls = nullptr);
  ~web_server() override;
  // The address really listened on (the port the system gave for port 0).
  const listen_address& listening() const;
  void publish_state(std::string json) override;
  void show_screen(std::shared_ptr<screen_lines> screen) override;
  void screen_changed() override;

  struct impl;

 private:
  explicit web_server(std::unique_ptr<impl> impl);
  std::unique_ptr<impl> impl_;
};
