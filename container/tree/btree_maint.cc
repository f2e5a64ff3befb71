// Whole-tree maintenance: create, get, delete (at once or through the reaper), the reap
// step of nodes, copy, checkpoint traversal and fix-up, counts, and eviction of the nodes of
// a physical tree from the container's blocked-out range.
#include <cstring>
#include <new>
#include <vector>

#include "container/tree/btree_internal.h"
#include "container/tree/btree_le.h"

using namespace velk_tree;

// Handles trees as a whole: it makes and opens roots, deletes, copies and checkpoints trees,
// reports counts kept in the root, and moves nodes of physical trees out of a blocked range. The
// walks recurse from the root, reading a child's oid from the parent's entry and fetching that
// child one level lower. Root handles come from the caller, while child references are dropped as
// the walk backs out. Deletion either walks the tree here or queues the root for the reaper, which
// is served by a step that handles one node. Eviction can stop early and resume from a saved key.
int btree_create(btree_store* store, void* owner, uint32_t bt_flags, uint32_t subtype,
                 uint32_t node_size, uint32_t key_size, uint32_t val_size, tree_key_cmp_fn cmp,
                 uint64_t txid, btree_node_t** out) {
  if (node_size <= 96 || node_size > 65536) return ORV_EINVAL;
  if ((bt_flags & BTF_INT_KEYS) && key_size != 8) return ORV_EINVAL;
  // A size of zero means the length may vary, so it passes here. The combined check below applies
  // only when both key and value lengths are fixed.
  if (key_size > btree_longest_allowed_key(node_size)) return ORV_EINVAL;
  bt_fixed f{bt_flags, node_size, key_size, val_size};
  if (key_size && val_size && key_size + val_size > btree_largest_entry(&f)) return ORV_EINVAL;
  btree_node_t* root;
  // An empty tree is a single node that is root and leaf at once, at level 0, hence the counts of
  // zero keys and one node below.
  int err = btree_node_create(store, owner, subtype, &f, cmp, BTN_ROOT | BTN_LEAF, 0, txid, &root);
  if (err) return err;
  btree_info_set_longest(root, 0, 0);
  btree_info_set_counts(root, 0, 1);
  *out = root;
  return 0;
}

// Opens an existing tree by the oid of its root. Bit 0 of access asks for a root that may be
// changed; otherwise it is opened for reading.
int btree_get(btree_store* store, void* owner, uint64_t oid, uint64_t snap_xid,
              uint32_t storage_flags, int access, uint32_t subtype, tree_key_cmp_fn cmp,
              uint64_t txid, btree_node_t** out) {
  uint32_t type = BT_OBJ_TYPE_BTREE | btree_storage_flags(storage_flags);
  // Only the block size is known before the root is read, so it goes in as the node size, with no
  // flags and no fixed lengths.
  btree_node_init_params p{{0, store->block_size(), 0, 0}, cmp, 0, 0};
  btree_node_t* n;
  // The root's height is not known in advance, so no level can be demanded of it.
  int err = store->get(type, oid, snap_xid, subtype, owner, &p, BTN_LEVEL_UNKNOWN,
                       (access & 1) ? BT_ACCESS_CHANGE : BT_ACCESS_READ, txid, &n);
  if (err) return err;
  // A node that is not a root must not reach the caller as a tree: its reference is given back
  // before the error is returned.
  if (!btn_is_root(n)) {
    store->release(n);
    return bt_corruption_detected();
  }
  n->v.cmp = cmp;
  n->owner = owner;
  *out = n;
  return 0;
}

namespace {

// Removes children before their parent, because their oids are found only in the parent's entries.
// The caller holds node exclusively and still owns its reference afterwards.
int delete_subtree(btree_node_t* root, btree_node_t* node, uint64_t txid) {
  int err = 0;
  if (!btn_is_leaf(node)) {
    // Testing before decrementing lets an unsigned index count down to 0: three entries give 2, 1,
    // 0, and an empty node gives no pass.
    for (uint32_t i = btn_nkeys(node); i-- > 0;) {
      uint64_t oid;
      btree_node_t* c;
      if (btree_node_child_id(node, i, &oid)) continue;
      if (btree_node_get(root, oid, 0, BT_ACCESS_NONE, btn_level(node) - 1u, txid, &c)) continue;
      // BT_ACCESS_NONE returns the child unlocked, so the lock is taken and dropped by hand around
      // the recursion.
      root->store->lock(c, BT_LOCK_EXCLUSIVE);
      int e = delete_subtree(root, c, txid);
      root->store->unlock(c, BT_LOCK_EXCLUSIVE);
      if (e && !err) err = e;
      btree_node_put(c);
    }
  }
  root->store->remove(node, txid);
  return err;
}

}  // namespace

int btree_delete(btree_node_t* root, uint64_t txid, uint64_t* reap_id) {
  btree_store* st = root->store;
  st->lock(root, BT_LOCK_EXCLUSIVE);
  int err;
  // Ephemeral trees are taken apart within this call; others are just queued by root oid, and
  // their nodes go later.
  if (root->type & BT_OBJ_EPHEMERAL) {
    err = delete_subtree(root, root, txid);
  } else {
    err = st->reaper_add(root->type, root->size, st->owner_oid(root->owner), root->oid,
                         reap_id != nullptr, reap_id);
    if (err)
      BT_LOG("error adding btree 0x%llx type 0x%x to reap list: %d\n",
             static_cast<unsigned long long>(root->oid), root->type, err);
  }
  st->unlock(root, BT_LOCK_EXCLUSIVE);
  return err;
}

// Reaps one node without descending: its children are deleted or queued, then the node itself is
// removed. A child that fails is logged and the loop goes on, so the result is 0.
int btree_node_reap(btree_node_t* node, uint64_t txid) {
  btree_store* st = node->store;
  uint64_t fs = st->owner_oid(node->owner);
  // The type is built afresh because node may be a root, whose type differs from that of its
  // children; just the storage bits carry over.
  uint32_t ctype = BT_OBJ_TYPE_BTREE_NODE | (node->type & BT_OBJ_STORAGE_MASK);
  if (!btn_is_leaf(node)) {
    for (uint32_t i = btn_nkeys(node); i-- > 0;) {
      uint64_t oid;
      int err = btree_node_child_id(node, i, &oid);
      if (err) {
        BT_LOG("error getting oid for child %d of 0x%llx: %d\n", static_cast<int>(i),
               static_cast<unsigned long long>(node->oid), err);
        continue;
      }
      // Children of a level 1 node are leaves with nothing below them, so they are deleted by oid
      // without being read. Higher children have their own children and must pass through the
      // reaper.
      if (btn_level(node) == 1) {
        if ((err = st->delete_by_oid(ctype, node->size, fs, oid, txid)))
          BT_LOG("error deleting child 0x%llx type 0x%x: %d\n",
                 static_cast<unsigned long long>(oid), ctype, err);
      } else if ((err = st->reaper_add(ctype, node->size, fs, oid, false, nullptr))) {
        BT_LOG("error adding child 0x%llx type 0x%x to reap list: %d\n",
               static_cast<unsigned long long>(oid), ctype, err);
      }
    }
  }
  st->remove(node, txid);
  return 0;
}

namespace {

// Copies node and everything below it, depth first, into new nodes of the same level. The caller
// holds node; a copied non-root comes back locked exclusively, a copied root comes back unlocked,
// which is why the two are let go differently on failure.
int copy_node(btree_node_t* src_root, btree_node_t* node, const bt_fixed* nf, uint64_t txid,
              btree_node_t** out) {
  uint16_t flags = btn_flags(node) & (BTN_ROOT | BTN_LEAF);
  btree_node_t* c;
  int err = btree_node_create(src_root->store, src_root->owner, src_root->subtype, nf,
                              src_root->v.cmp, flags, btn_level(node), txid, &c);
  if (err) return err;
  if (btn_is_leaf(node)) {
    // (a root's counts are set by the caller)
    memcpy(c->buf + 32, node->buf + 32, btn_plain_bytes(node) - 32);
    // The view must follow the bytes just copied, which came from the source. The new parameters
    // are then put back over it, and in a root also into the stored flags.
    btree_node_view_refresh(c);
    c->v.fixed = *nf;
    if (c->v.info) st32(c->v.info, nf->bt_flags);
  } else {
    // Ascending order makes every insert an append: when child i is copied, c holds exactly i
    // entries.
    for (uint32_t i = 0; i < btn_nkeys(node) && !err; i++) {
      uint64_t oid;
      btree_node_t *ch = nullptr, *cc = nullptr;
      if ((err = btree_node_child_id(node, i, &oid))) break;
      if ((err = btree_node_get(src_root, oid, 0, BT_ACCESS_READ, btn_level(node) - 1u, 0, &ch)))
        break;
      err = copy_node(src_root, ch, nf, txid, &cc);
      if (!err) {
        std::vector<uint8_t> k;
        // The separator is the first key of the copied child; an empty child has none, so the
        // source's separator is reused.
        if (btn_nkeys(cc) > 0)
          err = bt_copy_key(cc, 0, &k);
        else
          err = bt_copy_key(node, i, &k);
        uint8_t v[8];
        st64(v, cc->oid);
        if (!err)
          err = btree_node_insert_internal(c, i, k.data(), static_cast<uint32_t>(k.size()), v, 8,
                                           txid);
        if (err) BT_LOG("btree_node_insert_internal failed: %d\n", err);
        btree_node_unlock_put(cc, BT_LOCK_EXCLUSIVE);
      }
      btree_node_unlock_put(ch, BT_LOCK_SHARED);
    }
  }
  if (err) {
    src_root->store->remove(c, txid);
    if (btn_is_root(c))
      btree_node_put(c);
    else
      btree_node_unlock_put(c, BT_LOCK_EXCLUSIVE);
    return err;
  }
  c->store->dirty(c, txid);
  *out = c;
  return 0;
}

}  // namespace

int btree_copy(btree_node_t* root, uint32_t storage_flags, uint64_t txid, btree_node_t** out) {
  btree_store* st = root->store;
  st->lock(root, BT_LOCK_SHARED);
  bt_fixed nf = root->v.fixed;
  // The three storage bits come from storage_flags alone and the rest from the source, so a
  // physical tree copied with storage_flags 0 loses BTF_PHYSICAL.
  nf.bt_flags = (nf.bt_flags & ~(BTF_EPHEMERAL | BTF_PHYSICAL | BTF_NONPERSISTENT)) |
                (storage_flags & (BTF_EPHEMERAL | BTF_PHYSICAL | BTF_NONPERSISTENT));
  btree_node_t* c;
  int err = copy_node(root, root, &nf, txid, &c);
  if (!err) {
    // The copy is node for node, so the source's counts and longest lengths hold for it unchanged.
    btree_info_counts ic = btree_info_get(root);
    btree_info_set_longest(c, ic.longest_key, ic.longest_val);
    btree_info_set_counts(c, ic.key_count, ic.node_count);
    *out = c;
  }
  st->unlock(root, BT_LOCK_SHARED);
  return err;
}

namespace {

// Applies one store action to node before its children and stops at the first error, leaving
// earlier nodes as already handled. The root is used as the caller hands it over; nodes below are
// locked shared during their visit.
int traverse(btree_node_t* root, btree_node_t* node, void* ctx, int kind) {
  btree_store* st = root->store;
  int err;
  switch (kind) {
    case 1:
      err = st->ephemeral_hold(node);
      break;
    case 2:
      err = st->checkpoint_write(ctx, node);
      break;
    case 3:
      err = st->ephemeral_unhold(node);
      break;
    default:
      err = ORV_EINVAL;
  }
  if (err || btn_is_leaf(node)) return err;
  for (uint32_t i = 0; i < btn_nkeys(node); i++) {
    uint64_t oid;
    btree_node_t* c;
    if ((err = btree_node_child_id(node, i, &oid))) return err;
    if ((err = btree_node_get(root, oid, 0, BT_ACCESS_READ, btn_level(node) - 1u, 0, &c)))
      return err;
    err = traverse(root, c, ctx, kind);
    btree_node_unlock_put(c, BT_LOCK_SHARED);
    if (err) return err;
  }
  return 0;
}

// Hands the root's comparator, parameters and owner down to the in-memory nodes. The root is the
// source of these, so it must be set before the walk starts.
int fixup(btree_node_t* root, btree_node_t* node) {
  node->v.cmp = root->v.cmp;
  if (node != root) {
    node->v.fixed = root->v.fixed;
    node->owner = root->owner;
  }
  if (btn_is_leaf(node)) return 0;
  for (uint32_t i = 0; i < btn_nkeys(node); i++) {
    uint64_t oid;
    btree_node_t* c;
    int err = btree_node_child_id(node, i, &oid);
    if (!err) err = btree_node_get(root, oid, 0, BT_ACCESS_NONE, btn_level(node) - 1u, 0, &c);
    if (err) return err;
    err = fixup(root, c);
    btree_node_put(c);
    if (err) return err;
  }
  return 0;
}

}  // namespace

int btree_checkpoint_traverse(void*, void* ctx, btree_node_t* root, int kind) {
  return traverse(root, root, ctx, kind);
}

int btree_checkpoint_fixup(void* owner, btree_node_t* root, tree_key_cmp_fn cmp) {
  root->v.cmp = cmp;
  // A null owner keeps the one the root already has.
  if (owner) root->owner = owner;
  return fixup(root, root);
}

int btree_get_height(btree_node_t* root, uint32_t* out) {
  // Levels count up from 0 at the leaves, so a root at level 2 means a height of 3.
  if (!root) return ORV_EINVAL;
  *out = btn_level(root) + 1u;
  return 0;
}

int btree_get_node_count(btree_node_t* root, uint64_t* out) {
  if (!root) return ORV_EINVAL;
  *out = btree_info_get(root).node_count;
  return 0;
}

int btree_get_key_count(btree_node_t* root, uint64_t* out) {
  if (!root) return ORV_EINVAL;
  *out = btree_info_get(root).key_count;
  return 0;
}

// ---- eviction ------------------------------------------------------------------------
int btree_evict_state_init(btree_node_t* tree, tree_evict_state_t* st) {
  st->kind = tree->type & 0xffff;
  // Here key_size is the capacity of the saved-key buffer. A whole node's size leaves room for a
  // key taken from a node; key_len 0 means no saved position.
  st->key_size = tree->v.fixed.bt_node_size;
  st->key_len = 0;
  st->key = new (std::nothrow) uint8_t[st->key_size];
  return st->key ? 0 : ORV_ENOMEM;
}

void btree_evict_state_destroy(tree_evict_state_t* st) {
  delete[] st->key;
  st->key = nullptr;
}

namespace {

// State of one eviction call: budget is the moves still allowed, moved those made, and resuming
// stays true while the walk follows the saved key down.
struct evict_ctx {
  btree_node_t* root;
  tree_evict_state_t* st;
  uint64_t start, count;
  uint32_t budget, moved;
  uint64_t txid;
  bool resuming;
};

bool overlaps(const evict_ctx& e, uint64_t oid) {
  uint64_t n = e.root->size / e.root->store->block_size();
  // Both ranges are half-open. With blocks 100 to 109 blocked, a two-block node at 99 overlaps
  // (100 < 101), but one at 98 does not (100 < 100 fails).
  return oid < e.start + e.count && e.start < oid + n;
}

int evict_walk(evict_ctx& e, btree_node_t* node) {
  if (btn_is_leaf(node)) return 0;
  uint32_t start = 0;
  if (e.resuming) {
    bool found;
    int err = btree_node_search_le(node, e.st->key, e.st->key_len, &found, &start);
    if (err) return err;
  }
  for (uint32_t i = start; i < btn_nkeys(node); i++) {
    // Past the starting entry the saved key no longer applies, so later subtrees are walked from
    // their first entry.
    if (i != start) e.resuming = false;
    uint64_t oid;
    int err = btree_node_child_id(node, i, &oid);
    if (err) {
      BT_LOG("btree_node_child_id failed with error: %d\n", err);
      return err;
    }
    // Index children are visited wherever they lie, since leaves below them may overlap; a leaf
    // outside the range is skipped unread.
    bool visit = btn_level(node) > 1 || overlaps(e, oid);
    if (!visit) continue;
    // With no budget left, the key of the next child to visit is saved. While resuming, index
    // children are still entered: stopping at separator 30 when the saved key is 50 would move the
    // position backwards.
    if (e.budget == 0 && !(e.resuming && btn_level(node) > 1)) {
      const uint8_t* k;
      uint32_t kl;
      if ((err = btree_node_get_key(node, i, &k, &kl))) return err;
      if (kl > e.st->key_size) return bt_corruption_detected();
      memcpy(e.st->key, k, kl);
      e.st->key_len = kl;
      return ORV_EINPROGRESS;
    }
    btree_node_t* c;
    if ((err =
             btree_node_get(e.root, oid, 0, BT_ACCESS_CHANGE, btn_level(node) - 1u, e.txid, &c))) {
      BT_LOG("btree_node_get failed with error: %d\n", err);
      return err;
    }
    // Fetching for change can give the child a new oid, and that is the move itself. The parent
    // entry must then point to it, or the tree would still lead to the old place.
    if (c->oid != oid) {
      uint8_t v[8];
      st64(v, c->oid);
      if ((err = btree_node_val_update(node, i, v, 8, e.txid))) {
        btree_node_unlock_put(c, BT_LOCK_EXCLUSIVE);
        return err;
      }
      // A resuming descent can move index nodes at budget 0, where decrementing would wrap. So
      // moved may exceed the budget: starting from 1, two such moves leave budget 0 and moved 2.
      if (e.budget) e.budget--;
      e.moved++;
    }
    err = evict_walk(e, c);
    btree_node_unlock_put(c, BT_LOCK_EXCLUSIVE);
    if (err) return err;
  }
  e.resuming = false;
  return 0;
}

}  // namespace

// On entry *budget is the number of moves allowed; on return from a walk it is the number made,
// even on failure. ORV_EINPROGRESS asks for another call with the same st.
int btree_evict_range(btree_node_t* tree, tree_evict_state_t* st, uint32_t* budget, uint64_t txid) {
  if (!(tree->v.fixed.bt_flags & BTF_PHYSICAL)) {
    BT_LOG("btree_evict_area called on non-physical tree oid: %llu\n",
           static_cast<unsigned long long>(tree->oid));
    return ORV_EINVAL;
  }
  evict_ctx e{tree, st, 0, 0, *budget, 0, txid, st->key_len > 0};
  tree->store->blocked_out_range(&e.start, &e.count);
  if (e.count == 0) {
    *budget = 0;
    return 0;
  }
  btree_store* s = tree->store;
  s->lock(tree, BT_LOCK_EXCLUSIVE);
  // The root has no parent entry to fetch it through, so it is made changeable here before the
  // walk rewrites child oids in it.
  int err = s->modify(tree, txid);
  if (!err) err = evict_walk(e, tree);
  s->unlock(tree, BT_LOCK_EXCLUSIVE);
  // Only a finished walk clears the position; after a stop or an error the next call resumes from
  // the key in st.
  if (!err) st->key_len = 0;
  *budget = e.moved;
  return err;
}
