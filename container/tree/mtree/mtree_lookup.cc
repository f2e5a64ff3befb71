// Ordered look-ups and iterators of memory trees: the versions of the changes tree (current
// state only) and of the levels are merged, the newest version of a key wins and tombstones
// hide older versions. See mtree.h.
#include <cstring>
#include <vector>

#include "container/core/corruption.h"
#include "container/omap/nx_tree_store.h"
#include "container/tree/mtree/mtree.h"
#include "container/tree/mtree/mtree_internal.h"
#include "platform/base/errors.h"

using namespace mtree_internal;

namespace {

// The trees a read consults, newest first; released on destruction.
struct version_stack {
  std::vector<btree_node_t*> trees;
  bool has_changes = false;  // trees[0] is the changes tree
  ~version_stack() {
    for (btree_node_t* t : trees) nx_tree_release(t);
  }
};

int gather(btree_node_t* mt, uint64_t snap, version_stack* vs) {
  mtree_phys* m = mtree_phys_of(mt);
  if (m->mt_level_count > m->mt_max_levels) return nx_corruption_detected();
  btree_node_t* t = nullptr;
  if (snap == 0 && m->mt_ephemeral_tree_oid) {
    if (int err = changes_tree(mt, false, 0, &t)) return err;
    vs->trees.push_back(t);
    vs->has_changes = true;
  }
  for (uint32_t i = m->mt_level_count; i-- > 0;) {
    if (int err = level_tree(mt, i, &t)) return err;
    vs->trees.push_back(t);
  }
  return 0;
}

uint32_t strict(int mode) {
  if (mode == BT_LOOKUP_LE) return BT_LOOKUP_LT;
  if (mode == BT_LOOKUP_GE) return BT_LOOKUP_GT;
  return mode;
}

// The merged look-up on a gathered stack. key holds the search key of length *klen.
int ordered(btree_node_t* mt, const version_stack& vs, uint64_t snap, void* key, uint32_t* klen,
            uint32_t key_cap, void* val, uint32_t* vlen, int mode) {
  tree_key_cmp_fn cmp = state_of(obj_of(mt))->cmp;
  if (!cmp) return ORV_EINVAL;
  uint32_t kroom = key_cap > *klen ? key_cap : *klen, vroom = *vlen;
  uint64_t bound = 2;  // each tombstone step moves past one key of some tree
  for (btree_node_t* t : vs.trees) {
    uint32_t r = tree_room(t, true);
    if (r > kroom) kroom = r;
    r = tree_room(t, false);
    if (r > vroom) vroom = r;
    uint64_t keys = 0;
    btree_get_key_count(t, &keys);
    bound += keys;
  }
  if (kroom == 0) kroom = 1;
  std::vector<uint8_t> search(kroom), best_k(kroom), best_v(vroom + 1), tk(kroom), tv(vroom + 1);
  memcpy(search.data(), key, *klen);
  uint32_t slen = *klen;
  for (uint64_t step = 0;; step++) {
    if (step > bound) return nx_corruption_detected();  // keys out of order somewhere
    bool have = false;
    uint32_t bkl = 0, bvl = 0;
    for (size_t i = 0; i < vs.trees.size(); i++) {
      btree_node_t* t = vs.trees[i];
      const bool changes = vs.has_changes && i == 0;
      memcpy(tk.data(), search.data(), slen);
      uint32_t kl = slen;
      uint32_t vl = t->v.fixed.bt_val_size ? t->v.fixed.bt_val_size : vroom;
      if (vl > vroom) return nx_corruption_detected();  // a level of another value size
      int err = btree_lookup_internal(t, changes ? 0 : snap, tk.data(), &kl, kroom, tv.data(), &vl,
                                      mode, nullptr);
      if (err == ORV_ENOENT) continue;
      if (err) return err;
      bool better = !have;
      if (have) {
        int r = 0;
        if ((err = cmp(mt->owner, tk.data(), kl, best_k.data(), bkl, &r))) return err;
        better = (mode == BT_LOOKUP_LE || mode == BT_LOOKUP_LT) ? r > 0 : r < 0;
      }
      if (better) {
        have = true;
        std::swap(tk, best_k);
        std::swap(tv, best_v);
        bkl = kl;
        bvl = vl;
      }
      if (changes && bvl != BT_VAL_NONE && (mode == BT_LOOKUP_LE || mode == BT_LOOKUP_GE)) {
        int r = 0;
        if ((err = cmp(mt->owner, best_k.data(), bkl, search.data(), slen, &r))) return err;
        if (r == 0) break;  // the newest version of the search key itself
      }
    }
    if (!have) return ORV_ENOENT;
    if (bvl == BT_VAL_NONE) {  // hidden: look past it
      memcpy(search.data(), best_k.data(), bkl);
      slen = bkl;
      mode = strict(mode);
      continue;
    }
    const uint32_t vcap = *vlen;
    *vlen = bvl;
    if (key_cap) *klen = bkl;
    if ((key_cap && bkl > key_cap) || bvl > vcap) return ORV_ERANGE;
    if (key_cap) memcpy(key, best_k.data(), bkl);
    if (bvl) memcpy(val, best_v.data(), bvl);
    return 0;
  }
}

}  // namespace

int mtree_lookup_mode(btree_node_t* mt, uint64_t snap_xid, void* key, uint32_t* klen,
                      uint32_t key_cap, void* val, uint32_t* vlen, int mode) {
  if (mode == BT_LOOKUP_EQ) return mtree_lookup(mt, snap_xid, key, klen, key_cap, val, vlen);
  if (mode < BT_LOOKUP_EQ || mode > BT_LOOKUP_GT) return ORV_EINVAL;
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_SHARED);
  version_stack vs;
  int err = gather(mt, snap_xid, &vs);
  if (!err) err = ordered(mt, vs, snap_xid, key, klen, key_cap, val, vlen, mode);
  obj_unlock(o, OBJ_LOCK_SHARED);
  return err;
}

int mtree_iterator_init(tree_iterator_t* it, btree_node_t* mt, uint64_t xid, uint32_t flags,
                        void* key, uint32_t klen, uint32_t key_cap, void* val, uint32_t val_cap) {
  it->tree = mt;
  it->xid = xid;
  it->flags = flags & ~TREE_ITER_DONE;
  it->key_cap = key_cap;
  it->val_cap = val_cap;
  it->error = 0;
  it->key = key;
  it->val = val;
  it->key_len = klen;
  it->val_len = val_cap;
  it->hint = 0;
  int err;
  if (flags & TREE_ITER_START_GT) {
    err = mtree_lookup_mode(mt, xid, key, &it->key_len, key_cap, val, &it->val_len, BT_LOOKUP_GT);
  } else {
    const int mode = (flags & TREE_ITER_START_LE) ? BT_LOOKUP_LE : BT_LOOKUP_GE;
    err = mtree_lookup_mode(mt, xid, key, &it->key_len, key_cap, val, &it->val_len, mode);
    if (err == ORV_ENOENT && mode == BT_LOOKUP_LE) {
      it->key_len = klen;
      it->val_len = val_cap;
      err = mtree_lookup_mode(mt, xid, key, &it->key_len, key_cap, val, &it->val_len, BT_LOOKUP_GE);
    }
  }
  if (err) {
    it->flags |= TREE_ITER_DONE;
    if (err != ORV_ENOENT) it->error = err;
  }
  return err;
}

int mtree_iterator_next(tree_iterator_t* it) {
  if (it->error) return it->error;
  if (it->flags & TREE_ITER_DONE) return ORV_ENOENT;
  it->val_len = it->val_cap;
  int err = mtree_lookup_mode(it->tree, it->xid, it->key, &it->key_len, it->key_cap, it->val,
                              &it->val_len, BT_LOOKUP_GT);
  if (err == ORV_ENOENT) {
    it->flags |= TREE_ITER_DONE;
    return 0;
  }
  if (err) it->error = err;
  return err;
}

int mtree_iterator_done(tree_iterator_t* it) {
  if (it->error) return it->error;
  return (it->flags & TREE_ITER_DONE) ? 1 : 0;
}
