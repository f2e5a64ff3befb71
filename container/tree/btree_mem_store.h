// A node store kept in memory: the test double of the object cache for tree tests and
// benchmarks.
//
// It keeps a cache of node handles (referenced, dirty, deleted) in front of a stored image
// (oid -> node bytes) that stands for the disk. Storage kinds behave as the object cache makes
// them behave: ephemeral and virtual nodes keep their oid; a physical node that was written
// in an older transaction moves to a new address (its oid changes) when it is prepared for
// change. flush() writes dirty persistent nodes into the image; drop_cache() empties the
// cache so that later gets read (and validate) the stored bytes again, as a freshly mounted
// object cache would. Reaper requests are recorded in `reaped` for the test to act on.
//
// Like the object cache, the store may be called from several threads at once: one lock (the
// cache lock) guards the cache, the image, the counters and every handle's flags (look-ups of
// cached nodes and reference counts take it shared, references being atomic); a node's
// contents are guarded by its own lock. A node deleted or moved away in
// the open transaction is gone (2) for later gets, as a deleted object is.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "container/tree/btree_store.h"

class btree_mem_store : public btree_store {
 public:
  explicit btree_mem_store(uint32_t block_size = 4096);
  ~btree_mem_store() override;

  // The open transaction; changes of persistent nodes must name it (else 22).
  void set_tx(uint64_t xid) { tx_ = xid; }
  uint64_t tx() const { return tx_; }
  // Writes every dirty persistent node into the stored image and forgets freed blocks.
  void flush();
  // Drops every unreferenced clean node from the cache (ephemeral nodes too when asked).
  // Returns the number of nodes that could not be dropped (referenced or dirty).
  size_t drop_cache(bool ephemeral_too = false);
  // Stored bytes of a node (null when the image has none), for damage tests.
  std::vector<uint8_t>* stored(uint64_t oid);
  // Cached node bytes (null when not cached).
  uint8_t* cached(uint64_t oid);
  size_t cached_count() const {
    std::lock_guard<std::shared_mutex> g(mu_);
    return cache_.size();
  }
  size_t stored_count() const {
    std::lock_guard<std::shared_mutex> g(mu_);
    return image_.size();
  }
  size_t dirty_count() const;

  struct reap_request {
    uint32_t type, size;
    uint64_t fs_oid, oid;
    bool at_tail;
  };
  std::vector<reap_request> reaped;
  std::atomic<uint64_t> gets{0};  // node gets (counted under the shared lock)
  uint64_t creates = 0, deletes = 0, checkpoint_writes = 0;
  int fail_create_after = -1;  // >= 0: creations after this many fail with 28
  uint64_t blocked_start = 0, blocked_count = 0;

  // btree_store
  int get(uint32_t type, uint64_t oid, uint64_t snap_xid, uint32_t subtype, void* owner,
          const btree_node_init_params* p, uint32_t expected_level, int access, uint64_t txid,
          btree_node_t** out) override;
  int create(uint32_t type, uint32_t subtype, uint32_t size, void* owner,
             const btree_node_init_params* p, uint64_t txid, btree_node_t** out) override;
  int modify(btree_node_t* n, uint64_t txid) override;
  void dirty(btree_node_t* n, uint64_t txid) override;
  void retain(btree_node_t* n) override;
  void release(btree_node_t* n) override;
  void lock(btree_node_t* n, int mode) override;
  void unlock(btree_node_t* n, int mode) override;
  void remove(btree_node_t* n, uint64_t txid) override;
  int delete_by_oid(uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                    uint64_t txid) override;
  int reaper_add(uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, bool at_tail,
                 uint64_t* reap_id) override;
  int ephemeral_hold(btree_node_t* n) override;
  int ephemeral_unhold(btree_node_t* n) override;
  int checkpoint_write(void* ctx, btree_node_t* n) override;
  uint32_t block_size() const override { return block_size_; }
  uint64_t owner_oid(void*) const override { return 0; }
  void blocked_out_range(uint64_t* start, uint64_t* count) const override {
    *start = blocked_start;
    *count = blocked_count;
  }
  // A physical address for a new node of `size` bytes.
  uint64_t alloc_addr(uint32_t size);

 private:
  struct mem_node;
  // The following run with mu_ held.
  void destroy(mem_node* m);
  void mark_dirty(mem_node* m, uint64_t txid);
  void release_locked(mem_node* m);
  uint64_t alloc_addr_locked(uint32_t size);
  void free_oid(uint64_t oid);
  // Exclusive for every change of the cache, the image and the counters; look-ups of cached
  // nodes and reference counting take it shared.
  mutable std::shared_mutex mu_;
  uint32_t block_size_;
  uint64_t tx_ = 1;
  uint64_t next_oid_ = 1024;
  uint64_t next_addr_ = 100000;
  std::unordered_map<uint64_t, std::unique_ptr<mem_node>> cache_;
  // Direct-mapped look-aside in front of the hash (the object cache hashes by oid AND mask).
  static constexpr size_t kRecent = 4096;
  std::atomic<mem_node*> recent_[kRecent]{};
  mem_node* find(uint64_t oid);
  void forget(uint64_t oid);
  std::map<uint64_t, std::vector<uint8_t>> image_;
  std::vector<uint64_t> freed_;
  std::unordered_set<uint64_t> freed_set_;  // the same oids, for gets
};
