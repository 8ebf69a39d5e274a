/*
 * Runs the DICOM writes and stores of a view one at a time on a thread of its own. write and store
 * queue closures under lock_ and return at once; serve takes them out in order and runs them with
 * the lock released, so that state can answer during a long job. The closures take the lock again
 * just to record progress. At destruction the queue is still emptied: writes are carried out,
 * while stores not begun are told so through their `drop`.
 */
#include "sinks/dicom/dicom_worker.h"

#include <filesystem>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

#include "common/client_clock.h"
#include "common/messages.h"

namespace {

// The receiving goes first: pictures are made at a lower priority, as the image server's are.
constexpr int worker_niceness = 10;

const char* outcome_name(store_outcome o) {
  switch (o) {
    case store_outcome::stored: return "stored";
    case store_outcome::refused: return "refused";
    case store_outcome::unreachable: return "unreachable";
    case store_outcome::unreadable: return "unreadable";
  }
  return "";
}

}  // namespace

dicom_worker::dicom_worker(const pacs_options& o, const dicom_patient& patient) : options_(o) {
  identity_.patient = patient;
  // next_series counts up before it hands out, so the first series is 1.
  identity_.series_number = 0;
  if (!o.pacs.empty()) {
    pacs_address a;
    std::string error;
    if (parse_pacs_address(o.pacs, &a, &error)) pacs_ = a;
  }
  // Started last: the jobs read pacs_ and options_ without the lock, which holds as long as these
  // stay unchanged after construction.
  thread_ = std::thread([this] { serve(); });
}

dicom_worker::~dicom_worker() {
  {
    // Setting the flag under the lock keeps it from falling between serve's test and its wait,
    // where the wake-up would be lost.
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

dicom_identity dicom_worker::next_series() {
  // identity_ is used without lock_, so calls must not overlap. The study's UID and start are
  // fixed by the first call.
  if (identity_.study_uid.empty()) {
    identity_.study_uid = dicom_new_uid();
    identity_.study_start = utc_now();
  }
  ++identity_.series_number;
  return identity_;
}

void dicom_worker::write(bmode_cine cine) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Counts the file being made as well as those waiting, since it drops only when a job ends.
    ++writing_;
    queue_.push_back({[this, cine = std::move(cine)] {
      const dicom_written w = write_bmode_dicom(cine);
      if (!w.error.empty()) fail(w.error);
      else if (w.sweeps_left_out > 0)
        fail(dicom_left_out_text(w));
      const std::lock_guard<std::mutex> hold(lock_);
      --writing_;
      last_file_ = {{"dir", cine.path}, {"frames", w.frames}, {"error", w.error}};
    }, {}});
  }
  work_.notify_all();
}

void dicom_worker::store(const std::string& dir, std::function<void(const store_result&)> done) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    store_ = {{"dir", dir}, {"state", "storing"}, {"message", "storing " + dir + "/bmode.dcm"}};
    // Shared by `run` and `drop`, of which serve calls one.
    auto shared_done = std::make_shared<std::function<void(const store_result&)>>(std::move(done));
    auto drop = [shared_done] {
      store_result r;
      r.message = "probe_client ended before the store began";
      (*shared_done)(r);
    };
    queue_.push_back({[this, dir, shared_done] {
      store_result r;
      if (!pacs_) {
        r.outcome = store_outcome::unreachable;
        r.message = "no archive: start the view with --pacs AE@HOST:PORT";
      } else {
        r = dicom_store_file((std::filesystem::path(dir) / "bmode.dcm").string(), *pacs_, options_.calling_ae);
      }
      if (r.outcome == store_outcome::stored) {
        std::fprintf(stderr, "probe_client: %s\n", r.message.c_str());
      } else {
        r.message = store_failure_text(r, dir, options_);
        fail(r.message);
      }
      {
        // Recorded before `done` is called and the lock let go, so `done` can call state() without
        // a deadlock and finds the outcome there.
        const std::lock_guard<std::mutex> hold(lock_);
        store_ = {{"dir", dir}, {"state", outcome_name(r.outcome)}, {"message", r.message}};
      }
      (*shared_done)(r);
    }, drop});
  }
  work_.notify_all();
}

nlohmann::json dicom_worker::state() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return {{"pacs", pacs_ ? nlohmann::json(pacs_text(*pacs_)) : nlohmann::json(nullptr)},
          {"writing", writing_},
          {"last_file", last_file_},
          {"store", store_}};
}

void dicom_worker::serve() {
  // On Linux a thread ID here lowers the priority of this thread alone.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, 0) + worker_niceness);
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    // Awake with an empty queue means stopping, so queued work is finished before the thread ends.
    if (queue_.empty()) return;
    job next = std::move(queue_.front());
    queue_.pop_front();
    // A write has no `drop` and therefore runs even while stopping.
    const bool dropped = stopping_ && next.drop;
    hold.unlock();
    if (dropped) next.drop();
    else next.run();
    hold.lock();
  }
}
