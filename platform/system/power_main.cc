// reboot / halt: record the power request in the device directory and exit.
//
// The program's name (reboot or halt, whatever path it is started from) is the request;
// its arguments are recorded with it. Nothing on the host is rebooted or halted. Exit
// status 0 when recorded, 1 otherwise (with a message on standard error).
#include <stdio.h>
#include <string.h>

#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/system/system.h"

namespace {
const char kCliUsage[] =
    "usage: reboot|halt [argument ...]\n"
    "Records a reboot or halt request (with its arguments) in the device directory.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  const char* base = strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  const char* request = strcmp(base, "halt") == 0 ? "halt" : "reboot";
  // Short options are recorded with the request; there are no long ones.
  if (const int s = orv::cli_options(argc, argv, request, nullptr, nullptr, kCliUsage); s >= 0)
    return s;
  int e = orv_power_request(request, argv + 1, argc - 1);
  if (e != ORV_OK) {
    fprintf(stderr, "%s: cannot record the request: %s\n", base, orv_strerror(e));
    return 1;
  }
  return 0;
}
