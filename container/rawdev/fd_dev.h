// The raw device layer: the device interface over a disk special file, a regular image
// file, or a directory holding a container's two special devices, "velk" (used for
// transfers with a crypto context) and "nx" (everything else).
//
// fd_dev_open, the opener a program registers with fd_dev_register (dev_init of
// container/core/dev.h then opens through it), opens the path (through the device
// directory, orv_path) with the caller's open flags unchanged, works out the device block
// size (rg_get_device_block_size) and block count (the disk's size, else the file size,
// divided by the device block size), and probes features, writable and external with
// rg_get_device_features. The logical block size starts equal to the device block size.
// It returns 0 and the handle, or the system error with *out NULL and no descriptor left
// open. For a directory, paths longer than 1023 bytes fail with 63 (never truncated), and
// a failed open logs "failed to open velk/nx special devices (%s/%s).  err %d (%s)\n".
//
// Transfers are whole logical blocks with positional reads and writes: 6 when the address
// or address + count lies beyond the block count (never wrapped), 5 on a short transfer,
// else the system error; nothing is logged on these paths. There is no cache and no
// thread; concurrent reads on one handle are safe. A barrier with full = 0 on a device
// that honours ordering barriers (features bit 0x2) is a data sync, anything else a full
// sync; both descriptors of a directory are synced. Trims do nothing.
// The handle is allocated with acct_calloc and freed by fd_dev_close.
//
// A partition node "/dev/diskNsM" (or "/dev/rdiskNsM") without an entry of its own is
// partition M of the whole disk's current map (platform/media/device_node.h): the disk is
// opened and the device is the partition's byte range in it (offset and block count from the
// map, checked against the disk's size). Any other missing path stays ORV_ENOENT.
#pragma once

#include <stdint.h>

#include "container/core/dev.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fd_dev {
  dev_handle_t fd_head;        // main descriptor, volume descriptor (-1), cache word, fd_dev_ops
  uint32_t fd_dev_block_size;  // block size of the underlying device
  uint32_t fd_block_size;      // logical block size the library addresses in
  uint32_t fd_features;
  uint32_t fd_writable;
  uint32_t fd_external;
  uint32_t fd_reserved;  // always 0
  uint64_t fd_block_count;
  uint64_t fd_offset;  // byte offset of the device in the descriptors (a partition's start)
} fd_dev_t;

extern const dev_ops fd_dev_ops;

// The raw device opener (what dev_init answers once registered), and its registration: a
// program that opens real containers calls fd_dev_register in main before anything opens
// a device.
int fd_dev_open(const char* path, int oflags, dev_handle_t** out);
void fd_dev_register(void);

// The device block size of a descriptor: the disk's logical sector size, else the block
// size of the file system holding the file, else its preferred transfer size; else logs
// "can't get the device block size (%s). assuming 512\n" and returns 512.
uint32_t rg_get_device_block_size(int fd);

uint32_t fd_dev_block_size(dev_handle_t* dev);
uint64_t fd_dev_block_count(dev_handle_t* dev);
int fd_dev_get_features(dev_handle_t* dev, uint32_t* features, uint32_t* writable,
                        uint32_t* external);
int fd_dev_read(dev_handle_t* dev, uint64_t addr, uint32_t count, void* buf,
                struct crypto_hash_entry* crypto);
int fd_dev_write(dev_handle_t* dev, uint64_t addr, uint32_t count, const void* buf,
                 struct crypto_hash_entry* crypto);
int fd_dev_barrier(dev_handle_t* dev, uint32_t full);
int fd_dev_trim(dev_handle_t* dev, uint64_t first_addr, uint64_t byte_len);
int fd_dev_trim_flush(dev_handle_t* dev);
int fd_dev_close(dev_handle_t* dev);
uint32_t fd_dev_phys_block_size(dev_handle_t* dev);
int fd_dev_set_block_size(dev_handle_t* dev, uint32_t size);
uint32_t fd_dev_is_writable(dev_handle_t* dev);
uint32_t fd_dev_is_external(dev_handle_t* dev);
uint32_t fd_dev_reserved_op(dev_handle_t* dev);

#ifdef __cplusplus
}
#endif
