// velkflip's command line: the options and their checks.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "container-tools/flip/velkflip.h"

namespace orv::velkflip {

namespace {

// Slice numbers: strtoull in any base; 0 and trailing junk are caught by the caller.
uint64_t parse_slice(const char* s) { return strtoull(s, nullptr, 0); }

// Prints the usage; the status of a usage error.
int usage_status() {
  // Callers print their specific message first, so the general text follows it.
  usage();
  return kStatusUsage;
}

}  // namespace

void usage() {
  fprintf(stderr,
          "Usage:\n"
          "\tvelkflip -d <device> -s <slice> -n <image-name> [-S image-slice]\n"
          "\n"
          "-d: The path to the Velk device. This should be the container's device,\n"
          "    not an Velk filesystem device published by Drevan.\n"
          "\n"
          "-s: The slice number of the filesystem to be inverted in the given device.\n"
          "\n"
          "-n: The name of the image file in the filesystem's root directory.\n"
          "\n"
          "-S: The slice number of the filesystem to be inverted in the image.\n"
          "    (Optional. If unspecified, defaults to the first filesystem found.)\n"
          "\n");
}

// Collects the options and checks them once all have been read, so their order does not matter.
// The strings stored in o point into argv and are not copied.
int parse_options(int argc, char** argv, Options* o) {
  if (argc < 2) return usage_status();
  // Separate flags, because a value of 0 must be told apart from an option that was not given.
  bool have_s = false, have_S = false;
  uint64_t s_val = 0, S_val = 0;
  // Silences getopt's own messages; the default case prints one instead.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "d:s:n:S:hH")) != -1) {
    switch (c) {
      case 'd':
        if (o->device) {
          fprintf(stderr, "-d only needs to be specified once.\n\n");
          return usage_status();
        }
        o->device = optarg;
        break;
      case 'n':
        if (o->image_name) {
          fprintf(stderr, "-n only needs to be specified once.\n\n");
          return usage_status();
        }
        o->image_name = optarg;
        break;
      case 's':
        if (have_s) {
          fprintf(stderr, "-s only needs to be specified once.\n\n");
          return usage_status();
        }
        have_s = true;
        s_val = parse_slice(optarg);
        break;
      case 'S':
        if (have_S) {
          fprintf(stderr, "-S only needs to be specified once.\n\n");
          return usage_status();
        }
        have_S = true;
        S_val = parse_slice(optarg);
        break;
      case 'h':
      case 'H':
        return usage_status();
      // Reached for an unknown letter and also for a known option without its argument; optopt
      // holds the letter in both cases.
      default:
        fprintf(stderr, "-%c: unknown flag.\n\n", optopt ? optopt : '?');
        return usage_status();
    }
  }
  // Operands are not accepted, so anything left after the options is an error.
  if (optind < argc) return usage_status();
  if (!o->image_name) {
    fprintf(stderr,
            "Specify the name of the image to invert with -n\n"
            "\t(Note: the image must be in the filesystem's root directory.)\n\n");
    return usage_status();
  }
  if (!o->device) {
    fprintf(stderr, "Specify the Velk container device with -d\n\n");
    return usage_status();
  }
  if (!have_s) {
    fprintf(stderr, "Specify which filesystem slice to invert with -s\n\n");
    return usage_status();
  }
  // strtoull gives 0 for text that does not start with a number, so such an argument is refused
  // here as well.
  if (s_val == 0 || (have_S && S_val == 0)) {
    fprintf(stderr, "0 is an invalid slice number. Must be 1 or higher.\n\n");
    return usage_status();
  }
  // Users count slices from 1, the code from 0: -s 1 selects slot 0 and -S 0x2 selects slot 1.
  // Without -S, image_slice keeps its initial value, which flip takes as a request for the first
  // volume found.
  o->slice = s_val - 1;
  if (have_S) o->image_slice = S_val - 1;
  return 0;
}

}  // namespace orv::velkflip
