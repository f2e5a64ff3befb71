// Getting and creating the nodes of a tree through its node store.
#include <cstring>

#include "container/tree/btree.h"

uint32_t btree_storage_flags(uint32_t bt_flags) {
  uint32_t t = 0;
  if (bt_flags & BTF_EPHEMERAL) t |= BT_OBJ_EPHEMERAL;
  if (bt_flags & BTF_PHYSICAL) t |= BT_OBJ_PHYSICAL;
  if (bt_flags & BTF_NONPERSISTENT) t |= BT_OBJ_NONPERSISTENT;
  return t;
}

int btree_node_get(btree_node_t* root, uint64_t oid, uint64_t snap_xid, int access,
                   uint32_t expected_level, uint64_t txid, btree_node_t** out) {
  btree_store* st = root->store;
  uint32_t type = BT_OBJ_TYPE_BTREE_NODE | btree_storage_flags(root->v.fixed.bt_flags);
  btree_node_init_params p{root->v.fixed, root->v.cmp, 0, static_cast<uint16_t>(expected_level)};
  btree_node_t* n;
  const int mode = access & BT_ACCESS_MASK;
  const bool locked = mode != BT_ACCESS_NONE;
  int err = st->get(type, oid, snap_xid, root->subtype, root->owner, &p, expected_level,
                    locked ? mode | BT_ACCESS_LOCKED : mode, txid, &n);
  if (err) return err;
  // A cached node was opened once; the level it sits at is checked on every use, so that a
  // pointer back up the tree or a level that does not decrease ends the walk.
  if (btn_is_root(n) || (expected_level != BTN_LEVEL_UNKNOWN && btn_level(n) != expected_level)) {
    if (locked) st->unlock(n, mode == BT_ACCESS_CHANGE ? BT_LOCK_EXCLUSIVE : BT_LOCK_SHARED);
    st->release(n);
    return bt_corruption_detected();
  }
  // Other holders read these fields: they are written only when they differ (a node first
  // used by this tree).
  if (memcmp(&n->v.fixed, &root->v.fixed, sizeof(bt_fixed)) != 0) n->v.fixed = root->v.fixed;
  if (n->v.cmp != root->v.cmp) n->v.cmp = root->v.cmp;
  if (n->owner != root->owner) n->owner = root->owner;
  *out = n;
  return 0;
}

int btree_node_create(btree_store* store, void* owner, uint32_t subtype, const bt_fixed* fixed,
                      tree_key_cmp_fn cmp, uint16_t flags, uint16_t level, uint64_t txid,
                      btree_node_t** out) {
  uint32_t type = ((flags & BTN_ROOT) ? BT_OBJ_TYPE_BTREE : BT_OBJ_TYPE_BTREE_NODE) |
                  btree_storage_flags(fixed->bt_flags);
  btree_node_init_params p{*fixed, cmp, flags, level};
  btree_node_t* n;
  int err = store->create(type, subtype, fixed->bt_node_size, owner, &p, txid, &n);
  if (err) return err;
  n->v.fixed = *fixed;
  n->v.cmp = cmp;
  n->owner = owner;
  store->dirty(n, txid);
  if (!(flags & BTN_ROOT)) store->lock(n, BT_LOCK_EXCLUSIVE);
  *out = n;
  return 0;
}

void btree_node_put(btree_node_t* n) {
  if (n) n->store->release(n);
}

void btree_node_unlock_put(btree_node_t* n, int lock_mode) {
  if (!n) return;
  n->store->unlock(n, lock_mode);
  n->store->release(n);
}
