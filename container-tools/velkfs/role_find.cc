// The role look-up of the container volume management library: reads the role of every
// volume superblock of a container (mounted read-only for the look-up).
#include <cstring>
#include <string>

#include "container-tools/velkfs/velkfs.h"
#include "container/core/nx.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"
#include "platform/plist/yk.h"

namespace {

// "/dev/diskN" of "/dev/diskNsM" (or the name itself).
std::string container_of(const std::string& dev) {
  size_t k = dev.size();
  while (k > 0 && dev[k - 1] >= '0' && dev[k - 1] <= '9') k--;
  if (k == dev.size() || k < 2 || dev[k - 1] != 's') return dev;
  const size_t base_end = k - 1;
  size_t j = base_end;
  while (j > 0 && dev[j - 1] >= '0' && dev[j - 1] <= '9') j--;
  // "/dev/disk3s2" gives "/dev/disk3"; a base that does not end in "disk" and digits leaves the
  // name whole.
  if (j == base_end || j < 4 || dev.compare(j - 4, 4, "disk") != 0) return dev;
  return dev.substr(0, base_end);
}

}  // namespace

// Names the volumes whose role shares at least one bit with role_bit, in slot order. On success
// the caller owns the array, which may be empty; on a later failure *out stays null.
int VelkVolumeRoleFind(const char* device, uint32_t role_bit, YkArrayRef* out) {
  if (!device || !out) return ORV_EINVAL;
  *out = nullptr;
  std::string dev = device;
  if (dev.compare(0, 5, "/dev/") != 0) dev = "/dev/" + dev;
  const std::string container = container_of(dev);
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  nmo.mount_flags |= NX_MNT_RDONLY;
  nx_t* nx = nullptr;
  int err = nx_mount(container.c_str(), &nmo, &nx);
  if (err) return err;
  YkMutableArrayRef names = YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks);
  // The superblock's count is capped at NX_MAX_FILE_SYSTEMS, so a larger stored value does not
  // extend the walk.
  const uint32_t max = std::min<uint32_t>(nx->nx_sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
  for (uint32_t slot = 0; slot < max && !err; slot++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[slot];
    if (!oid) continue;
    velk_t* v = nullptr;
    err = velk_get(nx, oid, 0, 0, &v);
    if (err) break;
    // Copied before the release, after which v may no longer be valid.
    const uint16_t role = v->sb->velk_role;
    obj_release(&v->velk_obj);
    if (!(role & role_bit)) continue;
    // Names count from 1: slot 0 is "s1". Empty slots keep their number, so a gap does not shift
    // later names.
    const std::string name = container + "s" + std::to_string(slot + 1);
    YkStringRef s =
        YkStringCreateWithCString(kYkAllocatorDefault, name.c_str(), kYkStringEncodingUTF8);
    YkArrayAppendValue(names, s);
    YkRelease(s);
  }
  // Reached on the error path too, as a failed velk_get only leaves the loop.
  nx_unmount(nx);
  if (err) {
    YkRelease(names);
    return err;
  }
  *out = names;
  return 0;
}
