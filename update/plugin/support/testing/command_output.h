// The standard output of a shell command, for the plug-in's tests and benchmarks; *status
// (optional) receives pclose's result (-1 when the command could not be started).
#pragma once

#include <stdio.h>

#include <string>

namespace suvel::testing {

inline std::string CommandOutput(const std::string& cmd, int* status = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return "";
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

}  // namespace suvel::testing
