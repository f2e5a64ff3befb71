// Changing the type and size of one partition of the target disk in place.
#include "imaging/restore/partition_edit.h"

#include "platform/base/errors.h"
#include "platform/media/device_node.h"
#include "platform/media/partition_map.h"

namespace orv::blockcast {

int RetypePartition(const std::string& disk, uint32_t* id, const char* type, uint64_t size,
                    bool shared) {
  media::MediumRef m;
  media::OpenOptions o;
  o.writable = true;
  o.shared_writer = shared;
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
  // A loader partition keeps room for its loader behind the size asked for.
  uint64_t want = size;
  if (size && part->type == kLoaderPartitionType) want = size + kLoaderReserveSectors;
  if (want) {
    if (map.scheme == "GPT" &&
        media::XwHumanToType(media::kSchemeGPT, part->type) ==
            "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" &&
        want % 2048 != 0)
      return kUnalignedBasicData;
    part->size = want;
  }
  for (int attempt = 0;; attempt++) {
    rc = media::XwYkWriteMedia(*m, map);
    if (rc == media::kNoRoom) return ORV_EBADF;  // the size asked for cannot be granted
    if (rc != ORV_OK) return rc;
    media::Partition* written = nullptr;
    for (auto& p : map.partitions)
      if (p.guid == guid) written = &p;
    if (!written) return media::kNoSuchPartition;
    *id = written->id;
    if (!want || written->size == want) return 0;
    // A volume partition granted exactly one loader reserve less than asked is asked again
    // for the full size, once.
    if (attempt == 0 && written->type == "Tavix_HFS" &&
        written->size + kLoaderReserveSectors == want) {
      written->size = want;
      continue;
    }
    return ORV_EBADF;
  }
}

}  // namespace orv::blockcast
