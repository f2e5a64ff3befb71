// The container volume library's resize as blockcast calls it after a Velk restore: the
// container on the device is mounted read-write, resized to the given byte size in whole
// container blocks, and unmounted (the unmount writes the final checkpoint).
#include <stdint.h>

#include "container/core/nx.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/resize/nx_blockout.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"

extern "C" int VelkContainerResize(const char* device, uint64_t size) {
  if (!device || !*device) return ORV_EINVAL;
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  nx_t* nx = nullptr;
  int err = nx_mount(device, &nmo, &nx);
  if (err) return err;
  const uint32_t block_size = nx->nx_sb->nx_block_size;
  const uint64_t blocks = block_size ? size / block_size : 0;
  if (blocks == 0)
    err = ORV_EINVAL;
  else if (blocks != nx->nx_sb->nx_block_count)
    err = nx_resize(nx, blocks);
  nx_unmount(nx);
  return err;
}
