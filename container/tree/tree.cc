// Tree dispatch by the handle's object type, and comparators by tree subtype.
#include "container/tree/tree.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A null handle is neither a B-tree nor a memory tree, so the forwarding functions below answer it
// through other() and never dereference it. The mask drops the storage bits, so a physical and an
// ephemeral tree of one kind both match.
bool is_btree(const btree_node_t* t) {
  return t && (t->type & TREE_TYPE_MASK) == BT_OBJ_TYPE_BTREE;
}
bool is_mtree(const btree_node_t* t) {
  return t && (t->type & TREE_TYPE_MASK) == BT_OBJ_TYPE_MTREE;
}
// Tells two failures apart: a memory-tree handle whose operation is not registered gives
// ORV_ENOTSUP, while null or an object of another type gives ORV_EINVAL.
int other(const btree_node_t* t) { return is_mtree(t) ? ORV_ENOTSUP : ORV_EINVAL; }

// Only the pointer is kept, not a copy of the table, so a registered table must stay alive for as
// long as trees are used.
std::atomic<const tree_mtree_ops*> g_mtree{nullptr};

// The registered memory-tree operation op, or null.
#define MTREE_OP(op) (g_mtree.load() ? g_mtree.load()->op : nullptr)
// Forwards a type-4 handle t to the memory-tree operation op, else answers as other().
#define MTREE_CALL(t, op, ...) (is_mtree(t) && MTREE_OP(op) ? MTREE_OP(op)(__VA_ARGS__) : other(t))

// Stands in while no client comparator is set: every comparison fails with ORV_EINVAL, so subtype
// 255 never hands out a null function.
int client_default(void*, const void*, uint32_t, const void*, uint32_t, int*) { return ORV_EINVAL; }

std::atomic<tree_key_cmp_fn> g_client{client_default};
std::atomic<tree_key_cmp_fn> g_fq{nullptr}, g_omap{nullptr}, g_fs{nullptr}, g_oms{nullptr};

}  // namespace

// Subtypes 14, 15 and 16 share one slot, so registering for one replaces the comparator of all
// three. 255 is refused here; its comparator is set through tree_set_client_key_cmp.
int tree_register_key_cmp(uint32_t subtype, tree_key_cmp_fn cmp) {
  switch (subtype) {
    case 9:
      g_fq = cmp;
      return 0;
    case 11:
      g_omap = cmp;
      return 0;
    case 14:
    case 15:
    case 16:
      g_fs = cmp;
      return 0;
    case 19:
      g_oms = cmp;
      return 0;
    default:
      return ORV_EINVAL;
  }
}

void tree_register_mtree_ops(const tree_mtree_ops* ops) { g_mtree = ops; }

void tree_set_client_key_cmp(tree_key_cmp_fn cmp) { g_client = cmp ? cmp : client_default; }

// Null has two meanings for the caller: the subtype is unknown, or it is known but nothing has
// been registered for it yet.
tree_key_cmp_fn tree_key_cmp_for_subtype(uint32_t subtype) {
  switch (subtype) {
    case 9:
      return g_fq;
    case 11:
      return g_omap;
    case 14:
    case 15:
    case 16:
      return g_fs;
    case 19:
      return g_oms;
    case 255:
      return g_client;
    default:
      return nullptr;
  }
}

int tree_create(btree_store* store, void* owner, uint32_t type_word, uint32_t mtree_flags,
                uint32_t bt_flags, uint32_t subtype, uint32_t node_size, uint32_t key_size,
                uint32_t val_size, tree_key_cmp_fn cmp, uint64_t txid, btree_node_t** out) {
  uint32_t t = type_word & TREE_TYPE_MASK;
  if (t != BT_OBJ_TYPE_BTREE && t != BT_OBJ_TYPE_MTREE) return ORV_EINVAL;
  // Physical and ephemeral exclude each other; a word with neither bit passes and leaves storage
  // at 0.
  if ((type_word & BT_OBJ_EPHEMERAL) && (type_word & BT_OBJ_PHYSICAL)) return ORV_EINVAL;
  // Non-persistent only qualifies ephemeral. A memory-tree type word with just the non-persistent
  // bit ends here with ORV_EINVAL, before the operation table is looked at.
  if ((type_word & BT_OBJ_NONPERSISTENT) && !(type_word & BT_OBJ_EPHEMERAL)) return ORV_EINVAL;
  uint32_t storage = 0;
  if (type_word & BT_OBJ_PHYSICAL) storage |= BTF_PHYSICAL;
  if (type_word & BT_OBJ_EPHEMERAL) {
    storage |= BTF_EPHEMERAL;
    if (type_word & BT_OBJ_NONPERSISTENT) storage |= BTF_NONPERSISTENT;
  }
  if (t == BT_OBJ_TYPE_MTREE) {
    if (!MTREE_OP(create)) return ORV_ENOTSUP;
    // The storage bits join the memory tree's own flags, and bt_flags goes through unchanged. In
    // the B-tree call below they join bt_flags instead.
    return MTREE_OP(create)(store, owner, mtree_flags | storage, bt_flags, subtype, node_size,
                            key_size, val_size, cmp, txid, out);
  }
  return btree_create(store, owner, bt_flags | storage, subtype, node_size, key_size, val_size, cmp,
                      txid, out);
}

int tree_get(btree_store* store, void* owner, uint32_t type_word, uint64_t oid, uint64_t snap,
             uint32_t storage_flags, int access, uint32_t subtype, tree_key_cmp_fn cmp,
             uint64_t txid, btree_node_t** out) {
  uint32_t t = type_word & TREE_TYPE_MASK;
  if (t != BT_OBJ_TYPE_BTREE && t != BT_OBJ_TYPE_MTREE) return ORV_EINVAL;
  // Storage bits of the type word are added to what the caller passed, so storage may be given in
  // either argument.
  if (type_word & BT_OBJ_PHYSICAL) storage_flags |= BTF_PHYSICAL;
  if (type_word & BT_OBJ_EPHEMERAL) storage_flags |= BTF_EPHEMERAL;
  if (t == BT_OBJ_TYPE_MTREE) {
    if (!MTREE_OP(get)) return ORV_ENOTSUP;
    return MTREE_OP(get)(store, owner, oid, snap, storage_flags, access, subtype, cmp, txid, out);
  }
  int err = btree_get(store, owner, oid, snap, storage_flags, access, subtype, cmp, txid, out);
  // Bit 2 of access asks for a lock and bit 1 picks its mode: 3 locks exclusive, 2 locks shared,
  // and 1 takes no lock here. The lock is taken only on success, when *out holds a node, and the
  // caller must release it. For a memory tree, access is handed to its own get instead.
  if (!err && (access & 2)) store->lock(*out, (access & 1) ? BT_LOCK_EXCLUSIVE : BT_LOCK_SHARED);
  return err;
}

int tree_delete(btree_node_t* t, uint64_t txid, uint64_t* reap_id) {
  return is_btree(t) ? btree_delete(t, txid, reap_id) : MTREE_CALL(t, del, t, txid, reap_id);
}

// The hint h reaches only the B-tree; a memory-tree look-up leaves it untouched.
#define TREE_LOOKUP(name, mode)                                                                    \
  int name(btree_node_t* t, uint64_t s, void* k, uint32_t* kl, uint32_t kc, void* v, uint32_t* vl, \
           uint64_t* h) {                                                                          \
    return is_btree(t) ? btree_lookup_internal(t, s, k, kl, kc, v, vl, mode, h)                    \
                       : MTREE_CALL(t, lookup, t, s, k, kl, kc, v, vl, mode);                      \
  }
// With neighbouring keys 4 and 8, le from 7 and lt from 8 both find 4, while ge from 5 and gt from
// 4 both find 8.
TREE_LOOKUP(tree_lookup, BT_LOOKUP_EQ)
TREE_LOOKUP(tree_lookup_lt, BT_LOOKUP_LT)
TREE_LOOKUP(tree_lookup_le, BT_LOOKUP_LE)
TREE_LOOKUP(tree_lookup_ge, BT_LOOKUP_GE)
TREE_LOOKUP(tree_lookup_gt, BT_LOOKUP_GT)
#undef TREE_LOOKUP

int tree_insert(btree_node_t* t, uint64_t s, const void* k, uint32_t kl, const void* v, uint32_t vl,
                uint64_t txid) {
  // The argument s is passed on only for a B-tree. The memory-tree operations take none, here and
  // in update, update in place and remove, so a value given for one has no effect.
  return is_btree(t) ? bt_insert(t, s, k, kl, v, vl, txid)
                     : MTREE_CALL(t, insert, t, k, kl, v, vl, txid);
}
int tree_update(btree_node_t* t, uint64_t s, const void* k, uint32_t kl, const void* v, uint32_t vl,
                uint64_t txid) {
  return is_btree(t) ? bt_update(t, s, k, kl, v, vl, txid)
                     : MTREE_CALL(t, update, t, k, kl, v, vl, txid);
}
int tree_update_in_place(btree_node_t* t, uint64_t s, const void* k, uint32_t kl, const void* nv,
                         uint32_t nvl, uint64_t txid, tree_update_fn cb, void* ctx) {
  return is_btree(t) ? bt_update_in_place(t, s, k, kl, nv, nvl, txid, cb, ctx)
                     : MTREE_CALL(t, update_in_place, t, k, kl, nv, nvl, txid, cb, ctx);
}
int tree_remove(btree_node_t* t, uint64_t s, const void* k, uint32_t kl, uint64_t txid) {
  return is_btree(t) ? bt_remove(t, s, k, kl, txid) : MTREE_CALL(t, remove, t, k, kl, txid);
}

int tree_iterator_init_with_hint(tree_iterator_t* it, btree_node_t* t, uint64_t xid, uint32_t flags,
                                 void* key, uint32_t klen, uint32_t key_cap, void* val,
                                 uint32_t val_cap, uint64_t* hint) {
  // The hint is dropped for a memory tree, as in the look-ups.
  if (!is_btree(t))
    return MTREE_CALL(t, iterator_init, it, t, xid, flags, key, klen, key_cap, val, val_cap);
  return btree_iterator_init_with_hint(it, t, xid, flags, key, klen, key_cap, val, val_cap, hint);
}
int tree_iterator_init(tree_iterator_t* it, btree_node_t* t, uint64_t xid, uint32_t flags,
                       void* key, uint32_t klen, uint32_t key_cap, void* val, uint32_t val_cap) {
  return tree_iterator_init_with_hint(it, t, xid, flags, key, klen, key_cap, val, val_cap, nullptr);
}
int tree_iterator_next(tree_iterator_t* it) {
  // The kind is read from it->tree on each step, so the iterator must have been initialised first.
  return is_btree(it->tree) ? btree_iterator_next(it) : MTREE_CALL(it->tree, iterator_next, it);
}
int tree_iterator_done(tree_iterator_t* it) {
  // Errors from other() come back through the same int as the answer, so loop while the result
  // equals 0 rather than until it equals 1.
  return is_btree(it->tree) ? btree_iterator_done(it) : MTREE_CALL(it->tree, iterator_done, it);
}

int tree_checkpoint_traverse(void* owner, void* ctx, btree_node_t* t, int kind) {
  return is_btree(t) ? btree_checkpoint_traverse(owner, ctx, t, kind)
                     : MTREE_CALL(t, checkpoint_traverse, owner, ctx, t, kind);
}
int tree_checkpoint_fixup(void* owner, btree_node_t* t, tree_key_cmp_fn cmp) {
  return is_btree(t) ? btree_checkpoint_fixup(owner, t, cmp)
                     : MTREE_CALL(t, checkpoint_fixup, owner, t, cmp);
}
int tree_store_ephemeral(btree_node_t* t, uint64_t txid) {
  // A B-tree has no changes tree to freeze, so this succeeds without doing anything and callers
  // need not ask which kind they hold.
  return is_btree(t) ? 0 : MTREE_CALL(t, store_ephemeral, t, txid);
}

int tree_get_height(btree_node_t* t, uint32_t* out) {
  return is_btree(t) ? btree_get_height(t, out) : MTREE_CALL(t, get_height, t, out);
}
int tree_get_node_count(btree_node_t* t, uint64_t* out) {
  return is_btree(t) ? btree_get_node_count(t, out) : MTREE_CALL(t, get_node_count, t, out);
}
int tree_get_key_count(btree_node_t* t, uint64_t* out) {
  return is_btree(t) ? btree_get_key_count(t, out) : MTREE_CALL(t, get_key_count, t, out);
}
int tree_check(btree_node_t* t, bool verbose, int detail) {
  return is_btree(t) ? btree_check(t, verbose, detail) : MTREE_CALL(t, check, t, verbose, detail);
}
int tree_check_recent_sanity(btree_node_t* t, uint64_t xid, btree_sanity_cb cb, void* ctx) {
  return is_btree(t) ? btree_check_recent_sanity(t, xid, cb, ctx)
                     : MTREE_CALL(t, check_recent_sanity, t, xid, cb, ctx);
}
int tree_evict_state_init(btree_node_t* t, tree_evict_state_t* st) {
  *st = tree_evict_state_t{};
  if (is_btree(t)) return btree_evict_state_init(t, st);
  // Looks for evict_range, the operation needed later, so that a missing one is reported before an
  // eviction starts.
  if (!is_mtree(t) || !MTREE_OP(evict_range)) return other(t);
  // A memory tree starts at level 0; its buffer comes with the first level evicted.
  st->kind = BT_OBJ_TYPE_MTREE;
  return 0;
}
void tree_evict_state_destroy(tree_evict_state_t* st) { btree_evict_state_destroy(st); }
int tree_evict_range(void*, btree_node_t* t, tree_evict_state_t* st, uint32_t* budget,
                     uint64_t txid) {
  return is_btree(t) ? btree_evict_range(t, st, budget, txid)
                     : MTREE_CALL(t, evict_range, t, st, budget, txid);
}
void tree_print(void*, btree_node_t* t) {
  // There is no result to return, so a null handle, another type or an unregistered print
  // operation simply prints nothing.
  if (is_btree(t)) {
    btree_print(t);
  } else if (is_mtree(t) && MTREE_OP(print)) {
    MTREE_OP(print)(t);
  }
}
int tree_entry_size_check(btree_node_t* t, uint32_t klen, uint32_t vlen) {
  return is_btree(t) ? btree_entry_size_check(&t->v.fixed, klen, vlen)
                     : MTREE_CALL(t, entry_size_check, t, klen, vlen);
}

// ---- diagram -------------------------------------------------------------------------
namespace {

// Visits a node before its children and appends its text to the line of its depth, so nodes with
// different parents share a line. A root with oid 100 and keys 5 and 9 above leaves gives
// "R100(2):5:9". The caller must hold n locked.
void print_level(btree_node_t* root, btree_node_t* n, std::vector<std::string>* lines,
                 uint32_t depth) {
  // Depth grows by one per call, so at most one line is added at a time.
  if (depth >= lines->size()) lines->resize(depth + 1);
  char b[64];
  // B is a root that is also a leaf, R a root with children, L a leaf and N an inner node.
  const char* kind = btn_is_root(n) ? (btn_is_leaf(n) ? "B" : "R") : (btn_is_leaf(n) ? "L" : "N");
  std::string s = kind;
  snprintf(b, sizeof b, "%llu(%u)", static_cast<unsigned long long>(n->oid), btn_nkeys(n));
  s += b;
  for (uint32_t i = 0; i < btn_nkeys(n); i++) {
    const uint8_t* k;
    uint32_t kl;
    uint64_t v = 0;
    // Shows only the first 8 key bytes, as a host-order integer, so keys that differ later look
    // alike. A key that is shorter or cannot be read prints as 0.
    if (btree_node_get_key(n, i, &k, &kl) == 0 && kl >= 8) memcpy(&v, k, 8);
    snprintf(b, sizeof b, "%s%llu", btn_is_leaf(n) ? "." : ":", static_cast<unsigned long long>(v));
    s += b;
  }
  (*lines)[depth] += s + " ";
  if (btn_is_leaf(n)) return;
  for (uint32_t i = 0; i < btn_nkeys(n); i++) {
    uint64_t oid;
    btree_node_t* c;
    if (btree_node_child_id(n, i, &oid)) continue;
    // A child that cannot be got is skipped with its whole subtree. The parent still lists its
    // key, so fewer nodes below than keys above points to such a child.
    if (btree_node_get(root, oid, 0, BT_ACCESS_READ, btn_level(n) - 1u, 0, &c)) continue;
    print_level(root, c, lines, depth + 1);
    // Released only after its subtree has been walked, so one node per level on the current path
    // stays held.
    btree_node_unlock_put(c, BT_LOCK_SHARED);
  }
}

}  // namespace

void btree_print(btree_node_t* root) {
  std::vector<std::string> lines;
  // print_level does not lock the node it is given, so the root is locked here for the whole walk.
  // The lines are collected first and printed after the unlock, so output does not hold up
  // writers.
  root->store->lock(root, BT_LOCK_SHARED);
  print_level(root, root, &lines, 0);
  root->store->unlock(root, BT_LOCK_SHARED);
  for (const std::string& l : lines) printf("%s\n", l.c_str());
}
