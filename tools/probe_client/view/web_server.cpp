#include "view/web_server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/eventfd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "common/client_clock.h"
#include "common/messages.h"
#include "view/web_requests.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

// ---- request inbox ----

request_inbox::request_inbox() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void request_inbox::push(api_request request) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(std::move(request));
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof one);
}

std::deque<api_request> request_inbox::take_all() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(wake_.get(), &count, sizeof count);
  const std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(requests_, {});
}

// ---- server ----

namespace {

using namespace std::chrono_literals;

// A request has this long to arrive whole, and its answer this long to be taken.
constexpr auto request_timeout = std::chrono::seconds(60);
// After a refusal the server reads what the client still sends, so that the close does not reset
// the connection under the answer; for this long and this much at most.
constexpr auto linger_timeout = std::chrono::seconds(1);
constexpr size_t linger_bytes = 64 * 1024;
// What a page says once it has drawn the lines of a message: it takes the next only then.
constexpr std::string_view page_drawn = "drawn";
constexpr auto page_idle_timeout = std::chrono::seconds(30);
// Connections held at once, in all and from one address (pages included), and pages watching.
// Beyond them the oldest connection that waits for a request gives way to the new one.
constexpr size_t max_connections = 256;
constexpr size_t max_connections_per_address = 64;
constexpr size_t max_pages = 32;
// Out of descriptors, accept is tried again after this pause.
constexpr auto accept_retry_pause = 100ms;
// A TLS peer has this long for its first bytes and its handshake (a phone's takes a few round
// trips).
constexpr auto handshake_timeout = std::chrono::seconds(5);

struct page_file {
  std::string content_type;
  std::string bytes;
};

// A connection the server holds: the HTTP sessions (and connections still in their handshake),
// which give way to newcomers while they wait, and the pages.
class connection {
 public:
  virtual ~connection() = default;
  virtual const std::string& address() const = 0;
  // Waiting for a request (none has come whole yet), and since when.
  virtual bool idle() const = 0;
  virtual steady::time_point idle_since() const = 0;
  virtual void close() = 0;
};

class ws_session {
 public:
  virtual ~ws_session() = default;
  virtual const std::string& address() const = 0;
  virtual void push_state(const std::shared_ptr<const std::string>& state) = 0;
  // The page takes what changed on the screen board, if it has drawn what it took last.
  virtual void serve_lines() = 0;
};

bool short_of_resources(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == beast::error_code(ENFILE, beast::system_category());
}

}  // namespace

struct web_server::impl {
  // A page has drawn its lines and found none new: the next change wakes the server's thread.
  std::atomic<bool> wanting{false};
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::thread thread;
  listen_address listening;
  request_inbox* inbox = nullptr;
  std::optional<access_gate> gate;
  std::optional<ssl::context> tls;  // set when the port speaks HTTPS
  std::map<std::string, page_file> files;
  // Touched on the server's thread only.
  std::shared_ptr<const std::string> state = std::make_shared<const std::string>("{}");
  std::shared_ptr<screen_lines> screen;
  std::vector<std::weak_ptr<ws_session>> pages;
  std::vector<std::weak_ptr<connection>> sessions;  // in the order they came
  std::set<std::shared_ptr<connection>> waiting;  // for the engine's answer
  size_t connection_cap = max_connections;
  bool told_short = false;
  bool told_exception = false;

  void accept();
  void admit(tcp::socket socket);
  // Starts a session on `stream` (tcp or TLS) and holds it among the sessions.
  template <class Stream>
  void serve(Stream&& stream, std::string address, beast::flat_buffer buffer, bool plain_on_tls = false);
  // Closes the connection from `address` (any when empty) that has waited longest for a request;
  // false when none waits.
  bool drop_oldest_idle(const std::string& address);
  size_t connections(const std::string& address);
  void for_each_page(const std::function<void(ws_session&)>& action);
  // An exception a peer's bytes raised: its connection is closed; the first is reported.
  void tell_exception(const std::string& peer, const char* what);
  void run();
};

namespace {

std::string address_of(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? "" : peer.address().to_string(ec);
}

http::response<http::string_body> make_response(unsigned status, const std::string& content_type, std::string body,
                                                bool head = false) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::server, "probe_client");
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'");
  res.body() = std::move(body);
  res.prepare_payload();
  if (head) res.body().clear();
  return res;
}

http::response<http::string_body> error_response(unsigned status, const std::string& message) {
  return make_response(status, "application/json", error_json(message));
}

// How a connection ends after a last answer: plain TCP stops sending and reads what the client
// still sends, bounded in time and bytes, so that closing does not reset the connection under an
// answer it has not read yet (a refused body it was still sending); TLS says close_notify.
template <class Session>
void end_stream(beast::tcp_stream& stream, const std::shared_ptr<Session>& self) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(linger_timeout);
  self->linger();
}

template <class Session>
void end_stream(tls_stream& stream, const std::shared_ptr<Session>& self) {
  beast::get_lowest_layer(stream).expires_after(linger_timeout);
  stream.async_shutdown([self](beast::error_code) { self->close(); });
}

template <class Stream>
class ws_session_of : public ws_session, public std::enable_shared_from_this<ws_session_of<Stream>> {
 public:
  ws_session_of(Stream&& stream, std::string address, web_server::impl& web)
      : ws_(std::move(stream)), address_(std::move(address)), web_(web) {}

  const std::string& address() const override { return address_; }

  void start(web_request request) {
    // A page that answers no ping for this long (its computer gone, or it reads nothing) is
    // closed, and with it the lines queued for it.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = page_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // The page asks for our subprotocol beside the one carrying its token: the answer names ours,
    // so the token is not echoed.
    const bool ours = protocol_offered(text_of(request[http::field::sec_websocket_protocol]), page_protocol);
    ws_.set_option(websocket::stream_base::decorator([ours](websocket::response_type& res) {
      res.set(http::field::server, "probe_client");
      if (ours) res.set(http::field::sec_websocket_protocol, std::string(page_protocol));
    }));
    ws_.read_message_max(max_page_message);
    // The page asks for each message when it has drawn the last: Nagle's wait for the ack of a
    // message's first segment would hold every frame up by the peer's delayed ack (40 ms).
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    ws_.async_accept(request, beast::bind_front_handler(&ws_session_of::on_accept, this->shared_from_this()));
  }

  void push_state(const std::shared_ptr<const std::string>& state) override {
    state_ = state;  // only the latest state matters
    write_next();
  }

  void serve_lines() override { write_next(); }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    web_.pages.push_back(this->weak_from_this());
    push_state(web_.state);
    read();
  }

  // The page says when it has drawn; reading also keeps the close handshake and the pings going.
  // A message beyond max_page_message ends the session (close code 1009).
  void read() { ws_.async_read(incoming_, beast::bind_front_handler(&ws_session_of::on_read, this->shared_from_this())); }

  void on_read(beast::error_code ec, size_t) {
    if (ec) {
      closed_ = true;
      return;
    }
    if (ws_.got_text() && beast::buffers_to_string(incoming_.data()) == page_drawn) drawn_ = true;
    incoming_.clear();
    incoming_.shrink_to_fit();
    read();
    write_next();
  }

  void write_next() {
    if (writing_ || closed_) return;
    if (state_) {
      message_ = *std::exchange(state_, nullptr);
      ws_.text(true);
    } else if (drawn_ && web_.screen) {
      // Said before looking, so that a line put on the board meanwhile wakes this thread.
      web_.wanting.store(true);
      message_ = web_.screen->take(&cursor_);
      if (message_.empty()) return;
      drawn_ = false;
      ws_.binary(true);
    } else {
      return;
    }
    writing_ = true;
    ws_.async_write(net::buffer(message_), beast::bind_front_handler(&ws_session_of::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, size_t) {
    writing_ = false;
    if (ec) {
      closed_ = true;
      return;
    }
    write_next();
  }

  websocket::stream<Stream> ws_;
  std::string address_;
  web_server::impl& web_;
  beast::flat_buffer incoming_;
  std::shared_ptr<const std::string> state_;
  screen_cursor cursor_;
  bool drawn_ = true;  // the page has drawn the lines it took: it may take more
  std::string message_;
  bool writing_ = false;
  bool closed_ = false;
};

// One HTTP connection, plain or TLS: the same caps, timers and checks either way. `plain_on_tls`:
// plain HTTP that came to the HTTPS port, which hears where the page is and nothing else.
template <class Stream>
class http_session_of : public connection, public std::enable_shared_from_this<http_session_of<Stream>> {
 public:
  http_session_of(Stream&& stream, std::string address, web_server::impl& web, beast::flat_buffer buffer,
                  bool plain_on_tls)
      : stream_(std::move(stream)),
        address_(std::move(address)),
        web_(web),
        buffer_(std::move(buffer)),
        plain_on_tls_(plain_on_tls) {}

  const std::string& address() const override { return address_; }
  bool idle() const override { return reading_; }
  steady::time_point idle_since() const override { return idle_since_; }
  void close() override {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  // TLS: the handshake on the bytes already read, then the first request.
  void start() {
    if constexpr (std::is_same_v<Stream, tls_stream>) {
      reading_ = true;
      beast::get_lowest_layer(stream_).expires_after(handshake_timeout);
      stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                              [self = this->shared_from_this()](beast::error_code ec, size_t used) {
                                if (ec) return;  // no TLS after all, or too slow: nothing to answer in
                                self->buffer_.consume(used);
                                self->read();
                              });
    } else {
      read();
    }
  }

  void read() {
    parser_.emplace();
    limit_request_parser(&*parser_);
    beast::get_lowest_layer(stream_).expires_after(request_timeout);
    reading_ = true;
    idle_since_ = steady::now();
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&http_session_of::on_read, this->shared_from_this()));
  }

  void send(http::response<http::string_body> res) {
    res.keep_alive(keep_alive_);
    auto message = std::make_shared<http::response<http::string_body>>(std::move(res));
    // The time the engine took is not the answer's: it gets a timer of its own.
    beast::get_lowest_layer(stream_).expires_after(request_timeout);
    http::async_write(stream_, *message, [self = this->shared_from_this(), message](beast::error_code ec, size_t) {
      if (ec) return;
      if (self->keep_alive_) return self->read();
      end_stream(self->stream_, self);
    });
  }

  void linger() {
    beast::get_lowest_layer(stream_).async_read_some(
        net::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
          self->lingered_ += n;
          if (!ec && self->lingered_ < linger_bytes) self->linger();
        });
  }

 private:
  void on_read(beast::error_code ec, size_t) {
    reading_ = false;
    if (ec) {
      // A request past a cap, or bytes that are no HTTP: refused at once, and the connection ends.
      const read_refusal refusal = refusal_of(ec);
      if (refusal.status == 0) return;  // the page left, timed out, or was closed to make room
      keep_alive_ = false;
      send(error_response(refusal.status, refusal.message));
      return;
    }
    try {
      handle(parser_->release());
    } catch (const std::exception& e) {
      web_.tell_exception(address_, e.what());
      close();
    }
  }

  void handle(web_request req) {
    keep_alive_ = req.keep_alive();
    const std::string host(text_of(req[http::field::host]));
    if (plain_on_tls_) return send_https_address(host);
    const std::string_view target = text_of(req.target());
    const size_t question = target.find('?');
    const std::string query(question == std::string_view::npos ? "" : target.substr(question + 1));
    const access_answer access = check_access(req, host, query);
    if (access.status == 403) return refuse(access);
    const request_route route = route_request(web_.listening, req, true);
    // The page's own files need no token: they hold none of the probe's data, and the page asks
    // for the token itself.
    const auto file = route.kind == request_route::file ? web_.files.find(route.path) : web_.files.end();
    if (access.status != 0 && file == web_.files.end()) return refuse(access);
    switch (route.kind) {
      case request_route::answer: {
        auto res = error_response(route.status, route.message);
        if (!route.allow.empty()) res.set(http::field::allow, route.allow);
        return send(std::move(res));
      }
      case request_route::websocket: {
        if (web_.pages.size() >= max_pages) {
          std::erase_if(web_.pages, [](const std::weak_ptr<ws_session>& p) { return p.expired(); });
          if (web_.pages.size() >= max_pages)
            return send(error_response(503, "as many pages as this server serves watch already"));
        }
        // The page's own timers take over from the request's.
        beast::get_lowest_layer(stream_).expires_never();
        std::make_shared<ws_session_of<Stream>>(std::move(stream_), address_, web_)->start(std::move(req));
        return;
      }
      case request_route::api:
        return forward(route, std::move(req.body()));
      case request_route::file: {
        if (file == web_.files.end()) return send(error_response(404, "no such file: /" + route.path));
        return send(make_response(200, file->second.content_type, file->second.bytes, req.method() == http::verb::head));
      }
    }
  }

  void forward(const request_route& route, std::string body) {
    if (route.path == "/api/state") return send(make_response(200, "application/json", *web_.state));
    // The session waits for the engine's answer held here, on the server's thread: the engine
    // keeps only a weak reference, so a session never ends on the engine's thread.
    auto self = this->shared_from_this();
    web_.waiting.insert(self);
    const std::weak_ptr<http_session_of> weak = self;
    web_server::impl* web = &web_;
    api_request request{route.path, route.query, std::move(body), [web, weak](api_response r) {
                          net::post(web->ioc, [web, weak, r = std::move(r)]() mutable {
                            const auto session = weak.lock();
                            if (!session) return;
                            web->waiting.erase(session);
                            session->send(make_response(r.status, r.content_type, std::move(r.body)));
                          });
                        }};
    web_.inbox->push(std::move(request));
  }

  // The Host, and the token on any address but loopback (web_access.h).
  access_answer check_access(const web_request& req, const std::string& host, const std::string& query) {
    beast::error_code ec;
    const auto local = beast::get_lowest_layer(stream_).socket().local_endpoint(ec);
    return web_.gate->check({!ec && loopback_address(local.address().to_string()), host, query,
                             text_of(req[http::field::authorization]),
                             text_of(req[http::field::sec_websocket_protocol])});
  }

  void refuse(const access_answer& access) {
    auto res = error_response(access.status, access.message);
    if (access.status == 401) res.set(http::field::www_authenticate, "Bearer realm=\"probe_client view\"");
    send(std::move(res));
  }

  // Plain HTTP on the HTTPS port: where the page is, by the name the browser used when it is one
  // of ours, else by the address the connection came to. No part of the target goes back.
  void send_https_address(const std::string& host) {
    beast::error_code ec;
    const auto local = beast::get_lowest_layer(stream_).socket().local_endpoint(ec);
    std::string authority = host;
    if (!web_.gate->host_ok(host) && !host_allowed(web_.listening, host)) {
      const auto a = local.address();
      authority = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(local.port());
    }
    const std::string address = "https://" + authority + "/";
    auto res = make_response(301, "text/plain; charset=utf-8", "This page is served over HTTPS only: " + address + "\n");
    res.set(http::field::location, address);
    keep_alive_ = false;
    send(std::move(res));
  }

  Stream stream_;
  std::string address_;
  web_server::impl& web_;
  beast::flat_buffer buffer_;
  bool plain_on_tls_ = false;
  std::optional<web_request_parser> parser_;
  bool keep_alive_ = true;
  bool reading_ = false;
  steady::time_point idle_since_ = steady::now();
  size_t lingered_ = 0;
  std::array<char, 4096> scratch_;
};

// A connection to the HTTPS port before its first bytes tell TLS (a record begins 0x16) from
// plain HTTP.
class first_bytes : public connection, public std::enable_shared_from_this<first_bytes> {
 public:
  first_bytes(tcp::socket&& socket, std::string address, web_server::impl& web)
      : stream_(std::move(socket)), address_(std::move(address)), web_(web), buffer_(max_request_buffer) {}

  const std::string& address() const override { return address_; }
  bool idle() const override { return true; }
  steady::time_point idle_since() const override { return since_; }
  void close() override {
    closed_ = true;
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  void start() {
    stream_.expires_after(handshake_timeout);
    beast::async_detect_ssl(stream_, buffer_, [self = shared_from_this()](beast::error_code ec, bool tls) {
      if (ec || self->closed_) return;
      if (tls)
        self->web_.serve(tls_stream(std::move(self->stream_), *self->web_.tls), self->address_, std::move(self->buffer_));
      else
        self->web_.serve(std::move(self->stream_), self->address_, std::move(self->buffer_), true);
    });
  }

 private:
  beast::tcp_stream stream_;
  std::string address_;
  web_server::impl& web_;
  beast::flat_buffer buffer_;
  steady::time_point since_ = steady::now();
  bool closed_ = false;
};

// The page's files, read once at start: only plain names of the types served, nothing below.
bool load_files(const std::string& root, std::map<std::string, page_file>* files, std::string* error) {
  std::error_code problem;
  for (const auto& entry : std::filesystem::directory_iterator(root, problem)) {
    const std::string name = entry.path().filename().string();
    const std::string type = content_type_of(name);
    if (!entry.is_regular_file() || type.empty()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    (*files)[name] = {type, std::string(std::istreambuf_iterator<char>(in), {})};
  }
  if (problem || files->count("index.html") == 0) {
    *error = "no page in " + root + (problem ? ": " + problem.message() : ": index.html is missing");
    return false;
  }
  return true;
}

}  // namespace

void web_server::impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec && short_of_resources(ec)) {
      // Held connections are what the descriptors went to: hold fewer, and wait for the rest.
      if (!told_short)
        fail("accept on " + authority_of(listening) + ": " + ec.message() + ": trying again every 100 ms; " +
             "connections that wait for a request give way to new ones (said once)");
      told_short = true;
      connection_cap = std::max<size_t>(8, std::min(connection_cap, sessions.size() + pages.size()) * 3 / 4);
      while (connections("") > connection_cap && drop_oldest_idle("")) {
      }
      drop_oldest_idle("");
      accept_retry.expires_after(accept_retry_pause);
      accept_retry.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void web_server::impl::admit(tcp::socket socket) {
  std::erase_if(sessions, [](const std::weak_ptr<connection>& s) { return s.expired(); });
  std::erase_if(pages, [](const std::weak_ptr<ws_session>& p) { return p.expired(); });
  std::string address = address_of(socket);
  // The newcomer takes the place of a connection that only waits; when none waits, it is refused.
  if (connections(address) >= max_connections_per_address && !drop_oldest_idle(address)) return;
  if (connections("") >= connection_cap && !drop_oldest_idle("")) return;
  if (tls) {
    auto waiting_first = std::make_shared<first_bytes>(std::move(socket), std::move(address), *this);
    sessions.push_back(waiting_first);
    waiting_first->start();
    return;
  }
  serve(beast::tcp_stream(std::move(socket)), std::move(address), beast::flat_buffer(max_request_buffer));
}

template <class Stream>
void web_server::impl::serve(Stream&& stream, std::string address, beast::flat_buffer buffer, bool plain_on_tls) {
  std::erase_if(sessions, [](const std::weak_ptr<connection>& s) { return s.expired(); });
  auto session = std::make_shared<http_session_of<std::decay_t<Stream>>>(std::forward<Stream>(stream), std::move(address),
                                                                         *this, std::move(buffer), plain_on_tls);
  sessions.push_back(session);
  session->start();
}

size_t web_server::impl::connections(const std::string& address) {
  size_t n = 0;
  for (const auto& weak : sessions)
    if (const auto s = weak.lock(); s && (address.empty() || s->address() == address)) ++n;
  for (const auto& weak : pages)
    if (const auto p = weak.lock(); p && (address.empty() || p->address() == address)) ++n;
  return n;
}

bool web_server::impl::drop_oldest_idle(const std::string& address) {
  std::shared_ptr<connection> oldest;
  for (const auto& weak : sessions) {
    const auto s = weak.lock();
    if (!s || !s->idle() || (!address.empty() && s->address() != address)) continue;
    if (!oldest || s->idle_since() < oldest->idle_since()) oldest = s;
  }
  if (!oldest) return false;
  oldest->close();
  std::erase_if(sessions, [&oldest](const std::weak_ptr<connection>& s) { return s.lock() == oldest; });
  return true;
}

void web_server::impl::tell_exception(const std::string& peer, const char* what) {
  if (told_exception) return;
  told_exception = true;
  fail("a request from " + peer + " raised \"" + what + "\": its connection was closed, the server goes on " +
       "(later ones are not reported)");
}

void web_server::impl::run() {
  // An exception from a peer's bytes that escaped its session: that connection's end, not the tool's.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      tell_exception("a peer", e.what());
    }
  }
}

void web_server::impl::for_each_page(const std::function<void(ws_session&)>& action) {
  std::erase_if(pages, [](const std::weak_ptr<ws_session>& p) { return p.expired(); });
  for (const auto& weak : pages)
    if (const auto page = weak.lock()) action(*page);
}

web_server::web_server(std::unique_ptr<impl> impl) : impl_(std::move(impl)) {}

namespace {

// TLS 1.2 and later, no compression, the library's own cipher list.
bool make_tls_context(const tls_identity& identity, std::optional<ssl::context>* out, std::string* error) {
  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                      ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  context.use_certificate_chain(net::buffer(identity.certificate_pem), ec);
  if (!ec) context.use_private_key(net::buffer(identity.key_pem), ssl::context::pem, ec);
  if (ec) {
    *error = "the certificate or its key is not one TLS can use: " + ec.message();
    return false;
  }
  out->emplace(std::move(context));
  return true;
}

}  // namespace

std::unique_ptr<web_server> web_server::start(const listen_address& listen, const std::string& web_root,
                                              request_inbox* inbox, std::string* error, view_access access,
                                              const tls_identity* tls) {
  auto w = std::make_unique<impl>();
  w->inbox = inbox;
  if (!load_files(web_root, &w->files, error)) return nullptr;
  if (tls != nullptr && !make_tls_context(*tls, &w->tls, error)) return nullptr;
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(listen.address, ec), listen.port);
  if (!ec) w->acceptor.open(endpoint.protocol(), ec);
  if (!ec) w->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) w->acceptor.bind(endpoint, ec);
  if (!ec) w->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + authority_of(listen) + ": " + ec.message() +
             " (is another view running? --listen picks another address or port)";
    return nullptr;
  }
  w->listening = listen;
  w->listening.port = w->acceptor.local_endpoint().port();
  w->listening.tls = tls != nullptr;
  access.listening = w->listening;
  w->gate.emplace(std::move(access));
  w->accept();
  impl* raw = w.get();
  w->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "probe_web");  // for top -H and the tests' CPU figures
    raw->run();
  });
  return std::unique_ptr<web_server>(new web_server(std::move(w)));
}

web_server::~web_server() {
  impl_->ioc.stop();
  impl_->thread.join();
}

const listen_address& web_server::listening() const { return impl_->listening; }

void web_server::publish_state(std::string json) {
  auto state = std::make_shared<const std::string>(std::move(json));
  net::post(impl_->ioc, [w = impl_.get(), state] {
    w->state = state;
    w->for_each_page([&](ws_session& page) { page.push_state(state); });
  });
}

void web_server::show_screen(std::shared_ptr<screen_lines> screen) {
  net::post(impl_->ioc, [w = impl_.get(), screen = std::move(screen)] { w->screen = screen; });
}

void web_server::screen_changed() {
  if (!impl_->wanting.exchange(false)) return;
  net::post(impl_->ioc, [w = impl_.get()] { w->for_each_page([](ws_session& page) { page.serve_lines(); }); });
}
