// Eviction of a memory tree's level trees out of the blocked-out range, level by level from
// the one recorded in the state, in bounded resumable steps. The changes tree is not
// evicted. See mtree.h.
#include <new>

#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/omap/nx_tree_store.h"
#include "container/tree/mtree/mtree.h"
#include "container/tree/mtree/mtree_internal.h"
#include "platform/base/errors.h"

using namespace mtree_internal;

namespace {

void free_buffer(tree_evict_state_t* st) {
  if (st->allocated) delete[] st->key;
  st->key = nullptr;
  st->key_len = 0;
  st->key_size = 0;
  st->allocated = false;
}

}  // namespace

int mtree_evict_range(btree_node_t* mt, tree_evict_state_t* st, uint32_t* budget, uint64_t txid) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_EXCLUSIVE);
  int err = prepare(mt, txid);
  if (err) {
    NXLOG_ERROR("obj_modify failed with error: %d\n", err);
    obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
    return err;
  }
  mtree_phys* m = mtree_phys_of(mt);
  const uint32_t levels = m->mt_level_count <= m->mt_max_levels ? m->mt_level_count : 0;
  uint32_t remaining = *budget, handled = 0;
  while (st->level < levels) {
    const uint32_t i = st->level;
    uint64_t* oids = mtree_level_oids(m);
    btree_node_t* lt = nullptr;
    err = btree_get(mt->store, mt->owner, oids[i], 0, m->mt_btflags, 1, mt->subtype,
                    state_of(o)->cmp, txid, &lt);
    if (err) {
      NXLOG_ERROR("mtree_evict_range failed to get level %u mtree: %d\n", i, err);
      break;
    }
    if (!st->key) {
      st->key_size = m->mt_node_size;
      st->key_len = 0;
      st->key = new (std::nothrow) uint8_t[st->key_size];
      if (!st->key) {
        nx_tree_release(lt);
        err = ORV_ENOMEM;
        break;
      }
      st->allocated = true;
    }
    uint32_t b = remaining;
    err = btree_evict_range(lt, st, &b, txid);
    if (lt->oid != oids[i]) {  // the root moved
      oids[i] = lt->oid;
      obj_dirty(o, txid, 0);
    }
    nx_tree_release(lt);
    handled += b;
    remaining = b < remaining ? remaining - b : 0;
    if (err == ORV_EINPROGRESS) break;
    if (err) {
      NXLOG_ERROR("btree_evict_range of level %u btree failed: %d\n", i, err);
      break;
    }
    free_buffer(st);
    st->level++;
    if (*budget && remaining == 0) {
      err = st->level < levels ? ORV_EINPROGRESS : 0;
      break;
    }
  }
  *budget = handled;
  obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
  return err;
}
