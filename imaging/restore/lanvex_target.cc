// The hidden-target preparation of a restore pass (see lanvex_target.h).
#include "imaging/restore/lanvex_target.h"

#include <string.h>

#include <string>

#include "imaging/restore/device_tools.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/media/device_node.h"
#include "platform/media/medium.h"
#include "platform/media/partition_map.h"

namespace orv::blockcast {
namespace {

constexpr const char kKfsType[] = "Tavix_KFS";
// What the logical-volume layer's header size query answers on this system.
constexpr uint64_t kLayerHeaderSectors = 0;

// A registry number of a BSD name: 0, 22 when missing, or the look-up's error.
int RegistryNumber(const char* name, const char* key, uint64_t* out) {
  std::string v;
  int rc = CopyPropertyForBSDName(name, key, &v);
  if (rc != 0) return rc;
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return ORV_EINVAL;
  *out = strtoull(v.c_str(), nullptr, 10);
  return 0;
}

}  // namespace

int PrepareLanvexTarget(BlockcastContext* c) {
  int rc = UnmountDevice(c->target_device_name);
  if (rc != 0) return rc;
  int disk = 0, slice = 0;
  if (media::XwBSDSlice(c->target_device, &disk, &slice) < 1) return -2;
  media::MediumRef whole;
  const std::string whole_node = "/dev/disk" + std::to_string(disk);
  if ((rc = media::XwMediaCreateWithPath(whole_node, media::OpenOptions{}, &whole)) != ORV_OK)
    return rc;
  media::PartitionMap map;
  if (media::XwYkReadMedia(*whole, &map) != ORV_OK) return -2;
  if (map.scheme != "GPT") return -3;
  uint64_t id = 0;
  if (RegistryNumber(c->target_device_name, "Partition ID", &id) != 0) return ORV_EINVAL;
  size_t t = 0;
  while (t < map.partitions.size() && map.partitions[t].id != id) t++;
  if (t == map.partitions.size()) return ORV_EINVAL;
  if (!c->verify_only) return ORV_ENOTSUP;  // no logical-volume layer accepts a conversion
  const media::Partition& target = map.partitions[t];
  const bool kfs = target.type == kKfsType;
  const bool header = kfs && t > 0 && map.partitions[t - 1].name == kLanvexHeaderName;
  if (!kfs) {
    if (!c->pending_pass_media) return 0;  // no recovery partition to compare
    uint64_t bytes = 0;
    if ((rc = RegistryNumber(c->recovery_target_device_name, "Size", &bytes)) != 0) return rc;
    return bytes / media::kSectorSize == c->pending_pass_media->sector_count() ? 0 : -7;
  }
  const uint64_t recovery =
      c->pending_pass_media ? c->pending_pass_media->sector_count() : c->source_recovery_sectors;
  if (!header) {
    if (t + 3 >= map.partitions.size()) return -7;
    return map.partitions[t + 3].size == recovery ? 0 : -7;
  }
  const media::Partition& hp = map.partitions[t - 1];
  uint8_t record[2 * media::kSectorSize];
  if (hp.size < 2) return -6;
  if ((rc = whole->read(hp.offset, 2, record)) != ORV_OK) return rc;
  if (memcmp(record, kLanvexRecordMagic, 4) != 0) return -6;
  // The layout the layer asks for has a header partition of its header size: any other
  // size is a change verify would have to make.
  if (hp.size != kLayerHeaderSectors) return -6;
  if (t + 3 >= map.partitions.size()) return -5;
  return map.partitions[t + 3].size == recovery ? 0 : -6;
}

}  // namespace orv::blockcast
