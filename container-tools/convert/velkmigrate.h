// velkmigrate: in-place conversion of the HFS Plus volumes of one device into a Velk container.
//
// The conversion context (conv_ctx) is one record per run; it is also the device handle
// that the container library is given (its head is a dev_handle_t), so every block the
// library reads or writes goes through the device layer here: writes are held until the next
// barrier (up to kConvPendingCap bytes) and then written in offset order, adjacent blocks
// joined, over one narrow seam (conv_disk) that a test can replace with the fault-injecting
// device.
//
// A run: open the device, skip one that already holds a container, choose the volume
// manager, open every HFS Plus slice, format a container whose metadata lies only in HFS
// Plus free space (the nx_format conversion hooks), make one volume per slice and convert its
// catalog, attributes and extents records (file data never moves), free the HFS Plus
// metadata blocks, and in a finalizing run write the container superblock last.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "container-tools/convert/hfs_reader.h"
#include "container/core/dev.h"

// The device seam: every transfer of the converter. The default works on descriptors.
struct conv_disk {
  virtual ~conv_disk() = default;
  // Bytes moved, or -1 with errno set.
  virtual ssize_t pread(int fd, void* buf, size_t len, uint64_t off);
  virtual ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t off);
  virtual int fsync(int fd);  // 0 or an errno
  // Ordering barrier (full = false) or flush to stable media; 0 or an errno.
  virtual int barrier(int fd, bool full);
  // Makes the container's crypto view available for a Vomo conversion: mounts it at the
  // context's mount path and opens the plain and crypto descriptors again. 0 or the error
  // (the fatal message and location are recorded). The default spawns velkattach -C.
  virtual int attach_crypto_view(struct conv_ctx* c);
  // True when the device is not the one the device path names (a test's memory device).
  virtual bool in_memory() const { return false; }
  // The conversion-context control call on the crypto descriptor (64-byte record); 0 or errno.
  virtual int set_conv_ctx(int fd, const uint8_t rec[64]);
  // Device writes so far and their bytes (the verbose summary prints the mean).
  uint64_t writes = 0, write_bytes = 0;
};

struct conv_ctx;

// A volume manager: how the HFS Plus slices lie on the device. Offsets are device bytes.
struct conv_manager {
  int kind = 2;  // 1 Vomo, 2 raw
  virtual ~conv_manager() = default;
  // A slice byte range to a device byte offset and the contiguous length there.
  virtual int hfs_to_phys(uint32_t slice, uint64_t off, uint64_t len, uint64_t* dev_off,
                          uint64_t* dev_len) = 0;
  // A device byte range to its slice (-1 none) and slice offset (-1 none) and the length over
  // which that answer holds.
  virtual int physical_to_logical(uint64_t dev_off, uint64_t len, int32_t* slice,
                                  int64_t* slice_off, uint64_t* out_len) = 0;
  virtual uint32_t slice_count() = 0;
  virtual uint64_t slice_size(uint32_t slice) = 0;  // 0: the whole device
  virtual uint64_t free_bytes() = 0;                // outside every slice, usable by the container
  virtual int prepare(conv_ctx* c) = 0;             // before the free space is counted
  virtual int finish(conv_ctx* c) = 0;              // at the end of a finalizing run
  virtual int abort_op(int, bool) { return 0; }
  // Dry runs: marks blocks that must stay untouched as allocated in the initial bitmap of
  // container blocks [first, first + count).
  virtual void keep_blocks(conv_ctx*, uint64_t, uint64_t, uint8_t*) {}
  // Free space outside the slices, container-relative bytes after prepare (Vomo only).
  std::vector<std::pair<uint64_t, uint64_t>> free_extents;
};

// The Vomo manager's probe: a manager when the device holds a Vomo header that passes the
// header rules, else null (with *err set for a fatal failure, which the caller reports).
conv_manager* conv_probe_vomo(conv_ctx* c, int* err);
// Whether the device's GUID partition table (at the device's sector size) holds a
// container partition; *err for a read failure.
bool conv_gpt_has_container(conv_ctx* c, int* err);
// Removes an effaceable-storage locker: 0 removed, ORV_ENOENT none, ORV_ENXIO no service,
// ORV_EINVAL other answers.
int conv_remove_locker(const char* tag);
// Records a fatal failure (location, result, the "Conversion failed!" line) and returns the error.
int conv_fatal(conv_ctx* c, int location, int err, const char* what);

inline constexpr const char* kConvVersion = "orvane-1.0";

// The converter's own failures beside the platform's error numbers.
inline constexpr int kConvEUnexpectedRecord = 108;  // an attributes record of unknown type
inline constexpr int kConvENoVomoExtent = -124;     // a slice offset no Vomo extent maps

struct conv_options {
  int verbose = 0;
  bool estimate = false;
  bool finalize = true;
  long watchdog = -1;
  uint8_t fixed_mask = 0;
  bool allow_ci = false;
  bool force = false;
  bool no_warning = false;
  std::string mount_path;
  std::string stats_path;
  bool stats = false;
};

// A symbolic link whose target is written after the catalog scan: the target's slice byte
// offset and length (at most 1024) and the link's file number.
struct conv_symlink {
  uint64_t off;
  uint32_t len, file;
};
inline constexpr size_t kConvSymlinkBatch = 32760;

// The most bytes the device layer holds back by default (the slab is reserved at this size
// and filled as blocks arrive). Reaching it writes every pending block at once (as a barrier
// would, without the barrier); a single write larger than it goes straight out after the
// pending blocks. The library's largest checkpoint of a 100,000-record conversion (about
// 46 MiB) fits.
inline constexpr uint32_t kConvPendingCap = 64u << 20;
// The longest run joined into one device write (the size of the joining buffer).
inline constexpr uint32_t kConvJoinMax = 8u << 20;

struct conv_ctx {
  dev_handle_t head;  // must stay first: the context is the library's device handle
  std::string device_path;
  std::string operand;  // the device path as given (velkattach gets it unchanged)
  std::string mount_path;
  conv_manager* manager = nullptr;
  bool mount_dir_created = false;
  bool view_mounted = false;  // the crypto view is mounted at the mount path
  void* container = nullptr;  // nx_t*
  std::vector<hfs_slice> slices;
  uint64_t device_size = 0, sector_count = 0, container_offset = 0, container_size = 0;
  uint32_t sector_size = 0, block_size = 0, features = 0;
  uint64_t block_count = 0;
  // Write gathering (the device layer): every block written since the last barrier, by
  // container byte offset, each in one block-size slot of `cache` (at most pending_cap
  // bytes). A barrier writes them in offset order, adjacent blocks of one kind joined.
  struct pending_block {
    uint32_t slot;
    bool encrypted;
  };
  std::vector<uint8_t> cache;
  std::map<uint64_t, pending_block> pending;
  uint32_t pending_slot_size = 0, pending_used = 0;
  uint32_t pending_cap = kConvPendingCap;  // a multiple of the block size
  std::vector<uint8_t> join_buf;           // one joined write, at most kConvJoinMax bytes
  int plain_fd = -1, crypto_fd = -1;
  conv_disk* disk = nullptr;
  time_t start_time = 0, records_done_time = -1;
  int64_t free_before = 0, free_after = 0, metadata_used = 0, conversion_used = 0;
  uint64_t hfs_allocated = 0, hfs_used = 0, records_total = 0, records_done = 0;
  int32_t result = -1, failed_slice = -1, phase = 1, location = -1;
  std::string suffix;
  bool pre_stats_written = false;
  FILE* stats_file = nullptr;
  struct msg_ctx* msg = nullptr;  // the XML report (-x), else null
  conv_options opt;
  uint64_t next_ea_stream = 1ull << 33;
  std::string last_error;
  // Deferred symbolic links of the slice being converted.
  std::vector<conv_symlink> symlinks;
  // Hard-link inodes: the parent and name of the first link seen (per slice).
  std::map<uint64_t, std::pair<uint64_t, std::string>> first_link;
};

// The device layer as the library's dev_ops.
extern const dev_ops kConvDevOps;
// Prepares the write gathering of a fresh device handle (nothing pending).
void conv_cache_init(conv_ctx* c);
// Writes every pending block: 0, or the error of the first write that failed (its blocks and
// those after it stay pending, so a later flush retries them).
int conv_cache_flush(conv_ctx* c);
// Before a transfer that bypasses the device layer (device byte range): writes the pending
// blocks when any of them lies in the range, so the transfer sees and supersedes them.
int conv_cache_sync(conv_ctx* c, uint64_t dev_off, uint64_t len);
// A barrier issued by the driver itself: the pending blocks go out first, so whatever the
// library wrote before it is as durable as what the driver wrote.
int conv_barrier(conv_ctx* c, bool full);

// Raw manager address mapping: a slice byte offset to a container byte offset.
int hfs_to_velk(conv_ctx* c, uint32_t slice, uint64_t off, uint64_t len, uint64_t* out_off,
                uint64_t* out_len);

// Registers the converter's device opener (container/core/dev.h): the container library
// then opens the device of the running conversion by any name, and 19 (ENODEV) outside a
// run. A program that converts calls it in main before conv_run.
void conv_dev_register();

// The conversion driver. Returns 0 (converted, dry run done, or already a container) or an
// error; `*skipped` says the device already held a container.
int conv_run(conv_ctx* c, bool* skipped);

// Unmounts the crypto view and removes the mount directory the run made (also at exit).
void conv_cleanup(conv_ctx* c);

// The statistics lines.
void conv_write_pre_stats(conv_ctx* c, FILE* f);
void conv_write_post_stats(conv_ctx* c, FILE* f);
// The same figures as messages 1003 and 1004 of the XML report.
void conv_print_pre_stats(conv_ctx* c);
void conv_print_post_stats(conv_ctx* c);

// The watchdog's request to stop. The driver looks at it between steps (before each phase and
// between records, each of which is its own transaction): before the container superblock is
// written it ends the run with status 2; from then on the run completes.
extern std::atomic<bool> g_conv_stop;
void conv_check_stop(conv_ctx* c);

// The number with thousands separators (grouping without a locale).
std::string conv_grouped(uint64_t v);
