// The "velk" mount call: decodes the mount data record and starts the volume's FUSE server in
// a process of its own, which outlives the caller. The caller waits until the server has
// mounted the directory or failed, and gets the server's result through a pipe.
#include "platform/velkfs/velkfs.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "container/volume/velk_lifecycle.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/velkfs/server.h"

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

// The server process: opens the volume, mounts and serves, unmounts the volume at the end.
[[noreturn]] void run_server(int fd, const std::string& device, const std::string& host_dir,
                             const velkfs_config& cfg, bool crypto_view) {
  velk_t* v = nullptr;
  int lock_fd = -1;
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
    int null;
  } c{fd, null};
  auto ready = [](void* p, int e) {
    auto* cc = static_cast<ctx_t*>(p);
    if (e == 0 && cc->null >= 0) dup2(0, 2);
    tell(&cc->fd, e);
  };
  if (crypto_view) {
    err = velkfs_serve_crypto_view(lock_fd, host_dir.c_str(), device.c_str(), cfg, ready, &c);
  } else {
    err = velkfs_serve(v, host_dir.c_str(), device.c_str(), cfg, ready, &c);
    nx_velk_unmount(v);
  }
  close(lock_fd);
  _exit(err ? 1 : 0);
}

// A mount table entry.
struct mount_entry {
  std::string point, type, source;
};

// Undoes the octal escapes of a mount table field.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The entries of the mount table, in its order (later entries stack over earlier ones).
template <typename Fn>
int each_mount(Fn fn) {
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) return orv_errno();
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    // id parent major:minor root point options ... - type source super-options
    std::vector<std::string> w;
    for (char* t = strtok(line, " \n"); t; t = strtok(nullptr, " \n")) w.emplace_back(t);
    size_t dash = 0;
    while (dash < w.size() && w[dash] != "-") dash++;
    if (w.size() < 5 || dash + 2 >= w.size()) continue;
    unsigned ma = 0, mi = 0;
    if (sscanf(w[2].c_str(), "%u:%u", &ma, &mi) != 2) continue;
    fn(static_cast<uint64_t>(makedev(ma, mi)),
       mount_entry{unescape_mount_field(w[4]), unescape_mount_field(w[dash + 1]),
                   unescape_mount_field(w[dash + 2])});
  }
  fclose(f);
  return 0;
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

constexpr const char* kServedType = "fuse.velk";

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

bool is_mount_point(const std::string& host_dir) {
  struct stat a{}, b{};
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
  if (kind != VELK_MOUNT_DEVICE && kind != VELK_MOUNT_SNAPSHOT && kind != VELK_MOUNT_CRYPTO_VIEW)
    return ORV_ENOTSUP;
  const std::string host_dir = orv::path(dir);
  struct stat st{};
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

  velkfs_config cfg{};
  cfg.readonly = (flags & ORV_MNT_RDONLY) != 0;
  cfg.ignore_owners = (flags & ORV_MNT_IGNORE_OWNERSHIP) != 0;
  cfg.owner_uid = rd32(rec + 280);
  cfg.owner_gid = rd32(rec + 284);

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
  struct statvfs s{};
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
