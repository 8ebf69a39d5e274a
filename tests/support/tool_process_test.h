#pragma once

// The fixture of probe_client's whole-process tests: a work directory of its own, the firmware and
// the tool started in it, and at the end of a test that passed both ended and checked: a view
// still running ends on Ctrl-C with status 0 (it stops what it started), and a firmware still
// running then shuts down on an end frame with status 0 (it kept serving, whatever the test did to
// the tool). After a failure they are killed instead and the work directory is kept.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "process_harness.h"

class tool_process_test : public testing::Test {
 protected:
  explicit tool_process_test(const char* tag) : tag_(tag) {}
  void SetUp() override;
  void TearDown() override;

  enum class image_file { none, tests, phantom };
  // The firmware in the work directory, with the tests' image_hand.txt (write_image_file) or the
  // phantom's (the image maker's) there first.
  void start_firmware_here(image_file image = image_file::none, const std::vector<std::string>& env = {});
  // `probe_client view` with `args` (on 127.0.0.1:0 unless they hold --listen), its output in
  // view.out and view.err; returns once it prints "open `url_prefix`PORT/...", is connected to the
  // firmware and has the settings of its command line in force. Sets `view` and `port`.
  void launch_view(const std::vector<std::string>& args, const std::string& url_prefix = "http://127.0.0.1:");
  // Ctrl-C: the view stops what it started and ends with 0.
  void interrupt_view();
  std::string view_err() const;

  std::string work;
  firmware_process fw;
  pid_t view = -1;
  uint16_t port = 0;

 private:
  const char* tag_;
};
