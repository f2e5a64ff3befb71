// The HFS Plus metadata walker: iterate_plusharvest hands every byte range of an HFS Plus
// volume that holds file-system metadata (both volume headers, the journal info block and the
// journal, the special files, the overflow extents of the system files, symbolic-link data and
// fork-stored attributes) to a callback. It only reads the volume.
//
// Device paths are those of the device directory: "/dev/diskN..." is walked through its raw
// node "/dev/rdiskN..." (the block node when the raw one has no entry of its own); a character
// device is used as it is. Every failure is returned (it runs inside the daemon): 0 when every
// range was reported, the callback's non-zero result when it stopped the walk, ORV_EINVAL when
// the two volume headers disagree or the path fits no device pattern, ORV_EIO when a header or
// the journal info block cannot be read, ORV_ENOMEM without memory, or the system error of the
// open.
// Every walk over nodes stops after the tree's node count.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*plusharvest_callback_t)(int fd, uint64_t offset, uint64_t length, void* context);

int iterate_plusharvest(const char* device, plusharvest_callback_t callback, void* context);
// The same on an open descriptor of a volume of `size` bytes with `block_size`-byte device
// blocks (the core of the walk; the fuzz target and tests call it on image files).
int iterate_plusharvest_fd(int fd, uint64_t size, uint32_t block_size,
                           plusharvest_callback_t callback, void* context);

extern const char plusharvestVersionString[];
extern const double plusharvestVersionNumber;

#ifdef __cplusplus
}
#endif
