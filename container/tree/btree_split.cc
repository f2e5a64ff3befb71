// Making room in a node: shifting trailing entries into the right sibling, or splitting into
// new nodes (append split for ascending keys; root split that keeps the root's oid).
#include <climits>
#include <cstring>

#include "container/tree/btree_internal.h"
#include "container/tree/btree_le.h"

using namespace velk_tree;

uint64_t bt_range_bytes(const btree_node_t* n, uint32_t from, uint32_t to) {
  uint64_t b = 0;
  for (uint32_t i = from; i < to; i++) {
    bt_toc_slot s = btn_toc_get(n, i);
    uint32_t kl = s.koff == BTOFF_INVALID ? 0 : s.klen;
    uint32_t vl = (s.voff == BTOFF_INVALID || s.voff == BTOFF_NOVALUE) ? 0 : s.vlen;
    b += bt_entry_bytes(&n->v.fixed, kl, vl);
  }
  return b;
}

bt_pending bt_index_reserve(const btree_node_t* root, uint32_t lmax) {
  // One more child entry (a split below) and one separator growing to the longest key. An
  // index root holding two entries of the longest allowed key still has this room, so the
  // reservation never forces a split that cannot make it.
  const bt_fixed* f = &root->v.fixed;
  bt_pending pd{};
  uint32_t kl = f->bt_key_size ? f->bt_key_size : lmax;
  pd.count = 1;
  pd.klens[0] = kl;
  pd.vlens[0] = 8;
  pd.extra = f->bt_key_size ? 0 : bt_round(f, kl);
  pd.real = false;
  return pd;
}

bool bt_has_room(const btree_node_t* n, const bt_pending& pd) {
  int g;
  return btree_node_fits(n, pd.count, pd.klens, pd.vlens, pd.extra, 0, &g);
}

int bt_copy_key(const btree_node_t* n, uint32_t idx, std::vector<uint8_t>* out) {
  const uint8_t* k;
  uint32_t kl;
  int err = btree_node_get_key(n, idx, &k, &kl);
  if (err) return err;
  out->assign(k, k + kl);
  return 0;
}

int bt_set_separator(btree_node_t* parent, uint32_t idx, const void* key, uint32_t klen,
                     uint64_t txid) {
  const uint8_t* k;
  uint32_t kl;
  int err = btree_node_get_key(parent, idx, &k, &kl);
  if (err) return err;
  if (kl == klen && memcmp(k, key, klen) == 0) return 0;
  return btree_node_key_update(parent, idx, key, klen, txid);
}

int bt_child_for_change(btree_node_t* root, btree_node_t* node, uint32_t idx, uint64_t snap,
                        uint64_t txid, btree_node_t** out) {
  uint64_t oid;
  int err = btree_node_child_id(node, idx, &oid);
  if (err) return err;
  btree_node_t* c;
  if ((err = btree_node_get(root, oid, snap, BT_ACCESS_CHANGE, btn_level(node) - 1u, txid, &c)))
    return err;
  if (c->oid != oid) {
    uint8_t v[8];
    st64(v, c->oid);
    if ((err = btree_node_val_update(node, idx, v, 8, txid))) {
      btree_node_unlock_put(c, BT_LOCK_EXCLUSIVE);
      return err;
    }
  }
  *out = c;
  return 0;
}

namespace {

uint64_t pend_bytes(const btree_node_t* n, const bt_pending& pd) {
  uint64_t b = pd.extra;
  for (uint32_t i = 0; i < pd.count; i++)
    b += bt_entry_bytes(&n->v.fixed, pd.klens[i], pd.vlens[i]);
  return b;
}

int insert_child(btree_node_t* parent, uint32_t idx, const void* key, uint32_t klen, uint64_t oid,
                 uint64_t txid) {
  uint8_t v[8];
  st64(v, oid);
  return btree_node_insert_internal(parent, idx, key, klen, v, 8, txid);
}

// Root split: every entry of the root moves into a new node at the root's level, and the root
// becomes an index node one level higher with that node as its only child. The root keeps its
// oid.
int split_root(btree_node_t* root, uint64_t txid, btree_node_t** x_out) {
  btree_node_t* x;
  uint16_t lf = btn_is_leaf(root) ? BTN_LEAF : 0;
  int err = btree_node_create(root->store, root->owner, root->subtype, &root->v.fixed, root->v.cmp,
                              lf, btn_level(root), txid, &x);
  if (err) return err;
  std::vector<uint8_t> save(root->buf, root->buf + btn_plain_bytes(root));
  uint32_t n = btn_nkeys(root);
  if (n && (err = bt_move_entries(root, x, static_cast<int>(n), txid))) goto fail;
  {
    std::vector<uint8_t> first;
    if (n && (err = bt_copy_key(x, 0, &first))) goto fail;
    btn_reinit(root, BTN_ROOT, static_cast<uint16_t>(btn_level(root) + 1));
    if ((err = insert_child(root, 0, first.data(), static_cast<uint32_t>(first.size()), x->oid,
                            txid)))
      goto fail;
  }
  btree_info_add_nodes(root, 1);
  root->store->dirty(root, txid);
  *x_out = x;
  return 0;
fail:
  BT_LOG("reverting on error: %d\n", err);
  memcpy(root->buf, save.data(), save.size());
  btree_node_view_refresh(root);
  root->store->remove(x, txid);
  btree_node_unlock_put(x, BT_LOCK_EXCLUSIVE);
  return err;
}

}  // namespace

int bt_shift_or_split(btree_node_t* root, btree_node_t* parent, uint32_t pidx, btree_node_t* child,
                      uint32_t ins_idx, const bt_pending& pd, uint64_t txid, btree_node_t** out,
                      btree_node_t** out_parent, uint32_t* out_pidx) {
  int err;
  btree_node_t* x = nullptr;  // the root's new child after a root split
  if (!parent) {
    if ((err = split_root(root, txid, &x))) return err;
    parent = root;
    pidx = 0;
    child = x;
  }
  const bool leaf = btn_is_leaf(child);
  const uint32_t n = btn_nkeys(child);
  const uint64_t pb = pend_bytes(child, pd);
  const uint32_t pc = pd.count;
  std::vector<uint64_t> pre(n + 1, 0);  // prefix sums of entry bytes
  for (uint32_t i = 0; i < n; i++) pre[i + 1] = pre[i] + bt_range_bytes(child, i, i + 1);
  // Where the pending entries go for a given split point s (entries [s, n) move): to the
  // child when ins_idx < s; a leaf insert exactly at s may go either way.
  auto child_fits = [&](uint32_t s, bool pend) {
    return btn_packed_fits(child, s + (pend ? pc : 0), pre[s] + (pend ? pb : 0));
  };
  // Whether the pending entries may stay in the child (pin) when it keeps entries [0, s).
  // An index child keeps the reservation with the entry the descent goes through.
  auto allowed = [&](uint32_t s, bool pin) {
    if (pd.real) return pin ? ins_idx <= s : ins_idx >= s;
    return pin ? ins_idx < s : ins_idx >= s;
  };
  const bt_fixed* f = &root->v.fixed;

  // 1. Shift into the existing right sibling.
  if (pidx + 1 < btn_nkeys(parent)) {
    btree_node_t* sib;
    if ((err = bt_child_for_change(root, parent, pidx + 1, 0, txid, &sib))) goto out_err;
    {
      uint32_t sn = btn_nkeys(sib);
      uint64_t sb = bt_range_bytes(sib, 0, sn);
      int chosen = -1;
      bool pend_in_child = true;
      for (uint32_t s = n; s-- > 1;) {  // s = entries the child keeps; at least one
        uint32_t moved = n - s;
        const bool opts[2] = {true, false};
        bool found = false;
        for (bool pin : opts) {
          if (!allowed(s, pin)) continue;
          if (!child_fits(s, pin)) continue;
          if (!btn_packed_fits(sib, sn + moved + (pin ? 0 : pc),
                               sb + (pre[n] - pre[s]) + (pin ? 0 : pb)))
            continue;
          chosen = static_cast<int>(s);
          pend_in_child = pin;
          found = true;
          break;
        }
        if (found) break;
        if (!btn_packed_fits(sib, sn + moved, sb + (pre[n] - pre[s]))) break;
      }
      if (chosen >= 0) {
        uint32_t s = static_cast<uint32_t>(chosen);
        // The sibling's new first key becomes its separator; the parent must take the growth.
        std::vector<uint8_t> sep;
        bool pend_first = !pend_in_child && pd.real && ins_idx == s;
        if (pend_first) {
          sep.assign(static_cast<const uint8_t*>(pd.key),
                     static_cast<const uint8_t*>(pd.key) + pd.klen);
        } else if ((err = bt_copy_key(child, s, &sep))) {
          btree_node_unlock_put(sib, BT_LOCK_EXCLUSIVE);
          goto out_err;
        }
        const uint8_t* ok;
        uint32_t okl;
        if ((err = btree_node_get_key(parent, pidx + 1, &ok, &okl))) {
          btree_node_unlock_put(sib, BT_LOCK_EXCLUSIVE);
          goto out_err;
        }
        int64_t growth =
            static_cast<int64_t>(bt_round(f, static_cast<uint32_t>(sep.size()))) - bt_round(f, okl);
        if (growth <= 0 || growth <= static_cast<int64_t>(btree_node_free_bytes(parent))) {
          if ((err = bt_move_entries(child, sib, static_cast<int>(n - s), txid))) {
            BT_LOG("bt_move_entries %d failed: %d\n", static_cast<int>(n - s), err);
            btree_node_unlock_put(sib, BT_LOCK_EXCLUSIVE);
            goto out_err;
          }
          if ((err = btree_node_key_update(parent, pidx + 1, sep.data(),
                                           static_cast<uint32_t>(sep.size()), txid))) {
            BT_LOG("reverting on error: %d\n", err);
            int e2 = bt_move_entries(child, sib, -static_cast<int>(n - s), txid);
            if (e2)
              BT_LOG(
                  "bt_move_entries() failed (%d) while trying to revert changes due to error: %d\n",
                  e2, err);
            btree_node_unlock_put(sib, BT_LOCK_EXCLUSIVE);
            goto out_err;
          }
          if (pend_in_child) {
            btree_node_unlock_put(sib, BT_LOCK_EXCLUSIVE);
            *out = child;
            *out_pidx = pidx;
          } else {
            *out = sib;
            *out_pidx = pidx + 1;
          }
          *out_parent = parent;
          if (x && *out != x) btree_node_unlock_put(x, BT_LOCK_EXCLUSIVE);
          return 0;
        }
      }
      btree_node_unlock_put(sib, BT_LOCK_EXCLUSIVE);
    }
  }

  // 2. Split into a new node (and, for an entry too big for either half, a second one).
  {
    const bool append =
        (f->bt_flags & BTF_APPEND_SPLIT) && (leaf ? (pd.real && ins_idx == n) : ins_idx + 1 == n);
    int best = -1;
    bool best_pin = true;
    if (append) {
      best = leaf ? static_cast<int>(n) : static_cast<int>(n - 1);
      best_pin = false;
      if (!btn_packed_fits(child, n - best + pc, pre[n] - pre[best] + pb)) best = -1;
    }
    if (best < 0) {
      uint64_t best_score = UINT64_MAX;
      for (uint32_t s = 0; s <= n; s++) {
        for (int o = 0; o < 2; o++) {
          bool pin = o == 0;
          if (!allowed(s, pin)) continue;
          uint32_t cn = s + (pin ? pc : 0), tn = (n - s) + (pin ? 0 : pc);
          uint32_t creal = s + (pin && pd.real ? 1 : 0),
                   treal = (n - s) + (!pin && pd.real ? 1 : 0);
          if (creal == 0 || treal == 0) continue;
          uint64_t cb = pre[s] + (pin ? pb : 0), tb = (pre[n] - pre[s]) + (pin ? 0 : pb);
          if (!btn_packed_fits(child, cn, cb) || !btn_packed_fits(child, tn, tb)) continue;
          uint64_t score;
          if (btn_is_fixed(child))
            score = cn > tn ? cn - tn : tn - cn;
          else
            score = cb > tb ? cb - tb : tb - cb;
          if (score < best_score) {
            best_score = score;
            best = static_cast<int>(s);
            best_pin = pin;
          }
        }
      }
    }
    // A leaf entry that fits neither half gets a node of its own between them.
    bool three = false;
    if (best < 0) {
      if (!leaf || !pd.real || ins_idx == 0 || ins_idx >= n) {
        err = ORV_ENOSPC;
        goto out_err;
      }
      three = true;
      best = static_cast<int>(ins_idx);
    }
    uint32_t s = static_cast<uint32_t>(best);
    // Separators of the new nodes, and whether the parent can take them.
    std::vector<uint8_t> tsep;
    bool t_gets_pend_first = !three && !best_pin && pd.real && ins_idx == s;
    if (t_gets_pend_first) {
      tsep.assign(static_cast<const uint8_t*>(pd.key),
                  static_cast<const uint8_t*>(pd.key) + pd.klen);
    } else if ((err = bt_copy_key(child, s, &tsep))) {
      goto out_err;
    }
    uint32_t nk[2] = {static_cast<uint32_t>(tsep.size()), pd.klen};
    uint32_t nv[2] = {8, 8};
    int g;
    if (!btree_node_fits(parent, three ? 2 : 1, nk, nv, 0, 0, &g)) {
      err = ORV_ENOSPC;
      goto out_err;
    }
    uint16_t lf = leaf ? BTN_LEAF : 0;
    btree_node_t *t = nullptr, *m = nullptr;
    if ((err = btree_node_create(root->store, root->owner, root->subtype, f, root->v.cmp, lf,
                                 btn_level(child), txid, &t)))
      goto out_err;
    if (three && (err = btree_node_create(root->store, root->owner, root->subtype, f, root->v.cmp,
                                          lf, btn_level(child), txid, &m))) {
      root->store->remove(t, txid);
      btree_node_unlock_put(t, BT_LOCK_EXCLUSIVE);
      goto out_err;
    }
    if (n - s && (err = bt_move_entries(child, t, static_cast<int>(n - s), txid))) {
      BT_LOG("bt_move_entries %d failed: %d\n", static_cast<int>(n - s), err);
      root->store->remove(t, txid);
      btree_node_unlock_put(t, BT_LOCK_EXCLUSIVE);
      if (m) {
        root->store->remove(m, txid);
        btree_node_unlock_put(m, BT_LOCK_EXCLUSIVE);
      }
      goto out_err;
    }
    uint32_t at = pidx + 1;
    bool m_linked = false;
    if (three) {
      if ((err = insert_child(parent, at, pd.key, pd.klen, m->oid, txid))) {
        BT_LOG("btree_node_insert failed: %d\n", err);
      } else {
        m_linked = true;
        at++;
      }
    }
    if (!err && (err = insert_child(parent, at, tsep.data(), static_cast<uint32_t>(tsep.size()),
                                    t->oid, txid))) {
      BT_LOG("btree_node_insert failed: %d\n", err);
    }
    if (err) {
      // Undone in reverse: the parent's entry for the middle node, the moved entries, the
      // new nodes.
      BT_LOG("reverting on error: %d\n", err);
      if (m_linked) {
        int e2 = btree_node_remove(parent, pidx + 1, false, txid);
        if (e2)
          BT_LOG(
              "btree_node_remove() failed (%d) while trying to revert changes due to error: %d\n",
              e2, err);
      }
      if (n - s) {
        int e2 = bt_move_entries(child, t, -static_cast<int>(n - s), txid);
        if (e2)
          BT_LOG("bt_move_entries() failed (%d) while trying to revert changes due to error: %d\n",
                 e2, err);
      }
      root->store->remove(t, txid);
      btree_node_unlock_put(t, BT_LOCK_EXCLUSIVE);
      if (m) {
        root->store->remove(m, txid);
        btree_node_unlock_put(m, BT_LOCK_EXCLUSIVE);
      }
      goto out_err;
    }
    btree_info_add_nodes(root, three ? 2 : 1);
    root->store->dirty(root, txid);
    *out_parent = parent;
    if (three) {
      btree_node_unlock_put(t, BT_LOCK_EXCLUSIVE);
      *out = m;
      *out_pidx = pidx + 1;
    } else if (best_pin) {
      btree_node_unlock_put(t, BT_LOCK_EXCLUSIVE);
      *out = child;
      *out_pidx = pidx;
    } else {
      *out = t;
      *out_pidx = pidx + 1;
    }
    if (x && *out != x) btree_node_unlock_put(x, BT_LOCK_EXCLUSIVE);
    return 0;
  }
out_err:
  // A root split that was done stands (the tree is valid as it is).
  if (x) btree_node_unlock_put(x, BT_LOCK_EXCLUSIVE);
  *out = nullptr;
  return err;
}
