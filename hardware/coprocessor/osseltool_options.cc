// osseltool's command line: the usage text and the option parser.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hardware/coprocessor/osseltool.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::osseltool {

namespace {

void usage_line(const char* opt, const char* text) {
  std::fprintf(stderr, "\t\t%-25s%s\n", opt, text);
}

const struct option kLongOptions[] = {
    {"ping", no_argument, nullptr, 'p'},
    {"log", no_argument, nullptr, 'l'},
    {"rawLog", no_argument, nullptr, 'u'},
    {"securitymode", no_argument, nullptr, 'm'},
    {"nap", no_argument, nullptr, 'N'},
    {"sleep", no_argument, nullptr, 'S'},
    {"pingflood", no_argument, nullptr, 'F'},
    {"rng-dump", required_argument, nullptr, 'd'},
    {"outfile", required_argument, nullptr, 'W'},
    {"infile", required_argument, nullptr, 'I'},
    {"help", no_argument, nullptr, 'h'},
    {"load", required_argument, nullptr, 'f'},
    {"restore", required_argument, nullptr, 'r'},
    {"restore+art", required_argument, nullptr, 't'},
    {"restore+erase", required_argument, nullptr, 'e'},
    {"wait", no_argument, nullptr, 'w'},
    {"preflight", no_argument, nullptr, 'P'},
    {"boot-check", required_argument, nullptr, 'C'},
    {"dump-fw", required_argument, nullptr, 'D'},
    {"rom", required_argument, nullptr, 's'},
    {"art", required_argument, nullptr, 'a'},
    {"minblocks", required_argument, nullptr, 'g'},
    {"art-set", required_argument, nullptr, 'b'},
    {"new-nonce", no_argument, nullptr, 'n'},
    {"kill-nonce", no_argument, nullptr, 'k'},
    {"size", required_argument, nullptr, 'v'},
    {"create", required_argument, nullptr, 'c'},
    {"service", required_argument, nullptr, 'x'},
    {"share", required_argument, nullptr, 'T'},
    {"get", required_argument, nullptr, 'o'},
    {"put", required_argument, nullptr, 'O'},
    {"pair", required_argument, nullptr, 'R'},
    {"test-by-handle", required_argument, nullptr, 257},
    {"test-run", required_argument, nullptr, 257},
    {"test-all", no_argument, nullptr, 258},
    {"test-list", no_argument, nullptr, 259},
    {"test-input", required_argument, nullptr, 260},
    {"test-output", required_argument, nullptr, 261},
    {"xart-erase-uuid", required_argument, nullptr, 512},
    {"xart-partition-external", required_argument, nullptr, 513},
    {"xart-erase-all", no_argument, nullptr, 514},
    {"xart-list", no_argument, nullptr, 515},
    {nullptr, 0, nullptr, 0},
};

int usage_error(const char* fmt) {
  std::fprintf(stderr, fmt, g_prog);
  usage();
  return kStatusUsage;
}

}  // namespace

void usage() {
  const char* p = g_prog;
  std::fprintf(stderr, "Usage: %s [-abcdefghjklmnoprstuvwxyCDFINOPRSTW] ...\n\nOPTIONS:\n\n", p);
  std::fprintf(stderr, "\tGeneric commands\n");
  usage_line("--ping", "Send a PING operation to the Ossel OS");
  usage_line("--log", "Dump the mailbox message log");
  usage_line("--rawLog", "Dump the mailbox message RAW log without decoding");
  usage_line("--securitymode", "Request Ossel effective production status and security mode");
  usage_line("--nap", "Nap the Ossel NOW!");
  usage_line("--sleep", "Sleep the Ossel NOW!");
  usage_line("--pingflood", "Ping Ossel endlessly");
  usage_line("--rng-dump <count>", "Dump specified count bytes worth of data from TRNG");
  usage_line("--outfile <path>", "Output file path. \"-\" for stdout");
  usage_line("--infile <path>", "Input file path if passing in some data");
  usage_line("--help", "Display this usage");
  std::fprintf(stderr, "\tFirmware commands\n");
  usage_line("--load <file>", "Load <file> as the Ossel runtime firmware");
  usage_line("--restore <file>", "Load <file> as the Ossel runtime firmware in restore mode");
  usage_line("--restore+art <file>",
             "Load <file> as the Ossel runtime firmware in restore mode with ART");
  usage_line("--restore+erase <file>",
             "Load <file> as the Ossel runtime firmware in restore mode and erase ART");
  usage_line("--wait <file>", "Pause for kernel driver to load before failing");
  usage_line("--preflight",
             "Pre-flight load/restore firmware against ART to pre-check for boot failures");
  usage_line("--boot-check <file>",
             "Check whether a firmware might be bootable WRT the current ART");
  usage_line("--dump-fw <file>", "Dump measurements of firmware files");
  std::fprintf(stderr, "\tExample: %s --wait --load /path/to/foo\n", p);
  std::fprintf(stderr, "\tROM commands\n");
  usage_line("--rom status", "Get the ROM status");
  usage_line("--rom tz0", "Send a ROM TZ0 command");
  usage_line("--rom nop", "Send a ROM NOP command");
  usage_line("--rom nonce", "Send a ROM nonce request");
  std::fprintf(stderr, "\tART commands\n");
  usage_line("--art get", "Dump current ART from Memory");
  usage_line("--art clear", "Clear the persisted ART");
  usage_line("--art ctrtest", "Counter self-test");
  usage_line("--minblocks <value>",
             "Optional argument to compare \"--art ctrtest\" good pages against");
  usage_line("--art-set <value>", "Persist the supplied ART value to storage");
  usage_line("--new-nonce", "Request new Ossel/OS nonce");
  usage_line("--kill-nonce", "Request invalidate Ossel/OS nonce");
  std::fprintf(stderr, "\tOOL Object commands\n");
  usage_line("--size <size>", "Size of object in case requesting object create");
  usage_line("--create <obj>", "Create an object in Ossel. Requires --size");
  usage_line("--service <srvc>", "Service handle with which an object is to be shared");
  usage_line("--share <obj>", "Share an object. Requires --service");
  usage_line("--get <obj>", "Read obj and write to stdout");
  usage_line("--put <obj>", "Read stdin and write to obj");
  std::fprintf(stderr, "\tPairing commands\n");
  usage_line("--pair <obj>", "Factory pairing commands. Requires: --outfile");
  std::fprintf(stderr, "\t\t%25sValid arguments for <obj>- STCK, SIGN\n", "");
  std::fprintf(stderr, "\tTesting commands\n");
  std::fprintf(stderr, "\t\t--test-run <category>[/<test>]\n");
  std::fprintf(stderr, "\t\t%25sRun a test or set of tests in a category\n", "");
  usage_line("--test-all", "Run all available tests");
  usage_line("--test-list", "List all available tests");
  usage_line("--test-input <file>", "Set testing input data");
  usage_line("--test-output <file>", "Set testing output data");
  std::fprintf(stderr, "\n\tExamples:\n");
  std::fprintf(stderr, "\t%s --test-run test/pass (run the test 'pass' in the category 'test')\n",
               p);
  std::fprintf(stderr, "\t%s --test-run test (run all tests in the category 'test')\n", p);
  std::fprintf(stderr,
               "\n\tBare words on the commandline are sent to the Ossel as a console command\n");
  std::fprintf(stderr, "\tExample: %s help\n\n", p);
}

// Parses the command line; 0 to go on, else the exit status.
int parse_options(int argc, char** argv, Options* o) {
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "a:b:c:d:e:f:g:hklmno:pr:s:t:uv:wx:C:D:FI:NO:PR:ST:W:",
                          kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'p':
        o->ping = true;
        break;
      case 'l':
        o->log = true;
        break;
      case 'u':
        o->raw_log = true;
        break;
      case 'm':
        o->secmode = true;
        break;
      case 'N':
        o->nap = true;
        break;
      case 'S':
        o->sleep = true;
        break;
      case 'F':
        o->pingflood = true;
        break;
      case 'h':
        usage();
        break;
      case 'w':
        o->wait = true;
        break;
      case 'P':
        o->preflight = true;
        break;
      case 'n':
        o->new_nonce = true;
        break;
      case 'k':
        o->kill_nonce = true;
        break;
      case 'f':
      case 'r':
      case 't':
      case 'e':
        copy_arg(o->path, sizeof o->path, optarg);
        o->load = true;
        o->selector = c == 'f' ? 6 : c == 'r' ? 7 : c == 't' ? 8 : 9;
        break;
      case 'C':
        copy_arg(o->path, sizeof o->path, optarg);
        o->boot_check = true;
        break;
      case 'D':
        copy_arg(o->path, sizeof o->path, optarg);
        o->dump = true;
        break;
      case 's':
        copy_arg(o->rom, sizeof o->rom, optarg);
        break;
      case 'a':
        copy_arg(o->art, sizeof o->art, optarg);
        break;
      case 'b':
        copy_arg(o->art, sizeof o->art, "set");
        copy_arg(g_art_value, sizeof g_art_value, optarg);
        break;
      case 'R':
        copy_arg(o->pair, sizeof o->pair, optarg);
        o->do_pair = true;
        break;
      case 'g':
        o->minblocks = std::strtoll(optarg, nullptr, 10);
        break;
      case 'v':
        o->size = std::strtoll(optarg, nullptr, 10);
        break;
      case 'x':
        o->service = four_cc(optarg);
        break;
      case 'c':
      case 'T':
      case 'o':
      case 'O':
        copy_arg(o->object, sizeof o->object, optarg);
        if (c == 'c') o->create = true;
        if (c == 'T') o->share = true;
        if (c == 'o') o->get = true;
        if (c == 'O') o->put = true;
        if (c == 'o' && isatty(1)) {
          std::fprintf(
              stderr, "%s: not writing object data to a terminal, re-direct data to another file\n",
              g_prog);
          return kStatusUsage;
        }
        if (c == 'O' && isatty(0)) {
          std::fprintf(
              stderr,
              "%s: not reading object data from a terminal, re-direct data from another file\n",
              g_prog);
          return kStatusUsage;
        }
        break;
      case 'd':
        o->rng = true;
        o->rng_count = std::strtoll(optarg, nullptr, 10);
        if (isatty(1)) {
          std::fprintf(stderr,
                       "%s: not writing data to a terminal, re-direct data to another file\n",
                       g_prog);
          return kStatusUsage;
        }
        break;
      case 'I':
      case 'W': {
        int fd;
        if (std::strcmp(optarg, "-") == 0) {
          fd = c == 'I' ? 0 : 1;
        } else {
          fd = c == 'I' ? orv_open(optarg, O_RDONLY | O_CLOEXEC)
                        : orv_open(optarg, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        if (fd < 0) {
          int e = orv_from_errno(errno);
          std::fprintf(stderr, "%s: can't open '%s'\n", g_prog, optarg);
          return e;
        }
        (c == 'I' ? o->in_fd : o->out_fd) = fd;
        break;
      }
      case 257: {
        o->test_cmd = OSSEL_TEST_BY_NAME;
        std::string a = optarg;
        size_t slash = a.find('/');
        o->test_category = four_cc(a.substr(0, slash).c_str());
        o->test_code = slash == std::string::npos ? 0 : four_cc(a.substr(slash + 1).c_str());
        break;
      }
      case 258:
        o->test_cmd = OSSEL_TEST_ALL;
        break;
      case 259:
        o->test_cmd = OSSEL_TEST_LIST;
        break;
      case 260:
      case 261: {
        int fd = c == 260 ? orv_open(optarg, O_RDONLY | O_CLOEXEC)
                          : orv_open(optarg, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          int e = orv_from_errno(errno);
          std::fprintf(
              stderr,
              c == 260 ? "%s: Couldn't open testing input\n" : "%s: Couldn't open testing output\n",
              g_prog);
          return e;
        }
        (c == 260 ? o->test_in : o->test_out) = fd;
        break;
      }
      case 512: {
        uint8_t buf[17];
        int n = hex_to_bytes(skip_0x(optarg), buf, sizeof buf);
        if (n != 16) {
          std::fprintf(stderr, "%s: Incompatible UUID format", g_prog);
          return kStatusUsage;
        }
        std::memcpy(o->uuid, buf, 16);
        o->uuid_given = o->xart_erase_uuid = true;
        break;
      }
      case 513:
        if (std::strcmp(optarg, "0") != 0 && std::strcmp(optarg, "1") != 0) {
          std::fprintf(stderr, "%s: Invalid parition location. Valid 0/1\n", g_prog);
          return kStatusUsage;
        }
        o->location = optarg[0] - '0';
        break;
      case 514:
        o->xart_erase_all = true;
        break;
      case 515:
        o->xart_list = true;
        break;
      case '?': {
        // A missing argument names what was missing; anything else is invalid.
        int opt = optopt;
        switch (opt) {
          case 'f':
          case 'r':
          case 't':
          case 'e':
          case 'C':
          case 'D':
            return usage_error("%s: Missing file path\n");
          case 's':
          case 'a':
          case 'R':
            return usage_error("%s: Missing sub-command\n");
          case 'b':
            return usage_error("%s: Missing value \n");
          case 'd':
          case 'g':
            return usage_error("%s: Missing count \n");
          case 'c':
          case 'T':
          case 'o':
          case 'O':
            return usage_error("%s: Missing name \n");
          case 257:
            return usage_error("%s: Missing test name\n");
          case 260:
            return usage_error("%s: Missing test input file\n");
          case 261:
            return usage_error("%s: Missing test output file\n");
          case 512:
            return usage_error("%s: Missing parition UUID \n");
          case 513:
            return usage_error("%s: Missing parition location (0/1) \n");
          default:
            return usage_error("%s: ERROR: Invalid option\n");
        }
      }
      default:
        return usage_error("%s: ERROR: Invalid option\n");
    }
  }
  return 0;
}

}  // namespace orv::osseltool
