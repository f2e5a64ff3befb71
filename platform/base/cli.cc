#include "platform/base/cli.h"

#include <stdio.h>
#include <string.h>

#include "platform/base/version.h"

namespace orv {

const char* cli_version() { return ORVANE_VERSION; }

int cli_standard_options(int argc, char** argv, const char* name, const char* usage) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return -1;
  if (strcmp(argv[1], "--help") == 0) {
    fputs(usage, stdout);
    fflush(stdout);
    return 0;
  }
  if (strcmp(argv[1], "--version") == 0) {
    printf("%s (orvane) %s\n", name, ORVANE_VERSION);
    fflush(stdout);
    return 0;
  }
  return -1;
}

int cli_bad_usage(const char* usage, int status) {
  fflush(stdout);
  fputs(usage, stderr);
  return status;
}

}  // namespace orv
