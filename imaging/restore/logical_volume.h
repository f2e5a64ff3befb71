// The logical-volume description of a device and the helpers around it.
//
// On this system logical volumes are described by the device registry (the keys are listed
// in platform/registry/registry.h): a logical volume is a media entry with "LV UUID" and
// "LV Group"; its physical volumes are the media entries whose "PV Group" names that group,
// each with "PV UUID", "PV Throughput" and "PV Seek". The status queries of the layer itself
// (LanvexQuery) still answer 45.
//
// CopyLogicalVolumeInfo(device, description, chosen, stop_at_first) builds {"LVUUID",
// "PV Array": [{"PV UUID", "PV BSDName", "PV Throughput", "PV Seek", "PV Size"}]}; "PV Size"
// is the size in sectors of the physical volume's partition in its whole disk's map. A
// physical volume whose next partition is "Tavix_Boot" and carries the recovery mark (bit
// 49 of "Status") or holds at least kRecoveryPVSectors sectors is the chosen one (with
// stop_at_first the walk ends there). Results: 0; 45 when the device is no logical volume
// (or unknown); 22 without a group or physical volumes, or a physical volume without its
// keys or partition; the error of reading a map.
//
// CopyFirstPhysicalVolumeName scores each "PV Array" entry (10 for the first of greatest
// "PV Size", 10 for "PV Throughput" 0, 10 for "PV Seek" 0) and answers the "PV BSDName" of
// the first with the highest score, or of the first entry when all score 0; "" for none.
//
// PartitionTypesEqual compares two type names by the scheme's type codes; IsRecoveryBootFile
// tells the copier to skip the recovery boot folder ("com.tavix.recovery.boot") itself.
#pragma once

#include <string>

#include "platform/plist/yk_ref.h"

namespace orv::blockcast {

inline constexpr uint64_t kRecoveryPVSectors = 1269532;
inline constexpr uint64_t kRecoveryMarkBit = 1ull << 49;

int CopyLogicalVolumeInfo(const std::string& device_name, yk::Ref<YkDictionaryRef>* description,
                          std::string* chosen_pv, bool stop_at_first);
std::string CopyFirstPhysicalVolumeName(YkDictionaryRef description);
bool PartitionTypesEqual(const std::string& a, const std::string& b, int scheme);
bool IsRecoveryBootFile(const std::string& path);

}  // namespace orv::blockcast
