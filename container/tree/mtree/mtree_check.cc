// Checks, diagrams and the recent-sanity walk of memory trees: each runs the B-tree
// operation on the changes tree, then on every level from the newest down. See mtree.h.
#include <cstdio>
#include <vector>

#include "container/core/nxlog.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/tree/mtree/mtree.h"
#include "container/tree/mtree/mtree_internal.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

using namespace mtree_internal;

namespace {

// Runs B-tree operations over the whole stack of trees while holding the mtree's shared lock. The
// three walks differ in when they stop: mtree_check at the first error, mtree_print not at all,
// and mtree_check_recent_sanity at an error or at the first tree not changed after xid. For a
// caller's callback, the last one puts mtree_recent_sanity_callback in between, which remembers
// keys in a scratch tree so that older versions are held back. Walking from newest to oldest is
// what makes the first version seen the current one.
uint32_t levels_of(const mtree_phys* m) {
  // A count above the maximum yields 0, so the loops cannot read past the oid array.
  return m->mt_level_count <= m->mt_max_levels ? m->mt_level_count : 0;
}

// The caller's callback and the scratch tree of keys already passed on.
struct sanity_ctx {
  // Stays null when no callback was given; otherwise it is created and deleted by
  // mtree_check_recent_sanity.
  btree_node_t* seen;
  btree_sanity_cb cb;
  void* ctx;
  uint64_t txid;
  uint32_t key_room;
};

// Passes each key on only the first time it is seen (the newest version), tombstones never.
int mtree_recent_sanity_callback(void* owner, void* c, uint64_t xid, const void* key, uint32_t klen,
                                 const void* val, uint32_t vlen) {
  auto* s = static_cast<sanity_ctx*>(c);
  std::vector<uint8_t> k(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + klen);
  // Only the key's presence matters, so the look-up gets a value capacity of 0; ORV_ERANGE, a
  // buffer too small, also proves that the key is there.
  uint8_t v[1];
  uint32_t kl = klen, vl = 0;
  int err = btree_lookup(s->seen, 0, k.data(), &kl, klen, v, &vl, nullptr);
  if (err == 0 || err == ORV_ERANGE) return 0;  // a newer version was passed on already
  if (err != ORV_ENOENT) return err;
  // Done before the tombstone test so that removed keys are remembered too. For a key removed in
  // level 2 but live in level 1, the first call records it and passes nothing on, and the second
  // finds it and stays silent.
  err = bt_insert(s->seen, 0, key, klen, nullptr, 0, s->txid);
  if (err) NXLOG_ERROR("error adding key to temporary key tree: %d\n", err);
  if (vlen == BT_VAL_NONE) return 0;
  return s->cb(owner, s->ctx, xid, key, klen, val, vlen);
}

}  // namespace

int mtree_check(btree_node_t* mt, bool verbose, int detail) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_SHARED);
  mtree_phys* m = mtree_phys_of(mt);
  int err = 0;
  if (m->mt_ephemeral_tree_oid) {
    btree_node_t* ch = nullptr;
    if ((err = changes_tree(mt, false, 0, &ch))) {
      NXLOG_ERROR("mtree check failed to get in-memory btree: %d\n", err);
    } else {
      if (verbose) printf("ephemeral: ");
      err = btree_check(ch, verbose, detail);
      if (err) NXLOG_ERROR("mtree check of in-memory btree failed: %d\n", err);
      nx_tree_release(ch);
    }
  }
  // With 3 levels this visits 2, 1, 0. An error in the changes tree skips the levels entirely.
  for (uint32_t i = levels_of(m); !err && i-- > 0;) {
    btree_node_t* lt = nullptr;
    if ((err = level_tree(mt, i, &lt))) {
      NXLOG_ERROR("mtree check failed to get level %u btree: %d\n", i, err);
      break;
    }
    if (verbose) printf("level %2u : ", i);
    err = btree_check(lt, verbose, detail);
    if (err) NXLOG_ERROR("mtree check of level %u btree failed: %d\n", i, err);
    nx_tree_release(lt);
  }
  obj_unlock(o, OBJ_LOCK_SHARED);
  return err;
}

void mtree_print(btree_node_t* mt) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_SHARED);
  mtree_phys* m = mtree_phys_of(mt);
  if (m->mt_ephemeral_tree_oid) {
    btree_node_t* ch = nullptr;
    int err = changes_tree(mt, false, 0, &ch);
    if (err) {
      NXLOG_ERROR("mtree print failed to get in-memory btree: %d\n", err);
    } else {
      btree_print(ch);
      nx_tree_release(ch);
    }
  }
  for (uint32_t i = levels_of(m); i-- > 0;) {
    btree_node_t* lt = nullptr;
    int err = level_tree(mt, i, &lt);
    if (err) {
      NXLOG_ERROR("mtree print failed to get level %u btree: %d\n", i, err);
      // One tree that cannot be fetched does not keep the older levels from being printed.
      continue;
    }
    btree_print(lt);
    nx_tree_release(lt);
  }
  obj_unlock(o, OBJ_LOCK_SHARED);
}

int mtree_check_recent_sanity(btree_node_t* mt, uint64_t xid, btree_sanity_cb cb, void* ctx) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_SHARED);
  mtree_phys* m = mtree_phys_of(mt);
  sanity_ctx s{nullptr, cb, ctx, 0, key_room(m)};
  int err = 0;
  if (cb) {
    nx_t* nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
    // Uses the container's current transaction number when there is one, else the xid in the
    // handle; the scratch tree is created, filled and deleted under this same number.
    s.txid = nx && nx->nx_tx ? nx->nx_tx->tm_current_xid.load() : mt->xid;
    // Shares the mtree's key size and comparator, so both agree on which keys are equal. It stores
    // keys only, hence the value size of 0 and BTF_NO_VALUE_OK.
    err =
        btree_create(mt->store, mt->owner, BTF_EPHEMERAL | BTF_NO_VALUE_OK | BTF_NONPERSISTENT, 0,
                     mt->store->block_size(), m->mt_key_size, 0, state_of(o)->cmp, s.txid, &s.seen);
  }
  // Without a callback there is nothing to filter, so the trees are checked with the caller's ctx
  // passed through.
  btree_sanity_cb wrap = cb ? mtree_recent_sanity_callback : nullptr;
  void* wctx = cb ? static_cast<void*>(&s) : ctx;
  bool go = !err;
  if (go && m->mt_ephemeral_tree_oid) {
    btree_node_t* ch = nullptr;
    if ((err = changes_tree(mt, false, 0, &ch))) {
      NXLOG_ERROR("failed to get in-memory btree: %d\n", err);
      go = false;
    } else {
      // A changes tree not modified after xid ends the walk with no error and the levels are not
      // visited, being older still.
      go = ch->xid > xid;
      if (go) err = btree_check_recent_sanity(ch, xid, wrap, wctx);
      if (err) NXLOG_ERROR("check of in-memory btree failed: %d\n", err);
      go = go && !err;
      nx_tree_release(ch);
    }
  }
  for (uint32_t i = levels_of(m); go && i-- > 0;) {
    btree_node_t* lt = nullptr;
    if ((err = level_tree(mt, i, &lt))) {
      NXLOG_ERROR("failed to get level %u btree: %d\n", i, err);
      break;
    }
    // With xid 100 and levels 0 to 2 at 90, 105 and 120, levels 2 and 1 are checked, and level 0
    // is fetched but not checked.
    go = lt->xid > xid;  // the first level untouched since xid ends the walk
    if (go) err = btree_check_recent_sanity(lt, xid, wrap, wctx);
    if (err) NXLOG_ERROR("check of level %u btree failed: %d\n", i, err);
    go = go && !err;
    nx_tree_release(lt);
  }
  // Reached after errors as well, so the scratch tree does not outlive the walk.
  if (s.seen) {
    btree_delete(s.seen, s.txid, nullptr);
    nx_tree_release(s.seen);
  }
  obj_unlock(o, OBJ_LOCK_SHARED);
  return err;
}
