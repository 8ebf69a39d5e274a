#include "view/web_server.h"

#include <array>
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

#include <sys/eventfd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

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

constexpr size_t max_request_body = 64 * 1024;
constexpr auto request_timeout = std::chrono::seconds(60);
// A page that cannot take its lines as fast as they come loses the oldest whole batches beyond
// this, so a slow tab never holds the others or the receiver up.
constexpr size_t max_queued_per_page = 8 << 20;
constexpr size_t max_message = 1 << 20;

struct page_file {
  std::string content_type;
  std::string bytes;
};

class ws_session;
class http_session;

// The routes of the API: the method each takes.
const std::map<std::string, http::verb> api_routes = {
    {"/api/state", http::verb::get},   {"/api/snapshot.png", http::verb::get}, {"/api/settings", http::verb::post},
    {"/api/start", http::verb::post},  {"/api/stop", http::verb::post},        {"/api/record", http::verb::post},
    {"/api/end", http::verb::post},    {"/api/store", http::verb::post},
};

}  // namespace

struct web_server::impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  listen_address listening;
  request_inbox* inbox = nullptr;
  std::optional<access_gate> gate;
  std::map<std::string, page_file> files;
  // Touched on the server's thread only.
  std::shared_ptr<const std::string> state = std::make_shared<const std::string>("{}");
  std::vector<std::weak_ptr<ws_session>> pages;
  std::set<std::shared_ptr<http_session>> waiting;  // for the engine's answer

  void accept();
  void for_each_page(const std::function<void(ws_session&)>& action);
};

namespace {

// Beast of Boost 1.74 has a string_view of its own.
std::string_view text_of(beast::string_view s) { return {s.data(), s.size()}; }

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
  return make_response(status, "application/json", nlohmann::json({{"error", message}}).dump());
}

class ws_session : public std::enable_shared_from_this<ws_session> {
 public:
  ws_session(tcp::socket&& socket, web_server::impl& web) : ws_(std::move(socket)), web_(web) {}

  void start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "probe_client"); }));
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
    push_state(web_.state);
    read();
  }

  // The page sends nothing we need; reading keeps the close handshake and the pings going.
  void read() { ws_.async_read(incoming_, beast::bind_front_handler(&ws_session::on_read, shared_from_this())); }

  void on_read(beast::error_code ec, size_t) {
    if (ec) {
      closed_ = true;
      return;
    }
    incoming_.consume(incoming_.size());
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
  web_server::impl& web_;
  beast::flat_buffer incoming_;
  std::shared_ptr<const std::string> state_;
  std::deque<std::shared_ptr<const std::string>> lines_;
  size_t queued_ = 0;
  std::string message_;
  bool writing_ = false;
  bool closed_ = false;
};

class http_session : public std::enable_shared_from_this<http_session> {
 public:
  http_session(tcp::socket&& socket, web_server::impl& web) : stream_(std::move(socket)), web_(web) {}

  void read() {
    parser_.emplace();
    parser_->body_limit(max_request_body);
    stream_.expires_after(request_timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&http_session::on_read, shared_from_this()));
  }

 private:
  void on_read(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      send(error_response(413, "a request body may hold at most 64 KiB"));
      return;
    }
    if (ec) return;  // the page left, timed out or sent no HTTP: this session ends, the server goes on
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> req) {
    keep_alive_ = req.keep_alive();
    const std::string host(text_of(req[http::field::host]));
    const std::string_view target = text_of(req.target());
    const size_t question = target.find('?');
    const std::string path(target.substr(0, question));
    const std::string query(question == std::string_view::npos ? "" : target.substr(question + 1));
    if (!admitted(req, host, query)) return;
    std::optional<std::string_view> origin;
    if (const auto found = req.find(http::field::origin); found != req.end()) origin = text_of(found->value());

    if (websocket::is_upgrade(req)) {
      if (path != "/ws") return send(error_response(404, "the WebSocket is at /ws"));
      if (!origin_allowed(origin, host))
        return send(error_response(403, "the WebSocket serves this tool's own page only, not " + std::string(*origin)));
      std::make_shared<ws_session>(stream_.release_socket(), web_)->start(std::move(req));
      return;
    }

    if (path.rfind("/api/", 0) == 0) {
      const auto route = api_routes.find(path);
      if (route == api_routes.end()) return send(error_response(404, "no such API: " + path));
      if (req.method() != route->second) {
        auto res = error_response(405, path + " takes " + std::string(text_of(http::to_string(route->second))) + " only");
        res.set(http::field::allow, http::to_string(route->second));
        return send(std::move(res));
      }
      if (req.method() == http::verb::post && !origin_allowed(origin, host))
        return send(error_response(403, "requests that change the probe come from this tool's own page, not from " +
                                            std::string(*origin)));
      if (path == "/api/state") return send(make_response(200, "application/json", *web_.state));
      // The session waits for the engine's answer held here, on the server's thread: the engine
      // keeps only a weak reference, so a session never ends on the engine's thread.
      auto self = shared_from_this();
      web_.waiting.insert(self);
      const std::weak_ptr<http_session> weak = self;
      web_server::impl* web = &web_;
      api_request request{path, query, std::move(req.body()),
                          [web, weak](api_response r) {
                            net::post(web->ioc, [web, weak, r = std::move(r)]() mutable {
                              const auto session = weak.lock();
                              if (!session) return;
                              web->waiting.erase(session);
                              session->send(make_response(r.status, r.content_type, std::move(r.body)));
                            });
                          }};
      web_.inbox->push(std::move(request));
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = error_response(405, "the page's files take GET only");
      res.set(http::field::allow, "GET, HEAD");
      return send(std::move(res));
    }
    const auto file = web_.files.find(path == "/" ? "index.html" : path.substr(1));
    if (file == web_.files.end()) return send(error_response(404, "no such file: " + path));
    send(make_response(200, file->second.content_type, file->second.bytes, req.method() == http::verb::head));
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
    http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, size_t) {
      if (ec) return;
      if (self->keep_alive_) return self->read();
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      self->drain();
    });
  }

  // Reads what the client still sends until it closes, so that closing does not reset the
  // connection under a response it has not read yet (a refused body it was still sending).
  void drain() {
    stream_.expires_after(std::chrono::seconds(5));
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->drain();
    });
  }

  beast::tcp_stream stream_;
  web_server::impl& web_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  std::string set_cookie_;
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
    if (!ec) std::make_shared<http_session>(std::move(socket), *this)->read();
    accept();
  });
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
  w->thread = std::thread([raw] { raw->ioc.run(); });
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
  if (records.empty()) return;
  auto batch = std::make_shared<const std::string>(std::move(records));
  net::post(impl_->ioc, [w = impl_.get(), batch] { w->for_each_page([&](ws_session& page) { page.push_lines(batch); }); });
}
