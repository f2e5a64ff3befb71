// File-system status and control calls on the device's mount points.
//
// StatFs answers for the file system holding `path` (a device path): the mount of the device's
// mount table (platform/system/mount_table.h) whose mount point is the longest whole-component
// prefix of the path. A mount recorded by the mount stand-ins of type "hfs" answers from the
// HFS Plus volume on its device node (read through the device layer, platform/media): the
// volume's allocation block size, total and free blocks (free and available alike), its
// file and folder counts, journaled when the recorded "journaled" flag says so, else from the
// volume header's journaled attribute. Any other mount, a real one of the kernel's table (a
// FUSE mount answers for itself) and a path on no mount answer with the host's statvfs of
// the path inside the device directory, with the mount's type and devices when there is one.
//
// FsControl takes the file-system control requests a mount point understands. For a recorded
// "hfs" mount at exactly `path`, kHFSResizeVolume (its argument a uint64_t byte size) resizes
// the volume on the device node in place: growth through HFSPlusResizeVolume
// (platform/media/hfs_grow.h) up to the node's size (ORV_EINVAL beyond it), a shrink only
// when no allocated block lies past the new end (else ORV_ENOSPC and nothing changes).
// Other requests answer ORV_ENOTTY; a kernel mount ORV_ENOTSUP; nothing mounted at the path
// ORV_EINVAL. Results are ORV_E* codes.
#pragma once

#include <stdint.h>

#include <string>

namespace orv::system {

// The resize request of an HFS Plus mount point (argument: the new size in bytes).
constexpr unsigned long kHFSResizeVolume = 0x80086802ul;

struct FsStat {
  uint32_t block_size = 0;
  uint64_t blocks = 0, free_blocks = 0, available_blocks = 0;
  uint64_t files = 0, free_files = 0;
  std::string type;  // "hfs", "velk", ... ("" when no mount holds the path)
  std::string from;  // the mounted device
  std::string on;    // the mount point
  bool read_only = false;
  bool journaled = false;
};

int StatFs(const std::string& path, FsStat* out);
int FsControl(const std::string& path, unsigned long request, void* data);

}  // namespace orv::system
