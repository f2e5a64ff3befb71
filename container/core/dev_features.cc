// The device-features probe. Linux has no disk features request and no device registry;
// the features word is derived for block devices and "external" comes from sysfs.
#include "container/core/dev_features.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "container/core/dev.h"
#include "container/core/nxlog.h"
#include "platform/base/errors.h"

namespace {

bool read_sysfs_u64(const std::string& path, unsigned long long* out) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  bool ok = fscanf(f, "%llu", out) == 1;
  fclose(f);
  return ok;
}

// Canonical sysfs directory of a device number, or "" when the kernel knows none.
std::string sysfs_dir(bool block, dev_t rdev) {
  char link[64];
  snprintf(link, sizeof link, "/sys/dev/%s/%u:%u", block ? "block" : "char", major(rdev),
           minor(rdev));
  char* real = realpath(link, nullptr);
  if (!real) return "";
  std::string dir(real);
  free(real);
  return dir;
}

// The disk features request: 0 and the word for a block device, else ENOTTY.
int disk_get_features(int fd, uint32_t* word) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISBLK(st.st_mode)) return ENOTTY;
  uint32_t w = DEV_FEATURE_BARRIER;
  std::string dir = sysfs_dir(true, st.st_rdev);
  if (!dir.empty()) {
    // A partition's queue attributes are its disk's.
    std::string qdir = dir + "/queue";
    if (access(qdir.c_str(), F_OK) != 0) qdir = dir + "/../queue";
    unsigned long long discard = 0;
    if (read_sysfs_u64(qdir + "/discard_max_bytes", &discard) && discard > 0) w |= DEV_FEATURE_TRIM;
  }
  *word = w;
  return 0;
}

// Walks from the device's own entry to its whole disk: a true "removable" attribute or
// an attachment through USB makes it external. The whole disk (the entry that has a
// queue) is the last one examined.
uint32_t sysfs_external(const std::string& dir) {
  std::string cur = dir;
  for (int depth = 0; depth < 2 && !cur.empty(); depth++) {
    unsigned long long removable = 0;
    if (read_sysfs_u64(cur + "/removable", &removable) && removable) return 1;
    if (cur.find("/usb") != std::string::npos) return 1;
    if (access((cur + "/queue").c_str(), F_OK) == 0) break;  // a whole disk: stop here
    if (access((cur + "/partition").c_str(), F_OK) != 0) break;
    size_t slash = cur.rfind('/');
    cur = slash == std::string::npos || slash == 0 ? std::string() : cur.substr(0, slash);
  }
  return 0;
}

}  // namespace

extern "C" int rg_get_device_features(int fd, uint32_t* features, uint32_t* writable,
                                      uint32_t* external) {
  uint32_t f = 0, w = 0, e = 0;

  int err = disk_get_features(fd, &f);
  if (err != 0) {
    f = 0;
    if (err != ENOTTY)
      NXLOG_ERROR("can't get features for device (%s)\n", orv_strerror(orv_from_errno(err)));
  }

  int mode = fcntl(fd, F_GETFL);
  if (mode < 0) {
    NXLOG_ERROR("can't get writable for device (%s)\n", orv_strerror(orv_errno()));
    w = 1;
  } else {
    int acc = mode & O_ACCMODE;
    w = (acc == O_WRONLY || acc == O_RDWR) ? 1 : 0;
  }

  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 0xb000) == 0x2000) {
    std::string dir = sysfs_dir(S_ISBLK(st.st_mode), st.st_rdev);
    if (dir.empty()) {
      NXLOG_INFO("fd %d is type %o rdev %d (%d, %d): I/O registry entry not found\n", fd,
                 (unsigned)(st.st_mode & S_IFMT), (int)st.st_rdev, (int)major(st.st_rdev),
                 (int)minor(st.st_rdev));
    } else {
      e = sysfs_external(dir);
    }
  }

  if (features) *features = f;
  if (writable) *writable = w;
  if (external) *external = e;
  return 0;
}
