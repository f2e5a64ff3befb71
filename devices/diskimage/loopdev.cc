// Loop-device attach and detach (see loopdev.h).
#include "devices/diskimage/loopdev.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/clock/clock.h"

namespace orv::loopdev {
namespace {

// Attempts when another process configures the free device first.
constexpr int kAttachAttempts = 16;
constexpr unsigned kLoopMajor = 7;

int open_loop(int n, std::string* path) {
  *path = "/dev/loop" + std::to_string(n);
  int fd = open(path->c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // A new device whose node the host's /dev did not make.
    if (mknod(path->c_str(), S_IFBLK | 0600, makedev(kLoopMajor, static_cast<unsigned>(n))) == 0)
      fd = open(path->c_str(), O_RDWR | O_CLOEXEC);
  }
  return fd;
}

}  // namespace

bool available() {
  int fd = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int attach(int backing_fd, std::string* host_path) {
  return attach_range(backing_fd, 0, 0, false, host_path);
}

int attach_range(int backing_fd, uint64_t offset, uint64_t length, bool read_only,
                 std::string* host_path) {
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) return orv_from_errno(errno);
  int err = ORV_EBUSY;
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) {
      err = orv_from_errno(errno);
      break;
    }
    std::string path;
    int fd = open_loop(n, &path);
    if (fd < 0) {
      err = orv_from_errno(errno);
      break;
    }
    struct loop_config cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.fd = static_cast<uint32_t>(backing_fd);
    cfg.info.lo_offset = offset;
    cfg.info.lo_sizelimit = length;
    if (read_only) cfg.info.lo_flags |= LO_FLAGS_READ_ONLY;
    int r = ioctl(fd, LOOP_CONFIGURE, &cfg);
    int e = errno;
    close(fd);
    if (r == 0) {
      close(ctl);
      *host_path = path;
      return ORV_OK;
    }
    err = orv_from_errno(e);
    if (e != EBUSY) break;
  }
  close(ctl);
  return err;
}

bool is_loop(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == kLoopMajor;
}

int clear_fd(int fd) { return ioctl(fd, LOOP_CLR_FD, 0) == 0 ? ORV_OK : orv_from_errno(errno); }

bool wait_released(dev_t rdev, int64_t device_ms) {
  if (major(rdev) != kLoopMajor) return true;
  std::string backing = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" +
                        std::to_string(minor(rdev)) + "/loop/backing_file";
  const auto deadline = orv::clk::now() + std::chrono::milliseconds(device_ms);
  for (;;) {
    if (access(backing.c_str(), F_OK) != 0) return true;
    if (orv::clk::now() >= deadline) return false;
    orv_sleep_ms(10);
  }
}

int detach(const std::string& host_path) {
  int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return orv_from_errno(errno);
  int r = is_loop(fd) ? clear_fd(fd) : ORV_EINVAL;
  close(fd);
  return r;
}

}  // namespace orv::loopdev
