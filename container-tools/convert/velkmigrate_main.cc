// velkmigrate: the command line, statistics, watchdog and exit statuses.
//
//   velkmigrate [-e] [-v] [-i] [-S <path>] [-n] [-F n] [-M <mount_path>] [-o <option>]
//               [--force] [--watchdog=s] [--no-warning] <device_path>
//
// Exit status 0 when converted, after a dry run, or when the device already holds a
// container; 1 for every failure; 2 when the watchdog fires.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "container-tools/convert/conv_messages.h"
#include "container-tools/convert/velkmigrate.h"
#include "container/core/nxlog.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/velk_register.h"
#include "platform/base/cli.h"
#include "platform/base/progress.h"
#include "platform/base/sysroot.h"

namespace {

conv_ctx* g_run = nullptr;

// The driver's last phase number (the progress line's total).
constexpr uint64_t kConvPhases = 13;

const char kUsage[] =
    "Usage: velkmigrate [-e] [-v] [-i] [-S <path>] [-n] [-F n] [-M <mount_path>] [-o "
    "<option>] [--no-warning] <device_path>\n"
    "    -e, --estimate                 print the metadata estimate of each volume\n"
    "    -v, --verbose[=level]          verbose output\n"
    "    -i, --allow-case-insensitive   keep a case-insensitive catalog case-insensitive\n"
    "    -S, --stats <path>             write statistics (\"-\" standard output)\n"
    "    -n, --dry-run                  do everything but write the container superblock\n"
    "    -F, --fixed n                  give slice n a fixed size\n"
    "    -M, --mount-path <path>        mount the container there during the conversion\n"
    "    -o <option>                    accepted, not applied\n"
    "    --force                        convert inconsistent or unclean volumes\n"
    "    --watchdog=seconds             time limit (default 600 seconds; 0: none)\n"
    "    --no-warning                   skip the pre-release prompt\n"
    "    --help                         print this text and exit\n"
    "    --version                      print the version and exit\n";

// A bad command line prints the usage on standard error and ends with status 1.
void usage() { fputs(kUsage, stderr); }

[[noreturn]] void fatal_exit(int location, int err) {
  if (g_run) {
    g_run->location = location;
    g_run->result = err ? err : -1;
  }
  exit(1);
}

void write_stats_at_exit() {
  conv_ctx* c = g_run;
  if (c && !c->stats_file && c->msg) {
    conv_print_post_stats(c);
    msgDestroy(c->msg);
    c->msg = nullptr;
    return;
  }
  if (!c || !c->stats_file) return;
  if (!c->pre_stats_written) fputc('\n', c->stats_file);
  conv_write_post_stats(c, c->stats_file);
  fflush(c->stats_file);
}

void register_stats() {
  static bool done = false;
  if (!done) atexit(write_stats_at_exit);
  done = true;
}

// Asks the main thread to stop between steps; from the final phase on it lets the run end.
std::atomic<bool> g_done{false};
void watchdog(long seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!g_done.load()) g_conv_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  conv_dev_register();  // the container library opens the device being converted
  if (const int s = orv::cli_standard_options(argc, argv, "velkmigrate", kUsage); s >= 0) return s;
  static conv_ctx ctx;
  conv_ctx* c = &ctx;
  g_run = c;
  c->start_time = time(nullptr);
  setlocale(LC_ALL, "");
  crc32c_init();
  enum { OPT_VERBOSE = 256, OPT_FORCE, OPT_WATCHDOG, OPT_NOWARN };
  static const option longs[] = {
      {"estimate", no_argument, nullptr, 'e'},
      {"allow-case-insensitive", no_argument, nullptr, 'i'},
      {"dry-run", no_argument, nullptr, 'n'},
      {"xml-report", no_argument, nullptr, 'x'},
      {"verbose", required_argument, nullptr, OPT_VERBOSE},
      {"fixed", required_argument, nullptr, 'F'},
      {"mount-path", required_argument, nullptr, 'M'},
      {"stats", required_argument, nullptr, 'S'},
      {"force", no_argument, nullptr, OPT_FORCE},
      {"watchdog", required_argument, nullptr, OPT_WATCHDOG},
      {"no-warning", no_argument, nullptr, OPT_NOWARN},
      {nullptr, 0, nullptr, 0},
  };
  conv_options& o = c->opt;
  std::string joined;
  int ch;
  while ((ch = getopt_long(argc, argv, "eino:xvF:M:S:", longs, nullptr)) != -1) {
    char* end = nullptr;
    switch (ch) {
      case 'e':
        o.estimate = true;
        break;
      case 'i':
        o.allow_ci = true;
        break;
      case 'n':
        o.finalize = false;
        if (o.watchdog == -1) o.watchdog = 900;
        break;
      case 'o':
        if (!joined.empty()) joined += ",";
        joined += optarg;
        if (joined.size() > 1023) joined.resize(1023);
        break;
      case 'x':
        if (!c->msg) {
          c->msg = msgCreate();
          if (!c->msg) fatal_exit(136, -1);
          msgSetAnswerMode(c->msg, 2);
          msgRedirectOutputToLog(c->msg, orv::path("/tmp/velkmigrate.log").c_str());
          msgSetOutputStyle(c->msg, kMsgStyleXML);
          o.stats = true;
          register_stats();
        }
        break;
      case 'v':
        o.verbose = 1;
        break;
      case OPT_VERBOSE:
        errno = 0;
        o.verbose = static_cast<int>(strtol(optarg, &end, 0));
        if (end == optarg || *end) {
          fprintf(stderr, "--verbose: invalid argument: %s\n", optarg);
          usage();
          fatal_exit(79, -4);
        }
        break;
      case 'F': {
        const long n = strtol(optarg, &end, 10);
        if (end == optarg || *end || n < 0 || n > 7) {
          fprintf(stderr, "invalid slice: %s\n", optarg);
          usage();
          fatal_exit(78, -4);
        }
        o.fixed_mask = static_cast<uint8_t>(o.fixed_mask | (1u << n));
        break;
      }
      case 'M':
        o.mount_path = optarg;
        break;
      case 'S':
        o.stats = true;
        o.stats_path = optarg;
        if (o.stats_path == "-") {
          c->stats_file = stdout;
          register_stats();
        } else {
          // Never follow a symbolic link or write into anything but a new or regular file.
          // The path is the device's, as every absolute path given on the command line.
          const int fd = open(orv::path(optarg).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
          struct stat sb {};
          if (fd >= 0 && (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
            close(fd);
            errno = EINVAL;
            c->stats_file = nullptr;
            fprintf(stderr, "velkmigrate: warning: -S: %s: %s\n", optarg, strerror(errno));
            break;
          }
          c->stats_file = fd >= 0 ? fdopen(fd, "w") : nullptr;
          if (!c->stats_file)
            fprintf(stderr, "velkmigrate: warning: -S: %s: %s\n", optarg, strerror(errno));
          else
            register_stats();
        }
        break;
      case OPT_FORCE:
        o.force = true;
        break;
      case OPT_WATCHDOG:
        o.watchdog = strtol(optarg, &end, 0);
        if (end == optarg || *end) {
          fprintf(stderr, "--watchdog: invalid argument: %s\n", optarg);
          usage();
          fatal_exit(80, -4);
        }
        break;
      case OPT_NOWARN:
        o.no_warning = true;
        break;
      default:
        usage();
        fatal_exit(81, -4);
    }
  }
  if (argc - optind != 1) {
    usage();
    fatal_exit(82, -4);
  }
  // The container library's trace goes to the program's log; -v or a failure shows it.
  if (!o.verbose) nxlog_quiet_unless_failed(orv::path("/var/log/velkmigrate.log").c_str());
  // A finalizing run asks first when a person is at the terminal.
  if (o.finalize && !o.no_warning && !confirm_prerelease_use()) fatal_exit(83, -5);
  std::string dev = argv[optind];
  c->operand = dev;
  if (dev.rfind("/dev/disk", 0) == 0) dev = "/dev/rdisk" + dev.substr(9);
  c->device_path = dev;
  c->mount_path = o.mount_path;
  if (o.verbose) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const time_t t = time(nullptr);
    char buf[32];
    ctime_r(&t, buf);
    printf("%.24s: velkmigrate (%s)\n", buf, kConvVersion);
  }
  if (o.watchdog >= 1) {
    if (o.verbose & 1)
      printf("    Limiting conversion to %ld seconds.  Use --watchdog=0 for no limit.\n",
             o.watchdog);
    std::thread(watchdog, o.watchdog).detach();
  }
  bool skipped = false;
  // The clean-up (crypto view unmounted, mount directory removed) also runs when the run
  // ends early; as an exit handler registered last it runs before the statistics writer.
  static conv_ctx* cleanup_ctx = c;
  atexit([] { conv_cleanup(cleanup_ctx); });
  // On a terminal, without -v (which prints each phase), one line follows the driver's phase.
  std::atomic<bool> converting{true};
  std::thread shown;
  if (!o.verbose && isatty(STDERR_FILENO) == 1) {
    shown = std::thread([c, &converting] {
      orv::Progress progress("converting, phase", kConvPhases, orv::ProgressUnit::kSteps);
      while (converting.load()) {
        progress.update(static_cast<uint64_t>(__atomic_load_n(&c->phase, __ATOMIC_RELAXED)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  const int err = conv_run(c, &skipped);
  converting = false;
  if (shown.joinable()) shown.join();
  conv_cleanup(c);
  g_done = true;
  if (err && c->result == -1 && c->location == -1) c->result = -1;
  if (err && !c->last_error.empty() && c->opt.verbose == 0)
    fprintf(stderr, "velkmigrate: %s (error %d)\n", c->last_error.c_str(), err);
  return err ? 1 : 0;
}
