// The node store: how tree code obtains, creates, changes and gives back node objects.
//
// Tree code never touches node storage directly. Each call here is one object-cache call:
//   get        - obj_get with the tree's node type, storage flags, subtype, node size and
//                expected level; the node is opened (validated) before it is handed out.
//                access BT_ACCESS_CHANGE also prepares it for change in the transaction
//                (obj_modify; a physical node may move, and then its oid is the new one).
//                With BT_ACCESS_LOCKED added, the node's lock is taken before that (shared
//                for BT_ACCESS_READ, exclusive for BT_ACCESS_CHANGE), so that a node that
//                moves does so only under its holder's lock.
//   create     - obj_create of a new node, initialised with the given parameters.
//   modify     - obj_modify (prepare for change, physical nodes may move).
//   dirty      - obj_dirty in the transaction.
//   retain / release - reference counting (obj_retain / obj_release).
//   lock / unlock    - the node's object lock (1 shared, 2 exclusive).
//   remove     - obj_delete in the transaction plus destroy-on-release; the caller still
//                releases its reference.
//   delete_by_oid    - obj_delete_and_free_by_oid.
//   reaper_add       - queue an object on the reaper (tail or front).
//   ephemeral_hold / ephemeral_unhold / checkpoint_write - checkpoint traversal kinds 1-3.
// Every call returns 0 or an ORV_E* error; a node handed out holds one reference. Every call
// may come from several threads at once (the object cache guards its own state); a node's
// contents are guarded by its lock.
#pragma once

#include <cstdint>

#include "container/tree/btree_node.h"

inline constexpr int BT_ACCESS_NONE = 0;
inline constexpr int BT_ACCESS_READ = 1;
inline constexpr int BT_ACCESS_CHANGE = 2;
inline constexpr int BT_ACCESS_LOCKED = 4;  // added to READ or CHANGE: hand the node out locked
inline constexpr int BT_ACCESS_MASK = 3;

inline constexpr int BT_LOCK_SHARED = 1;
inline constexpr int BT_LOCK_EXCLUSIVE = 2;

class btree_store {
 public:
  virtual ~btree_store() = default;
  virtual int get(uint32_t type, uint64_t oid, uint64_t snap_xid, uint32_t subtype, void* owner,
                  const btree_node_init_params* p, uint32_t expected_level, int access,
                  uint64_t txid, btree_node_t** out) = 0;
  virtual int create(uint32_t type, uint32_t subtype, uint32_t size, void* owner,
                     const btree_node_init_params* p, uint64_t txid, btree_node_t** out) = 0;
  virtual int modify(btree_node_t* n, uint64_t txid) = 0;
  virtual void dirty(btree_node_t* n, uint64_t txid) = 0;
  virtual void retain(btree_node_t* n) = 0;
  virtual void release(btree_node_t* n) = 0;
  virtual void lock(btree_node_t* n, int mode) = 0;
  virtual void unlock(btree_node_t* n, int mode) = 0;
  virtual void remove(btree_node_t* n, uint64_t txid) = 0;
  virtual int delete_by_oid(uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                            uint64_t txid) = 0;
  virtual int reaper_add(uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, bool at_tail,
                         uint64_t* reap_id) = 0;
  virtual int ephemeral_hold(btree_node_t* n) = 0;
  virtual int ephemeral_unhold(btree_node_t* n) = 0;
  virtual int checkpoint_write(void* ctx, btree_node_t* n) = 0;
  virtual uint32_t block_size() const = 0;
  // Oid of the owning volume (0 for container trees), for reaper entries.
  virtual uint64_t owner_oid(void* owner) const = 0;
  // The blocked-out physical range of the container (start, count); count 0 = none.
  virtual void blocked_out_range(uint64_t* start, uint64_t* count) const = 0;
};
