/*
 * Drives one scan from its start to the teardown in a single loop with two phases. Until the stop
 * is sent, each pass asks the caller and then the limits for a reason to stop; afterwards it waits
 * for the streams to end, for the timeout or for the caller to give up. Each pass then polls the
 * control socket together with the run's descriptors and services what is ready. Whichever way the
 * loop ends, the outcome is filled in at the same place.
 */
#include "receive/scan_run.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>

namespace {

// Why the scan should stop now by its limits, or empty.
std::string limit_reached(const receive_run& run, const scan_watch& w, steady::time_point started, bool* lost) {
  const int timeout_ms = w.first_line_timeout_s * 1000;
  // Tested first, so a scan that has had its time ends as "seconds" even if the streams have
  // closed meanwhile.
  if (w.seconds && run.first_frame && elapsed_ms(*run.first_frame) >= *w.seconds * 1000.0) return "seconds";
  if (!run.first_frame && elapsed_ms(started) > timeout_ms) {
    w.report("no line frame arrived within " + std::to_string(w.first_line_timeout_s) + " s");
    return "no line frame arrived";
  }
  if (run.first_frame && elapsed_ms(run.last_frame) > timeout_ms) {
    w.report("no line frame for " + std::to_string(w.first_line_timeout_s) + " s");
    return "line frames stopped arriving";
  }
  // Setting lost makes scan_receive leave at once, without a stop request or a wait for the
  // teardown.
  if (run_streams_closed(run)) {
    *lost = true;
    w.report("the firmware closed the line streams");
    return "the firmware closed the line streams";
  }
  return "";
}

}  // namespace

scan_outcome scan_receive(const control_session& session, receive_run* run, const scan_watch& w) {
  scan_outcome out;
  bool stop_sent = false;
  const auto started = steady::now();
  auto stop_sent_at = steady::now();
  auto last_progress = steady::now();
  std::vector<uint8_t> control_bytes(64);
  std::vector<pollfd> watched;
  for (;;) {
    if (!stop_sent) {
      // The caller's reason takes precedence; the limits are looked at only when it is empty.
      out.stopped_by = w.stop_reason();
      if (out.stopped_by.empty()) out.stopped_by = limit_reached(*run, w, started, &out.firmware_lost);
      if (out.firmware_lost) break;
      if (!out.stopped_by.empty()) {
        w.stopping();
        stop_sent = true;
        stop_sent_at = steady::now();
        if (!control_send(session, start_frame(false))) {
          w.report("cannot send the stop request: the firmware has gone");
          out.firmware_lost = true;
          break;
        }
      }
    } else {
      if (run_torn_down(*run, stop_sent_at)) break;
      if (elapsed_ms(stop_sent_at) > teardown_timeout_ms || w.give_up()) {
        w.report("the firmware did not end its line streams after the stop request");
        break;
      }
    }

    // The control socket must stay first, because watched[0] is read below. The list is rebuilt on
    // each pass since streams connect and close during the scan.
    watched.assign({{session.socket.get(), POLLIN, 0}});
    run_watch(*run, &watched);
    // The wait is capped so that the limits and the caller's reasons are checked even when nothing
    // arrives.
    const int ready = poll(watched.data(), watched.size(), w.wait_ms);
    // A signal such as Ctrl-C interrupts poll with EINTR; the loop then goes round and asks for a
    // stop reason again.
    if (ready < 0 && errno != EINTR) {
      w.report(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (ready > 0) run_service(run, watched);
    if (ready > 0 && watched[0].revents != 0) {
      // Replies to the stop are read and dropped.
      const ssize_t n = recv(session.socket.get(), control_bytes.data(), control_bytes.size(), MSG_DONTWAIT);
      // Zero bytes mean the peer closed the connection, while EINTR and EAGAIN only mean there is
      // nothing to read now.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        w.report("the firmware closed the control connection");
        // A reason already set, such as "seconds", is kept; firmware_lost alone then tells that
        // the teardown was cut short.
        if (out.stopped_by.empty()) out.stopped_by = "firmware closed the control connection";
        out.firmware_lost = true;
        break;
      }
    }
    if (elapsed_ms(last_progress) >= 1000) {
      w.progress(false);
      last_progress = steady::now();
    }
  }
  w.progress(true);
  out.stop_time = utc_now();
  out.progress = run_progress_of(*run);
  out.got_lines = run->first_frame.has_value();
  return out;
}
