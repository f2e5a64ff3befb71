// For benchmarks whose code under test prints to standard output: while one of these lives,
// standard output goes to /dev/null, so that the timings are not the terminal's.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace orv::bench {

struct QuietStdout {
  QuietStdout() {
    fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
  int saved;
};

}  // namespace orv::bench
