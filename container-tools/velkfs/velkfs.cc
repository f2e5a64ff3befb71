// The "velk" mount call: decodes the mount data record and starts the volume's FUSE server in
// a process of its own, which outlives the caller. The caller waits until the server has
// mounted the directory or failed, and gets the server's result through a pipe.
#include "container-tools/velkfs/velkfs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "container-tools/velkfs/holder.h"
#include "container-tools/velkfs/server.h"
#include "container/core/nx.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"

namespace {

std::mutex g_refs_lock;
std::vector<const char*> g_refs;

const char* string_of_ref(uint32_t ref) {
  std::lock_guard<std::mutex> g(g_refs_lock);
  if (ref == 0 || ref > g_refs.size()) return nullptr;
  return g_refs[ref - 1];
}

uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void tell(void* ctx, int err) {
  const int fd = *static_cast<int*>(ctx);
  if (fd < 0) return;
  ssize_t n;
  do n = write(fd, &err, sizeof err);
  while (n < 0 && errno == EINTR);
  close(fd);
  *static_cast<int*>(ctx) = -1;
}

uint32_t g_commit_s = 0;
bool g_verbose = false;
bool g_allow_other = false;

// Where the server's trace lines go: the device directory's log.
constexpr const char* kLogPath = "/var/log/velkattach.log";

int open_log() {
  const int fd = orv_open(kLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return open("/dev/null", O_WRONLY | O_CLOEXEC);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  return fd;
}

struct finish_ctx {
  velk_t* v;
};
// The end of the last volume's session: the volume and its container are unmounted (written
// back) while the mount point still exists; the lock is released once the mount point is.
// What the volume's unmount writes is committed before the container goes (the container's
// unmount reports no failure of its own): its error is the result.
int finish_volume(void* p, velk_t* last) {
  auto* f = static_cast<finish_ctx*>(p);
  int err = 0;
  if (last) {
    nx_t* nx = last->nx;
    velk_unmount(last);
    if (!nx->nx_readonly && nx->nx_tx) err = tx_finish(nx, TX_FINISH_WAIT | TX_FINISH_FULL);
    nx_unmount(nx);
  }
  f->v = nullptr;
  return err;
}

// The server process: opens the volume, mounts and serves, unmounts the volume at the end.
[[noreturn]] void run_server(int fd, const std::string& device, const std::string& host_dir,
                             velkfs_config cfg, bool crypto_view) {
  velk_t* v = nullptr;
  int lock_fd = -1;
  // Library trace lines go to the log (to the caller's standard error while it waits, when
  // asked for).
  const int log = open_log();
  if (log >= 0 && !g_verbose) dup2(log, 2);
  // The signals that end a volume's mount are taken by the server's loop: blocked before any
  // thread of the library starts.
  if (!crypto_view) {
    sigset_t ends;
    velkfs_end_signals(&ends);
    sigprocmask(SIG_BLOCK, &ends, nullptr);
  }
  int err = crypto_view ? velkfs_open_crypto_view(device.c_str(), cfg.readonly, &lock_fd)
                        : velkfs_open_volume(device.c_str(), cfg.readonly, &v, &lock_fd);
  if (err) {
    tell(&fd, err);
    _exit(1);
  }
  // The server keeps no terminal or pipe of the caller open.
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    if (null > 2) close(null);
  }
  struct ctx_t {
    int fd;
    int log;
    bool served;
  } c{fd, log, false};
  auto ready = [](void* p, int e) {
    auto* cc = static_cast<ctx_t*>(p);
    if (e == 0 && cc->log >= 0) dup2(cc->log, 2);
    cc->served = e == 0;
    tell(&cc->fd, e);
  };
  if (crypto_view) {
    err = velkfs_serve_crypto_view(lock_fd, host_dir.c_str(), device.c_str(), cfg, ready, &c);
  } else {
    finish_ctx f{v};
    cfg.commit_s = g_commit_s;
    cfg.finish = finish_volume;
    cfg.finish_ctx = &f;
    err = velkfs_serve(v, host_dir.c_str(), device.c_str(), cfg, ready, &c);
    // A serve that failed before its first session leaves the volume to unmount here (once
    // serving, the server writes back every volume it has, which may since be another
    // velk_t: an update to read-write mounts the volume anew).
    if (f.v && !c.served) nx_velk_unmount(f.v);
  }
  close(lock_fd);
  _exit(err ? 1 : 0);
}

using mount_entry = velkfs_mount_entry;

template <typename Fn>
int each_mount(Fn fn) {
  return velkfs_each_mount([&](const velkfs_mount_entry& e) { fn(e.dev, e); });
}

// The topmost mount of a device number; false when none.
bool mount_of_dev(uint64_t dev, mount_entry* out) {
  bool found = false;
  each_mount([&](uint64_t d, const mount_entry& e) {
    if (d == dev) {
      *out = e;
      found = true;
    }
  });
  return found;
}

constexpr const char* kServedType = VELKFS_MOUNT_TYPE;

// A snapshot view: the live volume's server, found by the device number of its file system,
// mounts the view itself.
int mount_snapshot_view(const uint8_t* rec, uint32_t flags, const std::string& host_dir,
                        const struct stat& dir_st) {
  const uint32_t devno = rd32(rec + 20);
  velkfs_view_arg a{};
  const size_t n = strnlen(reinterpret_cast<const char*>(rec + 24), 255);
  if (n == 0) return ORV_EINVAL;
  memcpy(a.name, rec + 24, n);
  if (host_dir.size() >= sizeof a.dir) return ORV_ENAMETOOLONG;
  memcpy(a.dir, host_dir.c_str(), host_dir.size());
  a.flags = flags;
  a.uid = rd32(rec + 280);
  a.gid = rd32(rec + 284);
  a.options = g_allow_other ? VELKFS_ARG_ALLOW_OTHER : 0;
  mount_entry live;
  if (!mount_of_dev(devno, &live) || live.type != kServedType) return ORV_EINVAL;
  // The server answers the mount's path walk itself: the directory must not lie on the
  // volume or on one of its views.
  mount_entry here;
  if (mount_of_dev(static_cast<uint64_t>(dir_st.st_dev), &here) && here.type == kServedType) {
    const std::string tail = "@" + live.source;
    if (static_cast<uint64_t>(dir_st.st_dev) == devno ||
        (here.source.size() > tail.size() &&
         here.source.compare(here.source.size() - tail.size(), tail.size(), tail) == 0))
      return ORV_EINVAL;
  }
  const int fd = open(live.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  int r;
  do r = ioctl(fd, velkfs_view_request(), &a);
  while (r < 0 && errno == EINTR);
  const int e = r < 0 ? orv_errno() : 0;
  close(fd);
  return e;
}

// A volume's FUSE mount at host_dir whose server has died (a live server always holds its
// container's lock; a dead one also leaves the directory "not connected") is detached, so that
// the directory below it can be mounted again. Returns whether one was released.
bool release_dead_mount(const std::string& host_dir) {
  char real[PATH_MAX];
  std::string point = host_dir;
  // realpath of the dead directory itself may fail: its parent is resolved.
  const size_t last = host_dir.find_last_not_of('/');
  const size_t cut = last == std::string::npos ? std::string::npos : host_dir.rfind('/', last);
  if (cut != std::string::npos) {
    const std::string parent = cut == 0 ? "/" : host_dir.substr(0, cut);
    if (realpath(parent.c_str(), real))
      point = std::string(real) + (std::string(real) == "/" ? "" : "/") +
              host_dir.substr(cut + 1, last - cut);
  }
  std::string source;
  bool ours = false;
  each_mount([&](uint64_t, const mount_entry& e) {
    if (e.point != point) return;
    ours = e.type == kServedType;  // the topmost entry counts
    source = e.source;
  });
  if (!ours) return false;
  struct stat st {};
  bool dead = stat(point.c_str(), &st) != 0 && errno == ENOTCONN;
  if (!dead) {
    int fd = -1;
    dead = velkfs_lock_container(source, &fd) == 0;
    if (fd >= 0) close(fd);
  }
  return dead && umount2(point.c_str(), MNT_DETACH) == 0;
}

// A volume of a container whose server is running (it holds the container's lock and has a
// volume mounted in the mount table): that server mounts it beside the others, asked on the
// root of one of them. Returns false (and leaves *result) when no such server is found, so
// that a server of its own is started.
bool mount_in_running_server(const std::string& device, const uint8_t* rec, uint32_t flags,
                             const std::string& host_dir, int* result) {
  int fd = -1;
  const int lk = velkfs_lock_container(device, &fd);
  if (fd >= 0) close(fd);
  if (lk != ORV_EBUSY) return false;
  // Held: by a server with a volume mounted, else by a program or a crypto view (16).
  *result = ORV_EBUSY;
  velkfs_volume_arg a{};
  if (device.size() >= sizeof a.device || host_dir.size() >= sizeof a.dir) {
    *result = ORV_ENAMETOOLONG;
    return true;
  }
  memcpy(a.device, device.c_str(), device.size());
  memcpy(a.dir, host_dir.c_str(), host_dir.size());
  a.flags = flags;
  a.uid = rd32(rec + 280);
  a.gid = rd32(rec + 284);
  a.options = g_allow_other ? VELKFS_ARG_ALLOW_OTHER : 0;
  // The mounts of servers that died are passed over ("not connected").
  for (const std::string& holder : velkfs_mounts_holding(device)) {
    const int dfd = open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    int r;
    do r = ioctl(dfd, velkfs_volume_request(), &a);
    while (r < 0 && errno == EINTR);
    const int e = r < 0 ? errno : 0;
    close(dfd);
    if (e == ENOTCONN) continue;
    // A crypto view answers no volume request: the container is busy.
    *result = e == ENOTTY || e == ENOSYS ? ORV_EBUSY : e ? orv_from_errno(e) : 0;
    return true;
  }
  return true;
}

// Remounts the FUSE mount at dir read-only or read-write (the kernel's side of an update).
// The mount's other flags stay as they are.
int remount_kernel(const std::string& dir, bool ro) {
  struct statvfs sv {};
  if (statvfs(dir.c_str(), &sv) != 0) return orv_errno();
  unsigned long f = MS_REMOUNT | (ro ? MS_RDONLY : 0);
  const std::pair<unsigned long, unsigned long> kept[] = {
      {ST_NOSUID, MS_NOSUID},          {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME},        {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
      {ST_SYNCHRONOUS, MS_SYNCHRONOUS}};
  for (const auto& [st, ms] : kept)
    if (sv.f_flag & st) f |= ms;
  return ::mount(nullptr, dir.c_str(), nullptr, f, nullptr) == 0 ? 0 : orv_errno();
}

// An update of the volume mounted at host_dir: the directory must hold a volume of this call
// (22 otherwise, also for a view or a crypto view). Its server checkpoints the container and
// switches the volume (server.h); the kernel's mount follows, made read-only before the server
// stops writing (so that a file open for writing refuses the switch with 16) and read-write
// after the server has started.
int update_mount(const std::string& host_dir, uint32_t flags) {
  char real[PATH_MAX];
  if (!realpath(host_dir.c_str(), real)) return orv_errno();
  bool served = false;
  each_mount([&](uint64_t, const mount_entry& e) {
    if (e.point == real) served = e.type == kServedType;  // the topmost entry counts
  });
  if (!served) return ORV_EINVAL;
  const bool ro = (flags & ORV_MNT_RDONLY) != 0;
  if (ro) {
    if (int e = remount_kernel(real, true)) return e;
  }
  velkfs_update_arg a{};
  a.flags = flags;
  int err = 0;
  const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = orv_errno();
  } else {
    int r;
    do r = ioctl(fd, velkfs_update_request(), &a);
    while (r < 0 && errno == EINTR);
    // Views and crypto views answer no update.
    if (r < 0) err = errno == ENOTTY || errno == ENOSYS ? ORV_EINVAL : orv_errno();
    close(fd);
  }
  if (err) {
    if (ro) remount_kernel(real, false);
    return err;
  }
  return ro ? 0 : remount_kernel(real, false);
}

bool is_mount_point(const std::string& host_dir) {
  struct stat a {
  }, b{};
  if (stat(host_dir.c_str(), &a) != 0) return false;
  if (stat((host_dir + "/..").c_str(), &b) != 0) return false;
  return a.st_dev != b.st_dev || a.st_ino == b.st_ino;
}

}  // namespace

uint32_t orv_mount_string_ref(const char* s) {
  std::lock_guard<std::mutex> g(g_refs_lock);
  for (size_t i = 0; i < g_refs.size(); i++)
    if (g_refs[i] == s) return static_cast<uint32_t>(i + 1);
  g_refs.push_back(s);
  return static_cast<uint32_t>(g_refs.size());
}

int orv_mount(const char* type, const char* dir, uint32_t flags, const void* data) {
  if (!type || !dir || !data) return ORV_EINVAL;
  if (strcmp(type, "velk") != 0) return ORV_ENODEV;
  const auto* rec = static_cast<const uint8_t*>(data);
  const uint16_t kind = static_cast<uint16_t>(rec[12] | rec[13] << 8);
  if (kind != VELK_MOUNT_UPDATE && kind != VELK_MOUNT_DEVICE && kind != VELK_MOUNT_SNAPSHOT &&
      kind != VELK_MOUNT_CRYPTO_VIEW)
    return ORV_ENOTSUP;
  const std::string host_dir = orv::path(dir);
  if (kind == VELK_MOUNT_UPDATE) return update_mount(host_dir, flags);
  struct stat st {};
  release_dead_mount(host_dir);
  if (stat(host_dir.c_str(), &st) != 0) return orv_errno();
  if (!S_ISDIR(st.st_mode)) return ORV_ENOTDIR;
  if (is_mount_point(host_dir)) return ORV_EBUSY;
  if (kind == VELK_MOUNT_SNAPSHOT) {
    char real[PATH_MAX];
    if (!realpath(host_dir.c_str(), real)) return orv_errno();
    return mount_snapshot_view(rec, flags, real, st);
  }
  // The device path: by reference, or for a crypto view also inline in the name area.
  std::string device;
  if (const char* dev = string_of_ref(rd32(rec))) {
    device.assign(dev, strnlen(dev, PATH_MAX));
  } else if (kind == VELK_MOUNT_CRYPTO_VIEW && rd32(rec) == 0) {
    device.assign(reinterpret_cast<const char*>(rec + 24),
                  strnlen(reinterpret_cast<const char*>(rec + 24), 127));
  }
  if (device.empty()) return ORV_EINVAL;

  if (kind == VELK_MOUNT_DEVICE) {
    char real[PATH_MAX];
    if (!realpath(host_dir.c_str(), real)) return orv_errno();
    int result = 0;
    if (mount_in_running_server(device, rec, flags, real, &result)) return result;
  }

  velkfs_config cfg{};
  cfg.readonly = (flags & ORV_MNT_RDONLY) != 0;
  cfg.ignore_owners = (flags & ORV_MNT_IGNORE_OWNERSHIP) != 0;
  cfg.owner_uid = rd32(rec + 280);
  cfg.owner_gid = rd32(rec + 284);
  cfg.allow_other = g_allow_other;

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return orv_errno();
  const pid_t first = fork();
  if (first < 0) {
    const int e = orv_errno();
    close(p[0]);
    close(p[1]);
    return e;
  }
  if (first == 0) {
    close(p[0]);
    setsid();
    const pid_t second = fork();
    if (second != 0) _exit(second < 0 ? 1 : 0);
    run_server(p[1], device, host_dir, cfg, kind == VELK_MOUNT_CRYPTO_VIEW);
  }
  close(p[1]);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int result = ORV_EIO;
  ssize_t n;
  do n = read(p[0], &result, sizeof result);
  while (n < 0 && errno == EINTR);
  close(p[0]);
  if (n != static_cast<ssize_t>(sizeof result)) return ORV_EIO;
  return result;
}

unsigned long velkfs_view_request() { return _IOW('J', 0x25, velkfs_view_arg); }
unsigned long velkfs_volume_request() { return _IOW('J', 0x26, velkfs_volume_arg); }
unsigned long velkfs_update_request() { return _IOW('J', 0x27, velkfs_update_arg); }

int orv_release_dead_mount(const char* dir) {
  if (!dir) return ORV_EINVAL;
  const std::string host_dir = orv::path(dir);
  release_dead_mount(host_dir);
  struct stat st {};
  return stat(host_dir.c_str(), &st) == 0 ? 0 : orv_errno();
}

void orv_velk_mount_settings(uint32_t commit_s, bool verbose, bool allow_other) {
  g_commit_s = commit_s;
  g_verbose = verbose;
  g_allow_other = allow_other;
}

int orv_unmount_wait(const char* dir, char* waited_for, size_t size, bool* kept) {
  if (kept) *kept = false;
  if (!dir) return ORV_EINVAL;
  const std::string host_dir = orv::path(dir);
  char real[PATH_MAX];
  if (!realpath(host_dir.c_str(), real)) return orv_errno();
  // The mount's source names the container; its lock file is opened before the unmount so
  // that the wait finds the same file whatever happens to the directory.
  std::string source;
  each_mount([&](uint64_t, const mount_entry& e) {
    if (e.point == real) source = e.type == kServedType ? e.source : std::string();
  });
  if (source.empty()) return ORV_EINVAL;
  const std::string lock_file = velkfs_lock_file(source);
  const int fd = orv_open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  if (waited_for && size) snprintf(waited_for, size, "%s", lock_file.c_str());
  std::string container;
  uint32_t slot = 0;
  const bool volume = velkfs_volume_of(source, &container, &slot);
  // The volume's changes are committed first (a sync of its root directory). When that fails
  // nothing is unmounted: what could not be written stays with the server, and a later unmount
  // (a full disk given room) writes it.
  if (volume) {
    const int dfd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      int r;
      do r = fsync(dfd);
      while (r < 0 && errno == EINTR);
      // A server that does not serve fsync (a crypto view) or is gone has nothing to write.
      const int e = r < 0 && errno != ENOSYS && errno != ENOTCONN ? orv_errno() : 0;
      close(dfd);
      if (e) {
        close(fd);
        if (kept) *kept = true;
        return e;
      }
    }
  }
  if (umount2(real, 0) != 0) {
    const int e = orv_errno();
    close(fd);
    return e;
  }
  // The server holds the volume's byte lock until the volume is written back and the mount
  // point released (and the container's lock until then when it was its last volume); a
  // mount of another kind holds the container's lock.
  const auto deadline = orv::clk::Deadline::after(std::chrono::seconds(VELKFS_UNMOUNT_WAIT_S));
  int err = ORV_ETIMEDOUT;
  while (!deadline.expired()) {
    if (volume ? !velkfs_volume_held(fd, slot) : flock(fd, LOCK_SH | LOCK_NB) == 0) {
      err = 0;
      break;
    }
    if (!volume && errno != EWOULDBLOCK && errno != EINTR) {
      err = orv_errno();
      break;
    }
    orv_sleep_ms(20);
  }
  close(fd);
  return err;
}

int orv_unmount(const char* dir) {
  if (!dir) return ORV_EINVAL;
  const std::string host_dir = orv::path(dir);
  if (umount2(host_dir.c_str(), 0) != 0) return orv_errno();
  return 0;
}

unsigned long orv_fsctl_linux_request(unsigned long request) {
  const unsigned long size = (request >> 16) & 0x1fff;
  unsigned long dir = 0;
  if (request & 0x80000000ul) dir |= _IOC_WRITE;
  if (request & 0x40000000ul) dir |= _IOC_READ;
  return _IOC(dir, (request >> 8) & 0xff, request & 0xff, size);
}

int orv_fsctl(const char* path, unsigned long request, void* data, uint32_t) {
  if (!path) return ORV_EINVAL;
  request = orv_fsctl_linux_request(request);
  const int fd = orv_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return orv_errno();
  int r;
  do r = ioctl(fd, request, data);
  while (r < 0 && errno == EINTR);
  const int e = r < 0 ? orv_errno() : 0;
  close(fd);
  return e;
}

int orv_statfs_readonly(const char* path, bool* out) {
  struct statvfs s {};
  if (!path || statvfs(orv::path(path).c_str(), &s) != 0) return path ? orv_errno() : ORV_EINVAL;
  *out = (s.f_flag & ST_RDONLY) != 0;
  return 0;
}

int orv_statfs_mntfrom(const char* path, char* out, size_t size) {
  if (!path || !out || size == 0) return ORV_EINVAL;
  char real[PATH_MAX];
  if (!realpath(orv::path(path).c_str(), real)) return orv_errno();
  // The longest mount point that holds the path is its file system (the table's later
  // entries stack over earlier ones at the same point).
  std::string best_point, best_from;
  const std::string r = real;
  const int err = each_mount([&](uint64_t, const mount_entry& e) {
    const std::string& point = e.point;
    const bool holds = point == "/" || r == point ||
                       (r.size() > point.size() && r.compare(0, point.size(), point) == 0 &&
                        r[point.size()] == '/');
    if (holds && point.size() >= best_point.size()) {
      best_point = point;
      best_from = e.source;
    }
  });
  if (err) return err;
  if (best_from.empty()) return ORV_ENOENT;
  if (best_from.size() >= size) return ORV_ENAMETOOLONG;
  memcpy(out, best_from.c_str(), best_from.size() + 1);
  return 0;
}
