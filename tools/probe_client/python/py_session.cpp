// probe's session: the control connection, the settings with the command line's checks, and scans
// received into arrays (a whole scan, or sweeps as they end) by the same loop as `scan`'s.

#include <atomic>
#include <thread>

#include <csignal>

#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "link/setting_names.h"
#include "cli/commands.h"
#include "link/control_session.h"
#include "probe_python.h"
#include "receive/scan_run.h"
#include "sinks/recording/recording.h"
#include "sinks/recording/recording_files.h"

namespace {

// Ctrl-C while C++ waits with the GIL released: Python's handlers run when asked, at most every
// 50 ms; the first exception is kept to be raised once the scan is down.
class signal_check {
 public:
  ~signal_check() {
    if (type_ == nullptr) return;
    py::gil_scoped_acquire gil;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
  }
  // The number of exceptions Python's handlers raised so far.
  int seen() {
    if (elapsed_ms(last_) < 50) return count_;
    last_ = steady::now();
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      if (count_ == 0) PyErr_Fetch(&type_, &value_, &trace_);
      else PyErr_Clear();
      ++count_;
    }
    return count_;
  }
  // With the GIL: raises the kept exception, if any.
  void raise_kept() {
    if (type_ == nullptr) return;
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    throw py::error_already_set();
  }

 private:
  steady::time_point last_ = steady::now() - std::chrono::seconds(1);
  int count_ = 0;
  PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const auto& t : texts) text += (text.empty() ? "" : "; ") + t;
  return text;
}

// A Python value as the JSON the page's API takes, so that one check serves both.
nlohmann::json json_of(const py::handle& value) {
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<int64_t>::max();
    if (overflow < 0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  return py::repr(value).cast<std::string>();  // refused as no number and no name
}

// A scan's request: `scan`'s own options, of which Python gives sweeps, seconds, out, the picture,
// the first line's timeout and the patient.
using scan_request = scan_options;

scan_request request_of(std::optional<int64_t> sweeps, std::optional<double> seconds, const std::string& out,
                        float range_db, int height, int first_line_timeout_s, const dicom_patient& patient) {
  scan_request r;
  r.sweeps = sweeps;
  r.seconds = seconds;
  r.out = out;
  r.range_db = range_db;
  r.height = height;
  r.first_line_timeout_s = first_line_timeout_s;
  r.patient = patient;
  return r;
}

void check_scan_request(const scan_request& r, const probe_settings& settings) {
  if (r.sweeps && r.seconds) throw py::value_error("give sweeps or seconds, not both");
  if (r.sweeps && *r.sweeps < 1)
    throw py::value_error("sweeps " + std::to_string(*r.sweeps) + " refused: it takes 1 or more");
  if (r.seconds && !(*r.seconds > 0))
    throw py::value_error("seconds " + std::to_string(*r.seconds) + " refused: it takes a number above 0");
  if (r.first_line_timeout_s < 1)
    throw py::value_error("first_line_timeout " + std::to_string(r.first_line_timeout_s) + " refused: it takes 1 or more");
  check_picture(r.range_db, r.height);
  if (const std::string problem = frame_problem(settings); !problem.empty()) throw py::value_error(problem);
}

// One scan's receiving side: the streams, the sinks, and what the loop reports.
struct scan_job {
  run_info info;
  std::optional<receive_run> run;
  std::unique_ptr<recording> rec;
  std::unique_ptr<scan_keeper> keeper;
  std::unique_ptr<sweep_queue> queue;
  steady::time_point origin;
  double origin_utc_ms = 0;
  std::string start_time;
  std::vector<std::string> problems;
  scan_outcome outcome;
  int64_t sweeps_wanted = 0;
};

}  // namespace

// Why a stream's scan is to stop: 0 while nothing asked it to. Set once, by the first who asks.
using stop_request = std::shared_ptr<std::atomic<int>>;
constexpr int stop_closed = 1, stop_interrupt = 2;

void request_stop(const stop_request& stop, int why) {
  int none = 0;
  stop->compare_exchange_strong(none, why);
}

// While sweeps run, Python's SIGINT handler is wrapped: a KeyboardInterrupt it raises asks for an
// interrupt stop before it goes on, wherever Ctrl-C lands (in the consumer's own code between two
// sweeps, too, where the generator only sees itself closed). Only in the main thread, over a
// handler of Python code's; put back on release if it is still ours.
class interrupt_watch {
 public:
  // With the GIL. Never throws: the scan has started on the firmware already.
  explicit interrupt_watch(const stop_request& stop) {
    try {
      const py::module_ signal = py::module_::import("signal"), threading = py::module_::import("threading");
      if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
      py::object previous = signal.attr("getsignal")(signal.attr("SIGINT"));
      if (!PyCallable_Check(previous.ptr())) return;  // ignored, or the default: no KeyboardInterrupt
      py::object ours = py::cpp_function([previous, stop](py::object number, py::object frame) {
        try {
          previous(number, frame);
        } catch (py::error_already_set& e) {
          if (e.matches(PyExc_KeyboardInterrupt)) request_stop(stop, stop_interrupt);
          throw;
        }
      });
      signal.attr("signal")(signal.attr("SIGINT"), ours);
      previous_ = std::move(previous);
      ours_ = std::move(ours);
    } catch (py::error_already_set&) {
      // No handler of ours: a Ctrl-C inside the wait for a sweep is still seen there.
    }
  }
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;
  // With the GIL.
  void release() {
    if (!previous_) return;
    try {
      const py::module_ signal = py::module_::import("signal");
      if (signal.attr("getsignal")(signal.attr("SIGINT")).is(ours_)) signal.attr("signal")(signal.attr("SIGINT"), previous_);
    } catch (py::error_already_set&) {
      // The interpreter is going away: no handler is left to put back.
    }
    previous_ = py::object();
    ours_ = py::object();
  }

 private:
  py::object previous_, ours_;
};

// Every signal blocked in this thread while one lives (a thread started meanwhile is born so), the
// mask put back however it ends: a thread that could not be made leaves Python's thread hearing Ctrl-C.
class signals_blocked {
 public:
  signals_blocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t before_;
};

class py_session;

// Sweeps handed over live, from a scan that runs on a thread of its own until it ends or is closed.
class sweep_stream {
 public:
  sweep_stream(py_session* session, std::unique_ptr<scan_job> job, scan_request request);
  ~sweep_stream();
  // The next sweep, None when the scan has ended; raises what ended it otherwise.
  py::object next();
  // Stops the scan, waits for the firmware's teardown and finishes the recording.
  void close(int why = stop_closed, signal_check* signals = nullptr);
  uint64_t missed() { return job_->queue->missed_total(); }
  bool closed() const { return closed_; }

 private:
  py_session* session_;
  std::unique_ptr<scan_job> job_;
  scan_request request_;
  std::thread receiver_;
  stop_request stop_ = std::make_shared<std::atomic<int>>(0);
  interrupt_watch interrupts_{stop_};
  std::atomic<bool> give_up_{false}, done_{false};
  bool closed_ = false;
};

class py_session {
 public:
  py_session(const std::string& host, double timeout_s) {
    std::string error;
    py::gil_scoped_release nogil;
    auto link = control_connect(host, static_cast<int>(timeout_s * 1000), &error);
    if (!link || !control_read_greeting(*link, &settings_, &error)) throw firmware_error(error);
    link_ = std::move(*link);
  }

  const probe_settings& settings() const { return settings_; }
  const std::string& host() const { return link_->host; }

  probe_settings configure(const py::dict& changes, bool defaults) {
    idle();
    nlohmann::json body = nlohmann::json::object();
    for (const auto& [name, value] : changes) body[name.cast<std::string>()] = json_of(value);
    setting_options options;
    options.defaults = defaults;
    std::string error;
    for (const auto& [name, value] : body.items()) {
      const bool known = std::any_of(setting_definitions.begin(), setting_definitions.end(),
                                     [&](const setting_definition& d) { return name == d.name; });
      if (!known && !setting_options_from_json({{name, value}}, &options, &error)) throw py::type_error(error);
    }
    if (!setting_options_from_json(body, &options, &error)) throw py::value_error(error);
    const auto requests = requests_of(options);
    if (const auto refusals = refusals_of(requests); !refusals.empty()) throw py::value_error(joined(refusals));
    if (!requests.empty()) command(*build_frame(request_pairs(requests)));
    return settings_;
  }

  void end() {
    idle();
    frame_bytes frame{};
    frame[0] = static_cast<uint8_t>(::end);
    frame[1] = 1;
    command(frame);
    close();
  }

  void close() {
    if (stream_ != nullptr) stream_->close();
    link_.reset();
  }

  bool closed() const { return !link_.has_value(); }

  py::object scan(const scan_request& request) {
    auto job = prepare(request, false, 0);
    signal_check signals;
    {
      py::gil_scoped_release nogil;
      scan_watch watch = watch_of(job.get(), request);
      watch.stop_reason = [&]() -> std::string {
        if (job->keeper->full()) return "sweeps";
        if (job->rec && job->rec->full()) return "sweeps";
        if (job->rec && job->rec->failed()) return "write failed";
        if (signals.seen() > 0) return "interrupt";
        return "";
      };
      watch.give_up = [&] { return signals.seen() > 1; };
      watch.wait_ms = 50;
      job->outcome = scan_receive(*link_, &*job->run, watch);
      finish(job.get(), request);
    }
    signals.raise_kept();
    raise_failures(*job);
    return py::cast(py_scan(record_of(*job, job->keeper->take(), std::nullopt)));
  }

  std::unique_ptr<sweep_stream> sweeps(const scan_request& request, size_t queue) {
    if (queue < 1 || queue > 1024) throw py::value_error("queue " + std::to_string(queue) + " refused: it takes 1 to 1024");
    return std::make_unique<sweep_stream>(this, prepare(request, true, queue), request);
  }

  // Helpers of the scans, for sweep_stream too.
  std::unique_ptr<scan_job> prepare(const scan_request& request, bool live, size_t queue);
  scan_watch watch_of(scan_job* job, const scan_request& request);
  void finish(scan_job* job, const scan_request& request);
  void raise_failures(const scan_job& job);
  scan_record record_of(const scan_job& job, scan_block block, std::optional<uint64_t> sweep);
  control_session& link() { return *link_; }
  sweep_stream* stream_ = nullptr;

 private:
  void idle() const {
    if (!link_) throw probe_error("the session is closed");
    if (stream_ != nullptr) throw probe_error("a scan of this session runs: close its sweeps first");
  }
  // Sends a frame and takes its reply; the settings then follow the firmware's edit rules.
  void command(const frame_bytes& frame) {
    frame_bytes reply{};
    std::string error;
    bool sent;
    {
      py::gil_scoped_release nogil;
      sent = control_command(*link_, frame, &reply, &error);
    }
    if (!sent) {
      link_.reset();
      throw firmware_error(error + " (the firmware at " + host_of_error() + " has gone)");
    }
    apply_frame(&settings_, frame);
  }
  std::string host_of_error() const { return host_ + ":" + std::to_string(probe_control_port); }

  std::optional<control_session> link_;
  std::string host_;
  probe_settings settings_;
  friend class sweep_stream;
};

std::unique_ptr<scan_job> py_session::prepare(const scan_request& request, bool live, size_t queue) {
  idle();
  check_scan_request(request, settings_);
  host_ = link_->host;
  auto job = std::make_unique<scan_job>();
  job->sweeps_wanted = request.sweeps.value_or(request.seconds ? 0 : 1);
  py::gil_scoped_release nogil;
  if (settings_.data[start] == 1) {
    // A scan left running by an earlier client: stopped, and its teardown given time.
    frame_bytes reply{};
    std::string error;
    if (!control_command(*link_, start_frame(false), &reply, &error)) throw firmware_error(error);
    settings_.data[start] = 0;
    sleep(2);
  }
  job->info = run_info_of(settings_);
  job->info.settings.data[start] = 1;
  job->info.id = 1;
  std::string error;
  job->run = run_open(job->info, {}, control_peer(*link_), &error);
  if (!job->run) throw probe_error(error);
  const uint64_t places = static_cast<uint64_t>(job->sweeps_wanted) * job->info.lines;
  if (!request.out.empty()) {
    // As `scan --out`: a directory that holds anything is never written over.
    unique_fd dir;
    if (dir_claim_for_recording(request.out, false, &dir, &error) != dir_claim::taken) throw probe_error(error);
    recording_options ro;
    ro.dir = request.out;
    ro.host = link_->host;
    ro.range_db = request.range_db;
    ro.height = request.height;
    ro.place_limit = places;
    ro.sweeps_requested = request.sweeps ? nlohmann::json(*request.sweeps) : nlohmann::json(nullptr);
    ro.seconds_requested = request.seconds ? nlohmann::json(*request.seconds) : nlohmann::json(nullptr);
    ro.dicom.patient = request.patient;
    const receive_run* run = &*job->run;
    job->rec = recording::open(std::move(dir), ro, job->info, [run] { return run_progress_of(*run); }, &error);
    if (!job->rec) throw probe_error(error);
    run_add_sink(&*job->run, job->rec.get());
  }
  // The arrays' times count from the recording's time zero, as its times.npy does.
  job->origin = job->rec ? job->rec->steady_zero() : steady::now();
  job->origin_utc_ms = job->rec ? job->rec->utc_zero_ms() : utc_now_ms();
  if (live) {
    job->queue = std::make_unique<sweep_queue>(&*job->run, job->origin, queue, static_cast<uint64_t>(job->sweeps_wanted));
    run_add_sink(&*job->run, job->queue.get());
  } else {
    job->keeper = std::make_unique<scan_keeper>(&*job->run, job->origin, places);
    run_add_sink(&*job->run, job->keeper.get());
  }
  job->start_time = utc_text_of(job->origin_utc_ms);
  frame_bytes reply{};
  if (!control_command(*link_, start_frame(true), &reply, &error)) {
    // The start may have been applied all the same: never leave a scan running behind us.
    control_send(*link_, start_frame(false));
    throw firmware_error(error);
  }
  return job;
}

scan_watch py_session::watch_of(scan_job* job, const scan_request& request) {
  scan_watch watch;
  watch.seconds = request.seconds;
  watch.first_line_timeout_s = request.first_line_timeout_s;
  watch.stopping = [job] {
    if (job->rec) job->rec->end_intake();
  };
  watch.progress = [](bool) {};
  watch.report = [job](const std::string& problem) { job->problems.push_back(problem); };
  return watch;
}

void py_session::finish(scan_job* job, const scan_request& request) {
  settings_.data[start] = 0;
  for (line_sink* sink : job->run->sinks) sink->run_ended();
  if (!job->rec) return;
  recording_summary summary;
  summary.start_time = job->start_time;
  summary.stop_time = job->outcome.stop_time;
  summary.stopped_by = job->outcome.stopped_by;
  summary.progress = job->outcome.progress;
  if (job->rec->failed()) job->problems.push_back(job->rec->failure());
  if (job->rec->finish(summary) != 0 && job->problems.empty())
    job->problems.push_back("the recording in " + request.out + " could not be written whole");
}

void py_session::raise_failures(const scan_job& job) {
  if (job.outcome.firmware_lost) {
    link_.reset();
    throw firmware_error(joined(job.problems) + " (the firmware at " + host_of_error() + " has gone)");
  }
  if (!job.outcome.got_lines) throw probe_error(joined(job.problems));
  if (!job.problems.empty()) throw probe_error(joined(job.problems));
}

scan_record py_session::record_of(const scan_job& job, scan_block block, std::optional<uint64_t> sweep) {
  scan_record r;
  r.block = std::make_shared<const scan_block>(std::move(block));
  r.host = host_;
  r.start_time = job.start_time;
  r.stop_time = job.outcome.stop_time;
  r.stopped_by = job.outcome.stopped_by;
  r.recording = job.rec ? job.rec->dir() : "";
  r.origin_utc_ms = job.origin_utc_ms;
  r.sweep = sweep;
  return r;
}

sweep_stream::sweep_stream(py_session* session, std::unique_ptr<scan_job> job, scan_request request)
    : session_(session), job_(std::move(job)), request_(std::move(request)) {
  session_->stream_ = this;
  scan_job* j = job_.get();
  // The receiving thread is born with every signal blocked: a signal is the main thread's, where
  // Python handles it. Taken by the receiver, Ctrl-C would leave the main thread asleep in the
  // consumer's code (the kernel, or qemu-user, may pick any thread that does not block it).
  const signals_blocked blocked;
  receiver_ = std::thread([this, j] {
    scan_watch watch = session_->watch_of(j, request_);
    watch.stop_reason = [this, j]() -> std::string {
      if (j->queue->full()) return "sweeps";
      if (j->rec && j->rec->full()) return "sweeps";
      if (j->rec && j->rec->failed()) return "write failed";
      const int stop = stop_->load();
      if (stop == stop_interrupt) return "interrupt";
      if (stop == stop_closed) return "closed";
      return "";
    };
    watch.give_up = [this] { return give_up_.load(); };
    j->outcome = scan_receive(session_->link(), &*j->run, watch);
    j->queue->run_ended();
    done_ = true;
  });
}

sweep_stream::~sweep_stream() {
  if (closed_) return;
  py::gil_scoped_acquire gil;
  close();
}

void sweep_stream::close(int why, signal_check* signals) {
  if (closed_) return;
  request_stop(stop_, why);
  interrupts_.release();
  py::gil_scoped_release nogil;
  while (!done_) {
    if (signals != nullptr && signals->seen() > 1) give_up_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  receiver_.join();
  closed_ = true;
  session_->stream_ = nullptr;
  session_->finish(job_.get(), request_);
}

py::object sweep_stream::next() {
  if (closed_) return py::none();
  signal_check signals;
  for (;;) {
    std::optional<scan_block> block;
    {
      py::gil_scoped_release nogil;
      block = job_->queue->pop(50);
    }
    if (block) {
      const uint64_t sweep = block->first_place / static_cast<uint64_t>(job_->info.lines);
      return py::cast(py_scan(session_->record_of(*job_, std::move(*block), sweep)));
    }
    if (signals.seen() > 0) {
      // The scan is down and its recording finished before the KeyboardInterrupt goes on.
      close(stop_interrupt, &signals);
      signals.raise_kept();
    }
    if (done_ && job_->queue->drained()) {
      close(stop_closed, nullptr);
      session_->raise_failures(*job_);
      return py::none();
    }
  }
}

void bind_session(py::module_& m) {
  py::class_<sweep_stream>(m, "_SweepStream")
      .def("next", &sweep_stream::next, "The next complete sweep, or None once the scan has ended.")
      .def("close", [](sweep_stream& s) { s.close(); }, "Stops the scan and waits for the firmware's teardown.")
      .def_property_readonly("missed", &sweep_stream::missed, "sweeps dropped, unseen, because the queue was full")
      .def_property_readonly("closed", &sweep_stream::closed);

  py::class_<py_session>(m, "_Session")
      .def(py::init<const std::string&, double>(), py::arg("host"), py::arg("timeout"))
      .def_property_readonly("settings", &py_session::settings)
      .def_property_readonly("host", &py_session::host)
      .def_property_readonly("closed", &py_session::closed)
      .def("configure", &py_session::configure, py::arg("changes"), py::arg("defaults"))
      .def("end", &py_session::end)
      .def("close", &py_session::close)
      .def(
          "scan",
          [](py_session& s, std::optional<int64_t> sweeps, std::optional<double> seconds, const std::string& out,
             float range_db, int height, int first_line_timeout, const std::string& name, const std::string& id,
             const std::string& description) {
            return s.scan(request_of(sweeps, seconds, out, range_db, height, first_line_timeout,
                                     checked_patient(name, id, description)));
          },
          py::arg("sweeps"), py::arg("seconds"), py::arg("out"), py::arg("range_db"), py::arg("height"),
          py::arg("first_line_timeout"), py::arg("patient_name"), py::arg("patient_id"), py::arg("study_description"))
      .def(
          "sweeps",
          [](py_session& s, std::optional<int64_t> sweeps, std::optional<double> seconds, const std::string& out,
             size_t queue, float range_db, int height, int first_line_timeout, const std::string& name,
             const std::string& id, const std::string& description) {
            return s.sweeps(request_of(sweeps, seconds, out, range_db, height, first_line_timeout,
                                       checked_patient(name, id, description)),
                            queue);
          },
          py::arg("sweeps"), py::arg("seconds"), py::arg("out"), py::arg("queue"), py::arg("range_db"), py::arg("height"),
          py::arg("first_line_timeout"), py::arg("patient_name"), py::arg("patient_id"), py::arg("study_description"),
          py::keep_alive<0, 1>());
}
