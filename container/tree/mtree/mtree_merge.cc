// Flush test and merge of memory trees: the changes tree is frozen when the checkpoint data
// area fills, and once there are 4 or more levels the upper ones are merged into the base
// level (at most 8 per merge), newest version winning, tombstones removing. An interrupted
// merge keeps its level count and last key, and the next merge resumes after that key.
#include <cstring>
#include <vector>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/omap/nx_tree_store.h"
#include "container/tree/mtree/mtree.h"
#include "container/tree/mtree/mtree_internal.h"
#include "platform/base/errors.h"

using namespace mtree_internal;

namespace {

constexpr uint32_t kMaxMergeLevels = 8;

// A position in one merged level.
struct cursor {
  btree_node_t* tree = nullptr;
  std::vector<uint8_t> key, val;
  uint32_t klen = 0, vlen = 0;
  bool live = false;
};

uint8_t* merge_key_of(btree_node_t* mt) {
  mtree_phys* m = mtree_phys_of(mt);
  return reinterpret_cast<uint8_t*>(m) + mt->size - m->mt_merge_key_len;
}

// Moves c to its first entry after key (or to its first entry when key is null).
int position(cursor* c, const uint8_t* key, uint32_t klen) {
  const uint32_t vcap = static_cast<uint32_t>(c->val.size());
  c->vlen = c->tree->v.fixed.bt_val_size ? c->tree->v.fixed.bt_val_size : vcap;
  int err;
  if (key) {
    memmove(c->key.data(), key, klen);
    c->klen = klen;
    err = btree_lookup_internal(c->tree, 0, c->key.data(), &c->klen,
                                static_cast<uint32_t>(c->key.size()), c->val.data(), &c->vlen,
                                BT_LOOKUP_GT, nullptr);
  } else {
    c->klen = c->tree->v.fixed.bt_key_size ? c->tree->v.fixed.bt_key_size
                                           : static_cast<uint32_t>(c->key.size());
    err = btree_lookup_first(c->tree, c->key.data(), &c->klen, c->val.data(), &c->vlen);
  }
  c->live = err == 0;
  return err == ORV_ENOENT ? 0 : err;
}

int advance(cursor* c) {
  std::vector<uint8_t> k(c->key.begin(), c->key.begin() + c->klen);
  return position(c, k.data(), static_cast<uint32_t>(k.size()));
}

}  // namespace

namespace mtree_internal {

int merge_locked(btree_node_t* mt, uint64_t budget, uint64_t txid) {
  obj_t* o = obj_of(mt);
  mtree_phys* m = mtree_phys_of(mt);
  tree_key_cmp_fn cmp = state_of(o)->cmp;
  if (!cmp) return ORV_EINVAL;
  if (m->mt_level_count > m->mt_max_levels || m->mt_merging > m->mt_level_count ||
      m->mt_merge_key_len > key_room(m))
    return nx_corruption_detected();
  int err = prepare(mt, txid);
  if (err) return err;
  m = mtree_phys_of(mt);
  const bool resume = m->mt_merging != 0;
  if (!resume) {
    if (m->mt_level_count < 2) return 0;
    m->mt_merging =
        m->mt_level_count - 1 < kMaxMergeLevels ? m->mt_level_count - 1 : kMaxMergeLevels;
    m->mt_merge_key_len = 0;
    obj_dirty(o, txid, 0);
  }
  const uint32_t f = m->mt_merging;
  std::vector<cursor> cur(f + 1);  // index = level; 0 unused
  btree_node_t* base = nullptr;
  const uint32_t room = key_room(m);
  std::vector<uint8_t> last(room ? room : 1);
  uint32_t last_len = 0;
  if (resume && m->mt_merge_key_len) {
    last_len = m->mt_merge_key_len;
    memcpy(last.data(), merge_key_of(mt), last_len);
  }
  for (uint32_t i = 1; !err && i <= f; i++) {
    err = level_tree(mt, i, &cur[i].tree);
    if (err) break;
    uint32_t kr = tree_room(cur[i].tree, true);
    cur[i].key.resize((kr > last_len ? kr : last_len) + 1);
    cur[i].val.resize(tree_room(cur[i].tree, false) + 1);
    err = position(&cur[i], last_len ? last.data() : nullptr, last_len);
  }
  if (!err) {
    err = btree_get(mt->store, mt->owner, mtree_level_oids(m)[0], 0, m->mt_btflags, 1, mt->subtype,
                    cmp, txid, &base);
  }
  if (!err && base->oid != mtree_level_oids(m)[0]) {
    mtree_level_oids(m)[0] = base->oid;
    obj_dirty(o, txid, 0);
  }
  // Each step moves one cursor past a key: more steps than keys means keys out of order.
  uint64_t bound = 1;
  for (uint32_t i = 1; !err && i <= f; i++) {
    uint64_t keys = 0;
    btree_get_key_count(cur[i].tree, &keys);
    bound += keys;
  }
  uint64_t applied = 0, steps = 0;
  bool complete = false;
  while (!err) {
    if (++steps > bound) {
      err = nx_corruption_detected();
      break;
    }
    uint32_t best = 0;
    for (uint32_t i = f; i >= 1 && !err; i--) {
      if (!cur[i].live) continue;
      if (!best) {
        best = i;
        continue;
      }
      int r = 0;
      err =
          cmp(mt->owner, cur[i].key.data(), cur[i].klen, cur[best].key.data(), cur[best].klen, &r);
      if (err) break;
      if (r < 0) {
        best = i;
      } else if (r == 0) {
        err = advance(&cur[i]);  // the newer version wins
      }
    }
    if (err) break;
    if (!best) {
      complete = true;
      break;
    }
    cursor& c = cur[best];
    if (c.vlen == BT_VAL_NONE) {
      int re = bt_remove(base, 0, c.key.data(), c.klen, txid);
      if (re && re != ORV_ENOENT) {
        NXLOG_ERROR("failed to remove key in base tree: %d\n", re);
        err = re;
        break;
      }
    } else {
      int ie = bt_insert(base, 0, c.key.data(), c.klen, c.val.data(), c.vlen, txid);
      if (ie) {
        NXLOG_ERROR("failed to insert key in base tree: %d\n", ie);
        err = ie;
        break;
      }
    }
    if (c.klen <= room) {
      memcpy(last.data(), c.key.data(), c.klen);
      last_len = c.klen;
    }
    err = advance(&c);
    if (!err && budget && ++applied >= budget) break;
  }
  if (base) nx_tree_release(base);
  for (uint32_t i = 1; i <= f; i++) {
    if (cur[i].tree && !complete) nx_tree_release(cur[i].tree);
  }
  m = mtree_phys_of(mt);
  if (!complete) {
    // Stopped at the budget or on an error: keep the position for the next merge.
    m->mt_merge_key_len = last_len;
    if (last_len) memcpy(merge_key_of(mt), last.data(), last_len);
    obj_dirty(o, txid, 0);
    return err;
  }
  m->mt_merging = 0;
  m->mt_merge_key_len = 0;
  for (uint32_t i = 1; i <= f; i++) {
    int de = btree_delete(cur[i].tree, txid, nullptr);
    if (de) NXLOG_ERROR("failed to delete ephemeral level %u tree: %d\n", i, de);
    nx_tree_release(cur[i].tree);
  }
  uint64_t* oids = mtree_level_oids(m);
  for (uint32_t i = f + 1; i < m->mt_level_count; i++) oids[i - f] = oids[i];
  m->mt_level_count -= f;
  for (uint32_t i = m->mt_level_count; i < m->mt_level_count + f; i++) oids[i] = 0;
  obj_dirty(o, txid, 0);
  return 0;
}

void check_ephemeral_locked(btree_node_t* mt, uint64_t txid) {
  obj_t* o = obj_of(mt);
  mtree_phys* m = mtree_phys_of(mt);
  if (m->mt_ephemeral_tree_oid && o->o_cache && o->o_cache->oc_nx) {
    nx_t* nx = o->o_cache->oc_nx;
    const uint64_t d = nx->nx_sb->nx_xp_data_blocks;
    const uint64_t e = o->o_cache->oc_ephemeral_blocks;
    const uint64_t fmin = nx->nx_sb->nx_ephemeral_info[0] >> 32;
    btree_node_t* ch = nullptr;
    uint64_t n = 0;
    if (changes_tree(mt, false, txid, &ch) == 0) {
      btree_get_node_count(ch, &n);
      nx_tree_release(ch);
    }
    if (e > d / 8 && (n > d / 8 || (e > 3 * (d / 4) / 4 && n > 3 * fmin / 2))) {
      int err = store_locked(mt, txid);
      if (err) NXLOG_ERROR("failed to store ephemeral tree: %d\n", err);
    }
  }
  m = mtree_phys_of(mt);
  if (m->mt_level_count >= 4) merge_locked(mt, 0, txid);
}

}  // namespace mtree_internal

int mtree_merge(btree_node_t* mt, uint64_t budget, uint64_t txid) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_EXCLUSIVE);
  int err = merge_locked(mt, budget, txid);
  obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
  return err;
}
