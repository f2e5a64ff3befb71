// What the space manager needs from the rest of the container: its superblock, the
// transaction state, the cached CAB / CIB / bitmap objects, raw device blocks (format,
// resize, trims), the free-queue trees and the checkpoint writer.
//
// A mounted container supplies an implementation on top of the object cache, the B-tree
// layer and the transaction manager; tests supply one over memory. Every call returns 0 or
// an ORV_E* error.
//
// Objects (types 6 CAB, 7 CIB, 8 bitmap without header):
//   get       - the object at a block, read and verified (checksum and header for 6 and 7).
//               With `change` it is taken for change in xid; it stays at its block.
//   create    - a new zeroed object at a block, for change in xid.
//   relocate  - copy-on-write: moves a held object to a new block in xid; the buffer keeps
//               its contents (header oid and xid of 6 and 7 become the new block and xid).
//               The old block is the caller's to free.
//   dirty     - marks a held object dirty in xid.
//   release   - gives the reference back.
// A sm_ref is valid from a successful get/create until release.
//
// Free-queue trees: keys of spaceman_free_queue_key ordered by spaceman_fq_key_cmp, values a
// u64 count or none (count 1).
#pragma once

#include <cstdint>
#include <memory>

#include "container/core/nx_conversion.h"
#include "container/core/nx_superblock.h"
#include "container/layout/spaceman_phys.h"

struct sm_ref {
  void* handle = nullptr;
  void* buf = nullptr;
  uint64_t paddr = 0;
};

enum : int {
  SM_FQ_LOOKUP_EQ = 0,
  SM_FQ_LOOKUP_LE = 1,
  SM_FQ_LOOKUP_GT = 4,
  SM_FQ_LOOKUP_FIRST = 5,
};

class sm_fq_tree {
 public:
  virtual ~sm_fq_tree() = default;
  virtual uint64_t oid() const = 0;
  // Finds an entry relative to *key; on success *key and *count hold it. 2 when none.
  virtual int lookup(int mode, spaceman_free_queue_key* key, uint64_t* count) = 0;
  // Inserts or replaces; a count of 1 is stored without a value.
  virtual int insert(const spaceman_free_queue_key& key, uint64_t count, uint64_t xid) = 0;
  virtual int remove(const spaceman_free_queue_key& key, uint64_t xid) = 0;
  virtual uint64_t node_count() const = 0;
  // Free bytes of the root node (free space plus both free lists).
  virtual uint64_t root_free_bytes() const = 0;
  virtual uint32_t node_size() const = 0;
  // One phase of a checkpoint write (1 start, 2 write, 3 done).
  virtual int checkpoint_traverse(void* ctx, int phase) = 0;
};

// What evict found at a block.
enum : int {
  SM_EVICT_NOT_CACHED = 0,
  SM_EVICT_CLEAN = 1,  // cached and dropped
  SM_EVICT_DIRTY = 2,  // cached dirty: written to its block, then dropped
};

class spaceman_env {
 public:
  virtual ~spaceman_env() = default;
  virtual nx_superblock* sb() = 0;
  virtual bool readonly() const = 0;
  virtual bool untrusted() const = 0;
  virtual bool xid_is_current(uint64_t xid) const = 0;

  virtual int get(uint32_t type, uint64_t paddr, bool change, uint64_t xid, sm_ref* out) = 0;
  virtual int create(uint32_t type, uint64_t paddr, uint64_t xid, sm_ref* out) = 0;
  virtual int relocate(sm_ref* ref, uint64_t new_paddr, uint64_t xid) = 0;
  virtual void dirty(sm_ref* ref, uint64_t xid) = 0;
  virtual void release(sm_ref* ref) = 0;
  // Drops a cached object at a block, writing it first when it is dirty; says what was there.
  virtual int evict(uint64_t paddr) = 0;

  // Raw device blocks.
  virtual int read_block(uint64_t paddr, void* buf) = 0;
  virtual int write_block(uint64_t paddr, const void* buf) = 0;
  virtual uint32_t device_features() = 0;
  virtual int trim(uint64_t paddr, uint64_t byte_len) = 0;
  virtual int trim_flush() = 0;

  // The space-manager object itself.
  virtual void dirty_spaceman(uint64_t xid) = 0;
  // Phase 1 marks it as being checkpointed (16 when it already is), 2 writes it, 3 ends.
  virtual int checkpoint_spaceman(void* ctx, int phase) = 0;

  virtual int fq_tree_open(uint64_t oid, std::unique_ptr<sm_fq_tree>* out) = 0;
  virtual int fq_tree_create(uint64_t xid, std::unique_ptr<sm_fq_tree>* out) = 0;

  // The hooks of an in-place conversion while the container is being formatted, else null.
  virtual const nx_conversion_hooks* conversion_hooks() const { return nullptr; }
};
