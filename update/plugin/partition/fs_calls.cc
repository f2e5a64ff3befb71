#include "update/plugin/partition/fs_calls.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/system/mount_table.h"

namespace libpartition {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr uint32_t kJournaledBit = 1u << 13;

// A recorded mount: the HFS Plus header of the mounted device.
int recorded_status(const std::string& device, MountStatus* out) {
  const int fd = orv_open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  uint8_t h[512];
  const ssize_t n = pread(fd, h, sizeof h, 1024);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof h)) return ORV_EIO;
  if (!((h[0] == 'H' && h[1] == '+') || (h[0] == 'H' && h[1] == 'X'))) return ORV_EFTYPE;
  out->journaled = (be32(h + 4) & kJournaledBit) != 0;
  out->free_bytes = uint64_t{be32(h + 48)} * be32(h + 40);
  return 0;
}

}  // namespace

int mount_status(const char* mount_point, MountStatus* out) {
  orv::system::MountEntry m;
  if (mount_point == nullptr || !orv::system::FindMountAt(mount_point, &m)) return ORV_EINVAL;
  out->from = m.device;
  if (!m.kernel && m.type == "hfs") return recorded_status(m.device, out);
  struct statvfs sv {};
  if (statvfs(orv::path(mount_point).c_str(), &sv) != 0) return orv_errno();
  out->journaled = false;
  out->free_bytes = uint64_t{sv.f_bfree} * sv.f_frsize;
  return 0;
}

int resize_mounted(const char* mount_point, uint64_t /*size*/) {
  orv::system::MountEntry m;
  if (mount_point == nullptr || !orv::system::FindMountAt(mount_point, &m)) return ORV_EINVAL;
  return ORV_ENOTSUP;
}

}  // namespace libpartition
