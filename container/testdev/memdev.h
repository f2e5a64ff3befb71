// A memory device for tests of storage code: the device interface over a sparse in-memory
// disk, with a volatile write cache that a power cut throws away.
//
//   auto disk = velk_testdev::MemDisk::Create(16384);          // 16384 blocks of 4096 bytes
//   dev_handle_t* dev = disk->Open(O_RDWR);                    // any number of handles
//   ... dev_write(dev, ...); dev_barrier(dev, 0); dev_write(dev, ...);
//   dev_close(dev);
//   auto after = disk->PowerCut();     // a new disk holding only what was durable
//   dev_handle_t* again = after->Open(O_RDWR);
//
// Semantics:
//  - Reads see every write made so far. A write is volatile until the next barrier (full
//    or not) on any handle of the disk; PowerCut() returns a fresh disk with the durable
//    state only (optionally keeping the first n volatile writes, in issue order, to model
//    a cut in the middle of a run of writes); PowerCutKeeping, PowerCutRandom and
//    PowerCutKeepingLast keep any subset of them instead, as a drive that reorders its
//    cache may. The original disk is not changed.
//  - Unwritten blocks read as zeros; storage is allocated only for written 64 KiB chunks,
//    so large devices cost nothing until used.
//  - Handles follow the device interface exactly: range check 6 (never wrapped), whole
//    blocks, dev_set_block_size per handle, crypto contexts through the crypto transform,
//    write on a read-only handle 9 (as a write on a descriptor opened O_RDONLY), close
//    frees the handle (volatile writes stay volatile: the cache models the drive's).
//  - Every MemDisk method is thread-safe; handles may be used from several threads.
// Faults (failed, short or corrupted transfers) are added by stacking a fault device
// (faultdev.h) on a handle. Link: velk_testdev.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "container/core/dev.h"

namespace velk_testdev {

struct MemDiskOptions {
  uint32_t block_size = 4096;  // device block size
  uint64_t block_count = 0;    // in device blocks
  uint32_t features = DEV_FEATURE_BARRIER | DEV_FEATURE_TRIM;
  bool external = false;
};

// Sparse byte store; missing chunks are zeros.
class SparseBytes {
 public:
  static constexpr uint64_t kChunk = 65536;
  void Read(uint64_t off, void* buf, size_t len) const;
  void Write(uint64_t off, const void* buf, size_t len);
  size_t ChunkCount() const { return chunks_.size(); }
  SparseBytes Copy() const;

 private:
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> chunks_;
};

class MemDisk : public std::enable_shared_from_this<MemDisk> {
 public:
  static std::shared_ptr<MemDisk> Create(uint64_t block_count, uint32_t block_size = 4096);
  static std::shared_ptr<MemDisk> Create(const MemDiskOptions& opts);

  // A new handle on the disk; O_RDONLY gives a read-only handle, anything with O_WRONLY or
  // O_RDWR a writable one. The handle holds a reference to the disk. Never NULL.
  dev_handle_t* Open(int oflags = O_RDWR);

  // Direct access to the current contents by device byte offset (tests lay out or inspect
  // images with these). WriteBytes is durable at once. Out-of-range accesses abort.
  void ReadBytes(uint64_t off, void* buf, size_t len) const;
  void WriteBytes(uint64_t off, const void* buf, size_t len);
  // Flips one bit (0-7) of a byte, durably: a damaged medium.
  void FlipBit(uint64_t byte_off, int bit);

  // A fresh disk holding the durable state plus the first keep_volatile volatile writes.
  std::shared_ptr<MemDisk> PowerCut(size_t keep_volatile = 0) const;
  // A drive's cache may reach the medium in any order: a fresh disk holding the durable
  // state plus exactly the volatile writes i (from 0, in issue order) with keep[i] set
  // (indexes past keep are lost).
  std::shared_ptr<MemDisk> PowerCutKeeping(const std::vector<bool>& keep) const;
  // Each volatile write kept or lost at random (half and half, deterministic for a seed).
  std::shared_ptr<MemDisk> PowerCutRandom(uint64_t seed) const;
  // Only the last volatile write survives.
  std::shared_ptr<MemDisk> PowerCutKeepingLast() const;
  // A fresh disk holding the current state, all of it durable.
  std::shared_ptr<MemDisk> Clone() const;

  uint32_t block_size() const { return opts_.block_size; }
  uint64_t block_count() const { return opts_.block_count; }
  uint64_t size_bytes() const { return opts_.block_count * opts_.block_size; }
  const MemDiskOptions& options() const { return opts_; }

  // Statistics of the transfers made through handles.
  size_t volatile_writes() const;
  uint64_t reads() const;
  uint64_t writes() const;
  uint64_t barriers() const;

  // Used by the handles.
  int HandleRead(uint64_t off, void* buf, size_t len);
  int HandleWrite(uint64_t off, const void* buf, size_t len);
  void HandleBarrier();

  explicit MemDisk(const MemDiskOptions& opts) : opts_(opts) {}

 private:
  struct Pending {
    uint64_t off;
    std::vector<uint8_t> data;
  };
  mutable std::mutex mu_;
  MemDiskOptions opts_;
  SparseBytes current_;
  SparseBytes durable_;
  std::vector<Pending> pending_;
  uint64_t reads_ = 0, writes_ = 0, barriers_ = 0;
};

}  // namespace velk_testdev
