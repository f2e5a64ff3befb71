// pressmeter: dumps what the sensor co-processor knows about the button (--gatherall).
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include "hardware/buttons/gatherall.h"
#include "hardware/buttons/report_decoders.h"
#include "platform/base/cli.h"

namespace {

[[noreturn]] void print_pressmeter_usage(const char* argv0) {
  fprintf(stderr, "usage: %s [--gatherall]\n", argv0 ? argv0 : "pressmeter");
  fflush(stderr);
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // --help is the tool's own option (usage on standard error, status 1); --version is ours.
  if (const int s_ = orv::cli_version_option(argc, argv, "pressmeter"); s_ >= 0) return s_;
  report_decoders_init();
  if (argc < 1) print_pressmeter_usage(nullptr);
  static const struct option longopts[] = {{"gatherall", no_argument, nullptr, 'g'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int ch;
  while ((ch = getopt_long(argc, argv, "bf:", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'g':
        gatherall_dump();
        break;
      default:
        print_pressmeter_usage(argv[0]);
    }
  }
  return 0;
}
