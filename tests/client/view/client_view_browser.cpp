// The live view's page in a real browser: tests/browser/view_test.mjs drives Debian's chromium
// with puppeteer-core against the real firmware and probe_client (see that script for the
// steps). This case hands it the binaries and the simulated board's phantom, and skips, saying
// why, where node, puppeteer-core or chromium is not to be had (fails there under CI=true).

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

TEST(ClientViewBrowser, PageShowsTheScanLiveAndFollowsTheFirmware) {
  // The script starts its own firmware on the fixed ports: in a network of this test's own, where asked.
  if (const char* own = std::getenv("PROBE_TEST_OWN_NETWORK"); own != nullptr && std::string(own) == "1") {
    ASSERT_TRUE(test_network_is_own());
  }
  if (const std::string why = node_missing(); !why.empty()) SKIP_WITHOUT_TOOL(why);
  const std::string work = fresh_directory("browser");
  ASSERT_FALSE(work.empty());
  nlohmann::json phantom = nlohmann::json::array();
  for (const rp_sim_reflector& r : rp_sim_phantom()) phantom.push_back({{"angle_deg", r.angle}, {"depth_mm", r.depth * 1e3}});
  std::ofstream(work + "/phantom.json") << phantom.dump();

  const std::string log = work + "/browser-test.log";
  std::vector<std::string> args = {probe_browser_test_script, "--server", probe_server_path, "--client", probe_client_path,
                                   "--image-maker", probe_image_maker_path, "--modules", probe_node_modules, "--phantom",
                                   work + "/phantom.json", "--work", work};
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

}  // namespace
