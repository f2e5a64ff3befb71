// Device questions of the partition library: opening a disk node with its block size and
// block count, and the mounted file systems.
//
// A node with an entry of its own in the device directory (an image file or a link to a host
// block device) is opened as a descriptor; it must pass the raw-node test of the device layer
// when `raw` is asked, and its geometry is the device layer's (a block device's sector size,
// a file's preferred block size). A node without an entry is a simulated driver's (the Vomo
// view and its partitions): it is opened through the device layer's node provider, and its
// block size is its "Preferred Block Size" property (else 512-byte sectors).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace libpartition {

struct Device {
  orv::media::MediumRef medium;
  uint32_t block_size = 0;
  uint64_t block_count = 0;
};

enum class OpenFault { kNone, kOpen, kStat, kNotRaw, kBlockSize, kBlockCount };

// 0, or the platform error number with *fault telling which step failed.
int open_device(const char* node, bool writable, bool raw, Device* out, OpenFault* fault);

// Test seam: a function answering the block size in place of the device (NULL restores the
// device's own answer). Host loop devices hold at most 4096-byte sectors.
using BlockSizeAnswer = int (*)(uint32_t* block_size);
void set_block_size_answer(BlockSizeAnswer fn);
// Test seam: a function answering the block count in place of the device (NULL restores it).
using BlockCountAnswer = int (*)(uint64_t* block_count);
void set_block_count_answer(BlockCountAnswer fn);

// Whole blocks of a device: 0 or the error.
int read_blocks(const Device& d, uint64_t block, uint64_t count, void* buf);
int write_blocks(const Device& d, uint64_t block, uint64_t count, const void* buf);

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
