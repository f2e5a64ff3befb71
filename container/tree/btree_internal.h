// Helpers shared by the tree algorithms (insert, split, remove, maintenance). Not a public
// interface.
#pragma once

#include <cstdint>
#include <vector>

#include "container/tree/btree.h"
#include "container/tree/btree_node_edit.h"

// Entries a node must still receive: real entries (a leaf insert) or a reservation of room
// (index nodes: room for child splits and separator growth).
struct bt_pending {
  uint32_t count;
  uint32_t klens[2];
  uint32_t vlens[2];
  uint32_t extra;   // extra key bytes (separator growth)
  const void* key;  // the key being inserted (a real entry), else null
  uint32_t klen;
  bool real;  // a real leaf entry
};

// Placement bytes of entries [from, to) of n.
uint64_t bt_range_bytes(const btree_node_t* n, uint32_t from, uint32_t to);

// The nodes a change holds on its way down, each locked exclusively. The root is the caller's
// handle: it is unlocked when the walk lets it go (unless kept to the end), never released.
struct bt_write_walk {
  btree_node_t* root;
  bool root_locked = false;
  bool keep_root = false;  // the change raises the longest key or value: the root stays locked

  explicit bt_write_walk(btree_node_t* r) : root(r) {}
  void lock_root() {
    root->store->lock(root, BT_LOCK_EXCLUSIVE);
    root_locked = true;
  }
  // Lets n go: a non-root node is unlocked and released; the root is unlocked unless kept.
  void drop(btree_node_t* n) {
    if (!n) return;
    if (n != root)
      btree_node_unlock_put(n, BT_LOCK_EXCLUSIVE);
    else if (!keep_root)
      unlock_root();
  }
  void unlock_root() {
    if (root_locked) root->store->unlock(root, BT_LOCK_EXCLUSIVE);
    root_locked = false;
  }
};
// The reservation an index node keeps for a change whose keys are at most lmax long.
bt_pending bt_index_reserve(const btree_node_t* root, uint32_t lmax);
bool bt_has_room(const btree_node_t* n, const bt_pending& pd);
// Copy of key idx of n.
int bt_copy_key(const btree_node_t* n, uint32_t idx, std::vector<uint8_t>* out);
// Rewrites the separator at idx of parent to key when it differs.
int bt_set_separator(btree_node_t* parent, uint32_t idx, const void* key, uint32_t klen,
                     uint64_t txid);
// Reads child idx of node for change (locked exclusively); re-points the parent when the
// child moved.
int bt_child_for_change(btree_node_t* root, btree_node_t* node, uint32_t idx, uint64_t snap,
                        uint64_t txid, btree_node_t** out);

// Makes room in child (child idx pidx of parent, or the root when parent is null) for the
// pending entries at ins_idx. On success *out is the node to receive them (held by the
// caller: it is child itself, or a new reference locked exclusively), with its parent and
// index in it. The caller holds child and parent (the root, locked, when parent is null)
// exclusively; the right sibling and the new nodes are locked here while they are used.
int bt_shift_or_split(btree_node_t* root, btree_node_t* parent, uint32_t pidx, btree_node_t* child,
                      uint32_t ins_idx, const bt_pending& pd, uint64_t txid, btree_node_t** out,
                      btree_node_t** out_parent, uint32_t* out_pidx);
