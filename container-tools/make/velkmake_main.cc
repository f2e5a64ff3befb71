// velkmake: creates a container and its first volume on a device, adds a volume to a
// container (-A), re-creates an existing volume, or makes a container only (-C).
//
// Volumes are made through the container driver's user client when the driver has published
// the container (method 0 with the volume format record, method 1 before re-creating the
// volume at an index), else in user space with the volume library after a fresh format.
//
// Exit statuses: 0 success, 1 the pre-release confirmation declined, 64 usage, 66 device
// not usable, 69 container not published, 73 creation failed, 78 the device is hosting
// something.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container-tools/velkfs/holder.h"
#include "container-tools/velkfs/velkfs.h"
#include "container/core/nx.h"
#include "container/core/nxlog.h"
#include "container/core/obj_cache.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/base/progress.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/registry/registry.h"
#include "platform/registry/user_client.h"
#include "platform/wipefs/wipefs.h"

namespace {

const char* g_prog = "velkmake";

const char kUsage[] =
    "usage: velkmake [-o options] [-b block-size] [[-s volume-size] | [-r volume-reserve] "
    "[-q volume-quota]] [-v volume-name] [-i] [-E | -P] [-A | -C] [-R role] device\n"
    "Creates a Velk container and its first volume on a device or an image file.\n"
    "  -o options     comma-separated container and volume format options\n"
    "  -b block-size  container block size (k, m, g, t suffixes)\n"
    "  -s volume-size   fixed size of the volume\n"
    "  -r volume-reserve  space reserved for the volume\n"
    "  -q volume-quota    most space the volume may use\n"
    "  -v volume-name   name of the volume\n"
    "  -i             case-insensitive volume\n"
    "  -E             effaceable volume\n"
    "  -P             encrypted volume\n"
    "  -A             add a volume to the container on device\n"
    "  -C             make the container only, without a volume\n"
    "  -R role        role of the new volume\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n";
constexpr int EX_USAGE_ = 64, EX_NOINPUT_ = 66, EX_UNAVAILABLE_ = 69, EX_CANTCREAT_ = 73,
              EX_CONFIG_ = 78;

// The error-reporting functions' exit hook prints the usage line for status 64.
[[noreturn]] void leave(int status) {
  if (status != 0) nxlog_release_held();  // a failure shows the library's trace
  if (status == EX_USAGE_)
    fprintf(stderr,
            "%s: [-o options] [-b block-size] [[-s volume-size] | [-r volume-reserve] "
            "[-q volume-quota]] [-v volume-name] [-i] [-E | -P] [-A | -C] [-R role] device\n",
            g_prog);
  exit(status);
}

[[noreturn]] void errx_(int status, const char* fmt, ...) {
  if (status != 0) nxlog_release_held();  // the trace, then the message
  fprintf(stderr, "%s: ", g_prog);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  leave(status);
}

[[noreturn]] void errc_(int status, int err, const char* fmt, ...) {
  if (status != 0) nxlog_release_held();  // the trace, then the message
  fprintf(stderr, "%s: ", g_prog);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, ": %s\n", orv_strerror(err));
  leave(status);
}

void warnx_(const char* fmt, ...) {
  fprintf(stderr, "%s: ", g_prog);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

void warnc_(int err, const char* what) {
  fprintf(stderr, "%s: %s: %s\n", g_prog, what, orv_strerror(err));
}

// A user-client call's result as an error number.
int call_error(uint32_t r) {
  if (r == 0) return 0;
  if (r == ((r & 0x3fff) | 0xc000)) return static_cast<int>(r & 0x3fff);
  switch (r) {
    case 0xe00002c0:
      return ORV_ENOENT;
    case 0xe00002c1:
      return ORV_EACCES;
    case 0xe00002d2:
      return ORV_EBUSY;
    case 0xe00002d7:
      return ORV_EOVERFLOW;
    case 0xe00002d9:
      return ORV_ENXIO;
    case 0xe00002e2:
      return ORV_EPERM;
    default:
      return ORV_EINVAL;
  }
}

rg_service_t service_of(const char* bsd) {
  return RgServiceGetMatchingService(kRgMasterPortDefault,
                                     RgBSDNameMatching(kRgMasterPortDefault, 0, bsd));
}

// The container published on a device: the first child of its service that is a container.
rg_service_t container_of(const char* bsd) {
  rg_service_t svc = service_of(bsd);
  if (!svc) return 0;
  rg_iterator_t it = 0;
  rg_service_t found = 0;
  if (RgRegistryEntryGetChildIterator(svc, kRgServicePlane, &it) == kRgReturnSuccess) {
    while (rg_object_t c = RgIteratorNext(it)) {
      if (!found && RgObjectConformsTo(c, "TavixVelkContainer")) {
        found = c;
        continue;
      }
      RgObjectRelease(c);
    }
    RgObjectRelease(it);
  }
  RgObjectRelease(svc);
  return found;
}

int call_method(rg_service_t container, uint32_t selector, const void* in, size_t in_size) {
  rg_connect_t conn = nullptr;
  rg_return_t r = RgServiceOpen(container, RgTaskSelf(), 0, &conn);
  if (r != kRgReturnSuccess) return call_error(r);
  uint8_t out[4] = {};
  size_t out_size = selector == 0 ? sizeof out : 0;
  r = RgConnectCallStructMethod(conn, selector, in, in_size, selector == 0 ? out : nullptr,
                                selector == 0 ? &out_size : nullptr);
  RgServiceClose(conn);
  return call_error(r);
}

// The device's first mounted file system, or what else it carries.
[[noreturn]] void hosting_report(const char* block, const char* bsd) {
  std::string what;
  char from[1024];
  FILE* f = fopen("/proc/self/mounts", "re");
  if (f) {
    char src[1024], point[1024];
    while (fscanf(f, "%1023s %1023s %*[^\n]", src, point) == 2) {
      if (strcmp(src, block) == 0) {
        what = point;
        break;
      }
    }
    fclose(f);
  }
  (void)from;
  if (what.empty()) {
    rg_service_t c = container_of(bsd);
    what = c ? "an Velk configuration" : "another file system";
    if (c) RgObjectRelease(c);
  }
  errc_(EX_CONFIG_, ORV_EBUSY, "%s is hosting %s", block, what.c_str());
}

// Where a device's bytes lie in the node that is opened for it: the whole node (length 0),
// or, for a partition node without an entry of its own ("/dev/[r]diskNsM"), the partition's
// window in its whole disk.
struct Window {
  uint64_t offset = 0, length = 0;
};

// Opens a device node as orv_open does; a partition node without an entry of its own opens
// its whole disk and gives the partition's window. -1 with errno set on failure.
int open_device(const char* path, int flags, Window* window) {
  *window = Window{};
  const int fd = orv_open(path, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  std::string disk;
  uint64_t offset = 0, length = 0;
  if (orv::media::LocatePartitionNode(path, &disk, &offset, &length) != 0 || length == 0) {
    errno = ENOENT;
    return -1;
  }
  const int disk_fd = orv_open(disk.c_str(), flags);
  if (disk_fd >= 0) *window = Window{offset, length};
  return disk_fd;
}

// Erases the file-system signatures of the device's bytes, and of nothing around them.
int wipe_signatures(int fd, const Window& window) {
  wipefs_ctx* w = nullptr;
  int err = wipefs_alloc_range(fd, window.offset, window.length, 0, &w);
  if (!err) err = wipefs_wipe(w);
  wipefs_free(&w);
  return err;
}

void wipe(const char* raw) {
  Window window;
  const int fd = open_device(raw, O_RDWR | O_CLOEXEC, &window);
  if (fd < 0) return;
  wipe_signatures(fd, window);
  close(fd);
}

bool set_option(nx_options_parse_fn parse, void* rec, const char* fmt, const char* value) {
  char scratch[272];
  snprintf(scratch, sizeof scratch, fmt, value);
  return parse(scratch, rec) == nullptr;
}

// What the command line asks for: the container's and the volume's format records, whether
// options of each were given, the mode (-A adds a volume, -C makes the container only) and the
// device operand.
struct Options {
  nx_format_options nfo;
  velk_format_options vfo;
  bool add = false, container_only = false, nx_given = false, velk_given = false;
  const char* operand = nullptr;
};

// getopt takes "--name" for the option letter '-': name the whole word instead.
void reject_long_options(int argc, char** argv) {
  for (int k = 1; k < argc && argv[k][0] == '-' && strcmp(argv[k], "--") != 0; k++) {
    if (argv[k][1] == '-') errx_(EX_USAGE_, "unknown option '%s'", argv[k]);
    if (strchr("obsrqvR", argv[k][1]) && argv[k][2] == 0) k++;
  }
}

// Applies the option letter getopt gave (with its optarg) to the records.
void apply_option(int c, Options* o) {
  const char* fmt = nullptr;
  bool nx_opt = false;
  switch (c) {
    case 'o': {
      const char* bad = nx_or_velk_options_parse(optarg, nx_format_options_parse_any, &o->nfo,
                                                 velk_format_options_parse_any, &o->vfo);
      if (bad) errx_(EX_USAGE_, "unrecognized option '%s'", bad);
      return;
    }
    case 'b':
      fmt = "blocksize=%s";
      nx_opt = true;
      break;
    case 'q':
      fmt = "fsquota=%s";
      break;
    case 'r':
      fmt = "fsreserve=%s";
      break;
    case 's':
      fmt = "fssize=%s";
      break;
    case 'v':
      fmt = "volname=%s";
      break;
    case 'R':
      fmt = "role=%s";
      break;
    case 'i':
      velk_format_options_parse("case=insensitive", &o->vfo);
      o->velk_given = true;
      return;
    case 'E':
      velk_format_options_parse("effaceable", &o->vfo);
      o->velk_given = true;
      return;
    case 'P':
      velk_format_options_parse("encrypted", &o->vfo);
      o->velk_given = true;
      return;
    case 'A':
      o->add = true;
      return;
    case 'C':
      o->container_only = true;
      return;
    case ':':
    case '?':
    default:
      if (optopt && strchr("obsrqvR", optopt))
        errx_(EX_USAGE_, "missing operand for '-%c'", optopt);
      errx_(EX_USAGE_, "unknown option '-%c'", optopt ? optopt : c);
  }
  const bool ok = nx_opt ? set_option(nx_format_options_parse_any, &o->nfo, fmt, optarg)
                         : set_option(velk_format_options_parse_any, &o->vfo, fmt, optarg);
  if (!ok) errx_(EX_USAGE_, "invalid value for '-%c'", c);
  (nx_opt ? o->nx_given : o->velk_given) = true;
}

// The options and the one operand, checked together; every fault is a usage error (64).
void parse_options(int argc, char** argv, Options* o) {
  reject_long_options(argc, argv);
  nx_format_options_parse(nullptr, &o->nfo);
  velk_format_options_parse(nullptr, &o->vfo);
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "o:b:s:r:q:v:iEPACR:")) != -1) apply_option(c, o);
  const int operands = argc - optind;
  if (operands < 1) errx_(EX_USAGE_, "missing argument");
  if (operands > 1) errx_(EX_USAGE_, "unexpected argument");
  if (o->add && o->container_only) errx_(EX_USAGE_, "conflicting '-A' and '-C' options");
  if ((o->vfo.flags & 0x1) && (o->vfo.flags & 0x2))
    errx_(EX_USAGE_, "incompatible '-E' and '-P' options");
  if (o->vfo.reserve && o->vfo.quota && o->vfo.quota < o->vfo.reserve)
    errx_(EX_USAGE_, "quota must be larger than reserve");
  o->operand = argv[optind];
}

// The device's block node, its raw node and its name in the registry (the block node without
// "/dev/").
struct DeviceNames {
  char block[1024] = "/dev/disk", raw[1024] = "/dev/rdisk";
  const char* bsd() const { return strncmp(block, "/dev/", 5) == 0 ? block + 5 : block; }
};

// "[/dev/]diskN..." and "[/dev/]rdiskN..." name both nodes of the disk (up to the first white
// space); any other operand (an image file) stands for both.
void name_device(const char* operand, DeviceNames* d) {
  const char* rest = nullptr;
  if (strncmp(operand, "/dev/disk", 9) == 0)
    rest = operand + 9;
  else if (strncmp(operand, "disk", 4) == 0)
    rest = operand + 4;
  else if (strncmp(operand, "/dev/rdisk", 10) == 0)
    rest = operand + 10;
  else if (strncmp(operand, "rdisk", 5) == 0)
    rest = operand + 5;
  if (rest) {
    size_t n = 0;
    while (rest[n] && !isspace(static_cast<unsigned char>(rest[n]))) n++;
    snprintf(d->block, sizeof d->block, "/dev/disk%.*s", static_cast<int>(n), rest);
    snprintf(d->raw, sizeof d->raw, "/dev/rdisk%.*s", static_cast<int>(n), rest);
  } else {
    snprintf(d->block, sizeof d->block, "%s", operand);
    snprintf(d->raw, sizeof d->raw, "%s", operand);
  }
}

// Where the volume is made: the published container whose driver makes it (0: in user space,
// in the container just formatted), and whether it re-creates a volume or follows a fresh
// format (what a failure then says and undoes).
struct Target {
  rg_service_t container = 0;
  bool reformat = false, formatted = false;
};

// -A: the container published on the device (66 when there is none).
rg_service_t published_container(const Options& o, const DeviceNames& d) {
  rg_service_t container = container_of(d.bsd());
  if (!container) errx_(EX_NOINPUT_, "%s is not an Velk container", d.block);
  if (o.nx_given) warnx_("some non-applicable container options were ignored");
  return container;
}

// A volume's index in its container: the decimal digits at the end of the block path after an
// "s", less one; UINT32_MAX without them.
uint32_t volume_index(const char* block) {
  uint32_t index = UINT32_MAX;
  size_t k = strlen(block);
  while (k > 0 && isdigit(static_cast<unsigned char>(block[k - 1]))) k--;
  if (k < strlen(block) && k >= 2 && block[k - 1] == 's' && block[k - 2] != '/')
    index = static_cast<uint32_t>(strtoul(block + k, nullptr, 10)) - 1;
  return index;
}

// A device that is a volume of a published container: its driver clears the volume's place
// (method 1 with the index), which the new volume then takes. False for any other device.
bool reformat_volume(Options* o, const DeviceNames& d, Target* t) {
  rg_service_t svc = service_of(d.bsd());
  rg_registry_entry_t parent = 0;
  if (!(svc && RgObjectConformsTo(svc, "TavixVelkVolume") &&
        RgRegistryEntryGetParentEntry(svc, kRgServicePlane, &parent) == kRgReturnSuccess &&
        RgObjectConformsTo(parent, "TavixVelkContainer"))) {
    if (parent) RgObjectRelease(parent);
    if (svc) RgObjectRelease(svc);
    return false;
  }
  RgObjectRelease(svc);
  if (o->container_only) errx_(EX_NOINPUT_, "cannot nest Velk containers");
  const uint32_t index = volume_index(d.block);
  const int err = call_method(parent, 1, &index, sizeof index);
  if (err == ORV_EBUSY) hosting_report(d.block, d.bsd());
  if (err) errc_(EX_NOINPUT_, err, "unable to reformat %s", d.block);
  if (o->nx_given) warnx_("some non-applicable container options were ignored");
  o->vfo.index = index;
  t->reformat = true;
  t->container = parent;
  return true;
}

// Checks that the device opens (one hosting something is reported, 78) and erases the
// signatures of what it held.
void clear_device(const DeviceNames& d) {
  Window window;
  int fd = open_device(d.block, O_RDONLY | O_CLOEXEC, &window);
  if (fd < 0) {
    const int err = orv_errno();
    if (err == ORV_EBUSY) hosting_report(d.block, d.bsd());
    errc_(EX_NOINPUT_, err, "unable to open %s", d.block);
  }
  close(fd);
  fd = open_device(d.raw, O_RDWR | O_CLOEXEC, &window);
  if (fd < 0) errc_(EX_NOINPUT_, orv_errno(), "%s", d.block);
  const int err = wipe_signatures(fd, window);
  if (err) warnc_(err, "wipefs");
  close(fd);
}

// Formats the container on the raw node (73 on failure).
void format_container(const Options& o, const DeviceNames& d) {
  nx_t* nx = nullptr;
  int err;
  {
    // A line of the format's steps on a terminal (a large container takes a while).
    orv::Progress progress("formatting, step", NX_FORMAT_STEPS, orv::ProgressUnit::kSteps);
    nx_format_set_progress(
        [](void* p, uint32_t done, uint32_t) { static_cast<orv::Progress*>(p)->update(done); },
        &progress);
    err = nx_format(d.raw, &o.nfo, nullptr, &nx);
    nx_format_set_progress(nullptr, nullptr);
  }
  if (err) errc_(EX_CANTCREAT_, err, "unable to format %s", d.block);
  nx_unmount(nx);
}

// Makes the volume: through the driver's user client (method 0) in a published container, else
// in user space in the container on the device (an effaceable or encrypted volume needs the
// driver: 69). The error number.
int make_volume(rg_service_t container, const velk_format_options& vfo, const char* block) {
  int err = 0;
  if (container) {
    err = call_method(container, 0, &vfo, sizeof vfo);
    RgObjectRelease(container);
  } else {
    if (vfo.flags & 0x3) errx_(EX_UNAVAILABLE_, "container not published on %s", block);
    nx_mount_options nmo;
    nx_mount_options_parse(nullptr, &nmo);
    nx_t* nx = nullptr;
    err = nx_mount(block, &nmo, &nx);
    if (!err) {
      velk_t* v = nullptr;
      err = velk_newfs(nx, &vfo, &v);
      if (!err) obj_release(&v->velk_obj);
      nx_unmount(nx);
    }
  }
  return err;
}

// The run's status once the volume was made: 0, or the failure (73); a fresh container whose
// volume failed is wiped again.
int report_volume(int err, const Target& t, const DeviceNames& d) {
  if (!err) return 0;
  if (t.reformat) errc_(EX_CANTCREAT_, err, "unable to reformat volume %s", d.block);
  if (t.formatted) wipe(d.raw);
  errc_(EX_CANTCREAT_, err, "unable to format volume inside %s", d.block);
}

}  // namespace

static int run(int argc, char** argv) {
  Options opt;
  parse_options(argc, argv, &opt);
  DeviceNames dev;
  name_device(opt.operand, &dev);
  if (!confirm_prerelease_use()) return 1;
  // The container is ours alone while it is written (a mount or another writer has it: 78).
  int lock_fd = -1;
  if (!velkfs_claim_container(g_prog, dev.block, &lock_fd)) exit(EX_CONFIG_);
  Target target;
  if (opt.add) {
    target.container = published_container(opt, dev);
  } else if (!reformat_volume(&opt, dev, &target)) {
    clear_device(dev);
    format_container(opt, dev);
    target.formatted = true;
    if (opt.container_only) {
      if (opt.velk_given) warnx_("some non-applicable volume options were ignored");
      return 0;
    }
    target.container = container_of(dev.bsd());
  }
  return report_volume(make_volume(target.container, opt.vfo, dev.block), target, dev);
}

// The library's trace of a run goes to /var/log/velkmake.log and reaches standard error only
// when the run fails.
int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  g_prog = orv::cli_program_name(argc, argv, g_prog);
  if (const int s = orv::cli_standard_options(argc, argv, "velkmake", kUsage); s >= 0) return s;
  nxlog_to_program_log(orv::path("/var/log/velkmake.log").c_str());
  const int status = run(argc, argv);
  if (status != 0) nxlog_release_held();
  return status;
}
