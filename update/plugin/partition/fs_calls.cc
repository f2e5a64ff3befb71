/*
 * Passes status and resize requests for a mounted file system to the platform layer, refusing a
 * null path with ORV_EINVAL first.
 */
#include "update/plugin/partition/fs_calls.h"

#include "platform/base/errors.h"
#include "platform/system/mount_stat.h"

namespace libpartition {

int mount_status(const char* path, MountStatus* out) {
  if (path == nullptr) return ORV_EINVAL;
  orv::system::FsStat st;
  // An error returns before *out is touched, so the caller's earlier values survive.
  if (int err = orv::system::StatFs(path, &st)) return err;
  out->from = st.from;
  out->on = st.on;
  out->journaled = st.journaled;
  out->free_bytes = st.free_blocks * st.block_size;
  out->size_bytes = st.blocks * st.block_size;
  out->block_size = st.block_size;
  return 0;
}

int resize_mounted(const char* mount_point, uint64_t size) {
  if (mount_point == nullptr) return ORV_EINVAL;
  return orv::system::FsControl(mount_point, orv::system::kHFSResizeVolume, &size);
}

}  // namespace libpartition
