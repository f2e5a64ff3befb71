// Test helper: runs a piece of a test in a forked child with a time limit, so that a hang
// (a deadlock, an endless loop) fails the test instead of stopping the whole run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace orv::testing {

// True when fn, run in a child process, exits with 0 within the limit. A child still
// running at the limit is killed and the test fails.
inline bool finishes_in_child(const std::function<int()>& fn, std::chrono::seconds limit) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  if (pid < 0) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child did not finish in time";
      return false;
    }
    usleep(10000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace orv::testing
