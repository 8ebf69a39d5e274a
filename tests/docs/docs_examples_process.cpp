// The documents' examples run as written: every command of README.md's and docs/client.md's
// shell blocks and prose (the tool, curl against the live view or the archive, the Python
// package), and every row of the usage errors' table, against the firmware on the simulated
// board, each document walked through as a new user does, in a directory of its own that holds
// `build` (this build) and `run/` (the firmware's, as scripts/run.sh makes it). A command the test
// cannot run here is named with the reason; one it does not know at all fails it, so that a new
// example comes with its way to be checked. What a walk-through leaves must be ignored by git.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client_paths.h"
#include "client_support.h"
#include "orthanc_archive.h"
#include "probe_paths.h"
#include "process_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr char tool[] = "build/tools/probe_client ";
constexpr char installed_tool[] = "probe_client ";

struct doc_command {
  std::string file;
  int line;
  std::string text;
};

// Drops a trailing "# comment" (a # after white space, outside quotes).
std::string without_comment(const std::string& line) {
  char quote = 0;
  for (size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (k == 0 || line[k - 1] == ' ')) {
      std::string text = line.substr(0, k);
      text.erase(text.find_last_not_of(' ') + 1);
      return text;
    }
  }
  return line;
}

// The commands of a document in its order: each line of its sh blocks (continued lines joined),
// and the tool's, curl's and the Python package's commands quoted in its prose.
std::vector<doc_command> commands_of(const std::string& name) {
  std::ifstream in(std::string(probe_source_dir) + "/" + name);
  std::vector<doc_command> found;
  const std::regex inline_command(R"(`((?:build/tools/probe_client|curl|PYTHONPATH=build/python) [^`]+)`)");
  bool in_shell = false, in_block = false;
  std::string pending;
  int pending_line = 0, number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      in_shell = in_block && line == "```sh";
      continue;
    }
    if (in_shell) {
      if (pending.empty()) pending_line = number;
      const std::string text = without_comment(line);
      if (!text.empty() && text.back() == '\\') {
        pending += text.substr(0, text.size() - 1);
        continue;
      }
      pending += text;
      const size_t first = pending.find_first_not_of(' ');
      if (first != std::string::npos) found.push_back({name, pending_line, pending.substr(first)});
      pending.clear();
      continue;
    }
    if (in_block) continue;
    for (std::sregex_iterator m(line.begin(), line.end(), inline_command), end; m != end; ++m)
      found.push_back({name, number, (*m)[1]});
  }
  return found;
}

// What the test does with a command that it does not run, by its first word: why not.
std::string not_run_here(const std::string& text) {
  // The command's name, after the environment it is given (PROBE_BUILD_PREFIX=build-me scripts/test.sh).
  std::string word;
  for (size_t at = 0; at < text.size() && (word.empty() || word.find('=') != std::string::npos);) {
    const size_t end = std::min(text.find(' ', at), text.size());
    word = text.substr(at, end - at);
    at = end + 1;
  }
  struct reason {
    const char* word;
    const char* why;
  };
  const reason reasons[] = {
      {"scripts/run.sh", "the test starts the firmware as scripts/run.sh does, in run/ with the phantom's image"},
      {"scripts/test.sh", "the test suite itself"},
      {"scripts/install_deps.sh", "the test command installs these (tests/scripts/install_deps_test.sh checks it)"},
      {"scripts/armhf_sysroot.sh", "the arm stage runs it"},
      {"cmake", "the arm stage builds for the board"},
      {"ninja", "the arm stage builds for the board"},
      {"(cd", "the arm stage makes the packages"},
      {"lintian", "the arm stage checks the packages"},
      {"scp", "a command for the board"},
      {"ssh", "a command for the board"},
      {"systemctl", "a command for the board"},
      {"journalctl", "a command for the board"},
      {"sudo", "it sets up this machine"},
  };
  for (const reason& r : reasons)
    if (word == r.word) return r.why;
  return "";
}

// A line that stands for many commands ("probe_client store DIR --pacs AE@HOST:PORT"), not one.
// A line of a file such as /etc/default/probe-firmware: NAME="value", no command.
bool is_setting_line(const std::string& text) { return std::regex_match(text, std::regex(R"([A-Z_]+="[^"]*")")); }

bool is_synopsis(const std::string& text) {
  for (const char* placeholder : {" DIR", "AE@HOST:PORT", "...", " [--"})
    if (text.find(placeholder) != std::string::npos) return true;
  return false;
}

struct shell_run {
  pid_t pid = -1;
  std::string out_path;
};

// `text` through /bin/sh in `dir`, as a user types it there, its output in `dir`/NAME.out and .err;
// on the PATH the build's tools, as an installed probe_client is, then Debian's python3, as on the
// machine the documents are written for.
shell_run spawn_shell(const std::string& text, const std::string& dir, const std::string& name) {
  shell_run run{-1, dir + "/" + name};
  run.pid = fork();
  if (run.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open((run.out_path + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((run.out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const char* path = std::getenv("PATH");
    setenv("PATH", (dir + "/build/tools:/usr/bin:/bin:" + (path ? path : "")).c_str(), 1);
    // exec: a Ctrl-C for the command reaches it, not the shell (a command given an environment first
    // runs as the shell's child).
    const bool environment_first = std::regex_search(text, std::regex("^[A-Z_]+="));
    execl("/bin/sh", "sh", "-c", ((environment_first ? "" : "exec ") + text).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return run;
}

std::string out_of(const shell_run& run) { return file_text(run.out_path + ".out"); }
std::string err_of(const shell_run& run) { return file_text(run.out_path + ".err"); }

// One document walked through: the firmware runs (again, after a command shut it down) while the
// commands run in order; a view runs from its command until a command that needs the firmware's
// control connection comes, which ends it with Ctrl-C as a user would; curl speaks to that view,
// or to one started for it, or to the archive.
class walk_through {
 public:
  explicit walk_through(const std::string& document) : document_(document) {
    work_ = fresh_directory("docs");
    fs::create_symlink(probe_binary_dir, work_ + "/build");
    fs::create_directories(work_ + "/run");
    const std::string make_image =
        std::string(probe_emulator) + " " + probe_image_maker_path + " " + work_ + "/run/image_hand.txt >/dev/null";
    EXPECT_EQ(std::system(make_image.c_str()), 0) << make_image;
  }
  ~walk_through() {
    end_view();
    if (fw_.pid > 0) {
      EXPECT_EQ(shutdown_firmware(&fw_), 0) << "the firmware still shuts down at the end";
    }
    archive_.stop();
    if (testing::Test::HasFailure()) return;
    fs::remove_all(work_);
    fs::remove_all(work_ + "-orthanc");
  }
  const std::string& work() const { return work_; }
  // Why some commands could not run on this machine (a tool it lacks); empty when all ran.
  const std::string& missing() const { return missing_; }

  void run(const doc_command& c) {
    const std::string where = c.file + ":" + std::to_string(c.line) + ": " + c.text;
    std::string text = std::regex_replace(c.text, std::regex("\\bBOARD\\b"), "127.0.0.1");  // the simulated board
    if (const std::string why = not_run_here(text); !why.empty()) return note(where, "not run: " + why);
    if (is_synopsis(text)) return note(where, "not run: a synopsis, not one command");
    if (is_setting_line(text)) return note(where, "not run: a line of a file under /etc/default");
    const bool curl = text.rfind("curl ", 0) == 0, python = text.rfind("PYTHONPATH=", 0) == 0;
    // The tool as the build has it, or as installed on the PATH.
    const size_t named = text.rfind(tool, 0) == 0 ? std::strlen(tool) : text.rfind(installed_tool, 0) == 0 ? std::strlen(installed_tool) : 0;
    ASSERT_TRUE(curl || python || named > 0) << where << ": a command this test does not know";
    const std::string kind = named > 0 ? text.substr(named, text.find(' ', named) - named) : "";
    if (text.find("--pacs ORTHANC@") != std::string::npos || text.find(":8042/") != std::string::npos) {
      if (!archive_ready()) return note(where, "not run: " + missing_);
    }
    if (python && !fs::exists(std::string(probe_binary_dir) + "/python/probe"))
      return note(where, "not run: this build has no Python module");
    if (curl && text.find(":8080/") != std::string::npos) {
      if (replaying_) end_view();  // the documents' requests are a live view's: one drives the firmware
      if (view_.pid < 0) start_view(tool + std::string("view"), where + " (a view for it)");
    } else if (!curl) {
      end_view();  // Ctrl-C on the view, which holds the firmware's control connection
      firmware_up();
    }
    const std::string name = "step" + std::to_string(++steps_);
    if (kind == "view") return start_view(text, where);
    const shell_run run = spawn_shell(text, work_, name);
    // A scan documented to run for minutes (a session in Slicer) is ended with Ctrl-C once its lines come.
    int status = 0;
    if (long_scan(text)) {
      wait_for_sweep(run, where);  // the progress line comes before the first line does
      kill(run.pid, SIGINT);
    }
    status = wait_client(run.pid, client_timeout_ms);
    EXPECT_EQ(status, 0) << where << "\n" << err_of(run) << out_of(run);
    // A recording the document shows a picture of ("`DIR/bmode.png` ... phantom") holds the whole
    // phantom, each reflector where it lies: the example gives the picture it promises.
    std::smatch out;
    if (kind == "scan" && std::regex_search(text, out, std::regex(" --out ([^ ]+)")) && promised(out[1])) {
      EXPECT_EQ(expect_phantom_in_bmode_png(work_ + "/" + out[1].str()), 7)
          << where << ": the window holds not all of the phantom's reflectors";
      note(where, "shows the phantom's seven reflectors where they lie");
    }
    // A user starts the firmware again once a shut-down has ended it.
    if (std::regex_search(text, std::regex(" settings .*--end\\b|/api/end"))) {
      EXPECT_EQ(wait_exit(&fw_, start_timeout_ms), 0) << where << ": the firmware shuts down\n" << console(&fw_);
    }
    if (curl) {
      EXPECT_EQ(out_of(run).find("{\"error\""), std::string::npos) << where << "\n" << out_of(run);
    }
    note(where, "exit " + std::to_string(status));
  }

 private:
  // Whether the document says that the recording in `dir` pictures the phantom.
  bool promised(const std::string& dir) const {
    std::ifstream in(std::string(probe_source_dir) + "/" + document_);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const size_t at = text.find("`" + dir + "/bmode.png`");
    return at != std::string::npos && text.substr(at, 400).find("phantom") != std::string::npos;
  }
  static bool long_scan(const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(" --seconds ([0-9]+)")) && std::stoi(m[1]) > 10;
  }
  void note(const std::string& where, const std::string& what) { std::cout << where << "\n    " << what << "\n"; }
  void wait_for_text(const shell_run& run, const std::string& text, const std::string& where) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client_timeout_ms);
    while (err_of(run).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(err_of(run).find(text), std::string::npos) << where << "\n" << err_of(run);
  }
  // Until the run's progress counts a whole sweep.
  void wait_for_sweep(const shell_run& run, const std::string& where) {
    const std::regex swept(", [1-9][0-9]* sweeps?;");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client_timeout_ms);
    while (!std::regex_search(err_of(run), swept) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::regex_search(err_of(run), swept)) << where << ": no sweep came\n" << err_of(run);
  }
  void firmware_up() {
    if (fw_.pid > 0 && wait_exit(&fw_, 0) < 0) return;
    if (fw_.pid <= 0 && fw_.exit_status >= 0) {
      EXPECT_EQ(fw_.exit_status, 0) << console(&fw_);
    }
    stop_firmware(&fw_);
    fw_.exit_status = -1;
    fw_.out.clear(), fw_.err.clear();  // its console is the new run's
    ASSERT_TRUE(start_firmware(&fw_, work_ + "/run")) << console(&fw_);
  }
  void start_view(const std::string& text, const std::string& where) {
    firmware_up();
    view_ = spawn_shell(text, work_, "view" + std::to_string(++steps_));
    wait_for_text(view_, "open http://127.0.0.1:8080/", where);
    // A replay has no firmware: it says what it plays instead.
    replaying_ = text.find(" --replay ") != std::string::npos;
    wait_for_text(view_, replaying_ ? "probe_client: replaying " : "connected to 127.0.0.1:7538", where);
    note(where, "serves http://127.0.0.1:8080/");
  }
  void end_view() {
    if (view_.pid < 0) return;
    kill(view_.pid, SIGINT);
    EXPECT_EQ(wait_client(view_.pid, client_timeout_ms), 0) << "Ctrl-C on the view\n" << err_of(view_);
    view_.pid = -1;
    replaying_ = false;
  }
  // The archive the documents store into: Debian's Orthanc as it is installed (AE title ORTHANC,
  // DICOM on 4242, its REST API on 8042), in this test's own network.
  bool archive_ready() {
    if (archive_.pid > 0) return true;
    if (!missing_.empty()) return false;
    if (!orthanc_installed()) {
      missing_ = std::string(orthanc_binary) + " is missing (Debian's orthanc)";
      return false;
    }
    EXPECT_TRUE(archive_.start(work_ + "-orthanc", orthanc_setup::as_installed)) << file_text(work_ + "-orthanc/orthanc.log");
    return archive_.pid > 0;
  }

  std::string document_;
  std::string work_;
  firmware_process fw_;
  shell_run view_;
  bool replaying_ = false;  // view_ replays a recording
  orthanc_archive archive_;
  std::string missing_;
  int steps_ = 0;
};

// Every path a walk-through left in its directory, but the test's own logs of its steps, is one
// that the project's .gitignore keeps out of `git status`: in a checkout the build and run/ are
// the README's making too.
void expect_ignored(const std::string& work) {
  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("step", 0) == 0 || name.rfind("view", 0) == 0) continue;
    const std::string path = name + (entry.is_directory() ? "/" : "");
    const std::string check = "git -C " + std::string(probe_source_dir) + " check-ignore --no-index -q '" + path + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << path << " would show in git status";
  }
}

struct document_case {
  const char* file;
};
// The test's name in ctest's list: the document, not the bytes of the case.
void PrintTo(const document_case& c, std::ostream* os) { *os << c.file; }

class DocsExamples : public testing::TestWithParam<document_case> {};

TEST_P(DocsExamples, EveryCommandRunsAsWritten) {
  const std::vector<doc_command> commands = commands_of(GetParam().file);
  ASSERT_GT(commands.size(), 5u) << "no commands read from " << GetParam().file;
  std::string missing;
  {
    walk_through walk(GetParam().file);
    for (const doc_command& c : commands) {
      ASSERT_NO_FATAL_FAILURE(walk.run(c));
    }
    expect_ignored(walk.work());
    missing = walk.missing();
  }
  if (!missing.empty()) SKIP_WITHOUT_TOOL("some commands could not run: " + missing);
}

INSTANTIATE_TEST_SUITE_P(Documents, DocsExamples, testing::Values(document_case{"README.md"}, document_case{"docs/client.md"}),
                         [](const testing::TestParamInfo<document_case>& info) {
                           return info.param.file == std::string("README.md") ? "Readme" : "ClientGuide";
                         });

// The usage errors' table of docs/client.md: each command typed gives the message the table shows
// as its first line, and exit status 2.
TEST(DocsUsageErrors, EachRowGivesItsMessage) {
  std::ifstream in(std::string(probe_source_dir) + "/docs/client.md");
  const std::regex row(R"(^\| `probe_client ([^`]*)` \| `([^`]*)` \|$)");
  const std::string work = fresh_directory("docs-usage");
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    ++rows;
    const shell_run run = spawn_shell(std::string(probe_binary_dir) + "/tools/probe_client " + m[1].str(), work,
                                      "row" + std::to_string(rows));
    EXPECT_EQ(wait_client(run.pid, client_timeout_ms), 2) << m[1];
    // The message opens what it says (refused settings are followed by "nothing was sent").
    const std::string err = err_of(run);
    EXPECT_EQ(err.substr(0, err.find('\n')), "probe_client: " + m[2].str()) << m[1] << "\n" << err;
  }
  EXPECT_GE(rows, 8) << "the table's rows were not found";
  if (!HasFailure()) fs::remove_all(work);
}

}  // namespace
