/*
 * Parses the velkverify command line, resolves the device path to the raw device of its container,
 * and runs one of two checkers on it. velkverify_main drives the sequence: --help and the version
 * option are answered first, then velkverify_parse_args fills a checker_options record that the
 * later steps extend and the chosen checker receives. Two globals, use_nx_check and strict_exit,
 * carry choices outside that record. A run that may repair claims the container before checking,
 * and the claim's descriptor stays open until the checker has returned.
 */
#include "container-tools/check/velkverify_entry.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "container-tools/check/chk_log.h"
#include "container-tools/velkfs/holder.h"
#include "platform/base/cli.h"
#include "platform/base/sysroot.h"

// getopt_long writes 0 or 1 here directly through the long option table, and velkverify_main
// clears it for a quick check. Parsing never resets it, so a second parse in one process starts
// from the value the first one left.
int use_nx_check = 1;
int strict_exit = 0;

namespace {

const char kUsage[] =
    "usage: velkverify [options] <device_path>\n"
    "       -f            (IGNORED) force checking if volume was unmounted cleanly\n"
    "       -q            quick check if the superblock and checkpoint superblock are valid.\n"
    "       -y            always repair (answer \"yes\" to questions)\n"
    "       -n            verify only (answer \"no\" to questions)\n";

// What --help adds to the five lines a bad command line prints.
const char kMoreUsage[] =
    "       -p            preen: quick check, repairing what is safe\n"
    "       -d            debug output (the driver's hex dumps too)\n"
    "       -g            output for a graphical front end\n"
    "       -x            XML output\n"
    "       -Z            exit 8 when the volume could not be verified completely\n"
    "       --newfsck     check with the checker's own driver instead of the library\n"
    "       --nxcheck     check through the library (the default)\n"
    "       --help        print this text and exit\n"
    "       --version     print the version and exit\n";

}  // namespace

extern "C" void print_usage(void) { chk_print("%s", kUsage); }

extern "C" int velkverify_parse_args(int argc, char** argv, checker_options* opts) {
  memset(opts, 0, sizeof *opts);
  opts->output_style = 1;
  // An entry with a null flag makes getopt_long return its letter, so --yes and -y share one case.
  // The last two store their value in use_nx_check and return 0, which the switch passes over.
  static const struct option kLong[] = {
      {"debug", no_argument, nullptr, 'd'},
      {"force", no_argument, nullptr, 'f'},
      {"outputgui", no_argument, nullptr, 'g'},
      {"preen", no_argument, nullptr, 'p'},
      {"no", no_argument, nullptr, 'n'},
      {"quick", no_argument, nullptr, 'q'},
      {"outputxml", no_argument, nullptr, 'x'},
      {"yes", no_argument, nullptr, 'y'},
      {"newfsck", no_argument, &use_nx_check, 0},
      {"nxcheck", no_argument, &use_nx_check, 1},
      {nullptr, 0, nullptr, 0},
  };
  // getopt keeps its position in a global; resetting it lets one process parse several command
  // lines.
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "dfgpnqxyZ", kLong, nullptr)) != -1) {
    switch (c) {
      case 0:
        break;
      case 'd':
        opts->debug = 1;
        break;
      case 'f':
        chk_warning("option -f is not implemented, ignoring\n");
        break;
      case 'g':
        opts->output_style = 2;
        break;
      case 'p':
        // Each of -p, -n, -q and -y assigns all three fields, so nothing of an earlier one
        // survives: "-y -q" ends with answer_mode 1, quick 1, read_only 1.
        opts->answer_mode = 2, opts->quick = 1, opts->read_only = 0;
        break;
      case 'n':
        opts->answer_mode = 1, opts->quick = 0, opts->read_only = 1;
        break;
      case 'q':
        opts->answer_mode = 1, opts->quick = 1, opts->read_only = 1;
        break;
      case 'x':
        opts->output_style = 3;
        break;
      case 'y':
        opts->answer_mode = 2, opts->quick = 0, opts->read_only = 0;
        break;
      case 'Z':
        strict_exit = 1;
        break;
      default:
        print_usage();
        return 1;
    }
  }
  if (argc - optind != 1) {
    print_usage();
    return 1;
  }
  // Borrowed from argv, so the argument strings must outlive opts.
  opts->device_path = argv[optind];
  return 0;
}

extern "C" int velkverify_main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
    printf("%s%s", kUsage, kMoreUsage);
    return 0;
  }
  if (const int s = orv::cli_version_option(argc, argv, "velkverify"); s >= 0) return s;
  checker_options opts;
  int status = velkverify_parse_args(argc, argv, &opts);
  if (status != 0) return status;
  std::string host = orv::path(opts.device_path);
  const int missing = access(host.c_str(), F_OK) != 0 ? errno : 0;
  // A path without a node on disk is still accepted when the device registry knows it.
  if (missing && !device_node_known(opts.device_path)) {
    chk_error("unable to access %s: %s\n", opts.device_path, strerror(missing));
    return 1;
  }
  opts.container_path = container_device_path(opts.device_path, &opts.volume_index);
  if (opts.container_path == nullptr) {
    // The fallback is a copy so that container_path can be freed the same way whichever branch set
    // it.
    opts.container_path = strdup(opts.device_path);
    opts.volume_index = -1;
    if (opts.container_path == nullptr) {
      chk_error("out of memory\n");
      return 8;
    }
  }
  // Decided after parsing, so a quick check goes to run_checker even when --nxcheck follows -q.
  if (opts.quick) use_nx_check = 0;
  // A run that may repair has the container to itself (8 while a mount or a writer has it).
  int lock_fd = -1;
  if (!opts.read_only && !velkfs_claim_container("velkverify", opts.container_path, &lock_fd)) {
    free(opts.container_path);
    return 8;
  }
  status = use_nx_check ? check_with_nx_check(&opts) : run_checker(&opts);
  free(opts.container_path);
  opts.container_path = nullptr;
  if (lock_fd >= 0) close(lock_fd);
  return status;
}
