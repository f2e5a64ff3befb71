// Device questions of the partition library: a node's block size and block count, the raw
// node rule, and the mounted file systems.
//
// The simulated device has no raw nodes of its own: a "/dev/rdisk..." entry is an image
// file or a link to a host block device, so the raw-node test accepts character devices,
// block devices and regular files (anything else, a directory say, is refused). A block or
// character device answers its sector size and byte size; an image file has 4096-byte
// blocks and its length (the rule of the Vomo library).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace libpartition {

bool is_raw_node(int fd);
// 0, or the platform error number.
int device_block_size(int fd, uint32_t* block_size);
int device_block_count(int fd, uint64_t* block_count);

// Test seam: a function answering the block size in place of the device (NULL restores the
// device's own answer). Host loop devices hold at most 4096-byte sectors.
using BlockSizeAnswer = int (*)(int fd, uint32_t* block_size);
void set_block_size_answer(BlockSizeAnswer fn);

struct Mount {
  std::string from;  // the mounted-from path ("/dev/disk0s1s1")
  std::string on;    // the mount point
  std::string type;
};
// Every mounted file system (the whole table, bounded by the platform's own limit): 0, or
// the platform error number.
int list_mounts(std::vector<Mount>* out);

// Argument vectors of the tools (the texts they point to are kept in `storage`).
std::vector<const char*> plusmake_vector(const char* device, const char* name, uint32_t block_size,
                                         bool journaled, bool p_flag,
                                         std::vector<std::string>* storage);
std::vector<const char*> velkmigrate_vector(const char* device, int slice, const char* mount_point,
                                            int commit, int statistics, long watchdog,
                                            std::vector<std::string>* storage);

}  // namespace libpartition
