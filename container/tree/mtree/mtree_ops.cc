// The memory-tree arm of the tree interface: the operations table that mtree_register_type
// installs in the dispatch (tree_register_mtree_ops), and the base-tree counts.
#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/omap/nx_tree_store.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/mtree/mtree.h"
#include "container/tree/mtree/mtree_internal.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

using namespace mtree_internal;

namespace {

// The container of a node store; null for a store outside an object cache (memory trees
// live only in one).
nx_t* nx_of(btree_store* store) {
  auto* os = dynamic_cast<btree_obj_store*>(store);
  return os ? os->nx() : nullptr;
}

int create_in(btree_store* store, void* owner, uint32_t mtree_flags, uint32_t bt_flags,
              uint32_t subtype, uint32_t node_size, uint32_t key_size, uint32_t val_size,
              tree_key_cmp_fn cmp, uint64_t txid, btree_node_t** out) {
  nx_t* nx = nx_of(store);
  if (!nx) return ORV_ENOTSUP;
  return mtree_create(nx, static_cast<obj_t*>(owner), mtree_flags, bt_flags, subtype, node_size,
                      key_size, val_size, cmp, txid, out);
}

int get_in(btree_store* store, void* owner, uint64_t oid, uint64_t, uint32_t storage_flags,
           int access, uint32_t subtype, tree_key_cmp_fn cmp, uint64_t txid, btree_node_t** out) {
  nx_t* nx = nx_of(store);
  if (!nx) return ORV_ENOTSUP;
  return mtree_get(nx, static_cast<obj_t*>(owner), oid, storage_flags, access, subtype, cmp, txid,
                   out);
}

// Runs fn on the base tree (level 0); with no level, answers with zero.
template <typename T, typename Fn>
int on_base(btree_node_t* mt, T* out, Fn fn) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_SHARED);
  mtree_phys* m = mtree_phys_of(mt);
  int err = 0;
  *out = 0;
  if (m->mt_level_count) {
    btree_node_t* base = nullptr;
    err = level_tree(mt, 0, &base);
    if (!err) {
      err = fn(base, out);
      nx_tree_release(base);
    }
  }
  obj_unlock(o, OBJ_LOCK_SHARED);
  return err;
}

const tree_mtree_ops kOps = {
    .create = create_in,
    .get = get_in,
    .del = mtree_delete,
    .lookup = mtree_lookup_mode,
    .insert = mtree_insert,
    .update = mtree_update,
    .update_in_place = mtree_update_in_place,
    .remove = mtree_remove,
    .iterator_init = mtree_iterator_init,
    .iterator_next = mtree_iterator_next,
    .iterator_done = mtree_iterator_done,
    .checkpoint_traverse = mtree_checkpoint_traverse,
    .checkpoint_fixup = mtree_checkpoint_fixup,
    .store_ephemeral = mtree_store_ephemeral,
    .get_height = mtree_get_height,
    .get_node_count = mtree_get_node_count,
    .get_key_count = mtree_get_key_count,
    .check = mtree_check,
    .check_recent_sanity = mtree_check_recent_sanity,
    .evict_range = mtree_evict_range,
    .print = mtree_print,
    .entry_size_check = mtree_entry_size_check,
};

}  // namespace

int mtree_get_height(btree_node_t* mt, uint32_t* out) {
  return on_base(mt, out, [](btree_node_t* b, uint32_t* o) { return btree_get_height(b, o); });
}
int mtree_get_node_count(btree_node_t* mt, uint64_t* out) {
  return on_base(mt, out, [](btree_node_t* b, uint64_t* o) { return btree_get_node_count(b, o); });
}
int mtree_get_block_count(btree_node_t* mt, uint64_t* out) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_SHARED);
  mtree_phys* m = mtree_phys_of(mt);
  int err = 0;
  // The header object takes a block of its own unless it lives in the checkpoint.
  *out = (m->mt_flags & MT_EPHEMERAL) ? 0 : 1;
  for (uint32_t i = 0; i < m->mt_level_count && i < m->mt_max_levels && !err; i++) {
    btree_node_t* t = nullptr;
    err = level_tree(mt, i, &t);
    uint64_t n = 0;
    if (!err) err = btree_get_node_count(t, &n);
    if (t) nx_tree_release(t);
    *out += n;
  }
  obj_unlock(o, OBJ_LOCK_SHARED);
  return err;
}
int mtree_get_key_count(btree_node_t* mt, uint64_t* out) {
  return on_base(mt, out, [](btree_node_t* b, uint64_t* o) { return btree_get_key_count(b, o); });
}

int mtree_entry_size_check(btree_node_t* mt, uint32_t klen, uint32_t vlen) {
  mtree_phys* m = mtree_phys_of(mt);
  if (m->mt_level_count == 0) return nx_corruption_detected();
  btree_node_t* base = nullptr;
  int err = level_tree(mt, 0, &base);
  if (err) {
    NXLOG_ERROR("btree_get failed: %d\n", err);
    return err == ORV_ERANGE ? ORV_EIO : err;
  }
  err = btree_entry_size_check(&base->v.fixed, klen, vlen);
  nx_tree_release(base);
  return err;
}

void mtree_register_tree_ops() { tree_register_mtree_ops(&kOps); }
