// velkattach: mounts a volume, a snapshot of a mounted volume or the crypto view of a
// container at a directory through the mount call of type "velk", or switches the crypto
// context of a volume already mounted (-c with the option "update").
//
// `velkattach --unmount DIR` unmounts the volume at DIR and returns once its server has
// written the volume back and released the image (what plain umount does not wait for). A
// volume that cannot be written back (a full or failing disk) is left mounted, status 73.
// `-o commit=SECONDS` sets the commit interval (default 5); `-o allow_other` lets other users
// than the mounting one reach the mount (the kernel checks their access by the mode bits; FUSE
// allows it to root, to others only when its configuration does); -v lets the library's trace
// lines of the mount reach standard error (they always go to "/var/log/velkattach.log").
//
// Exit statuses: 0 success (also after a warning), 64 usage, 66 a device, role, snapshot
// source or mount point that cannot be used, 67 unknown user or group, 73 the mount call
// failed (or the unmount), 78 the crypto switch was refused.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container-tools/attach/attach_support.h"
#include "container-tools/velkfs/velkfs.h"
#include "container/core/nxlog.h"
#include "container/mount/nx_options.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk_register.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace {

const char* g_prog = "velkattach";
// The longest commit interval taken (a day).
constexpr unsigned long kMaxCommitS = 86400;

const char kUsage[] =
    "usage: velkattach [-o options] [-u UID] [-g GID] [-c|-C] [-s snapshot] <volume | device>  "
    "<directory>\n"
    "Mounts a Velk volume (device node, image file or ROLE=name) at a directory.\n"
    "  -o options   comma-separated mount options (rdonly for a read-only device, update, ...)\n"
    "  -u UID       owner of the files (number or user name)\n"
    "  -g GID       group of the files (number or group name)\n"
    "  -c           mount the crypto view of the container; with -o update, select the\n"
    "               volume whose key the crypto view mounted at <directory> uses\n"
    "  -C           mount the crypto view of the container (device path in the record)\n"
    "  -s snapshot  mount the named snapshot; <volume> is then the live volume's mount point\n"
    "  --help       print this text and exit\n"
    "  --version    print the version and exit\n";
bool g_snapshot_given = false;

constexpr int EX_USAGE_ = 64, EX_NOINPUT_ = 66, EX_NOUSER_ = 67, EX_CANTCREAT_ = 73,
              EX_CONFIG_ = 78;

[[noreturn]] void die(int status, int err, const char* fmt, ...) {
  if (status != 0) nxlog_release_held();  // the library's trace, then the message
  fprintf(stderr, "%s: ", g_prog);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  if (err) fprintf(stderr, ": %s", orv_strerror(err));
  fputc('\n', stderr);
  if (status == EX_USAGE_)
    fprintf(stderr,
            "%s: [-o options] [-u UID] [-g GID] [-c|-C] [-s snapshot] <volume | device>  "
            "<directory>\n",
            g_prog);
  // With -s the first operand is easily taken for the image or device: the usage says what
  // it is then.
  if (status == EX_USAGE_ && g_snapshot_given)
    fprintf(stderr, "%s: with -s, the first operand is the mount point of the live volume\n",
            g_prog);
  exit(status);
}

// A failed mount: its own message ("mount: ERROR"), then a hint line.
[[noreturn]] void die_hint(int status, int err, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void die_hint(int status, int err, const char* fmt, ...) {
  if (status != 0) nxlog_release_held();
  fprintf(stderr, "%s: mount: %s\n%s: ", g_prog, orv_strerror(err), g_prog);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(status);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A number in any base strtoul detects, or a name from the user or group data base.
bool owner_number(const char* s, bool group, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(s, &end, 0);
  if (*s && end && *end == 0 && errno == 0) {
    if (n > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(n);
    return *out != UINT32_MAX;
  }
  uint32_t id = 0;
  if (!attach_lookup_owner(s, group, &id)) return false;
  *out = id;
  return id != UINT32_MAX;
}

// Turns the first operand into a device path of at most size-1 characters.
void resolve_device(const char* operand, char* buf, size_t size) {
  if (strncasecmp(operand, "ROLE=", 5) == 0) {
    const char* name = operand + 5;
    const uint32_t role = attach_role_bit(name);
    if (!role) die(EX_USAGE_, 0, "Unknown role: %s", name);
    std::string root;
    const int r = attach_root_device(&root);
    if (r != 0) die(EX_NOINPUT_, 0, "statfs has failed, err %i", r);
    std::string first;
    const int st = attach_role_find(root.c_str(), role, &first);
    if (st == ATTACH_ROLE_NONE)
      die(EX_NOINPUT_, 0, "No volumes with role %s were found on disk %s", name, root.c_str());
    if (st == ATTACH_ROLE_BAD_NAME) die(EX_NOINPUT_, 0, "Unable to convert volume name");
    if (st != 0)
      die(EX_NOINPUT_, 0, "Failed to find a volume with role %s on disk %s, status: %x", name,
          root.c_str(), static_cast<unsigned>(st));
    if (first.size() >= size) die(EX_NOINPUT_, 0, "Unable to convert volume name");
    memcpy(buf, first.c_str(), first.size() + 1);
    return;
  }
  const char* rest = nullptr;
  if (strncmp(operand, "/dev/disk", 9) == 0)
    rest = operand + 9;
  else if (strncmp(operand, "disk", 4) == 0)
    rest = operand + 4;
  if (!rest) {
    snprintf(buf, size, "%s", operand);
    return;
  }
  size_t n = 0;
  while (rest[n] && !isspace(static_cast<unsigned char>(rest[n]))) n++;
  snprintf(buf, size, "/dev/disk%.*s", static_cast<int>(n), rest);
}

// Takes the server's own options out of an option list: "commit=SECONDS" (a positive whole
// number of seconds) and "allow_other"; the rest goes to the mount option parser.
std::string take_server_options(const char* list, uint32_t* commit_s, bool* allow_other) {
  std::string rest, item;
  const std::string all = list;
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    item = all.substr(at, comma - at);
    at = comma + 1;
    if (item.compare(0, 7, "commit=") == 0) {
      const char* v = item.c_str() + 7;
      char* end = nullptr;
      errno = 0;
      const unsigned long n = isdigit(static_cast<unsigned char>(*v)) ? strtoul(v, &end, 10) : 0;
      if (n == 0 || errno || !end || *end || n > kMaxCommitS)
        die(EX_USAGE_, 0, "invalid commit interval '%s' (seconds, 1 to %lu)", item.c_str(),
            kMaxCommitS);
      *commit_s = static_cast<uint32_t>(n);
      continue;
    }
    if (item == "allow_other") {
      *allow_other = true;
      continue;
    }
    if (!rest.empty()) rest.push_back(',');
    rest += item;
  }
  return rest;
}

int unmount_and_wait(const char* dir) {
  char mount_point[1024];
  if (!attach_realpath(dir, mount_point, sizeof mount_point))
    die(EX_NOINPUT_, orv_errno(), "mount point '%s'", dir);
  char waited[1024] = "";
  bool kept = false;
  const int err = orv_unmount_wait(mount_point, waited, sizeof waited, &kept);
  if (kept)
    die(EX_CANTCREAT_, err,
        "unmount '%s': the volume could not be written back and stays mounted (what it holds "
        "is not on the disk yet; umount would discard it)",
        dir);
  if (err == ORV_ETIMEDOUT)
    die(EX_CANTCREAT_, err, "unmount '%s': the server still holds %s", dir, waited);
  if (err) die(EX_CANTCREAT_, err, "unmount '%s'", dir);
  return 0;
}

// What the command line asks for: the mount option records, the crypto view (-c, -C), the
// trace (-v), the server's own options, the snapshot, the owner of the files (UINT32_MAX: not
// given) and the two operands.
struct Options {
  nx_mount_options nmo;
  velk_mount_options vmo;
  bool opt_c = false, opt_C = false, verbose = false, allow_other = false;
  uint32_t commit_s = 0;
  const char* snapshot = nullptr;
  uint32_t uid = UINT32_MAX, gid = UINT32_MAX;
  const char* source = nullptr;
  const char* target = nullptr;
};

// The value of an option letter that takes one: -o, -s, -u or -g.
void apply_value(char c, const char* val, Options* o) {
  if (c == 'o') {
    const std::string rest = take_server_options(val, &o->commit_s, &o->allow_other);
    if (rest.empty()) return;
    const char* bad = nx_or_velk_options_parse(rest.c_str(), nx_mount_options_parse_any, &o->nmo,
                                               velk_mount_options_parse_any, &o->vmo);
    if (bad) die(EX_USAGE_, 0, "unrecognized option '%s'", bad);
  } else if (c == 's') {
    o->snapshot = val;
    g_snapshot_given = true;
  } else if (c == 'u') {
    if (!owner_number(val, false, &o->uid)) die(EX_NOUSER_, 0, "invalid user name '%s'", val);
  } else {
    if (!owner_number(val, true, &o->gid)) die(EX_NOUSER_, 0, "unknown group name '%s'", val);
  }
}

// The letters of the option word argv[*i]: a letter that takes a value takes the rest of the
// word, else the next word (*i then moves on to it).
void apply_option_word(int argc, char** argv, int* i, Options* o) {
  for (const char* p = argv[*i] + 1; *p; p++) {
    const char c = *p;
    if (c == 'c') {
      o->opt_c = true;
      continue;
    }
    if (c == 'C') {
      o->opt_C = true;
      continue;
    }
    if (c == 'v') {
      o->verbose = true;
      continue;
    }
    if (c != 'o' && c != 's' && c != 'u' && c != 'g') die(EX_USAGE_, 0, "unknown option '-%c'", c);
    const char* val = p[1] ? p + 1 : (*i + 1 < argc ? argv[++*i] : nullptr);
    if (!val) die(EX_USAGE_, 0, "missing operand for '-%c'", c);
    apply_value(c, val, o);
    break;
  }
}

// The options and the two operands; a fault is a usage error (64), an unknown owner 67.
void parse_options(int argc, char** argv, Options* o) {
  nx_mount_options_parse(nullptr, &o->nmo);
  velk_mount_options_parse(nullptr, &o->vmo);
  int i = 1;
  for (; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == 0) break;
    if (strcmp(a, "--") == 0) {
      i++;
      break;
    }
    if (a[1] == '-') die(EX_USAGE_, 0, "unknown option '%s'", a);
    apply_option_word(argc, argv, &i, o);
  }
  // -v: the trace reaches standard error while the mount is made (the server then keeps its
  // log for what follows).
  if (o->verbose) nxlog_release_held();
  const int operands = argc - i;
  if (operands > 2) die(EX_USAGE_, 0, "unexpected argument");
  if (operands < 2) die(EX_USAGE_, 0, "missing argument");
  o->source = argv[i];
  o->target = argv[i + 1];
  if (o->opt_C && (o->opt_c || (o->vmo.mount_flags & ORV_MNT_UPDATE)))
    die(EX_USAGE_, 0, "conflicting crypto mount options");
}

// The device path of a mount or a crypto switch: the mount call's string reference to it is
// kept for the life of the process.
char g_device[1024];

// -c with -o update: the crypto view mounted at the target takes the key of the volume the
// source names (78 when the view refuses).
int switch_crypto(const Options& o) {
  char mount_point[1024];
  if (!attach_realpath(o.target, mount_point, sizeof mount_point))
    die(EX_NOINPUT_, orv_errno(), "mount point '%s'", o.target);
  resolve_device(o.source, g_device, sizeof g_device);
  uint8_t sw[64] = {};
  put32(sw + 56, 2);
  int err = attach_volume_uuid(g_device, sw + 16);
  if (err) die(EX_NOINPUT_, err, "switch crypto context");
  err = orv_fsctl(mount_point, VELK_FSCTL_SWITCH_CRYPTO, sw, 0);
  if (err) die(EX_CONFIG_, err, "switch crypto context");
  return 0;
}

// A mount call's record, its kind and the mount point it is made at.
struct MountRequest {
  uint8_t rec[VELK_MOUNT_DATA_SIZE] = {};
  char mount_point[1024];
  uint16_t kind = VELK_MOUNT_UPDATE;
};

// What a new mount shows: the crypto view of a container, a snapshot of the volume mounted at
// the source, or the volume the source names.
void describe_source(const Options& o, MountRequest* m) {
  uint8_t* rec = m->rec;
  if (o.opt_c || o.opt_C) {
    m->kind = VELK_MOUNT_CRYPTO_VIEW;
    if (o.opt_C) {
      resolve_device(o.source, reinterpret_cast<char*>(rec + 24), 128);
    } else {
      resolve_device(o.source, g_device, sizeof g_device);
      put32(rec, orv_mount_string_ref(g_device));
    }
  } else if (o.snapshot) {
    m->kind = VELK_MOUNT_SNAPSHOT;
    struct stat st {};
    if (attach_stat(o.source, &st) != 0)
      die(EX_NOINPUT_, orv_errno(), "invalid filesystem '%s'", o.source);
    // The snapshot is found through the volume mounted there: an image or a device
    // cannot stand for it.
    if (!S_ISDIR(st.st_mode))
      die(EX_NOINPUT_, 0,
          "-s %s: '%s' is not a directory; give the mount point of the live "
          "volume (velkattach -s SNAPSHOT MOUNTPOINT DIRECTORY)",
          o.snapshot, o.source);
    put32(rec + 20, static_cast<uint32_t>(st.st_dev));
    snprintf(reinterpret_cast<char*>(rec + 24), 256, "%.255s", o.snapshot);
  } else {
    m->kind = VELK_MOUNT_DEVICE;
    resolve_device(o.source, g_device, sizeof g_device);
    put32(rec, orv_mount_string_ref(g_device));
  }
}

// A new mount's mount point and the owner of its files: the one given, else nobody (99) when
// ownership is ignored, else the mount point's own.
void prepare_mount_point(const Options& o, MountRequest* m) {
  // A mount point left by a server that died is released first (the errors are the ones of
  // the checks below).
  orv_release_dead_mount(o.target);
  if (!attach_realpath(o.target, m->mount_point, sizeof m->mount_point))
    die(EX_NOINPUT_, orv_errno(), "mount point '%s'", o.target);
  uint32_t mp_uid = 0, mp_gid = 0;
  if (strcmp(m->mount_point, "/") != 0) {
    struct stat st {};
    if (attach_stat(m->mount_point, &st) != 0)
      die(EX_NOINPUT_, orv_errno(), "mount point '%s'", o.target);
    mp_uid = st.st_uid;
    mp_gid = st.st_gid;
  }
  const bool ignore = (o.vmo.mount_flags & ORV_MNT_IGNORE_OWNERSHIP) != 0;
  const uint32_t uid = o.uid != UINT32_MAX ? o.uid : ignore ? 99 : mp_uid;
  const uint32_t gid = o.gid != UINT32_MAX ? o.gid : ignore ? 99 : mp_gid;
  put32(m->rec + 280, uid);
  put32(m->rec + 284, gid);
}

// A failed mount call (73): the mount's own message stays as it is; a hint for the usual cause
// follows it.
[[noreturn]] void report_mount_failure(int err, const MountRequest& m, uint32_t flags) {
  if (m.kind == VELK_MOUNT_SNAPSHOT && err == ORV_EINVAL)
    die_hint(EX_CANTCREAT_, err,
             "-s needs the mount point of the live volume and a directory outside that volume");
  if (m.kind == VELK_MOUNT_DEVICE && !(flags & ORV_MNT_RDONLY) && orv_node_read_only(g_device))
    die_hint(EX_CANTCREAT_, err, "%s is a read-only device; mount it with -o rdonly", g_device);
  // An image file that is not there is named (device nodes of a container's volumes have no
  // file of their own, so only paths outside /dev are looked at).
  struct stat dst;
  if (err == ORV_ENOENT && m.kind == VELK_MOUNT_DEVICE && strncmp(g_device, "/dev/", 5) != 0 &&
      stat(orv::path(g_device).c_str(), &dst) != 0)
    die_hint(EX_CANTCREAT_, err, "%s: %s", g_device, orv_strerror(orv_errno()));
  die(EX_CANTCREAT_, err, "mount");
}

// Mounts (or, with -o update, updates the mount at the target) and says when the volume came
// up read-only without being asked to.
int mount_volume(const Options& o) {
  const uint32_t flags = o.vmo.mount_flags;
  MountRequest m;
  if (flags & ORV_MNT_UPDATE) {
    if (!attach_realpath(o.target, m.mount_point, sizeof m.mount_point))
      die(EX_NOINPUT_, orv_errno(), "mount point '%s'", o.target);
    put32(m.rec + 280, UINT32_MAX);
    put32(m.rec + 284, UINT32_MAX);
  } else {
    describe_source(o, &m);
    prepare_mount_point(o, &m);
  }
  m.rec[12] = static_cast<uint8_t>(m.kind);
  m.rec[13] = static_cast<uint8_t>(m.kind >> 8);
  put32(m.rec + 4, flags);
  put32(m.rec + 8, o.vmo.flags2);
  orv_velk_mount_settings(o.commit_s, o.verbose, o.allow_other);
  const int err = orv_mount("velk", m.mount_point, flags, m.rec);
  if (err) report_mount_failure(err, m, flags);
  if (!(flags & (ORV_MNT_UPDATE | ORV_MNT_RDONLY))) {
    bool ro = false;
    if (orv_statfs_readonly(m.mount_point, &ro) == 0 && ro)
      fprintf(stderr, "%s: %simplicitly mounted readonly\n", g_prog,
              m.kind == VELK_MOUNT_SNAPSHOT ? "snapshot " : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  g_prog = orv::cli_program_name(argc, argv, g_prog);
  if (const int s = orv::cli_standard_options(argc, argv, "velkattach", kUsage); s >= 0) return s;
  // The library's trace (this process's and the server's) goes to the log; a failure here
  // shows this process's part of it.
  nxlog_to_program_log(orv::path("/var/log/velkattach.log").c_str());
  if (argc == 3 && strcmp(argv[1], "--unmount") == 0) return unmount_and_wait(argv[2]);
  if (argc > 1 && strcmp(argv[1], "--unmount") == 0)
    die(EX_USAGE_, 0, "--unmount takes one directory");
  Options o;
  parse_options(argc, argv, &o);
  if ((o.vmo.mount_flags & ORV_MNT_UPDATE) && o.opt_c) return switch_crypto(o);
  return mount_volume(o);
}
