// File-system status and control on the device's mount points. See mount_stat.h.
#include "platform/system/mount_stat.h"

#include <sys/statvfs.h>

#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/media/hfs_grow.h"
#include "platform/media/hfsplus_layout.h"
#include "platform/system/mount_table.h"

namespace orv::system {
namespace {

constexpr uint32_t kJournaledBit = 1u << 13;

std::string trimmed(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool holds(const std::string& mount, const std::string& path) {
  if (mount == "/") return true;
  return path == mount || (path.size() > mount.size() &&
                           path.compare(0, mount.size(), mount) == 0 && path[mount.size()] == '/');
}

// The mount holding `path` (the last of the longest mount point), if any.
bool holder(const std::string& path, MountEntry* out) {
  std::vector<MountEntry> all;
  ListMounts(&all);
  size_t best = 0;
  bool found = false;
  for (const MountEntry& e : all) {
    if (holds(e.path, path) && (!found || e.path.size() >= best)) {
      *out = e;
      best = e.path.size();
      found = true;
    }
  }
  return found;
}

int hfs_stat(const MountEntry& e, FsStat* out) {
  media::MediumRef m;
  int rc = media::OpenDeviceNode(e.device, media::OpenOptions{}, &m);
  if (rc != ORV_OK) return rc;
  uint8_t h[512];
  if ((rc = media::XwMediaReadSectors(*m, 2, 1, h)) != ORV_OK) return rc;
  if (!media::hfsplus_layout::is_plus_or_x(uint16_t(h[0] << 8 | h[1]))) return ORV_EFTYPE;
  out->block_size = be32(h + 40);
  out->blocks = be32(h + 44);
  out->free_blocks = out->available_blocks = be32(h + 48);
  out->files = uint64_t(be32(h + 32)) + be32(h + 36);
  out->free_files = 0xFFFFFFFFull - be32(h + 64);
  out->journaled = e.journaled >= 0 ? e.journaled == 1 : (be32(h + 4) & kJournaledBit) != 0;
  return ORV_OK;
}

}  // namespace

int StatFs(const std::string& path, FsStat* out) {
  *out = FsStat{};
  const std::string p = trimmed(path);
  MountEntry e;
  const bool mounted = holder(p, &e);
  if (mounted) {
    out->type = e.type;
    out->from = e.device;
    out->on = e.path;
    out->read_only = e.read_only;
    if (!e.kernel && e.type == "hfs") return hfs_stat(e, out);
  }
  struct statvfs st {};
  if (statvfs(orv::path(p).c_str(), &st) != 0) return orv_errno();
  out->block_size = uint32_t(st.f_frsize ? st.f_frsize : st.f_bsize);
  out->blocks = st.f_blocks;
  out->free_blocks = st.f_bfree;
  out->available_blocks = st.f_bavail;
  out->files = st.f_files;
  out->free_files = st.f_ffree;
  if (st.f_flag & ST_RDONLY) out->read_only = true;
  return ORV_OK;
}

int FsControl(const std::string& path, unsigned long request, void* data) {
  MountEntry e;
  if (!FindMountAt(trimmed(path), &e)) return ORV_EINVAL;
  if (e.kernel) return ORV_ENOTSUP;
  if (request != kHFSResizeVolume || e.type != "hfs" || !data) return ORV_ENOTTY;
  if (e.read_only) return ORV_EROFS;
  const uint64_t bytes = *static_cast<const uint64_t*>(data);
  media::OpenOptions o;
  o.writable = true;
  media::MediumRef m;
  int rc = media::OpenDeviceNode(e.device, o, &m);
  if (rc != ORV_OK) return rc;
  const uint64_t sectors = bytes / media::kSectorSize;
  if (sectors > m->sector_count()) return ORV_EINVAL;
  rc = media::HFSPlusResizeVolume(*m, sectors, /*allow_shrink=*/true);
  return rc == ORV_ENOTSUP ? ORV_ENOSPC : rc;
}

}  // namespace orv::system
