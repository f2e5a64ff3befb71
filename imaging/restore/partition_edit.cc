// Changing the type and size of one partition of the target disk in place.
#include "imaging/restore/partition_edit.h"

#include "platform/base/errors.h"
#include "platform/media/device_node.h"
#include "platform/media/partition_map.h"

namespace orv::blockcast {

int RetypePartition(const std::string& disk, uint32_t* id, const char* type, uint64_t size) {
  media::MediumRef m;
  media::OpenOptions o;
  o.writable = true;
  int rc = media::XwMediaCreateWithPath("/dev/r" + disk.substr(0, 63), o, &m);
  if (rc != ORV_OK) return rc;
  media::PartitionMap map;
  if ((rc = media::XwYkReadMedia(*m, &map)) != ORV_OK) return rc == media::kNoMap ? 22 : rc;
  media::Partition* part = nullptr;
  for (auto& p : map.partitions)
    if (p.id == *id) part = &p;
  if (!part) return media::kNoSuchPartition;
  std::string guid = part->guid;
  if (type) {
    std::string t = type;
    if (map.scheme != "TXM" && t == "Tavix_HFSX") t = "Tavix_HFS";
    part->type = t;
    part->type_code.clear();
  }
  if (size) {
    if (map.scheme == "GPT" && media::XwHumanToType(media::kSchemeGPT, part->type) ==
                                   "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" &&
        size % 2048 != 0)
      return -206;
    part->size = size;
  }
  rc = media::XwYkWriteMedia(*m, map);
  if (rc == media::kNoRoom) return 9;  // the size asked for cannot be granted
  if (rc != ORV_OK) return rc;
  for (const auto& p : map.partitions)
    if (p.guid == guid) *id = p.id;
  return 0;
}

}  // namespace orv::blockcast
