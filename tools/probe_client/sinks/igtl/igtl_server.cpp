/*
 * Serves sweeps, state and settings to viewers over TCP from one background thread. Lines come in
 * through take_line and are assembled into sweeps; a finished one goes into waiting_, a single
 * slot where a newer sweep replaces an older. The thread in serve takes it when a viewer is ready
 * and the rate allows, makes the picture and queues its bytes. lock_ guards what both sides share:
 * waiting_, state, settings, their changed flags and the counts. Sockets and queues belong to the
 * thread alone. Callers change shared data first, then wake the thread.
 */
#include "sinks/igtl/igtl_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <igtlStatusMessage.h>

#include "common/client_clock.h"
#include "link/setting_names.h"
#include "common/messages.h"

namespace {

// Making pictures gives way to the receive loop and the live page when the computer is busy.
constexpr int picture_niceness = 10;
// A picture's side may not pass the protocol's 65535 pixels; the width is at most 8 heights.
constexpr int bmode_height_max = 8191;
constexpr auto igtl_accept_retry_pause = std::chrono::milliseconds(100);
// Viewers that may wait to be accepted while the server's thread, at its lower priority, is busy.
constexpr int igtl_listen_backlog = 128;

// The brackets around an IPv6 address keep its own colons apart from the one before the port. An
// IPv4 viewer that came in through an IPv6 listener is shown in the IPv4-mapped form, since its
// family is AF_INET6.
std::string peer_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

}  // namespace

// Connected and scanning both true is the combination status_message reports as STATUS_OK.
probe_state scanning_state(const run_info& info) {
  return {true, true, "scanning: " + run_text(info)};
}

// ---- sweeps from frames ----

half_sweep half_sweep_assembler::fresh(uint64_t sweep) const {
  // present has one flag per line, while samples stays empty until add keeps a first line.
  half_sweep h;
  h.sweep = sweep;
  h.geometry = sector_of(info_);
  h.present.assign(static_cast<size_t>(info_.lines), 0);
  return h;
}

// Files one line under its sweep and returns a sweep once it is over, either because its last
// place arrived or because a line of a later sweep did. With 100 lines, place 250 belongs to sweep
// 2, and place 299 ends that sweep. Lines lost on the way leave their present flag at 0 and do not
// clear whole; only lines passed over with keep false do that.
std::optional<half_sweep> half_sweep_assembler::add(const line_event& e, bool keep) {
  if (e.port != 0 || e.place == no_place || info_.lines < 1) return std::nullopt;
  const auto lines = static_cast<uint64_t>(info_.lines);
  const uint64_t sweep = e.place / lines;
  if (sweep < next_sweep_) return std::nullopt;  // late: its sweep has gone out
  std::optional<half_sweep> done;
  if (current_ && sweep > current_->sweep) {
    // The last frames of the current sweep were lost: this one has passed over them.
    done = std::move(current_);
    current_.reset();
  }
  // At most one sweep is under construction. After a jump over lost frames the new one starts
  // here, with the old one already held in done.
  if (!current_) current_ = fresh(sweep);
  const int line = sequence_line(e.place, info_.lines);
  const auto points = static_cast<size_t>(info_.points);
  if (!keep) {
    current_->whole = false;
  } else {
    // The samples only from the first line kept on: a sweep nobody watched costs no copy.
    if (current_->samples.empty()) {
      // Laid out line after line with the samples of a line side by side, the order the raw IMAGE
      // message needs (sample index fastest). Zeros stand in for lines that never arrive. If lines
      // were already marked present before this buffer existed, their samples are gone and the
      // sweep cannot count as whole.
      current_->samples.assign(static_cast<size_t>(info_.lines) * points, 0);
      current_->whole = current_->whole && std::none_of(current_->present.begin(), current_->present.end(),
                                                        [](uint8_t p) { return p != 0; });
    }
    int16_t* row = current_->samples.data() + static_cast<size_t>(line) * points;
    for (size_t j = 0; j < points; ++j) row[j] = frame_sample(e.frame, j, info_.sixteen);
  }
  current_->present[static_cast<size_t>(line)] = 1;
  current_->last_arrival = e.arrival;
  // Lines of this same sweep are still welcome, those of earlier ones no longer. Once the sweep is
  // complete the limit moves one further, so a repeated line cannot open it a second time.
  next_sweep_ = sweep;
  if (e.place % lines == lines - 1) {
    // Two sweeps cannot end at one frame: the one passed over went out above, this one waits.
    if (done) return done;
    // When done was already taken, the completed sweep stays in current_ and goes out with the
    // next line of a later sweep.
    done = std::move(current_);
    current_.reset();
    next_sweep_ = sweep + 1;
  }
  return done;
}

// ---- the server ----

struct igtl_server::client {
  unique_fd socket;
  uint64_t number = 0;  // of its counts
  struct queued {
    // Shared and constant, so one encoded message can stand in the queues of several viewers
    // without being copied.
    std::shared_ptr<const igtl_bytes> message;
    bool picture;
  };
  std::deque<queued> queue;
  size_t pictures = 0;  // IMAGE messages among them
  size_t offset = 0;  // bytes of the front message already sent
  // The socket is closed, but the object stays in clients_ until serve erases it at the end of its
  // pass, so pointers held during the pass remain valid.
  bool gone = false;
};

// Prepares everything the thread uses and starts it last. On failure it returns null with the
// reason in *error, and the half-built server is destroyed with no thread to join.
std::unique_ptr<igtl_server> igtl_server::open(const igtl_config& config, const probe_state& state,
                                               std::string* error) {
  std::unique_ptr<igtl_server> s(new igtl_server);
  s->config_ = config;
  s->state_ = state;
  const int port = config.options.port.value_or(igtl_default_port);
  s->counts_.port = static_cast<uint16_t>(port);
  s->counts_.device = config.options.device;
  s->counts_.rf = config.options.rf;
  for (const std::string& entry : config.options.allow)
    if (!parse_address_list(entry, &s->allowed_, error)) return nullptr;
  sockaddr_storage address{};
  socklen_t length = 0;
  // Both pointers view the same storage. The family written through either one is what ss_family
  // yields below, where it selects the kind of socket.
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, config.options.listen.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *in;
  } else if (inet_pton(AF_INET6, config.options.listen.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *in6;
  } else {
    *error = "\"" + config.options.listen + "\" is no address to listen on for OpenIGTLink viewers";
    return nullptr;
  }
  s->listener_.reset(socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int one = 1, zero = 0;
  // Lets the port be bound again soon after a restart, while old connections on it are still in
  // TIME_WAIT.
  setsockopt(s->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" takes IPv4 viewers too.
  if (address.ss_family == AF_INET6) setsockopt(s->listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (!s->listener_ || bind(s->listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(s->listener_.get(), igtl_listen_backlog) != 0) {
    *error = "cannot listen for OpenIGTLink viewers on TCP port " + std::to_string(port) + " of " +
             config.options.listen + ": " + std::strerror(errno);
    return nullptr;
  }
  s->wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s->wake_fd_) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  // The raw pointer is good for the thread's whole life, because the destructor joins the thread
  // before the members go.
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

igtl_server::~igtl_server() { close(); }

// The eventfd keeps a count, so a wake that comes while the thread is busy makes its next poll
// return at once, and several wakes in a row merge into one.
void igtl_server::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_fd_.get(), &one, sizeof one);
}


// A new assembler starts again from the first sweep number. assembler_ is not under lock_, so this
// and take_line must not run at the same time.
void igtl_server::run_started(const run_info& info) {
  assembler_.emplace(info);
  set_state(scanning_state(info));
}

void igtl_server::run_ended() { set_state({true, false, "the scan has stopped"}); }

void igtl_server::set_settings(const probe_settings& settings) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Unchanged settings cause no message. Several changes before the thread gets round to them
    // give one message with the latest values, because settings_message reads settings_ only when
    // it builds the text.
    if (settings_ && settings_->data == settings.data) return;
    settings_ = settings;
    settings_changed_ = true;
  }
  wake();
}

void igtl_server::set_state(const probe_state& state) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (state_.connected == state.connected && state_.scanning == state.scanning && state_.text == state.text) return;
    state_ = state;
    state_changed_ = true;
  }
  wake();
}

// Runs on the caller's side and leaves the picture making to the thread; it only copies samples
// and swaps the waiting sweep. The viewer count may be slightly out of date, which at worst shifts
// the line from which samples are kept.
void igtl_server::take_line(const line_event& event) {
  if (!assembler_) return;
  std::optional<half_sweep> done = assembler_->add(event, viewers_.load(std::memory_order_relaxed) > 0);
  if (!done) return;
  if (!done->whole) {
    // Begun (or all of it) while nobody watched: counted, never a picture.
    const std::lock_guard<std::mutex> hold(lock_);
    ++counts_.sweeps;
    return;
  }
  // Carries the arrival time from the steady clock over to the wall clock: if the last line came 3
  // ms ago, the stamp is the present wall time less 3 ms.
  done->stamp = igtl_clock::now() - std::chrono::duration_cast<igtl_clock::duration>(steady::now() - done->last_arrival);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    ++counts_.sweeps;
    // The sweep still waiting was never taken by the thread. Viewers get the newest one, and the
    // one replaced is only counted.
    if (waiting_) ++counts_.sweeps_superseded;
    waiting_ = std::move(done);
  }
  wake();
}

void igtl_server::close() {
  if (closed_) return;
  closed_ = true;
  // Set before the wake, so that the woken thread finds it. The join can then last up to
  // igtl_close_flush_ms and the pass in progress, while viewers take what is queued.
  stopping_.store(true);
  wake();
  if (thread_.joinable()) thread_.join();
}

igtl_counts igtl_server::counts() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return counts_;
}

// Copies the state under the lock and packs the message after releasing it, so that callers of
// set_state and take_line do not wait for the packing. A lost connection outranks the scanning
// flag when the code is chosen.
std::shared_ptr<const igtl_bytes> igtl_server::status_message() const {
  probe_state state;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    state = state_;
  }
  const int code = !state.connected ? igtl::StatusMessage::STATUS_TIME_OUT
                   : state.scanning ? igtl::StatusMessage::STATUS_OK
                                    : igtl::StatusMessage::STATUS_NOT_READY;
  const char* name = !state.connected ? "firmware not there" : state.scanning ? "" : "not scanning";
  return std::make_shared<const igtl_bytes>(
      igtl_status_bytes(config_.options.device, code, name, state.text, igtl_clock::now()));
}

std::shared_ptr<const igtl_bytes> igtl_server::settings_message() const {
  std::optional<probe_settings> settings;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    settings = settings_;
  }
  // No settings have been given yet; offer passes over a null message.
  if (!settings) return nullptr;
  return std::make_shared<const igtl_bytes>(
      igtl_string_bytes(igtl_settings_device, settings_by_name(*settings).dump(), igtl_clock::now()));
}

// Sends as much of the queue as the socket takes. True means the viewer is still good, even with
// bytes left over; false means the connection failed and the caller must drop it. If 120000 of
// 300000 bytes go out, offset becomes 120000 and the next send starts there, now or at a later
// POLLOUT.
bool igtl_server::flush(client* c) {
  while (!c->queue.empty()) {
    const igtl_bytes& m = *c->queue.front().message;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the whole program.
    const ssize_t n = send(c->socket.get(), m.data() + c->offset, m.size() - c->offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c->offset += static_cast<size_t>(n);
    if (c->offset < m.size()) continue;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      igtl_client_counts& k = counts_of(c->number);
      ++k.sent;
      k.bytes += m.size();
    }
    c->pictures -= c->queue.front().picture ? 1 : 0;
    c->queue.pop_front();
    c->offset = 0;
  }
  return true;
}

// Closes the connection and settles its counts, but does not remove the client from clients_. A
// second call does nothing, so callers need not check first.
void igtl_server::drop(client* c) {
  if (c->gone) return;
  c->gone = true;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    igtl_client_counts& k = counts_of(c->number);
    k.skipped += c->queue.size();  // a message begun and not finished is none
    k.left_at = utc_now();
    // Only the last ones that left are listed: a storm of connections costs no memory.
    size_t departed = 0;
    for (const igtl_client_counts& d : counts_.clients) departed += d.left_at.empty() ? 0 : 1;
    // Walks in order of arrival and adds surplus departed entries to the `earlier` totals before
    // erasing them, so the overall sums stay right. Entries of connected viewers are stepped over,
    // because counts_of must still find them.
    for (auto d = counts_.clients.begin(); departed > igtl_departed_kept;) {
      if (d->left_at.empty()) {
        ++d;
        continue;
      }
      counts_.earlier.count += 1;
      counts_.earlier.sent += d->sent;
      counts_.earlier.skipped += d->skipped;
      counts_.earlier.bytes += d->bytes;
      d = counts_.clients.erase(d);
      --departed;
    }
  }
  c->queue.clear();
  c->pictures = 0;
  c->socket.reset();
}

// Queues a message for one viewer. A full queue costs the viewer this message, not its connection.
void igtl_server::offer(client* c, const std::shared_ptr<const igtl_bytes>& message, bool picture) {
  if (c->gone || !message || message->empty()) return;
  if (c->queue.size() >= client_backlog_messages) {
    const std::lock_guard<std::mutex> hold(lock_);
    ++counts_of(c->number).skipped;
    return;
  }
  c->queue.push_back({message, picture});
  c->pictures += picture ? 1 : 0;
  // Only a queue that was empty is sent from at once. Otherwise an older message is still waiting
  // for the socket, and POLLOUT in serve will carry on with it.
  if (c->queue.size() == 1 && !flush(c)) drop(c);
}

// One picture at a time: a slow viewer misses sweeps instead of collecting a backlog of old ones.
bool igtl_server::ready(const client& c) { return !c.gone && c.pictures == 0; }

// Takes the waiting sweep if it may be shown now. When only the rate holds it back, *wait_ms tells
// poll when to come back; otherwise it is -1, since a new sweep or a viewer finishing its picture
// wakes poll anyway.
std::optional<half_sweep> igtl_server::due_sweep(int* wait_ms) {
  *wait_ms = -1;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!waiting_) return std::nullopt;
  }
  if (std::none_of(clients_.begin(), clients_.end(), [](const auto& c) { return ready(*c); })) return std::nullopt;
  const auto now = steady::now();
  if (now < next_picture_) {
    *wait_ms = std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_picture_ - now).count()));
    return std::nullopt;
  }
  const auto period = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(1.0 / config_.options.max_rate));
  // A period from this picture on, whenever it came: never two closer than the rate allows.
  next_picture_ = now + period;
  picture_due_at_ = now;
  const std::lock_guard<std::mutex> hold(lock_);
  // The lock was released since the first look, so this may be a newer sweep than the one seen
  // there. It cannot be missing, as only this thread empties the slot.
  std::optional<half_sweep> sweep = std::move(waiting_);
  waiting_.reset();
  return sweep;
}

void igtl_server::offer_all(const std::shared_ptr<const igtl_bytes>& message) {
  for (auto& c : clients_) offer(c.get(), message);
}

// The caller must hold lock_, and the number must still be listed: the result is not checked
// against the end. The reference holds only until the list changes.
igtl_client_counts& igtl_server::counts_of(uint64_t number) {
  // Listed in order of arrival, so by number.
  const auto k = std::lower_bound(counts_.clients.begin(), counts_.clients.end(), number,
                                  [](const igtl_client_counts& c, uint64_t n) { return c.number < n; });
  return *k;
}

// Drops viewers until fewer than cap are connected, which leaves room for one more. With cap 4 and
// 4 connected, one goes. The list is built anew each time because drop only marks a client as
// gone.
void igtl_server::make_room(size_t cap) {
  for (;;) {
    std::vector<client*> connected;
    for (auto& c : clients_)
      if (!c->gone) connected.push_back(c.get());
    if (connected.size() < cap || connected.empty()) return;
    // clients_ is in order of arrival: the first with messages waiting is the oldest not taking them.
    const auto stalled =
        std::find_if(connected.begin(), connected.end(), [](client* c) { return !c->queue.empty(); });
    drop(stalled != connected.end() ? *stalled : connected.front());
  }
}

// Accepts until the non-blocking listener has no one left, then returns to serve.
void igtl_server::accept_clients() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    unique_fd fd(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors: as the firmware does, said once and tried again every 100 ms.
        if (!told_short_) fail(std::string("accept for OpenIGTLink viewers: ") + std::strerror(error) +
                               ": trying again every 100 ms (said once)");
        told_short_ = true;
        // Held viewers are what the descriptors went to: hold fewer from now on, so that the
        // tool keeps some for everything else.
        const size_t connected = static_cast<size_t>(
            std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c->gone; }));
        // With 20 viewers connected and a higher cap, the new cap is 15; it never goes below 4.
        // The + 1 in the next call lets exactly that many stay, as no newcomer needs a place now.
        viewer_cap_ = std::max<size_t>(4, std::min(viewer_cap_, connected) * 3 / 4);
        make_room(viewer_cap_ + 1);
        // The connection not accepted keeps the listener readable, so without a pause poll would
        // return at once over and over. serve leaves the listener out until this time.
        accept_paused_until_ = steady::now() + igtl_accept_retry_pause;
      }
      return;
    }
    if (!allowed_.empty() && !address_listed(reinterpret_cast<const sockaddr*>(&peer), allowed_)) {
      // Closed before any message: the protocol has no other way to keep the images from it.
      if (!told_refused_)
        fail("OpenIGTLink: a viewer from " + peer_text(peer) + " was closed at connect: not on --igtl-allow " +
             "(later ones are counted, not reported)");
      told_refused_ = true;
      const std::lock_guard<std::mutex> hold(lock_);
      ++counts_.clients_refused;
      continue;
    }
    const int one = 1;
    // Sends the last short piece of a message without waiting for earlier data to be acknowledged.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &client_send_buffer_bytes, sizeof client_send_buffer_bytes);
    make_room(viewer_cap_);
    auto c = std::make_unique<client>();
    bool state_pending = false, settings_pending = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // Numbers rise with each accepted viewer and entries are appended in that order, which the
      // binary search in counts_of relies on.
      c->number = ++counts_.clients_total;
      counts_.clients.push_back({c->number, peer_text(peer), utc_now(), "", 0, 0, 0});
      state_pending = state_changed_;
      settings_pending = settings_changed_;
    }
    // The socket has to be in place before the offers, because offer tries to send straight away.
    // If that fails the client is added already gone, and serve removes it at the end of the pass.
    c->socket = std::move(fd);
    // A change not yet sent goes to every viewer next, this one included: once is enough.
    if (!state_pending) offer(c.get(), status_message());
    if (!settings_pending) offer(c.get(), settings_message());
    clients_.push_back(std::move(c));
  }
}

// Encodes a sweep once and hands the same bytes to every viewer that was ready at the start. That
// list is fixed before the first offer, because the B-mode picture makes a viewer not ready and
// would shut it out from the raw lines of the same sweep.
void igtl_server::publish(half_sweep sweep) {
  // A picture and its message cost milliseconds of a core: none is made for nobody.
  std::vector<client*> takers;
  for (auto& c : clients_) {
    if (ready(*c)) {
      takers.push_back(c.get());
    } else if (!c->gone) {
      const std::lock_guard<std::mutex> hold(lock_);
      ++counts_of(c->number).skipped;  // still taking the last picture: this one passes it by
    }
  }
  if (takers.empty()) return;
  const grey_image image = bmode_image(sweep.geometry, sweep.samples, sweep.present,
                                       {config_.range_db, std::min(config_.height, bmode_height_max)});
  const auto bmode = std::make_shared<const igtl_bytes>(
      igtl_image_bytes(config_.options.device, bmode_placement(image), false, image.pixels.data(), sweep.stamp));
  if (bmode->empty()) return;
  for (client* c : takers) offer(c, bmode, true);
  if (config_.options.rf) {
    const sector_geometry& g = sweep.geometry;
    const igtl_placement rf =
        rf_placement(g.lines, g.points, g.first_depth_m * 1e3, g.depth_step_m * 1e3, g.per_line_deg);
    const auto raw = std::make_shared<const igtl_bytes>(
        igtl_image_bytes(igtl_rf_device, rf, true, sweep.samples.data(), sweep.stamp));
    // A viewer dropped during the B-mode offer is still in takers; offer sees that it is gone and
    // does nothing.
    for (client* c : takers) offer(c, raw, true);
  }
  const std::lock_guard<std::mutex> hold(lock_);
  // From the moment each picture was let through: what the rate holds, whatever its making took.
  if (counts_.sweeps_sent > 0) {
    const double gap = std::chrono::duration<double>(picture_due_at_ - last_sent_due_at_).count();
    if (counts_.closest_pictures_s < 0 || gap < counts_.closest_pictures_s) counts_.closest_pictures_s = gap;
  }
  last_sent_due_at_ = picture_due_at_;
  ++counts_.sweeps_sent;
}

// The thread's loop: take the change flags, publish a due sweep, offer the changes, then sleep in
// poll until a wake, a viewer, a newcomer or a time limit ends the wait.
void igtl_server::serve() {
  pthread_setname_np(pthread_self(), "probe_igtl");
  // On Linux the nice value belongs to each thread, so passing the thread id slows this one only.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, 0) + picture_niceness);
  std::optional<steady::time_point> flush_until;
  std::vector<uint8_t> incoming(1 << 16);
  std::vector<pollfd> watched;
  for (;;) {
    // Read before the flags: a change made before close() is then seen in the same pass as the
    // stop, and is offered before the loop can end.
    const bool stopping = stopping_.load();
    bool state_changed = false, settings_changed = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // Taking and clearing under one lock loses nothing: a change that comes later sets the flag
      // again and wakes the thread.
      std::swap(state_changed, state_changed_);
      std::swap(settings_changed, settings_changed_);
    }
    // A sweep waiting ended before the change that came with it: it belongs to the run before.
    int timeout_ms = -1;
    if (std::optional<half_sweep> sweep = due_sweep(&timeout_ms)) publish(std::move(*sweep));
    if (settings_changed) offer_all(settings_message());
    if (state_changed) offer_all(status_message());

    if (stopping) {
      // Set once, on the first pass that sees the stop, so later passes do not push the deadline
      // back.
      if (!flush_until) flush_until = steady::now() + std::chrono::milliseconds(igtl_close_flush_ms);
      const bool all_taken = std::all_of(clients_.begin(), clients_.end(),
                                         [](const auto& c) { return c->gone || c->queue.empty(); });
      bool waiting = false;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        waiting = waiting_.has_value();
      }
      // The last sweep's picture goes out first, where a viewer can take it.
      const bool picture_due = waiting && std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return ready(*c); });
      if ((all_taken && !picture_due) || steady::now() >= *flush_until) break;
      // Sleeps until the rate lets the last picture through, if that is what remains, or else
      // until the deadline. At least 1 ms keeps the loop from spinning on a rest rounded down to
      // 0.
      timeout_ms = picture_due && timeout_ms >= 0 ? timeout_ms : std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   *flush_until - steady::now())
                                                   .count()));
    }

    const bool accept_paused = steady::now() < accept_paused_until_;
    if (accept_paused) {
      const int pause_ms = std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           accept_paused_until_ - steady::now()).count()));
      timeout_ms = timeout_ms < 0 ? pause_ms : std::min(timeout_ms, pause_ms);
    }
    // poll ignores an entry whose descriptor is -1. Leaving the listener in its place that way
    // keeps the viewers at index 2 onward.
    watched.assign({{wake_fd_.get(), POLLIN, 0}, {stopping || accept_paused ? -1 : listener_.get(), POLLIN, 0}});
    // POLLOUT is asked for only with something to send; an idle socket is nearly always writable
    // and would keep poll from sleeping.
    for (const auto& c : clients_)
      watched.push_back({c->socket.get(), static_cast<short>(POLLIN | (c->queue.empty() ? 0 : POLLOUT)), 0});
    if (poll(watched.data(), watched.size(), timeout_ms) < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) {
      uint64_t count = 0;
      // Sets the eventfd's count back to zero, without which poll would return at once for ever.
      [[maybe_unused]] const ssize_t n = read(wake_fd_.get(), &count, sizeof count);
    }
    if (watched[1].revents != 0) accept_clients();
    // Viewers just accepted stand at the end of clients_ and have no entry in watched yet; the
    // second condition leaves them for the next pass.
    for (size_t k = 0; k < clients_.size() && k + 2 < watched.size(); ++k) {
      client* c = clients_[k].get();
      const short events = watched[k + 2].revents;
      if (events & POLLIN) {
        // Viewers may send (a query, their own status); nothing of it is for us.
        ssize_t n = 0;
        while ((n = recv(c->socket.get(), incoming.data(), incoming.size(), MSG_DONTWAIT)) > 0) {
        }
        // A result of 0 means that the viewer closed its side. The errno values listed only mean
        // that there is nothing more to read for now.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop(c);
      }
      if (!c->gone && (events & (POLLERR | POLLHUP))) drop(c);
      if (!c->gone && (events & POLLOUT) && !flush(c)) drop(c);
    }
    // Clients are erased only here and after the loop, when no pointer to one and no index into
    // watched is in use any more.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->gone; }),
                   clients_.end());
    viewers_.store(clients_.size(), std::memory_order_relaxed);
  }
  // Goes through drop so that unsent messages are counted as skipped and each viewer gets its
  // leaving time.
  for (auto& c : clients_) drop(c.get());
  clients_.clear();
}

// Turns a copy of the counts into the JSON report. Null stands for what does not apply: a viewer
// still connected has no left_at, and closest_pictures_s needs two pictures.
nlohmann::json igtl_json(const igtl_counts& c) {
  nlohmann::json clients = nlohmann::json::array();
  size_t connected = 0;
  for (const igtl_client_counts& k : c.clients) connected += k.left_at.empty() ? 1 : 0;
  for (const igtl_client_counts& k : c.clients)
    clients.push_back({{"peer", k.peer},
                       {"connected_at", k.connected_at},
                       {"left_at", k.left_at.empty() ? nlohmann::json(nullptr) : nlohmann::json(k.left_at)},
                       {"messages_sent", k.sent},
                       {"messages_skipped", k.skipped},
                       {"bytes_sent", k.bytes}});
  return {{"port", c.port},
          {"device", c.device},
          {"rf_device", c.rf ? nlohmann::json(igtl_rf_device) : nlohmann::json(nullptr)},
          {"sweeps", c.sweeps},
          {"sweeps_sent", c.sweeps_sent},
          {"sweeps_superseded", c.sweeps_superseded},
          {"closest_pictures_s", c.closest_pictures_s < 0 ? nlohmann::json(nullptr) : nlohmann::json(c.closest_pictures_s)},
          {"clients", clients},
          {"clients_connected", connected},
          {"clients_total", c.clients_total},
          {"clients_refused", c.clients_refused},
          {"clients_earlier",
           {{"count", c.earlier.count},
            {"messages_sent", c.earlier.sent},
            {"messages_skipped", c.earlier.skipped},
            {"bytes_sent", c.earlier.bytes}}}};
}

// Opens the server, reports a failure through fail and returns null. On success it prints who may
// connect, so that the user sees how far the images can travel.
std::unique_ptr<igtl_server> open_igtl_server(const igtl_config& config, const probe_state& state) {
  std::string error;
  auto server = igtl_server::open(config, state, &error);
  if (!server) {
    fail(error);
    return nullptr;
  }
  const igtl_options& o = config.options;
  std::string from = o.allow.empty() ? "any viewer that reaches it" : "viewers from";
  for (const std::string& a : o.allow) from += " " + a;
  std::fprintf(stderr, "probe_client: OpenIGTLink server on %s TCP port %d (%s; no authentication, no encryption): "
               "IMAGE %s%s%s\n", o.listen.c_str(), *o.port, from.c_str(), o.device.c_str(), o.rf ? ", IMAGE " : "",
               o.rf ? igtl_rf_device : "");
  return server;
}
