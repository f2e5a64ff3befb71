#include "platform/base/cli.h"
#include "services/trampoline/trampoline.h"

namespace {
const char kCliUsage[] =
    "usage: spawnhop (started by the service manager, not by hand)\n"
    "The launch trampoline: applies a job's spawn attributes and runs the job.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "spawnhop", kCliUsage); s_ >= 0)
    return s_;
  return orv::trampoline::spawnhop_main(argc, argv);
}
