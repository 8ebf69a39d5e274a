// The live view's page in a real browser: tests/browser/view_test.mjs drives Debian's chromium
// with puppeteer-core against the real firmware and probe_client (see that script for the
// steps). This case hands it the binaries and the simulated board's phantom, and skips, saying
// why, where node, puppeteer-core or chromium is not to be had (fails there under CI=true). A
// second, in the native build, replays a recording the page made (tests/browser/replay_test.mjs).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client_paths.h"
#include "client_support.h"
#include "process_harness.h"
#include "view_http.h"
#include "probe_paths.h"
#include "rp_sim_control.h"

namespace {

namespace fs = std::filesystem;

// Runs node with its output in `log`; it dies with the test. Its exit status, 127 when node
// could not be started.
int run_node(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    std::vector<std::string> text = {"node"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("node", argv.data());
    _exit(127);
  }
  return wait_client(pid, client_timeout_ms);
}

// The phantom's reflectors, as the scripts read them.
std::string write_phantom(const std::string& work) {
  nlohmann::json phantom = nlohmann::json::array();
  for (const rp_sim_reflector& r : rp_sim_phantom()) phantom.push_back({{"angle_deg", r.angle}, {"depth_mm", r.depth * 1e3}});
  std::ofstream(work + "/phantom.json") << phantom.dump();
  return work + "/phantom.json";
}

TEST(ClientViewBrowser, PageShowsTheScanLiveAndFollowsTheFirmware) {
  // The script starts its own firmware on the fixed ports: in a network of this test's own, where asked.
  if (const char* own = std::getenv("PROBE_TEST_OWN_NETWORK"); own != nullptr && std::string(own) == "1") {
    ASSERT_TRUE(test_network_is_own());
  }
  if (const std::string why = node_missing(); !why.empty()) SKIP_WITHOUT_TOOL(why);
  const std::string work = fresh_directory("browser");
  ASSERT_FALSE(work.empty());
  const std::string phantom = write_phantom(work);
  const std::string log = work + "/browser-test.log";
  std::vector<std::string> args = {probe_browser_test_script, "--server", probe_server_path, "--client", probe_client_path,
                                   "--image-maker", probe_image_maker_path, "--modules", probe_node_modules, "--phantom",
                                   phantom, "--work", work};
  // The cross build is the board's: its binaries run through qemu-arm, and its view sends the page
  // raw lines, as the board's service does.
  if (probe_emulator[0] != '\0') args.insert(args.end(), {"--emulator", probe_emulator, "--view-args", "--page-envelope"});
  const int code = run_node(args, log);
  const std::string output = file_text(log);
  // The script exits 77 where puppeteer-core or chromium is missing or chromium cannot start.
  if (code == 77) SKIP_WITHOUT_TOOL(output);
  EXPECT_EQ(code, 0) << output;
  std::printf("%s", output.c_str());
  if (!HasFailure()) fs::remove_all(work);
}

#if PROBE_TEST_NATIVE
// A recording the page makes of a live scan, replayed through the page: what it shows is what the
// live page showed (tests/browser/replay_test.mjs). The replay's code is the same under a
// sanitizer or the emulator, which its own tests check; this one runs in the native build.
TEST(ClientViewBrowser, AReplayShowsWhatTheLivePageShowed) {
  if (const std::string why = node_missing(); !why.empty()) SKIP_WITHOUT_TOOL(why);
  const std::string work = fresh_directory("replay-browser");
  ASSERT_FALSE(work.empty());
  firmware_process fw;
  ASSERT_TRUE(start_firmware(&fw, work)) << console(&fw);
  uint16_t port = 0;
  // A datagram of the recording's span is dropped on the way: a line lost live and replayed.
  const pid_t view = start_view({"--record-dir", work, "--measured", "--tcp", "--bits", "16", "--decimation", "8",
                                 "--points", "1800", "--lines", "64", "--angle", "60", "--tgc-start", "30", "--tgc-end",
                                 "160", "--drop-datagram", "7539:600"},
                                work, "view", &port);
  ASSERT_GT(view, 0) << file_text(work + "/view.err");
  const std::string log = work + "/replay-test.log";
  const int code = run_node({std::string(probe_source_dir) + "/tests/browser/replay_test.mjs", "--url",
                             "http://127.0.0.1:" + std::to_string(port) + "/", "--modules", probe_node_modules,
                             "--phantom", write_phantom(work)},
                            log);
  const std::string output = file_text(log);
  kill(view, SIGINT);
  EXPECT_EQ(wait_client(view, client_timeout_ms), 0) << file_text(work + "/view.err");
  stop_firmware(&fw);
  if (code == 77) SKIP_WITHOUT_TOOL(output);
  EXPECT_EQ(code, 0) << output << "\n---- view ----\n" << file_text(work + "/view.err");
  std::printf("%s", output.c_str());
  if (!HasFailure()) fs::remove_all(work);
}
#endif

}  // namespace
