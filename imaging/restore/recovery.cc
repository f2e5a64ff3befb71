#include "imaging/restore/recovery.h"

#include <stdio.h>

#include "platform/base/errors.h"
#include "platform/media/device_node.h"
#include "platform/media/partition_map.h"

namespace orv::blockcast {
namespace {

constexpr uint64_t kRecoveryMark = 1ull << 49;

uint64_t Align8(uint64_t v) { return v & ~uint64_t(7); }

}  // namespace

int PrepareRecoveryPartition(BlockcastContext* c) {
  int disk = 0, slice = 0;
  if (media::XwBSDSlice(c->target_device_name, &disk, &slice) < 2) return ORV_ENOTSUP;
  char whole[64];
  snprintf(whole, sizeof whole, "/dev/rdisk%d", disk);
  media::MediumRef m;
  media::OpenOptions o;
  o.writable = !c->verify_only;
  o.shared_writer = true;
  if (media::XwMediaCreateWithPath(whole, o, &m) != ORV_OK) return -7;
  media::PartitionMap map;
  int rc = media::XwYkReadMedia(*m, &map);
  if (rc == media::kNoMap) return ORV_ENOTSUP;  // would be a logical volume: not supported here
  if (rc != ORV_OK) return rc;
  if (map.scheme != "GPT") return -3;
  uint64_t R =
      c->pending_pass_media ? c->pending_pass_media->sector_count() : c->source_recovery_sectors;
  size_t ti = map.partitions.size();
  for (size_t i = 0; i < map.partitions.size(); i++)
    if (map.partitions[i].id == uint32_t(slice)) ti = i;
  if (ti == map.partitions.size()) {
    fprintf(stderr, "Couldn't find partition record for device %s, with partition ID %d.\n",
            c->target_device_name, slice);
    return ORV_ENXIO;
  }
  uint64_t end_of_media = Align8(map.last_usable + 1);
  media::Partition& t = map.partitions[ti];
  uint64_t S = t.offset, E = t.offset + t.size;
  bool changed = false;
  std::string recovery_guid;
  media::Partition* next = ti + 1 < map.partitions.size() ? &map.partitions[ti + 1] : nullptr;
  if (!next || next->type != "Tavix_Boot") {
    uint64_t limit = next ? Align8(next->offset) : end_of_media;
    if (limit < R || S > limit - R) return ORV_ENOSPC;
    uint64_t P = limit - R;
    if (E > P) t.size -= E - P;
    media::Partition rp;
    rp.type = "Tavix_Boot";
    rp.name = "Recovery HD";
    rp.offset = P;
    rp.size = R;
    rp.status = kRecoveryMark;
    map.partitions.insert(map.partitions.begin() + long(ti) + 1, rp);
    changed = true;
  } else if (next->size != R) {
    uint64_t B = next->size;
    if (B > R) {
      next->size = R;
    } else {
      uint64_t L =
          ti + 2 < map.partitions.size() ? Align8(map.partitions[ti + 2].offset) : end_of_media;
      if (L - next->offset >= R) {
        next->size = R;
      } else {
        if (next->offset + next->size - S <= R) return ORV_ENOSPC;
        next->offset = L - R;
        next->size = R;
        if (t.offset + t.size > next->offset) t.size = next->offset - t.offset;
      }
    }
    next->status |= kRecoveryMark;
    recovery_guid = next->guid;
    changed = true;
  } else {
    recovery_guid = next->guid;
  }
  if (c->verify_only) {
    if (changed) return -5;
  } else if (changed) {
    if ((rc = media::XwYkWriteMedia(*m, map)) != ORV_OK) return rc;
    if (recovery_guid.empty()) recovery_guid = map.partitions[ti + 1].guid;
  }
  std::string name;
  if (media::FindPartitionBSDName(disk, "UUID", recovery_guid, &name) != ORV_OK) {
    fprintf(stderr, "No RgMedia object found for GUID %s.  Device may have been open.\n",
            recovery_guid.c_str());
    return -6;
  }
  CopyText(c->recovery_target_device, "/dev/" + name);
  CopyText(c->recovery_target_device_name, name);
  // The target partition's identifier may have moved with the new map.
  int nd = 0, ns = 0;
  std::string tname;
  if (media::FindPartitionBSDName(disk, "UUID", map.partitions[ti].guid, &tname) == ORV_OK &&
      media::XwBSDSlice(tname, &nd, &ns) == 2) {
    CopyText(c->target_device, "/dev/" + tname);
    CopyText(c->target_device_name, tname);
  }
  return 0;
}

}  // namespace orv::blockcast
