// B-tree operations on a whole tree. A tree is named by its root node (`btree_node_t`, the
// cached object of the root, object type 2), obtained from btree_create() or btree_get().
//
// Reads (lookups, iterators, checks, copies) take the root's lock shared; changes (insert,
// update, remove, delete, eviction) take it exclusively and run in the caller's open
// transaction `txid`. A snapshot xid of 0 reads the current state.
//
// Look-ups, inserts, updates and removals go hand over hand on the nodes' locks (shared for
// look-ups, exclusive for changes): a node is locked before its parent is let go, a change
// holds at most grandparent, parent and child (plus the nodes a split works on, and for a
// removal the nodes whose separators it rewrites), and the root is let go as soon as the walk
// has passed it, unless the change raises the tree's longest key or value. Several threads
// may so work in one tree at once; the key and node counts change by atomic adds. A node is
// locked only while its parent is held (a hinted look-up locks its one leaf and nothing else),
// and two children of one parent left to right, so walks never wait on each other in a circle.
// The root is let go when the walk is two levels below it (a split of the level between needs
// it), a look-up's when the walk is one level below. The merge pass of a removal holds the
// root and its whole path until it ends.
//
// Results are ORV_E* numbers: 0; 2 not found / finished; 22 bad argument (no comparator,
// wrong fixed size); 28 no room; 34 buffer too small (lengths still reported); 36 call again
// (eviction budget used up); 92 damaged node (through bt_corruption_detected). A walk over a
// damaged tree ends: every child must sit exactly one level below its parent.
#pragma once

#include <cstdint>

#include "container/tree/btree_node.h"
#include "container/tree/btree_store.h"

// ---- lookups (modes) -----------------------------------------------------------------
inline constexpr int BT_LOOKUP_EQ = 0;
inline constexpr int BT_LOOKUP_LE = 1;
inline constexpr int BT_LOOKUP_LT = 2;
inline constexpr int BT_LOOKUP_GE = 3;
inline constexpr int BT_LOOKUP_GT = 4;

// Iterator flags.
inline constexpr uint32_t TREE_ITER_DONE = 0x1;
inline constexpr uint32_t TREE_ITER_START_LE = 0x2;
inline constexpr uint32_t TREE_ITER_START_GT = 0x4;

struct tree_iterator_t {
  btree_node_t* tree;
  uint64_t xid;
  uint32_t flags;
  uint32_t key_cap;
  uint32_t val_cap;
  int error;
  void* key;
  void* val;
  uint32_t key_len;
  uint32_t val_len;
  uint64_t hint;
};

// tree_update_fn: changes the stored value in place.
typedef void (*tree_update_fn)(void* ctx, void* node_key, const void* key, uint32_t klen,
                               void* node_val, const void* new_val, uint32_t node_vlen);

int btree_lookup_internal(btree_node_t* root, uint64_t snap_xid, void* key, uint32_t* klen,
                          uint32_t key_cap, void* val, uint32_t* vlen, int mode, uint64_t* hint);
int btree_lookup(btree_node_t* root, uint64_t snap_xid, void* key, uint32_t* klen, uint32_t key_cap,
                 void* val, uint32_t* vlen, uint64_t* hint);
int btree_lookup_le(btree_node_t* root, uint64_t snap_xid, void* key, uint32_t* klen,
                    uint32_t key_cap, void* val, uint32_t* vlen, uint64_t* hint);
int btree_lookup_lt(btree_node_t* root, uint64_t snap_xid, void* key, uint32_t* klen,
                    uint32_t key_cap, void* val, uint32_t* vlen, uint64_t* hint);
int btree_lookup_ge(btree_node_t* root, uint64_t snap_xid, void* key, uint32_t* klen,
                    uint32_t key_cap, void* val, uint32_t* vlen, uint64_t* hint);
int btree_lookup_gt(btree_node_t* root, uint64_t snap_xid, void* key, uint32_t* klen,
                    uint32_t key_cap, void* val, uint32_t* vlen, uint64_t* hint);
int btree_lookup_first(btree_node_t* root, void* key, uint32_t* klen, void* val, uint32_t* vlen);

int btree_iterator_init_with_hint(tree_iterator_t* it, btree_node_t* tree, uint64_t xid,
                                  uint32_t flags, void* key, uint32_t klen, uint32_t key_cap,
                                  void* val, uint32_t val_cap, uint64_t* hint);
int btree_iterator_init(tree_iterator_t* it, btree_node_t* tree, uint64_t xid, uint32_t flags,
                        void* key, uint32_t klen, uint32_t key_cap, void* val, uint32_t val_cap);
int btree_iterator_next(tree_iterator_t* it);
int btree_iterator_done(tree_iterator_t* it);

// ---- changes -------------------------------------------------------------------------
int bt_insert(btree_node_t* root, uint64_t snap_xid, const void* key, uint32_t klen,
              const void* val, uint32_t vlen, uint64_t txid);
int bt_update(btree_node_t* root, uint64_t snap_xid, const void* key, uint32_t klen,
              const void* val, uint32_t vlen, uint64_t txid);
int bt_update_in_place(btree_node_t* root, uint64_t snap_xid, const void* key, uint32_t klen,
                       const void* new_val, uint32_t new_vlen, uint64_t txid, tree_update_fn cb,
                       void* ctx);
int bt_remove(btree_node_t* root, uint64_t snap_xid, const void* key, uint32_t klen, uint64_t txid);

// ---- nodes of a tree -----------------------------------------------------------------
// Gets node oid of the tree with the given access; the node must be a non-root node at
// expected_level (BTN_LEVEL_UNKNOWN: any), else 92. BT_ACCESS_READ hands it out locked
// shared, BT_ACCESS_CHANGE locked exclusively (and prepared for change), BT_ACCESS_NONE
// unlocked; give it back with btree_node_unlock_put() in the mode it was locked, or
// btree_node_put() when unlocked.
int btree_node_get(btree_node_t* root, uint64_t oid, uint64_t snap_xid, int access,
                   uint32_t expected_level, uint64_t txid, btree_node_t** out);
// Creates a node; a non-root node is handed out locked exclusively (nobody else can reach it
// before it is linked into its locked parent), a root unlocked.
int btree_node_create(btree_store* store, void* owner, uint32_t subtype, const bt_fixed* fixed,
                      tree_key_cmp_fn cmp, uint16_t flags, uint16_t level, uint64_t txid,
                      btree_node_t** out);
void btree_node_put(btree_node_t* n);  // releases an unlocked node (or a root reference)
void btree_node_unlock_put(btree_node_t* n, int lock_mode);  // unlocks and releases
// Type word (object type + storage flags) of nodes of a tree with these flags.
uint32_t btree_storage_flags(uint32_t bt_flags);

// ---- whole tree ----------------------------------------------------------------------
int btree_create(btree_store* store, void* owner, uint32_t bt_flags, uint32_t subtype,
                 uint32_t node_size, uint32_t key_size, uint32_t val_size, tree_key_cmp_fn cmp,
                 uint64_t txid, btree_node_t** out);
int btree_get(btree_store* store, void* owner, uint64_t oid, uint64_t snap_xid,
              uint32_t storage_flags, int access, uint32_t subtype, tree_key_cmp_fn cmp,
              uint64_t txid, btree_node_t** out);
int btree_delete(btree_node_t* root, uint64_t txid, uint64_t* reap_id);
int btree_node_reap(btree_node_t* node, uint64_t txid);
int btree_copy(btree_node_t* root, uint32_t storage_flags, uint64_t txid, btree_node_t** out);
int btree_checkpoint_traverse(void* owner, void* ctx, btree_node_t* root, int kind);
int btree_checkpoint_fixup(void* owner, btree_node_t* root, tree_key_cmp_fn cmp);
int btree_get_height(btree_node_t* root, uint32_t* out);
int btree_get_node_count(btree_node_t* root, uint64_t* out);
int btree_get_key_count(btree_node_t* root, uint64_t* out);

struct tree_evict_state_t {
  uint32_t kind;
  uint8_t* key;  // node-size buffer (new[]); freed by tree_evict_state_destroy
  uint32_t key_len;
  uint32_t key_size;
  uint32_t level;  // memory trees: the level being evicted
  bool allocated;  // memory trees: key is allocated
};
int btree_evict_state_init(btree_node_t* tree, tree_evict_state_t* st);
void btree_evict_state_destroy(tree_evict_state_t* st);
int btree_evict_range(btree_node_t* tree, tree_evict_state_t* st, uint32_t* budget, uint64_t txid);

// ---- checks --------------------------------------------------------------------------
struct btree_stats {
  uint64_t nodes, leaves, index_nodes;
  uint64_t leaf_entries, index_entries;
  uint64_t capacity, used;
  uint32_t max_key, max_val;
  uint64_t key_bytes, val_bytes;
  uint32_t levels;
  uint64_t fill_hist[3][6];  // all, index, leaves: <20 <40 <60 <80 <100 full
  uint64_t key_hist[6], val_hist[6];
  uint64_t kind_capacity[2], kind_used[2];  // index nodes, leaves
  uint32_t max_entries[2];                  // most entries in one index node / one leaf
};
int btree_node_check(btree_node_t* root, btree_node_t* parent, uint32_t pidx, btree_node_t* node,
                     uint32_t depth, const uint8_t* upper, uint32_t upper_len, btree_stats* stats);
int btree_check(btree_node_t* root, bool verbose, int detail);
typedef int (*btree_sanity_cb)(void* owner, void* ctx, uint64_t xid, const void* key, uint32_t klen,
                               const void* val, uint32_t vlen);
int btree_check_recent_sanity(btree_node_t* root, uint64_t xid, btree_sanity_cb cb, void* ctx);
