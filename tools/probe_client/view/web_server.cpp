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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/client_clock.h"
#include "common/messages.h"
#include "view/web_requests.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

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
// A page that cannot take its lines as fast as they come loses the oldest whole batches beyond
// this, so a slow tab never holds the others or the receiver up.
constexpr size_t max_queued_per_page = 8 << 20;
constexpr size_t max_message = 1 << 20;
constexpr auto page_idle_timeout = std::chrono::seconds(30);
// Connections held at once, in all and from one address (pages included), and pages watching.
// Beyond them the oldest connection that waits for a request gives way to the new one.
constexpr size_t max_connections = 256;
constexpr size_t max_connections_per_address = 64;
constexpr size_t max_pages = 32;
// Out of descriptors, accept is tried again after this pause.
constexpr auto accept_retry_pause = 100ms;

struct page_file {
  std::string content_type;
  std::string bytes;
};

class ws_session;
class http_session;

bool short_of_resources(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == beast::error_code(ENFILE, beast::system_category());
}

}  // namespace

struct web_server::impl {
  // Pages watching: lines go to the server's thread only while one does. Declared before the
  // io_context, whose end destroys the pages still held.
  std::atomic<size_t> watching{0};
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::thread thread;
  listen_address listening;
  request_inbox* inbox = nullptr;
  std::optional<access_gate> gate;
  std::map<std::string, page_file> files;
  // Touched on the server's thread only.
  std::shared_ptr<const std::string> state = std::make_shared<const std::string>("{}");
  std::vector<std::weak_ptr<ws_session>> pages;
  std::vector<std::weak_ptr<http_session>> sessions;  // in the order they came
  std::set<std::shared_ptr<http_session>> waiting;  // for the engine's answer
  size_t connection_cap = max_connections;
  bool told_short = false;
  bool told_exception = false;

  void accept();
  void admit(tcp::socket socket);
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

class ws_session : public std::enable_shared_from_this<ws_session> {
 public:
  ws_session(tcp::socket&& socket, std::string address, web_server::impl& web)
      : ws_(std::move(socket)), address_(std::move(address)), web_(web) {}
  ~ws_session() {
    if (watching_) web_.watching.fetch_sub(1);
  }

  const std::string& address() const { return address_; }

  void start(web_request request) {
    // A page that answers no ping for this long (its computer gone, or it reads nothing) is
    // closed, and with it the lines queued for it.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = page_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "probe_client"); }));
    ws_.read_message_max(max_page_message);
    ws_.async_accept(request, beast::bind_front_handler(&ws_session::on_accept, shared_from_this()));
  }

  void push_state(const std::shared_ptr<const std::string>& state) {
    state_ = state;  // only the latest state matters
    write_next();
  }

  void push_lines(const std::shared_ptr<const std::string>& batch) {
    lines_.push_back(batch);
    queued_ += batch->size();
    while (queued_ > max_queued_per_page && lines_.size() > 1) {
      queued_ -= lines_.front()->size();
      lines_.pop_front();
    }
    write_next();
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    web_.pages.push_back(weak_from_this());
    watching_ = true;
    web_.watching.fetch_add(1);
    push_state(web_.state);
    read();
  }

  // The page sends nothing we need; reading keeps the close handshake and the pings going. A
  // message beyond max_page_message ends the session (close code 1009).
  void read() { ws_.async_read(incoming_, beast::bind_front_handler(&ws_session::on_read, shared_from_this())); }

  void on_read(beast::error_code ec, size_t) {
    if (ec) {
      closed_ = true;
      return;
    }
    incoming_.clear();
    incoming_.shrink_to_fit();
    read();
  }

  void write_next() {
    if (writing_ || closed_) return;
    if (state_) {
      message_ = *std::exchange(state_, nullptr);
      ws_.text(true);
    } else if (!lines_.empty()) {
      // Batches waiting behind a write go out as one message.
      message_.clear();
      while (!lines_.empty() && message_.size() < max_message) {
        message_ += *lines_.front();
        queued_ -= lines_.front()->size();
        lines_.pop_front();
      }
      ws_.binary(true);
    } else {
      return;
    }
    writing_ = true;
    ws_.async_write(net::buffer(message_), beast::bind_front_handler(&ws_session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, size_t) {
    writing_ = false;
    if (ec) {
      closed_ = true;
      return;
    }
    write_next();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::string address_;
  web_server::impl& web_;
  beast::flat_buffer incoming_;
  std::shared_ptr<const std::string> state_;
  std::deque<std::shared_ptr<const std::string>> lines_;
  size_t queued_ = 0;
  std::string message_;
  bool writing_ = false;
  bool closed_ = false;
  bool watching_ = false;
};

class http_session : public std::enable_shared_from_this<http_session> {
 public:
  http_session(tcp::socket&& socket, std::string address, web_server::impl& web)
      : stream_(std::move(socket)), address_(std::move(address)), web_(web), buffer_(max_request_buffer) {}

  const std::string& address() const { return address_; }
  // Waiting for a request (none has come whole yet), and since when.
  bool idle() const { return reading_; }
  steady::time_point idle_since() const { return idle_since_; }
  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  void read() {
    parser_.emplace();
    limit_request_parser(&*parser_);
    stream_.expires_after(request_timeout);
    reading_ = true;
    idle_since_ = steady::now();
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&http_session::on_read, shared_from_this()));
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
    const std::string_view target = text_of(req.target());
    const size_t question = target.find('?');
    const std::string query(question == std::string_view::npos ? "" : target.substr(question + 1));
    if (!admitted(req, host, query)) return;
    const request_route route = route_request(web_.listening, req, true);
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
        std::make_shared<ws_session>(stream_.release_socket(), address_, web_)->start(std::move(req));
        return;
      }
      case request_route::api:
        return forward(route, std::move(req.body()));
      case request_route::file: {
        const auto file = web_.files.find(route.path);
        if (file == web_.files.end()) return send(error_response(404, "no such file: /" + route.path));
        return send(make_response(200, file->second.content_type, file->second.bytes, req.method() == http::verb::head));
      }
    }
  }

  void forward(const request_route& route, std::string body) {
    if (route.path == "/api/state") return send(make_response(200, "application/json", *web_.state));
    // The session waits for the engine's answer held here, on the server's thread: the engine
    // keeps only a weak reference, so a session never ends on the engine's thread.
    auto self = shared_from_this();
    web_.waiting.insert(self);
    const std::weak_ptr<http_session> weak = self;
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

  // The Host, and the token on any address but loopback (web_access.h); false when refused, the
  // refusal sent.
  bool admitted(const http::request<http::string_body>& req, const std::string& host, const std::string& query) {
    beast::error_code ec;
    const auto local = stream_.socket().local_endpoint(ec);
    const access_answer access =
        web_.gate->check({!ec && loopback_address(local.address().to_string()), host, text_of(req[http::field::cookie]),
                          query, text_of(req[http::field::authorization])});
    if (access.status == 0) {
      set_cookie_ = access.set_cookie;
      return true;
    }
    auto res = error_response(access.status, access.message);
    if (access.status == 401) res.set(http::field::www_authenticate, "Bearer realm=\"probe_client view\"");
    send(std::move(res));
    return false;
  }

  void send(http::response<http::string_body> res) {
    res.keep_alive(keep_alive_);
    if (!set_cookie_.empty()) res.set(http::field::set_cookie, std::exchange(set_cookie_, {}));
    auto message = std::make_shared<http::response<http::string_body>>(std::move(res));
    // The time the engine took is not the answer's: it gets a timer of its own.
    stream_.expires_after(request_timeout);
    http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, size_t) {
      if (ec) return;
      if (self->keep_alive_) return self->read();
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      self->stream_.expires_after(linger_timeout);
      self->linger();
    });
  }

  // Reads what the client still sends, bounded in time and bytes, so that closing does not reset
  // the connection under an answer it has not read yet (a refused body it was still sending).
  void linger() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->lingered_ += n;
      if (!ec && self->lingered_ < linger_bytes) self->linger();
    });
  }

  beast::tcp_stream stream_;
  std::string address_;
  web_server::impl& web_;
  beast::flat_buffer buffer_;
  std::optional<web_request_parser> parser_;
  bool keep_alive_ = true;
  std::string set_cookie_;
  bool reading_ = false;
  steady::time_point idle_since_ = steady::now();
  size_t lingered_ = 0;
  std::array<char, 4096> scratch_;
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
  std::erase_if(sessions, [](const std::weak_ptr<http_session>& s) { return s.expired(); });
  std::erase_if(pages, [](const std::weak_ptr<ws_session>& p) { return p.expired(); });
  std::string address = address_of(socket);
  // The newcomer takes the place of a connection that only waits; when none waits, it is refused.
  if (connections(address) >= max_connections_per_address && !drop_oldest_idle(address)) return;
  if (connections("") >= connection_cap && !drop_oldest_idle("")) return;
  auto session = std::make_shared<http_session>(std::move(socket), std::move(address), *this);
  sessions.push_back(session);
  session->read();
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
  std::shared_ptr<http_session> oldest;
  for (const auto& weak : sessions) {
    const auto s = weak.lock();
    if (!s || !s->idle() || (!address.empty() && s->address() != address)) continue;
    if (!oldest || s->idle_since() < oldest->idle_since()) oldest = s;
  }
  if (!oldest) return false;
  oldest->close();
  std::erase_if(sessions, [&oldest](const std::weak_ptr<http_session>& s) { return s.lock() == oldest; });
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

std::unique_ptr<web_server> web_server::start(const listen_address& listen, const std::string& web_root,
                                              request_inbox* inbox, std::string* error, view_access access) {
  auto w = std::make_unique<impl>();
  w->inbox = inbox;
  if (!load_files(web_root, &w->files, error)) return nullptr;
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

void web_server::publish_lines(std::string records) {
  // No page to draw them: the server's thread need not wake two hundred times a second.
  if (records.empty() || impl_->watching.load() == 0) return;
  auto batch = std::make_shared<const std::string>(std::move(records));
  net::post(impl_->ioc, [w = impl_.get(), batch] { w->for_each_page([&](ws_session& page) { page.push_lines(batch); }); });
}
