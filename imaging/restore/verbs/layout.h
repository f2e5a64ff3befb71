// The verbs of blockcast beside the restore: the test layout (partition and freeze, thaw,
// adjust), the device restore, the slurp and the image description, and the HFS Plus header
// edits they share (the device and volume utilities are the restore's: device_tools.h).
//
// Results are 0 or an error number (platform numbering), or a media framework code
// (negative): -5343 no suitable partition, -5344 not enough room, -5351 more than one
// candidate, -50 a bad layout, -43 no slice, -123 no HFS Plus volume. Every step that
// writes goes after every check that could refuse, so a refusal leaves the disk unchanged.
//
// On this system the logical-volume layer answers 45 (LanvexQuery); devices are the
// nodes of the simulated device (platform/media/device_node.h); a partition of a whole
// disk is checked on its own node "/dev/diskNsM" (the disk's sub-range) instead of an
// attached image range; the mount table is the device's (platform/system/mount_table.h:
// "/mount-table.plist" and real mounts inside the device directory).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "imaging/restore/context.h"
#include "imaging/restore/device_tools.h"
#include "platform/media/medium.h"
#include "platform/media/partition_map.h"

namespace orv::blockcast {

constexpr uint64_t kNotGiven = UINT64_MAX;
constexpr uint64_t kDefaultTestSectors = 0x200000;        // 1 GiB
constexpr uint64_t kMinCustomerSectors = 0xA00000;        // 5 GiB
constexpr uint64_t kMinShrunkCustomerSectors = 0x600000;  // 3 GiB
constexpr uint64_t kFormatThresholdSectors = 65536;
constexpr uint64_t kHiddenRetestBelow = 16;
constexpr uint64_t kGptRecoveryGap = 262144;  // 128 MiB left before a kept recovery on GPT
constexpr int kErrBadLayout = -50;
constexpr int kErrNoSlice = -43;
constexpr int kErrNoHFSPlus = -123;

// The logical-volume layer of this platform: every operation answers 45.
int LanvexQuery(const char* operation);

// Sizes of the test layout.
struct TestPartitionLayout {
  uint64_t test = 0, retest = 0, recovery = 0;
};
TestPartitionLayout EffectiveTestSizes(uint64_t test, uint64_t retest, uint64_t recovery);
// The customer's new size N for a partition of `size` sectors; the remainder r joins the
// recovery (or the retest when recovery is 0). 0 or -5344.
int ComputeTestLayout(uint64_t size, TestPartitionLayout* sizes, uint64_t* shrunk);

int RepartitionTarget(char (&target)[64], uint64_t test, uint64_t retest, uint64_t recovery,
                      bool freeze);
int AddTestPartitions(const std::string& whole_disk, int16_t* test_id, uint64_t test,
                      uint64_t retest, uint64_t recovery, int16_t customer_id,
                      uint64_t* customer_size, uint64_t* shrink_bytes);

int ThawTarget(const char* target, int mode, bool convert, uint64_t* modify_recovery,
               const std::vector<std::string>* extra_pvs);
int ThawDisk(const std::string& raw_disk, int mode, bool convert, uint64_t* modify_recovery,
             const std::vector<std::string>* extra_pvs, int slice, int16_t p);
int HideVolumeRange(const media::MediumRef& media, uint64_t offset, uint64_t count,
                    uint64_t* tidemark);
int MergePartitionIntoPrevious(std::string* device_name, uint64_t* merged_size, uint64_t* tidemark);
int CopyAttachedDeviceEntry(YkDictionaryRef attach_result, std::string* device_name);

int AdjustTarget(const char* target, const char* type);
int RestoreExactDevice(BlockcastContext* c);
int ValidateDeviceRestoreTarget(BlockcastContext* c);
int ValidateDeviceRestoreSource(BlockcastContext* c);

// The reading verbs: the device slurp onto a port and the image description.
int SlurpDevice(const char* device_path, uint16_t port, bool raw);
int DescribeImage(BlockcastContext* c);

// HFS Plus header edits for the layout verbs.
int ReadVolumeHeaderAllowHidden(media::Medium& m, uint8_t* header, bool* hidden);
int HideVolume(media::Medium& m);
int RevealAndGrowVolume(media::Medium& m, const uint8_t* identifier);
int GetVolumeTidemark(media::Medium& m, uint64_t* tidemark);

// The empty hooks of the whole-disk edits.
inline int PrepareWholeDisk(const std::string&) { return 0; }
inline int BeginPartitionEdit(const std::string&) { return 0; }
inline int EndPartitionEdit(const std::string&) { return 0; }
inline int SettleWholeDisk(const std::string&) { return 0; }

}  // namespace orv::blockcast
