/*
 * Gives a test its own work directory and ends there what the test started. The start helpers
 * leave the running processes in view and fw, and TearDown ends the view first, then the firmware,
 * and removes the directory last. A view of -1 means there is none left to end.
 */
#include "tool_process_test.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <signal.h>

#include "client_paths.h"
#include "client_support.h"
#include "probe_paths.h"
#include "view_http.h"

void tool_process_test::SetUp() {
  work = fresh_directory(tag_);
  ASSERT_FALSE(work.empty());
}

void tool_process_test::TearDown() {
  // Taken once, before the checks below: a view that ends badly still leaves the firmware's own
  // shutdown to be checked, though the directory is then kept.
  const bool checked = !HasFailure();
  if (view > 0) {
    if (checked) {
      kill(view, SIGINT);
      EXPECT_EQ(wait_client(view, client_timeout_ms), 0) << "the view ends on Ctrl-C at the end\n" << view_err();
    } else {
      kill(view, SIGKILL);
      wait_client(view, client_timeout_ms);
    }
    view = -1;
  }
  if (checked && fw.pid > 0) {
    EXPECT_EQ(shutdown_firmware(&fw), 0) << "the firmware shuts down on an end frame at the end\n" << console(&fw);
  }
  stop_firmware(&fw);
  if (!HasFailure()) std::filesystem::remove_all(work);
}

void tool_process_test::start_firmware_here(image_file image, const std::vector<std::string>& env) {
  if (image == image_file::tests) write_image_file(work);
  if (image == image_file::phantom) {
    const std::string command =
        std::string(probe_emulator) + " " + probe_image_maker_path + " " + work + "/image_hand.txt >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  ASSERT_TRUE(start_firmware(&fw, work, env)) << console(&fw) << console_err(&fw);
}

void tool_process_test::launch_view(const std::vector<std::string>& args, const std::string& url_prefix) {
  view = start_view(args, work, "view", &port, url_prefix);
  ASSERT_GT(view, 0) << view_err();
}

void tool_process_test::interrupt_view() {
  kill(view, SIGINT);
  EXPECT_EQ(wait_client(view, client_timeout_ms), 0) << view_err();
  // The process has been waited for, so TearDown must not signal that pid again.
  view = -1;
}

std::string tool_process_test::view_err() const { return file_text(work + "/view.err"); }
