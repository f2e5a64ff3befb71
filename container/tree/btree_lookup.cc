// Five-mode look-up with leaf hint, first entry, and iterators. Look-ups go hand over hand
// with shared locks; iterators hold nothing between steps.
#include <cstring>
#include <vector>

#include "container/tree/btree.h"

namespace {

// Result index in a leaf for a mode: true with *res when the leaf answers.
bool leaf_answer(const btree_node_t* leaf, int mode, bool found, uint32_t idx, uint32_t* res) {
  uint32_t n = btn_nkeys(leaf);
  if (found) {
    switch (mode) {
      case BT_LOOKUP_EQ:
      case BT_LOOKUP_LE:
      case BT_LOOKUP_GE:
        *res = idx;
        return true;
      case BT_LOOKUP_LT:
        if (idx == 0) return false;
        *res = idx - 1;
        return true;
      default:
        if (idx + 1 >= n) return false;
        *res = idx + 1;
        return true;
    }
  }
  switch (mode) {
    case BT_LOOKUP_EQ:
      return false;
    case BT_LOOKUP_LE:
    case BT_LOOKUP_LT:
      if (idx == 0) return false;
      *res = idx - 1;
      return true;
    default:
      if (idx >= n) return false;
      *res = idx;
      return true;
  }
}

// The nodes a look-up holds, each locked shared: the root (while the walk has not passed it),
// the node being searched and, for the modes that may need it, the alternate neighbour.
struct read_walk {
  btree_node_t* root;
  bool root_locked = false;

  void lock_root() {
    if (root_locked) return;
    root->store->lock(root, BT_LOCK_SHARED);
    root_locked = true;
  }
  void drop(btree_node_t* n) {
    if (!n) return;
    if (n == root) {
      if (root_locked) root->store->unlock(root, BT_LOCK_SHARED);
      root_locked = false;
    } else {
      btree_node_unlock_put(n, BT_LOCK_SHARED);
    }
  }
};

// Descends from start (held by the walk) to a leaf along key, hand over hand: each child is
// locked before its parent is let go. With keep_alt the mode's alternate neighbour is locked
// beside the child (left of it for mode 2, right of it for modes 3 and 4, so that siblings
// are always locked left to right) and kept until a newer one replaces it. On success *leaf is
// held (it may be the root itself); on failure nothing taken here is held, and *alt is what
// is still held as the alternate. An alternate that cannot be read leaves *alt null and its
// error in *alt_err: it counts only when the look-up needs the alternate.
int descend(read_walk& w, btree_node_t* start, uint64_t snap, const void* key, uint32_t klen,
            int mode, bool keep_alt, btree_node_t** alt, int* alt_err, btree_node_t** leaf) {
  btree_node_t* root = w.root;
  btree_node_t* node = start;
  int err = 0;
  while (!btn_is_leaf(node)) {
    bool found;
    uint32_t idx;
    if ((err = btree_node_search_le(node, key, klen, &found, &idx))) break;
    uint32_t n = btn_nkeys(node);
    if (n == 0) {
      err = bt_corruption_detected();
      break;
    }
    const uint32_t level = btn_level(node) - 1u;
    int64_t ai = -1;
    if (keep_alt) {
      if (mode == BT_LOOKUP_LT && idx > 0)
        ai = idx - 1;
      else if ((mode == BT_LOOKUP_GE || mode == BT_LOOKUP_GT) && idx + 1 < n)
        ai = idx + 1;
    }
    btree_node_t *a = nullptr, *child = nullptr;
    uint64_t oid, aoid = 0;
    int aerr = 0;
    if (ai >= 0 && (err = btree_node_child_id(node, static_cast<uint32_t>(ai), &aoid))) break;
    if (ai >= 0 && ai < idx) aerr = btree_node_get(root, aoid, snap, BT_ACCESS_READ, level, 0, &a);
    if ((err = btree_node_child_id(node, idx, &oid)) ||
        (err = btree_node_get(root, oid, snap, BT_ACCESS_READ, level, 0, &child))) {
      w.drop(a);
      break;
    }
    if (ai > idx) aerr = btree_node_get(root, aoid, snap, BT_ACCESS_READ, level, 0, &a);
    if (ai >= 0) {
      w.drop(*alt);
      *alt = aerr ? nullptr : a;
      *alt_err = aerr;
    }
    w.drop(node);
    node = child;
  }
  if (err) {
    w.drop(node);
    return err;
  }
  *leaf = node;
  return 0;
}

int copy_out(const btree_node_t* leaf, uint32_t idx, void* key, uint32_t* klen, uint32_t key_cap,
             void* val, uint32_t* vlen) {
  const uint8_t *k, *v;
  uint32_t kl, vl;
  int err = btree_node_get_key(leaf, idx, &k, &kl);
  if (!err) err = btree_node_get_val(leaf, idx, &v, &vl);
  if (err) return err;
  uint32_t vcap = *vlen;
  *vlen = vl;
  if (key_cap) *klen = kl;
  if ((key_cap && kl > key_cap) || (vl != BT_VAL_NONE && vl > vcap)) return ORV_ERANGE;
  if (key_cap) memmove(key, k, kl);
  if (vl != BT_VAL_NONE && vl) memcpy(val, v, vl);
  return 0;
}

}  // namespace

int btree_lookup_internal(btree_node_t* root, uint64_t snap, void* key, uint32_t* klen,
                          uint32_t key_cap, void* val, uint32_t* vlen, int mode, uint64_t* hint) {
  const bt_fixed* f = &root->v.fixed;
  if (!root->v.cmp && !(f->bt_flags & BTF_INT_KEYS)) return ORV_EINVAL;
  if (f->bt_key_size && *klen != f->bt_key_size) return ORV_EINVAL;
  if (f->bt_val_size && *vlen != f->bt_val_size) return ORV_EINVAL;
  if (mode < BT_LOOKUP_EQ || mode > BT_LOOKUP_GT) return ORV_EINVAL;
  // The search key is overwritten by the answer: keep a copy for the order check.
  uint8_t kbuf[256];
  std::vector<uint8_t> kheap;
  const uint8_t* skey;
  uint32_t slen = *klen;
  if (slen <= sizeof(kbuf)) {
    memcpy(kbuf, key, slen);
    skey = kbuf;
  } else {
    kheap.assign(static_cast<uint8_t*>(key), static_cast<uint8_t*>(key) + slen);
    skey = kheap.data();
  }
  read_walk w{root};
  btree_node_t* leaf = nullptr;
  btree_node_t* alt = nullptr;
  uint32_t res = 0;
  bool have = false;
  int err = 0;
  // Leaf hint: a leaf that holds the key exactly answers without a descent; only that leaf is
  // locked. (Nodes of trees that are not physical keep their oid, the root's included.)
  if (hint && *hint && !(f->bt_flags & BTF_PHYSICAL)) {
    btree_node_t* h = nullptr;
    if (*hint == root->oid) {
      w.lock_root();
      if (btn_is_leaf(root))
        h = root;
      else
        w.drop(root);
    } else if (btree_node_get(root, *hint, snap, BT_ACCESS_READ, 0, 0, &h) != 0) {
      h = nullptr;
    }
    if (h) {
      bool found;
      uint32_t idx;
      if (btn_is_leaf(h) && btree_node_search(h, skey, slen, &found, &idx) == 0 && found &&
          leaf_answer(h, mode, true, idx, &res)) {
        leaf = h;
        have = true;
      } else {
        w.drop(h);
      }
    }
  }
  if (!have) {
    w.lock_root();
    int alt_err = 0;
    err = descend(w, root, snap, skey, slen, mode, mode != BT_LOOKUP_LE, &alt, &alt_err, &leaf);
    if (!err) {
      bool found;
      uint32_t idx;
      err = btree_node_search(leaf, skey, slen, &found, &idx);
      if (!err) have = leaf_answer(leaf, mode, found, idx, &res);
      if (!err && !have && alt_err && mode != BT_LOOKUP_EQ) err = alt_err;
      if (!err && !have && alt && mode != BT_LOOKUP_EQ) {
        w.drop(leaf);
        leaf = nullptr;
        btree_node_t* a = alt;
        alt = nullptr;
        btree_node_t* none = nullptr;
        int none_err = 0;
        err = descend(w, a, snap, skey, slen, mode, false, &none, &none_err, &leaf);
        if (!err) {
          err = btree_node_search(leaf, skey, slen, &found, &idx);
          if (!err) have = leaf_answer(leaf, mode, found, idx, &res);
        }
      }
    }
  }
  if (!err && !have) err = ORV_ENOENT;
  if (!err && mode != BT_LOOKUP_EQ) {
    const uint8_t* k;
    uint32_t kl;
    int r = 0;
    err = btree_node_get_key(leaf, res, &k, &kl);
    if (!err) err = btree_key_cmp(leaf, k, kl, skey, slen, &r);
    if (!err) {
      bool ok = (mode == BT_LOOKUP_LT && r < 0) || (mode == BT_LOOKUP_LE && r <= 0) ||
                (mode == BT_LOOKUP_GE && r >= 0) || (mode == BT_LOOKUP_GT && r > 0);
      if (!ok) err = bt_corruption_detected();
    }
  }
  if (!err) {
    err = copy_out(leaf, res, key, klen, key_cap, val, vlen);
    if ((!err || err == ORV_ERANGE) && hint) *hint = leaf->oid;
  }
  w.drop(leaf);
  w.drop(alt);
  w.drop(root);  // (when the walk still holds it)
  return err;
}

int btree_lookup(btree_node_t* r, uint64_t s, void* k, uint32_t* kl, uint32_t kc, void* v,
                 uint32_t* vl, uint64_t* h) {
  return btree_lookup_internal(r, s, k, kl, kc, v, vl, BT_LOOKUP_EQ, h);
}
int btree_lookup_le(btree_node_t* r, uint64_t s, void* k, uint32_t* kl, uint32_t kc, void* v,
                    uint32_t* vl, uint64_t* h) {
  return btree_lookup_internal(r, s, k, kl, kc, v, vl, BT_LOOKUP_LE, h);
}
int btree_lookup_lt(btree_node_t* r, uint64_t s, void* k, uint32_t* kl, uint32_t kc, void* v,
                    uint32_t* vl, uint64_t* h) {
  return btree_lookup_internal(r, s, k, kl, kc, v, vl, BT_LOOKUP_LT, h);
}
int btree_lookup_ge(btree_node_t* r, uint64_t s, void* k, uint32_t* kl, uint32_t kc, void* v,
                    uint32_t* vl, uint64_t* h) {
  return btree_lookup_internal(r, s, k, kl, kc, v, vl, BT_LOOKUP_GE, h);
}
int btree_lookup_gt(btree_node_t* r, uint64_t s, void* k, uint32_t* kl, uint32_t kc, void* v,
                    uint32_t* vl, uint64_t* h) {
  return btree_lookup_internal(r, s, k, kl, kc, v, vl, BT_LOOKUP_GT, h);
}

int btree_lookup_first(btree_node_t* root, void* key, uint32_t* klen, void* val, uint32_t* vlen) {
  const bt_fixed* f = &root->v.fixed;
  if (f->bt_key_size && *klen != f->bt_key_size) return ORV_EINVAL;
  if (f->bt_val_size && *vlen != f->bt_val_size) return ORV_EINVAL;
  read_walk w{root};
  w.lock_root();
  btree_node_t* node = root;
  int err = 0;
  while (!btn_is_leaf(node)) {
    uint64_t oid;
    btree_node_t* child;
    if ((err = btree_node_child_id(node, 0, &oid))) break;
    if ((err = btree_node_get(root, oid, 0, BT_ACCESS_READ, btn_level(node) - 1u, 0, &child)))
      break;
    w.drop(node);
    node = child;
  }
  if (!err && btn_nkeys(node) == 0) err = ORV_ENOENT;
  if (!err) {
    uint32_t cap = *klen;
    err = copy_out(node, 0, key, klen, cap ? cap : 1, val, vlen);
  }
  w.drop(node);
  w.drop(root);
  return err;
}

// ---- iterators -----------------------------------------------------------------------
int btree_iterator_init_with_hint(tree_iterator_t* it, btree_node_t* tree, uint64_t xid,
                                  uint32_t flags, void* key, uint32_t klen, uint32_t key_cap,
                                  void* val, uint32_t val_cap, uint64_t* hint) {
  it->tree = tree;
  it->xid = xid;
  it->flags = flags & ~TREE_ITER_DONE;
  it->key_cap = key_cap;
  it->val_cap = val_cap;
  it->error = 0;
  it->key = key;
  it->val = val;
  it->key_len = klen;
  it->val_len = val_cap;
  it->hint = hint ? *hint : 0;
  int err;
  if (flags & TREE_ITER_START_GT) {
    err = btree_lookup_internal(tree, xid, key, &it->key_len, key_cap, val, &it->val_len,
                                BT_LOOKUP_GT, &it->hint);
  } else if (flags & TREE_ITER_START_LE) {
    err = btree_lookup_internal(tree, xid, key, &it->key_len, key_cap, val, &it->val_len,
                                BT_LOOKUP_LE, &it->hint);
    if (err == ORV_ENOENT) {
      it->key_len = klen;
      it->val_len = val_cap;
      err = btree_lookup_internal(tree, xid, key, &it->key_len, key_cap, val, &it->val_len,
                                  BT_LOOKUP_GE, &it->hint);
    }
  } else {
    err = btree_lookup_internal(tree, xid, key, &it->key_len, key_cap, val, &it->val_len,
                                BT_LOOKUP_GE, &it->hint);
  }
  if (err) {
    it->flags |= TREE_ITER_DONE;
    if (err != ORV_ENOENT) it->error = err;
  }
  if (hint) *hint = it->hint;
  return err;
}

int btree_iterator_init(tree_iterator_t* it, btree_node_t* tree, uint64_t xid, uint32_t flags,
                        void* key, uint32_t klen, uint32_t key_cap, void* val, uint32_t val_cap) {
  return btree_iterator_init_with_hint(it, tree, xid, flags, key, klen, key_cap, val, val_cap,
                                       nullptr);
}

int btree_iterator_next(tree_iterator_t* it) {
  if (it->error) return it->error;
  if (it->flags & TREE_ITER_DONE) return ORV_ENOENT;
  it->val_len = it->val_cap;
  int err = btree_lookup_internal(it->tree, it->xid, it->key, &it->key_len, it->key_cap, it->val,
                                  &it->val_len, BT_LOOKUP_GT, &it->hint);
  if (err == ORV_ENOENT) {
    it->flags |= TREE_ITER_DONE;
    return 0;
  }
  if (err) it->error = err;
  return err;
}

int btree_iterator_done(tree_iterator_t* it) {
  if (it->error) return it->error;
  return (it->flags & TREE_ITER_DONE) ? 1 : 0;
}
