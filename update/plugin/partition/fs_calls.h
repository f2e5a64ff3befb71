// The status and resize calls of a mounted file system, as the library uses them.
//
// Status: the mounted-from device, whether the volume is journaled, its free bytes (all free
// blocks times the block size). Resize: the file-system control request 0x80086802 with the
// new size in bytes. Both go through the platform's calls for device mount points.
#pragma once

#include <stdint.h>

#include <string>

namespace libpartition {

inline constexpr unsigned long kHfsResizeVolume = 0x80086802ul;

struct MountStatus {
  std::string from;
  bool journaled = false;
  uint64_t free_bytes = 0;
};

// 0, or the platform error number (ORV_EINVAL when nothing is mounted there).
int mount_status(const char* mount_point, MountStatus* out);
int resize_mounted(const char* mount_point, uint64_t size);

}  // namespace libpartition
