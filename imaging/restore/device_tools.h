// Device, volume and program utilities that the restore and the layout verbs share: the
// volume checker and the formatter run as programs of the device directory with their
// progress, the mount and registry look-ups of the simulated device, and the discard of
// byte extents.
//
// Results are 0 or an error number (platform numbering); a program's result is its exit
// status (1 for a signal or a failed wait). A node that is not under "/dev/" is refused with
// 9 before anything runs; a program the device directory lacks is said so and answers 2.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace orv::blockcast {

// Checks and their progress.
struct RepairProgressEvent {
  int kind;  // 0 progress, 1 status text, 2 error text
  int value;
  const char* text;
};
using RepairCallback = void (*)(const RepairProgressEvent& event, void* data);
struct CheckProgressState {
  int32_t last_percent = 0;
  std::string label;
};
void ReportCheckProgress(const RepairProgressEvent& event, void* state);
void PrintRepairDots(const RepairProgressEvent& event, void* data);
// The block restore's progress for the case-sensitive catalog rebuild: the "fsck" phase.
void ReportRepairProgress(const RepairProgressEvent& event, void* data);
int RepairDevice(const std::string& node, bool check_only, bool rebuild_catalog,
                 uint64_t cache_size, RepairCallback callback, void* data);
int FormatDevice(const std::string& node, const char* volume_name, bool case_sensitive);

// Mounts and registry look-ups of the simulated device.
int IsVolumeRootPath(const std::string& path, bool* is_root);
int GetDeviceOfPath(const std::string& path, std::string* device);
int CopyPropertyForBSDName(const std::string& name, const char* key, std::string* value);

// Discards byte extents {offset, length} of an open device or file (a device without the
// feature: 0, nothing done).
struct UnmapExtent {
  uint64_t offset, length;
};
int UnmapDeviceExtents(int fd, const std::vector<UnmapExtent>& extents);

}  // namespace orv::blockcast
