// The tree interface: every caller outside the tree code uses these operations. A tree is
// named by its handle, the cached object of its root; each operation looks at the handle's
// object type and forwards to the B-tree code (type 2) or to the memory-tree code (type 4).
// The memory-tree code lives in its own library, which registers its operations here
// (tree_register_mtree_ops); until it has, and for an operation it leaves empty, a type-4
// handle answers 45 (not supported). Other types give 22.
//
// The node store (btree_store.h) is the object cache the tree lives in; creation and lookup
// take it explicitly, every other operation finds it through the handle.
//
// Comparators by tree subtype come from the modules that own the keys: each registers its
// comparator once with tree_register_key_cmp (9 free queue, 11 object map, 14-16 file-system
// trees, 19 object-map snapshots). Subtype 255 is the client comparator, a replaceable hook
// whose default fails every comparison with 22; every other subtype has none.
#pragma once

#include <cstdint>

#include "container/tree/btree.h"

// Type word bits used by the dispatch (object type in the low 16 bits, storage flags high).
inline constexpr uint32_t TREE_TYPE_MASK = 0xffff;

int tree_create(btree_store* store, void* owner, uint32_t type_word, uint32_t mtree_flags,
                uint32_t bt_flags, uint32_t subtype, uint32_t node_size, uint32_t key_size,
                uint32_t val_size, tree_key_cmp_fn cmp, uint64_t txid, btree_node_t** out);
int tree_get(btree_store* store, void* owner, uint32_t type_word, uint64_t oid, uint64_t snap_xid,
             uint32_t storage_flags, int access, uint32_t subtype, tree_key_cmp_fn cmp,
             uint64_t txid, btree_node_t** out);
int tree_delete(btree_node_t* tree, uint64_t txid, uint64_t* reap_id);
int tree_lookup(btree_node_t* tree, uint64_t snap_xid, void* key, uint32_t* klen, uint32_t key_cap,
                void* val, uint32_t* vlen, uint64_t* hint);
int tree_lookup_lt(btree_node_t* tree, uint64_t snap_xid, void* key, uint32_t* klen,
                   uint32_t key_cap, void* val, uint32_t* vlen, uint64_t* hint);
int tree_lookup_le(btree_node_t* tree, uint64_t snap_xid, void* key, uint32_t* klen,
                   uint32_t key_cap, void* val, uint32_t* vlen, uint64_t* hint);
int tree_lookup_ge(btree_node_t* tree, uint64_t snap_xid, void* key, uint32_t* klen,
                   uint32_t key_cap, void* val, uint32_t* vlen, uint64_t* hint);
int tree_lookup_gt(btree_node_t* tree, uint64_t snap_xid, void* key, uint32_t* klen,
                   uint32_t key_cap, void* val, uint32_t* vlen, uint64_t* hint);
int tree_insert(btree_node_t* tree, uint64_t snap_xid, const void* key, uint32_t klen,
                const void* val, uint32_t vlen, uint64_t txid);
int tree_update(btree_node_t* tree, uint64_t snap_xid, const void* key, uint32_t klen,
                const void* val, uint32_t vlen, uint64_t txid);
int tree_update_in_place(btree_node_t* tree, uint64_t snap_xid, const void* key, uint32_t klen,
                         const void* new_val, uint32_t new_vlen, uint64_t txid, tree_update_fn cb,
                         void* ctx);
int tree_remove(btree_node_t* tree, uint64_t snap_xid, const void* key, uint32_t klen,
                uint64_t txid);
int tree_iterator_init_with_hint(tree_iterator_t* it, btree_node_t* tree, uint64_t xid,
                                 uint32_t flags, void* key, uint32_t klen, uint32_t key_cap,
                                 void* val, uint32_t val_cap, uint64_t* hint);
int tree_iterator_init(tree_iterator_t* it, btree_node_t* tree, uint64_t xid, uint32_t flags,
                       void* key, uint32_t klen, uint32_t key_cap, void* val, uint32_t val_cap);
int tree_iterator_next(tree_iterator_t* it);
int tree_iterator_done(tree_iterator_t* it);
int tree_checkpoint_traverse(void* owner, void* ctx, btree_node_t* tree, int kind);
int tree_checkpoint_fixup(void* owner, btree_node_t* tree, tree_key_cmp_fn cmp);
int tree_store_ephemeral(btree_node_t* tree, uint64_t txid);
tree_key_cmp_fn tree_key_cmp_for_subtype(uint32_t subtype);
int tree_get_height(btree_node_t* tree, uint32_t* out);
int tree_get_node_count(btree_node_t* tree, uint64_t* out);
int tree_get_key_count(btree_node_t* tree, uint64_t* out);
int tree_check(btree_node_t* tree, bool verbose, int detail);
int tree_check_recent_sanity(btree_node_t* tree, uint64_t xid, btree_sanity_cb cb, void* ctx);
int tree_evict_state_init(btree_node_t* tree, tree_evict_state_t* st);
void tree_evict_state_destroy(tree_evict_state_t* st);
int tree_evict_range(void* ignored, btree_node_t* tree, tree_evict_state_t* st, uint32_t* budget,
                     uint64_t txid);
void tree_print(void* ignored, btree_node_t* tree);
int tree_entry_size_check(btree_node_t* tree, uint32_t klen, uint32_t vlen);

// Comparator registration of the modules that own tree keys (subtypes 9, 11, 14-16, 19), and
// the replaceable client comparator of subtype 255 (null restores the default).
int tree_register_key_cmp(uint32_t subtype, tree_key_cmp_fn cmp);
void tree_set_client_key_cmp(tree_key_cmp_fn cmp);

// The memory-tree operations behind the dispatch. An empty entry answers 45. Lookups take
// the B-tree look-up modes; update in place drops the unused snapshot xid.
struct tree_mtree_ops {
  int (*create)(btree_store* store, void* owner, uint32_t mtree_flags, uint32_t bt_flags,
                uint32_t subtype, uint32_t node_size, uint32_t key_size, uint32_t val_size,
                tree_key_cmp_fn cmp, uint64_t txid, btree_node_t** out);
  int (*get)(btree_store* store, void* owner, uint64_t oid, uint64_t snap_xid,
             uint32_t storage_flags, int access, uint32_t subtype, tree_key_cmp_fn cmp,
             uint64_t txid, btree_node_t** out);
  int (*del)(btree_node_t* tree, uint64_t txid, uint64_t* reap_id);
  int (*lookup)(btree_node_t* tree, uint64_t snap_xid, void* key, uint32_t* klen, uint32_t key_cap,
                void* val, uint32_t* vlen, int mode);
  int (*insert)(btree_node_t* tree, const void* key, uint32_t klen, const void* val, uint32_t vlen,
                uint64_t txid);
  int (*update)(btree_node_t* tree, const void* key, uint32_t klen, const void* val, uint32_t vlen,
                uint64_t txid);
  int (*update_in_place)(btree_node_t* tree, const void* key, uint32_t klen, const void* new_val,
                         uint32_t new_vlen, uint64_t txid, tree_update_fn cb, void* ctx);
  int (*remove)(btree_node_t* tree, const void* key, uint32_t klen, uint64_t txid);
  int (*iterator_init)(tree_iterator_t* it, btree_node_t* tree, uint64_t xid, uint32_t flags,
                       void* key, uint32_t klen, uint32_t key_cap, void* val, uint32_t val_cap);
  int (*iterator_next)(tree_iterator_t* it);
  int (*iterator_done)(tree_iterator_t* it);
  int (*checkpoint_traverse)(void* owner, void* ctx, btree_node_t* tree, int kind);
  int (*checkpoint_fixup)(void* owner, btree_node_t* tree, tree_key_cmp_fn cmp);
  int (*store_ephemeral)(btree_node_t* tree, uint64_t txid);
  int (*get_height)(btree_node_t* tree, uint32_t* out);
  int (*get_node_count)(btree_node_t* tree, uint64_t* out);
  int (*get_key_count)(btree_node_t* tree, uint64_t* out);
  int (*check)(btree_node_t* tree, bool verbose, int detail);
  int (*check_recent_sanity)(btree_node_t* tree, uint64_t xid, btree_sanity_cb cb, void* ctx);
  int (*evict_range)(btree_node_t* tree, tree_evict_state_t* st, uint32_t* budget, uint64_t txid);
  void (*print)(btree_node_t* tree);
  int (*entry_size_check)(btree_node_t* tree, uint32_t klen, uint32_t vlen);
};
// Installs the memory-tree operations (null removes them). The table must outlive its use.
void tree_register_mtree_ops(const tree_mtree_ops* ops);

// Prints the tree as a diagram, one line per level.
void btree_print(btree_node_t* root);
