#pragma once

// Tests on either board library the simulated board plays. A process that has found the current
// library's functions keeps them until it ends, so that library is played in a child process of
// the test's own, which must pass there; the older one is played in the test's process.

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rp_sim_control.h"

inline const char* board_library_name(rp_sim_library_kind kind) {
  return kind == rp_sim_library_current ? "current" : "older";
}

// Runs `body` in a child process, which fails the test unless the body passes there.
inline void in_child_process(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    std::fflush(nullptr);
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "failed in a child process (its failures are above)";
}

// Runs `body` with the simulator playing `kind`, the board's state as it stands.
inline void with_board_library(rp_sim_library_kind kind, const std::function<void()>& body) {
  const auto play = [&] {
    ASSERT_TRUE(rp_sim_set_library(kind)) << "the process plays the current library already";
    body();
  };
  if (kind == rp_sim_library_current) {
    in_child_process(play);
  } else {
    play();
  }
}
