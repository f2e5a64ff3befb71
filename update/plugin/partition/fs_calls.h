// The status and resize calls of a mounted file system, as the library uses them (the
// platform's calls for device mount points).
//
// Status: the mounted-from device, whether the volume is journaled, its free bytes (all free
// blocks times the block size), its size in bytes (all blocks times the block size) and its
// block size. Resize: the file-system control request 0x80086802 with the
// new size in bytes.
#pragma once

#include <stdint.h>

#include <string>

namespace libpartition {

struct MountStatus {
  std::string from;
  std::string on;
  bool journaled = false;
  uint64_t free_bytes = 0;
  uint64_t size_bytes = 0;
  uint32_t block_size = 0;
};

// 0, or the platform error number.
int mount_status(const char* path, MountStatus* out);
int resize_mounted(const char* mount_point, uint64_t size);

}  // namespace libpartition
