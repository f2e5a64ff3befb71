// faultscribe: the crash report service.
//
//   faultscribe com.tavix.faultscribe.Purgel | com.tavix.faultscribe.SimulateCrash
//   faultscribe [-s] [-r DIR]
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/base/cli.h"
#include "platform/syslog/syslog.h"
#include "reporting/crash/exception_server.h"
#include "reporting/crash/request_service.h"

namespace {
const char kCliUsage[] =
    "usage: faultscribe [-s] [-r DIR]\n"
    "       faultscribe com.tavix.faultscribe.Purgel | com.tavix.faultscribe.SimulateCrash\n"
    "The crash report service: writes a report for each crashed process it is told of.\n"
    "  -s      safety-net server\n"
    "  -r DIR  write reports to DIR\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  // A result of zero or more is an exit status and ends the program here; a negative one means the
  // normal start goes on.
  if (const int s_ = orv::cli_options(argc, argv, "faultscribe", "sr:", nullptr, kCliUsage);
      s_ >= 0)
    return s_;
  // The service name must be the sole argument. This test comes before the getopt loop, which
  // looks at options only and would pass over such a name.
  if (argc == 2 && (strcmp(argv[1], "com.tavix.faultscribe.Purgel") == 0 ||
                    strcmp(argv[1], "com.tavix.faultscribe.SimulateCrash") == 0)) {
    orv_syslog(ORV_LOG_NOTICE, "faultscribe", "Launched faultscribe to service - %s", argv[1]);
    int rc = orv::crash::run_request_service(argv[1]);
    // _exit does not flush stdio buffers, so pending output would be lost without this call.
    fflush(nullptr);
    _exit(rc);
  }
  orv::crash::ServerOptions opts;
  // Silences getopt's own messages; the loop below passes over a '?' result.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "sr:")) != -1) {
    if (c == 's') {
      opts.safety_net = true;
    } else if (c == 'r') {
      // Kept apart from the string, so that an empty -r argument still counts as given.
      opts.has_dir = true;
      opts.report_dir = optarg;
    }
  }
  int rc = orv::crash::run_exception_server(opts);
  fflush(nullptr);
  _exit(rc);
}
