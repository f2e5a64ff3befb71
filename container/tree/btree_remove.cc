// Removal with separator rewrite, merging with right siblings and root collapse.
//
// The removal walks down hand over hand with exclusive locks (see btree.h), keeping besides
// grandparent, parent and child the nodes whose separator names the removed key. After the
// entry is gone, those separators are rewritten to the leaf's new first key. When the leaf
// became underfull, the path is released and the merge pass locks the root again and descends
// along the leaf's first key (the removed key for an emptied leaf), holding the root and a
// path of bounded depth until it ends, and works bottom-up: an empty node leaves its parent, any
// other node takes entries from its right sibling (merging with it when everything fits), and an
// index root left with one child takes that child's entries when the child has room for the root's
// tree information.
#include <cstring>
#include <vector>

#include "container/tree/btree_internal.h"

namespace {

// The merge path: every node from the root down, each locked exclusively (the root by the
// caller).
struct path_t {
  btree_node_t* root;
  std::vector<btree_node_t*> nodes;  // nodes[0] = root
  std::vector<uint32_t> idx;         // idx[j] = index of nodes[j+1] in nodes[j]
  ~path_t() {
    for (btree_node_t* n : nodes)
      if (n && n != root) btree_node_unlock_put(n, BT_LOCK_EXCLUSIVE);
  }
};

int key_eq(btree_node_t* n, uint32_t i, const void* key, uint32_t klen, bool* eq) {
  const uint8_t* k;
  uint32_t kl;
  int r;
  int err = btree_node_get_key(n, i, &k, &kl);
  if (!err) err = btree_key_cmp(n, k, kl, key, klen, &r);
  *eq = !err && r == 0;
  return err;
}

// Rewrites separators up the path from level j (the parent holding nodes[j+1]) while the
// child is its parent's first entry.
void rewrite_up(path_t& p, int j, const std::vector<uint8_t>& first, uint64_t txid) {
  for (; j >= 0; j--) {
    btree_node_t* par = p.nodes[j];
    uint32_t i = p.idx[j];
    int e = bt_set_separator(par, i, first.data(), static_cast<uint32_t>(first.size()), txid);
    if (e) {
      BT_LOG("updating grandparent failed w/%d\n", e);
      return;
    }
    if (i != 0) return;
  }
}

enum merge_result { MERGE_KEPT, MERGE_REMOVED };

merge_result bt_merge_nodes(btree_node_t* root, btree_node_t* parent, uint32_t pidx,
                            btree_node_t* node, uint64_t txid) {
  btree_store* st = root->store;
  uint32_t n = btn_nkeys(node);
  if (n == 0) {
    if (btree_node_remove(parent, pidx, true, txid) != 0) return MERGE_KEPT;
    st->remove(node, txid);
    btree_info_add_nodes(root, -1);
    st->dirty(root, txid);
    return MERGE_REMOVED;
  }
  if (pidx + 1 >= btn_nkeys(parent)) return MERGE_KEPT;  // merges go only to the right
  btree_node_t* sib;
  if (bt_child_for_change(root, parent, pidx + 1, 0, txid, &sib) != 0) return MERGE_KEPT;
  uint32_t sn = btn_nkeys(sib);
  uint64_t nb = bt_range_bytes(node, 0, n);
  uint32_t count = 0;
  if (btn_is_fixed(node)) {
    // Fixed-size nodes: everything when the slots hold both, else the counts even out.
    if (btn_packed_fits(node, n + sn, nb + bt_range_bytes(sib, 0, sn))) {
      count = sn;
    } else {
      uint32_t even = (n + sn) / 2;
      count = even > n ? even - n : 0;
    }
  } else {
    // Variable-size nodes: entries from the sibling's front while they fit; the count stops
    // at the first i > 0 where the node's free bytes fall below the average of both.
    const uint64_t nfree = btree_node_free_bytes(node);
    const uint64_t target = (nfree + btree_node_free_bytes(sib)) / 2;
    uint64_t moved = 0;
    uint32_t fit = 0, balance = 0;
    for (uint32_t i = 0; i < sn; i++) {
      uint64_t e = bt_range_bytes(sib, i, i + 1);
      if (!btn_packed_fits(node, n + i + 1, nb + moved + e)) break;
      moved += e;
      fit = i + 1;
      if (!balance && nfree < target + moved) balance = i + 1;
    }
    count = fit == sn ? sn : (balance ? balance : fit);
  }
  if (count && count < sn) {
    // The sibling's separator becomes its entry at count; the parent must take the growth.
    const uint8_t *nk, *ok;
    uint32_t nkl, okl;
    if (btree_node_get_key(sib, count, &nk, &nkl) ||
        btree_node_get_key(parent, pidx + 1, &ok, &okl)) {
      count = 0;
    } else {
      const bt_fixed* f = &root->v.fixed;
      uint32_t g = bt_round(f, nkl) > bt_round(f, okl) ? bt_round(f, nkl) - bt_round(f, okl) : 0;
      if (g > btree_node_free_bytes(parent)) count = 0;
    }
  }
  if (count && bt_move_entries(node, sib, -static_cast<int>(count), txid) == 0) {
    if (btn_nkeys(sib) == 0) {
      if (btree_node_remove(parent, pidx + 1, true, txid) == 0) {
        st->remove(sib, txid);
        btree_info_add_nodes(root, -1);
        st->dirty(root, txid);
      }
    } else {
      std::vector<uint8_t> first;
      int e = bt_copy_key(sib, 0, &first);
      if (!e)
        e = bt_set_separator(parent, pidx + 1, first.data(), static_cast<uint32_t>(first.size()),
                             txid);
      if (e) BT_LOG("btree_node_key_update failed: %d\n", e);
    }
  }
  btree_node_unlock_put(sib, BT_LOCK_EXCLUSIVE);
  return MERGE_KEPT;
}

// Room the root's tree information needs in the child's gap when the child becomes the root.
constexpr uint32_t kCollapseGap = 39;

// An index root with exactly one child takes the child's entries (the root keeps its oid).
// held is that child when the merge path holds it already (it stays the path's to give back).
void collapse_root(btree_node_t* root, btree_node_t* held, uint64_t txid) {
  btree_store* st = root->store;
  if (btn_is_leaf(root) || btn_nkeys(root) != 1) return;
  uint64_t only = 0;
  if (held && (btree_node_child_id(root, 0, &only) != 0 || only != held->oid)) held = nullptr;
  btree_node_t* child = held;
  if (!child && bt_child_for_change(root, root, 0, 0, txid, &child) != 0) return;
  auto put_child = [&] {
    if (!held) btree_node_unlock_put(child, BT_LOCK_EXCLUSIVE);
  };
  // The child needs room for the root's tree information in its gap; free bytes elsewhere
  // are gathered into the gap by compacting it first (fixed-size nodes included, whose slots
  // keep their free space in the free lists).
  if (velk_tree::ld16(child->buf + BTO_FREE_LEN) <= kCollapseGap) {
    if (btree_node_free_bytes(child) <= kCollapseGap || btree_node_compact(child, 0, txid) != 0 ||
        velk_tree::ld16(child->buf + BTO_FREE_LEN) <= kCollapseGap) {
      put_child();
      return;
    }
  }
  const uint32_t cn = btn_nkeys(child);
  std::vector<uint8_t> save_root(root->buf, root->buf + btn_plain_bytes(root));
  std::vector<uint8_t> save_child(child->buf, child->buf + child->size);
  // The root loses its one entry and comes down to the child's level and kind.
  btn_reinit(root, BTN_ROOT | (btn_is_leaf(child) ? BTN_LEAF : 0), btn_level(child));
  int err = cn && !btn_packed_fits(root, cn, bt_range_bytes(child, 0, cn)) ? ORV_ENOSPC : 0;
  if (!err && cn) err = bt_move_entries(root, child, -static_cast<int>(cn), txid);
  if (err) {
    BT_LOG("failed to move all entries: %d\n", err);
    memcpy(root->buf, save_root.data(), save_root.size());
    btree_node_view_refresh(root);
    memcpy(child->buf, save_child.data(), child->size);
    btree_node_view_refresh(child);
    put_child();
    return;
  }
  st->remove(child, txid);
  put_child();
  btree_info_add_nodes(root, -1);
  st->dirty(root, txid);
}

// The merge pass: descends again along key and merges bottom-up while nodes are underfull.
void bt_merge_up(btree_node_t* root, const std::vector<uint8_t>& key, uint64_t txid) {
  const uint32_t root_level = btn_level(root);
  const size_t capacity = root_level > 5 ? root_level + 11 : 8;
  path_t p;
  p.root = root;
  p.nodes.push_back(root);
  while (!btn_is_leaf(p.nodes.back())) {
    if (p.nodes.size() >= capacity) return;  // deeper than any sound tree: no merging
    btree_node_t* node = p.nodes.back();
    bool found;
    uint32_t idx;
    if (btn_nkeys(node) == 0 ||
        btree_node_search_le(node, key.data(), static_cast<uint32_t>(key.size()), &found, &idx))
      return;
    btree_node_t* child;
    if (bt_child_for_change(root, node, idx, 0, txid, &child)) return;
    p.idx.push_back(idx);
    p.nodes.push_back(child);
  }
  for (size_t j = p.nodes.size() - 1; j >= 1; j--) {
    btree_node_t* node = p.nodes[j];
    btree_node_t* parent = p.nodes[j - 1];
    const uint32_t pidx = p.idx[j - 1];
    if (bt_merge_nodes(root, parent, pidx, node, txid) == MERGE_REMOVED) {
      btree_node_unlock_put(node, BT_LOCK_EXCLUSIVE);
      p.nodes[j] = nullptr;
      if (pidx == 0 && btn_nkeys(parent) > 0 && j >= 2) {
        std::vector<uint8_t> first;
        if (bt_copy_key(parent, 0, &first) == 0)
          rewrite_up(p, static_cast<int>(j) - 2, first, txid);
      }
    } else if (btn_nkeys(node) > 0) {
      std::vector<uint8_t> first;
      int e = bt_copy_key(node, 0, &first);
      if (!e)
        e = bt_set_separator(parent, pidx, first.data(), static_cast<uint32_t>(first.size()), txid);
      if (e) {
        BT_LOG("updating grandparent failed w/%d\n", e);
        return;
      }
    }
    if (j - 1 >= 1 && !btree_node_underfull(parent)) return;
  }
  if (btree_node_underfull(root))
    collapse_root(root, p.nodes.size() > 1 ? p.nodes[1] : nullptr, txid);
}

}  // namespace

int bt_remove(btree_node_t* root, uint64_t snap, const void* key, uint32_t klen, uint64_t txid) {
  const bt_fixed* f = &root->v.fixed;
  if (!root->v.cmp && !(f->bt_flags & BTF_INT_KEYS)) return ORV_EINVAL;
  if (f->bt_key_size && klen != f->bt_key_size) return ORV_EINVAL;
  btree_store* st = root->store;
  bt_write_walk w(root);
  w.lock_root();
  int err = st->modify(root, txid);
  if (err) {
    w.unlock_root();
    return err;
  }
  std::vector<uint8_t> mkey;
  bool merge = false;
  {
    // The path down; a node is let go (null here) once the walk is two levels below it,
    // unless its separator names the key: those are rewritten when the key is gone.
    std::vector<btree_node_t*> nodes{root};
    std::vector<uint32_t> pidx;  // pidx[j] = index of nodes[j+1] in nodes[j]
    auto release_path = [&] {
      for (btree_node_t*& n : nodes) {
        w.drop(n);
        n = nullptr;
      }
    };
    bool var_keys = f->bt_key_size == 0;
    uint32_t lmax = btree_info_get(root).longest_key;
    while (!err && !btn_is_leaf(nodes.back())) {
      btree_node_t* node = nodes.back();
      bool found;
      uint32_t idx;
      if ((err = btree_node_search_le(node, key, klen, &found, &idx))) break;
      if (btn_nkeys(node) == 0) {
        err = bt_corruption_detected();
        break;
      }
      if (var_keys) {
        // Separators may grow when the key goes: keep room for that on the way down.
        bt_pending pd = bt_index_reserve(root, lmax);
        if (!bt_has_room(node, pd)) {
          size_t d = nodes.size();
          btree_node_t* parent = d >= 2 ? nodes[d - 2] : nullptr;
          uint32_t ppidx = d >= 2 ? pidx[d - 2] : 0;
          btree_node_t *out, *op;
          uint32_t oi;
          if ((err = bt_shift_or_split(root, parent, ppidx, node, idx, pd, txid, &out, &op, &oi)))
            break;
          if (!parent) {
            // Root split: the root is now the parent of out.
            nodes.back() = root;
            nodes.push_back(out);
            pidx.push_back(oi);
          } else {
            if (out != node) {
              w.drop(node);
              nodes.back() = out;
            }
            pidx[d - 2] = oi;
          }
          node = nodes.back();
          if ((err = btree_node_search_le(node, key, klen, &found, &idx))) break;
        }
      }
      btree_node_t* child;
      if ((err = bt_child_for_change(root, node, idx, snap, txid, &child))) break;
      pidx.push_back(idx);
      nodes.push_back(child);
      if (nodes.size() >= 3) {
        size_t j = nodes.size() - 3;
        bool eq = false;
        if (nodes[j] && (key_eq(nodes[j], pidx[j], key, klen, &eq) || !eq)) {
          w.drop(nodes[j]);
          nodes[j] = nullptr;
        }
      }
    }
    btree_node_t* leaf = nodes.back();
    bool found = false;
    uint32_t idx = 0;
    if (!err) err = btree_node_search(leaf, key, klen, &found, &idx);
    if (!err && !found) err = ORV_ENOENT;
    if (!err) err = btree_node_remove(leaf, idx, false, txid);
    if (!err) {
      btree_info_add_keys(root, -1);
      st->dirty(root, txid);
      int depth = static_cast<int>(nodes.size()) - 1;
      if (idx == 0 && btn_nkeys(leaf) > 0 && depth > 0) {
        // Separators that named the removed key now name the leaf's new first key (the
        // nodes that hold them were kept on the way down).
        std::vector<uint8_t> first;
        if (bt_copy_key(leaf, 0, &first) == 0) {
          for (int j = depth - 1; j >= 0; j--) {
            bool eq;
            if (!nodes[j] || key_eq(nodes[j], pidx[j], key, klen, &eq) || !eq) break;
            int e = btree_node_key_update(nodes[j], pidx[j], first.data(),
                                          static_cast<uint32_t>(first.size()), txid);
            if (e) {
              BT_LOG("btree_node_key_update failed: %d\n", e);
              break;
            }
            if (pidx[j] != 0) break;
          }
        }
      }
      // Merge pass: the path is given back and the pass descends again.
      if (depth > 0 && btree_node_underfull(leaf)) {
        if (btn_nkeys(leaf) == 0 || bt_copy_key(leaf, 0, &mkey) != 0)
          mkey.assign(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + klen);
        merge = true;
      }
    }
    release_path();
  }
  if (merge) {
    // The merge pass holds the root and its whole path until it ends.
    w.unlock_root();
    w.lock_root();
    if (st->modify(root, txid) == 0) bt_merge_up(root, mkey, txid);
  }
  w.unlock_root();
  return err;
}
