// The node store over the container's object cache: each store call is the object-cache
// call of the same name (obj_get, obj_create, obj_modify, obj_dirty, obj_retain,
// obj_release, obj_lock, obj_delete with destroy-on-release, obj_delete_and_free_by_oid,
// obj_ephemeral_hold / unhold, tx_checkpoint_write).
//
// A node handle (btree_node_t) is the type-specific tail of the node's obj_t: the B-tree
// node row of the object-type table (types 2 and 3) is filled by btree_obj_register_type()
// with the node init, open (validation and view) and reap functions and the in-memory size
// of obj_t plus the view. The reaper itself is not part of the library yet: reaper_add
// answers 45.
#pragma once

#include "container/core/nx.h"
#include "container/tree/btree_store.h"

// Fills the object-type row of B-tree nodes. Call once before nodes are read or created.
void btree_obj_register_type();

// A node opened without a store (read in with a checkpoint) gets the store this function
// gives for its container; without one, the store made last. Every get through a store also
// makes that store the handle's.
using btree_obj_store_provider_fn = btree_store* (*)(nx_t* nx);
void btree_obj_set_store_provider(btree_obj_store_provider_fn fn);

class btree_obj_store : public btree_store {
 public:
  explicit btree_obj_store(nx_t* nx);

  static btree_node_t* node_of(obj_t* o);
  // The container whose object cache holds the nodes.
  nx_t* nx() const { return nx_; }
  static obj_t* obj_of(btree_node_t* n);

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
  uint32_t block_size() const override;
  uint64_t owner_oid(void* owner) const override;
  void blocked_out_range(uint64_t* start, uint64_t* count) const override;

 private:
  nx_t* nx_;
};
