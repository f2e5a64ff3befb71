// The adjust verb: a partition's type changed, its HFS Plus volume revealed, grown and
// checked.
#include <stdio.h>
#include <string.h>

#include "imaging/restore/cmdline.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/verbs/layout.h"
#include "platform/base/errors.h"
#include "platform/media/device_node.h"

namespace orv::blockcast {

// Works in two stages: the type is edited in the partition map through the whole disk, then the
// volume is revealed, grown and repaired through the partition's own node. A null or empty type
// skips the map edit but not the second stage.
int AdjustTarget(const char* target, const char* type) {
  std::string node = target, name = media::BSDNameOfNode(node);
  std::string content, uuid, whole;
  if (CopyPropertyForBSDName(name, "Content", &content) != 0) return ORV_ENOENT;
  // Only the Content lookup must succeed. Without a UUID no partition can be matched below, which
  // matters only if the type has to change.
  CopyPropertyForBSDName(name, "UUID", &uuid);
  CopyPropertyForBSDName(name, "Whole", &whole);
  if (whole == "true" || content == "Tavix_Lanvex") return LanvexQuery("adjust");
  int disk = 0, slice = 0;
  if (media::XwBSDSlice(name, &disk, &slice) != 2) return ORV_ENOENT;
  media::MediumRef m;
  media::OpenOptions o;
  o.writable = o.shared_writer = true;
  // The map belongs to the whole disk, so disk0s2 leads to /dev/disk0 here.
  int rc = media::XwMediaCreateWithPath("/dev/disk" + std::to_string(disk), o, &m);
  if (rc != ORV_OK) return rc;
  media::PartitionMap map;
  if ((rc = media::XwYkReadMedia(*m, &map)) != ORV_OK) return rc;
  if (type && *type) {
    std::string t = type;
    if (t == "hide")
      t = "Tavix_KFS";
    else if (t == "show")
      t = "Tavix_HFS";
    t = t.substr(0, 63);
    // A type equal to the current one needs no map write, so repeating a hide or show goes
    // straight on to the volume.
    if (t != content) {
      media::Partition* part = nullptr;
      for (auto& q : map.partitions)
        if (!uuid.empty() && q.guid == uuid) part = &q;
      if (!part) return ORV_EINVAL;
      if (map.scheme == "GPT" ? media::XwHumanToType(media::kSchemeGPT, t).empty()
                              : media::XwHumanToType(media::kSchemeMBR, t).empty())
        return ORV_EINVAL;  // a type the map cannot hold
      part->type = t;
      // Cleared so that the code of the old type does not stay beside the new name.
      part->type_code.clear();
      if ((rc = media::XwYkWriteMedia(*m, map)) != ORV_OK) return rc;
    }
  }
  m.reset();
  UnmountDevice(name);
  media::MediumRef vol;
  media::OpenOptions vo;
  vo.writable = vo.shared_writer = true;
  if ((rc = media::OpenDeviceNode(node, vo, &vol)) != ORV_OK) return rc;
  if ((rc = RevealAndGrowVolume(*vol, nullptr)) != 0) return rc;
  vol.reset();
  CheckProgressState state;
  state.label = target;
  // Any repair failure reaches the caller as ORV_ENXIO, whatever the repair itself returned.
  if (RepairDevice(node, false, false, 0, ReportCheckProgress, &state) != 0) {
    Warn("%s failed to verify", target);
    return ORV_ENXIO;
  }
  if (!g_puppet_strings) {
    printf("Adjust completed successfully\n");
    fflush(stdout);
  }
  return 0;
}

}  // namespace orv::blockcast
