// Top-down insertion, and updates of existing entries.
//
// Changes walk hand over hand with exclusive locks (see btree.h); the root is let go once the
// walk is two levels below it, unless the change raises the longest key or value, which is
// written into the root at the end.
//
// Every index node on the way down keeps room for the changes below it (one more child
// entry and one separator growth, with keys as long as the longest the tree has seen); a
// node without that room is split (or shifts entries into its right sibling) before the
// descent goes through it, so a split never travels back up. The root splits by moving its
// entries into a new child, so the tree keeps its root oid.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/tree/btree_internal.h"

namespace {

int check_sizes(btree_node_t* root, uint32_t klen, uint32_t vlen, bool log) {
  const bt_fixed* f = &root->v.fixed;
  if (!root->v.cmp && !(f->bt_flags & BTF_INT_KEYS)) return ORV_EINVAL;
  int err = btree_entry_size_check(f, klen, vlen);
  if (err && log) {
    uint32_t rk = bt_round(f, klen), rv = vlen == BT_VAL_NONE ? 0 : bt_round(f, vlen);
    BT_LOG("request to insert entry %d (%d) %d (%d) = (%d), max size is %d key %d, error %d\n",
           static_cast<int>(klen), static_cast<int>(rk), static_cast<int>(vlen),
           static_cast<int>(rv), static_cast<int>(rk + rv),
           static_cast<int>(btree_largest_entry(f)),
           static_cast<int>(f->bt_key_size ? f->bt_key_size
                                           : btree_longest_allowed_key(f->bt_node_size)),
           err);
  }
  return err;
}

void raise_longest(btree_node_t* root, uint32_t klen, uint32_t vlen, uint64_t txid) {
  btree_info_counts c = btree_info_get(root);
  uint32_t v = vlen == BT_VAL_NONE ? 0 : vlen;
  if (klen > c.longest_key || v > c.longest_val) {
    btree_info_set_longest(root, klen > c.longest_key ? klen : c.longest_key,
                           v > c.longest_val ? v : c.longest_val);
    root->store->dirty(root, txid);
  }
}

}  // namespace

// Descends to the leaf for key making room on the way, hand over hand: each child is locked
// (exclusively) before the node two levels above it is let go, so at most grandparent, parent
// and child are held (plus what a split works on). Without make_room (updates) only parent and
// child are held. On success *leaf and *parent (null for a root leaf or an update) are held;
// pidx is the leaf's index in the parent.
static int descend_for_change(bt_write_walk& w, uint64_t snap, const void* key, uint32_t klen,
                              uint32_t lmax, bool make_room, bool fix_first, uint64_t txid,
                              btree_node_t** parent_out, uint32_t* pidx_out,
                              btree_node_t** leaf_out) {
  btree_node_t* root = w.root;
  btree_node_t* parent = nullptr;
  uint32_t pidx = 0;
  btree_node_t* node = root;
  int err = 0;
  while (!btn_is_leaf(node)) {
    bool found;
    uint32_t idx;
    if (!make_room) {
      w.drop(parent);  // nothing splits: the node's parent is not needed any more
      parent = nullptr;
    }
    if ((err = btree_node_search_le(node, key, klen, &found, &idx))) break;
    if (btn_nkeys(node) == 0) {
      err = bt_corruption_detected();
      break;
    }
    if (make_room) {
      bt_pending pd = bt_index_reserve(root, lmax);
      if (!bt_has_room(node, pd)) {
        btree_node_t *out, *op;
        uint32_t oi;
        if ((err = bt_shift_or_split(root, parent, pidx, node, idx, pd, txid, &out, &op, &oi)))
          break;
        if (out != node) {
          if (node != root) w.drop(node);  // (a split root becomes the parent)
          node = out;
        }
        if (op != parent) {
          w.drop(parent);
          parent = op;
        }
        pidx = oi;
        if ((err = btree_node_search_le(node, key, klen, &found, &idx))) break;
      }
    }
    if (fix_first && idx == 0 && !found) {
      const uint8_t* k0;
      uint32_t k0l;
      int r;
      if ((err = btree_node_get_key(node, 0, &k0, &k0l))) break;
      if ((err = btree_key_cmp(node, key, klen, k0, k0l, &r))) break;
      if (r < 0 && (err = btree_node_key_update(node, 0, key, klen, txid))) {
        BT_LOG("minkey update failed with error: %d\n", err);
        break;
      }
    }
    btree_node_t* child;
    if ((err = bt_child_for_change(root, node, idx, snap, txid, &child))) break;
    w.drop(parent);  // the grandparent of the new child
    parent = node;
    pidx = idx;
    node = child;
  }
  if (err) {
    w.drop(node);
    w.drop(parent);
    return err;
  }
  *parent_out = parent;
  *pidx_out = pidx;
  *leaf_out = node;
  return 0;
}

int bt_insert(btree_node_t* root, uint64_t snap, const void* key, uint32_t klen, const void* val,
              uint32_t vlen, uint64_t txid) {
  int err = check_sizes(root, klen, vlen, true);
  if (err) return err;
  btree_store* st = root->store;
  bt_write_walk w(root);
  w.lock_root();
  if ((err = st->modify(root, txid))) {
    w.unlock_root();
    return err;
  }
  btree_info_counts c = btree_info_get(root);
  uint32_t lmax = klen > c.longest_key ? klen : c.longest_key;
  // A change of the longest key or value is written into the root at the end.
  w.keep_root = klen > c.longest_key || (vlen == BT_VAL_NONE ? 0 : vlen) > c.longest_val;
  btree_node_t *parent, *leaf;
  uint32_t pidx;
  err = descend_for_change(w, snap, key, klen, lmax, true, true, txid, &parent, &pidx, &leaf);
  if (!err) {
    bool found;
    uint32_t idx;
    err = btree_node_search(leaf, key, klen, &found, &idx);
    if (!err) {
      if (found)
        err = btree_node_entry_update(leaf, idx, true, key, klen, true, val, vlen, txid);
      else
        err = btree_node_insert_internal(leaf, idx, key, klen, val, vlen, txid);
    }
    btree_node_t* target = leaf;
    btree_node_t* tparent = parent;
    uint32_t tpidx = pidx;
    if (err == ORV_ENOSPC) {
      // Replace by remove-and-insert when the new pair is longer than the old one.
      std::vector<uint8_t> oldk, oldv;
      uint32_t oldvl = 0;
      if (found) {
        const uint8_t* v;
        bt_copy_key(leaf, idx, &oldk);
        if ((err = btree_node_get_val(leaf, idx, &v, &oldvl)) == 0) {
          if (v) oldv.assign(v, v + oldvl);
          err = btree_node_remove(leaf, idx, true, txid);
        }
      } else {
        err = 0;
      }
      if (!err) {
        bt_pending pd{};
        pd.count = 1;
        pd.klens[0] = klen;
        pd.vlens[0] = vlen;
        pd.key = key;
        pd.klen = klen;
        pd.real = true;
        btree_node_t *out, *op;
        uint32_t oi;
        err = bt_shift_or_split(root, parent, pidx, leaf, idx, pd, txid, &out, &op, &oi);
        if (err) {
          BT_LOG("bt_shift_or_split failed with error: %d\n", err);
          if (found)
            btree_node_insert_internal(leaf, idx, oldk.data(), static_cast<uint32_t>(oldk.size()),
                                       oldv.empty() ? nullptr : oldv.data(), oldvl, txid);
        } else {
          target = out;
          tparent = op;
          tpidx = oi;
          uint32_t i2;
          bool f2;
          err = btree_node_insert(target, key, klen, val, vlen, txid, &i2, &f2);
          idx = i2;
        }
      }
    }
    // A new first key of its leaf becomes the leaf's separator.
    if (!err && idx == 0 && tparent) {
      int e = bt_set_separator(tparent, tpidx, key, klen, txid);
      if (e) BT_LOG("btree_node_key_update failed: %d\n", e);
    }
    if (!err) {
      if (w.keep_root) raise_longest(root, klen, vlen, txid);
      if (!found) {
        btree_info_add_keys(root, 1);
        st->dirty(root, txid);
      }
    }
    if (target != leaf) w.drop(target);
    if (tparent != parent) w.drop(tparent);
    w.drop(leaf);
    w.drop(parent);
  }
  w.unlock_root();
  return err;
}

static int update_common(bt_write_walk& w, uint64_t snap, const void* key, uint32_t klen,
                         uint32_t vlen, uint64_t txid, btree_node_t** leaf, uint32_t* idx) {
  btree_node_t* root = w.root;
  const bt_fixed* f = &root->v.fixed;
  if (!root->v.cmp && !(f->bt_flags & BTF_INT_KEYS)) return ORV_EINVAL;
  if (f->bt_key_size && klen != f->bt_key_size) return ORV_EINVAL;
  if (f->bt_val_size && vlen != f->bt_val_size) return ORV_EINVAL;
  int err = root->store->modify(root, txid);
  if (err) return err;
  uint32_t pidx;
  btree_node_t* parent;
  if ((err = descend_for_change(w, snap, key, klen, 0, false, false, txid, &parent, &pidx, leaf)))
    return err;
  w.drop(parent);
  bool found;
  err = btree_node_search(*leaf, key, klen, &found, idx);
  if (!err && !found) err = ORV_ENOENT;
  if (err) w.drop(*leaf);
  return err;
}

int bt_update(btree_node_t* root, uint64_t snap, const void* key, uint32_t klen, const void* val,
              uint32_t vlen, uint64_t txid) {
  bt_write_walk w(root);
  w.lock_root();
  {
    btree_info_counts c = btree_info_get(root);
    w.keep_root = klen > c.longest_key || (vlen == BT_VAL_NONE ? 0 : vlen) > c.longest_val;
  }
  btree_node_t* leaf = nullptr;
  uint32_t idx;
  int err = update_common(w, snap, key, klen, vlen, txid, &leaf, &idx);
  if (!err) {
    const uint8_t* ek;
    uint32_t ekl;
    int r = 0;
    err = btree_node_get_key(leaf, idx, &ek, &ekl);
    if (!err) err = btree_key_cmp(leaf, ek, ekl, key, klen, &r);
    if (!err && r != 0) {
      BT_LOG("you can't change a key here!  (ekey %p eklen %d; key %p klen %d; n %p bt %p)\n",
             static_cast<const void*>(ek), static_cast<int>(ekl), key, static_cast<int>(klen),
             static_cast<void*>(leaf), static_cast<void*>(root));
      abort();
    }
    if (!err) err = btree_node_entry_update(leaf, idx, true, key, klen, true, val, vlen, txid);
    if (!err && w.keep_root) raise_longest(root, klen, vlen, txid);
    w.drop(leaf);
  }
  w.unlock_root();
  return err;
}

int bt_update_in_place(btree_node_t* root, uint64_t snap, const void* key, uint32_t klen,
                       const void* new_val, uint32_t new_vlen, uint64_t txid, tree_update_fn cb,
                       void* ctx) {
  btree_store* st = root->store;
  bt_write_walk w(root);
  w.lock_root();
  btree_node_t* leaf = nullptr;
  uint32_t idx;
  const bt_fixed* f = &root->v.fixed;
  uint32_t vcheck = f->bt_val_size ? f->bt_val_size : new_vlen;
  int err = update_common(w, snap, key, klen, vcheck, txid, &leaf, &idx);
  if (!err) {
    const uint8_t *ek, *ev;
    uint32_t ekl, evl;
    err = btree_node_get_key(leaf, idx, &ek, &ekl);
    if (!err) err = btree_node_get_val(leaf, idx, &ev, &evl);
    if (!err) {
      uint32_t have = (evl == BT_VAL_NONE) ? 0 : evl;
      if (ekl != klen || have < new_vlen) {
        err = ORV_EINVAL;
      } else {
        cb(ctx, const_cast<uint8_t*>(ek), key, klen, const_cast<uint8_t*>(ev), new_val, have);
        st->dirty(leaf, txid);
      }
    }
    w.drop(leaf);
  }
  w.unlock_root();
  return err;
}
