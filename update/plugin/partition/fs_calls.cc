#include "update/plugin/partition/fs_calls.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/system/mount_table.h"
#include "update/plugin/partition/device_io.h"

namespace libpartition {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr uint32_t kJournaledBit = 1u << 13;

// A recorded mount: the HFS Plus header of the mounted device.
int recorded_status(const std::string& device, MountStatus* out) {
  Device dev;
  OpenFault fault;
  if (int err = open_device(device.c_str(), false, false, &dev, &fault)) return err;
  uint8_t h[1536];
  if (orv::media::XwMediaReadSectors(*dev.medium, 0, 3, h) != 0) return ORV_EIO;
  const uint8_t* v = h + 1024;
  if (!((v[0] == 'H' && v[1] == '+') || (v[0] == 'H' && v[1] == 'X'))) return ORV_EFTYPE;
  out->journaled = (be32(v + 4) & kJournaledBit) != 0;
  out->free_bytes = uint64_t{be32(v + 48)} * be32(v + 40);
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
