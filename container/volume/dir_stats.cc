// Directory sizes and the work list. See dir_stats.h.
#include "container/volume/dir_stats.h"

#include <cstdlib>
#include <cstring>

#include "container/core/nxlog.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

bool is_dir(const jobj_inode* i) { return (i->mode & 0xF000) == 0x4000; }

// Inodes whose locks were not set up are passed through unlocked. locks_init must therefore not
// change between taking a lock and un().
void rd(jobj_inode* i) {
  if (i->locks_init) pthread_rwlock_rdlock(&i->ino_lock);
}
void wr(jobj_inode* i) {
  if (i->locks_init) pthread_rwlock_wrlock(&i->ino_lock);
}
void un(jobj_inode* i) {
  if (i->locks_init) pthread_rwlock_unlock(&i->ino_lock);
}

int get_key(const jobj_inode* i, uint64_t* key) {
  return xf_get(&i->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, key, sizeof *key);
}

// On success the caller owns the record and frees it with jobj_free; on error *out is null.
int lookup_dir_size(velk_t* velk, uint64_t key, jobj_dir_size** out) {
  jobj k{J_DIR_SIZE, JK_ANY, sizeof(jobj), key & J_OBJ_ID_MASK};
  jobj* j = nullptr;
  int err = lookup_jobj(velk, FS_TREE, nullptr, &k, &j);
  *out = err ? nullptr : static_cast<jobj_dir_size*>(j);
  return err;
}

// State of one counting walk. A callback can only stop the iteration with -1, so the real error
// travels in err.
struct size_walk {
  velk_t* velk;
  uint64_t* total;
  uint64_t* count;
  worklist* wl;
  int err;
};

// Counts every directory entry, adds the size of regular files (type 8) and queues subdirectories
// (type 4) instead of recursing. A file with two entries below the directory is counted twice,
// once per entry.
int dstats_cb(jobj* j, void* ctx) {
  auto* w = static_cast<size_walk*>(ctx);
  if (j->type != J_DIR_RECORD) return 0;
  auto* d = static_cast<jobj_drec*>(j);
  *w->count += 1;
  const uint16_t type = d->flags & 0xf;
  if (type == 8) {
    jobj_inode* i = fs_get_inode(w->velk, d->file_id);
    if (!i) {
      NXLOG_ERROR("failed to fetch ino %lld\n", (ll)d->file_id);
      w->err = ORV_EINVAL;
      return -1;
    }
    *w->total += inode_counted_size(i);
    jobj_free(i);
  } else if (type == 4) {
    int err = worklist_push(w->wl, d->file_id, 0);
    if (err) {
      w->err = err;
      return -1;
    }
  }
  return 0;
}

// A nonzero key is given to everything visited; key 0 takes the stats key and flag away again.
struct adjust_walk {
  velk_t* velk;
  uint64_t key;
  worklist* wl;
  int err;
};

// Handles one entry in its own transaction, with the child's inode locked for writing. Each exit
// after the lock has to unlock and free the inode, and each one after entering has to leave the
// transaction as well.
int adjust_cb(jobj* j, void* ctx) {
  auto* w = static_cast<adjust_walk*>(ctx);
  if (j->type != J_DIR_RECORD) return 0;
  auto* d = static_cast<jobj_drec*>(j);
  jobj_inode* i = fs_get_inode(w->velk, d->file_id);
  if (!i) {
    NXLOG_ERROR("failed to fetch ino %lld\n", (ll)d->file_id);
    return 0;
  }
  wr(i);
  uint64_t xid = 0;
  int err = fs_tx_enter_recursively(w->velk, FS_TX_CLONE, 1, 0, &xid);
  if (err) {
    un(i);
    jobj_free(i);
    w->err = err;
    return -1;
  }
  // A directory that is an origin has its own size record and keeps its own key. Just that
  // record's chained_key is redirected, and the directory is not queued, because what lies below
  // it belongs to its own record.
  const bool origin = (i->internal_flags & INODE_DIR_STATS_ORIGIN) != 0;
  if (!origin) {
    if (w->key) {
      i->internal_flags |= INODE_MAINTAIN_DIR_STATS;
      err = xf_set(&i->xf, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &w->key, sizeof w->key);
    } else {
      i->internal_flags &= ~INODE_MAINTAIN_DIR_STATS;
      xf_remove(&i->xf, INO_EXT_TYPE_DIR_STATS_KEY);
    }
    i->kind = JK_UPDATE;
    if (!err) err = update_jobj(w->velk, FS_TREE, i, xid);
    // Files get the key too, but only directories have entries to visit later.
    if (!err && is_dir(i)) err = worklist_push(w->wl, i->obj_id, 0);
  } else {
    uint64_t own = 0;
    jobj_dir_size* ds = nullptr;
    if (get_key(i, &own) != 0) {
      NXLOG_ERROR("error getting dstats key for ino %llu\n", (unsigned long long)i->obj_id);
    } else if (lookup_dir_size(w->velk, own, &ds) != 0) {
      NXLOG_ERROR("error looking up dstats %llu for ino %llu\n", (unsigned long long)own,
                  (unsigned long long)i->obj_id);
    } else {
      ds->chained_key = w->key;
      ds->kind = JK_UPDATE;
      err = update_jobj(w->velk, FS_TREE, ds, xid);
      jobj_free(ds);
    }
  }
  fs_tx_leave(w->velk, FS_TX_CLONE, 1, 0, xid);
  un(i);
  jobj_free(i);
  if (err) {
    w->err = err;
    return -1;
  }
  return 0;
}

}  // namespace

// Allocated bytes less the sparse ones: 40960 allocated with 8192 sparse count as 32768. An inode
// without a data stream counts 0, and a sparse figure as large as the allocation gives 0 rather
// than wrapping around.
uint64_t inode_counted_size(const jobj_inode* i) {
  dstream ds{};
  if (xf_get(&i->xf, INO_EXT_TYPE_DSTREAM, nullptr, &ds, sizeof ds) != 0) return 0;
  uint64_t sparse = 0;
  if (i->internal_flags & INODE_IS_SPARSE) {
    if (xf_get(&i->xf, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse) != 0) {
      NXLOG_ERROR("inode %llu was marked sparse but didn't have a sparse bytes extended field?\n",
                  (unsigned long long)i->obj_id);
      sparse = 0;
    }
  }
  return ds.alloced_size > sparse ? ds.alloced_size - sparse : 0;
}

int worklist_push(worklist* wl, uint64_t a, uint64_t b) {
  if (wl->count >= wl->capacity) {
    // A list that cannot grow is reported: the walk that fills it stops.
    if (wl->capacity >= WORKLIST_MAX) return ORV_ENOMEM;
    // Room is added for 128 pairs at a time. If realloc fails the old array is still valid and
    // still owned by the list, so worklist_free remains correct.
    void* p = realloc(wl->items, (static_cast<size_t>(wl->capacity) + 128) * sizeof wl->items[0]);
    if (!p) return ORV_ENOMEM;
    wl->items = static_cast<uint64_t(*)[2]>(p);
    wl->capacity += 128;
  }
  wl->items[wl->count][0] = a;
  wl->items[wl->count][1] = b;
  wl->count++;
  return 0;
}

// Takes the newest pair first; b may be null when the second value is not needed.
bool worklist_pop(worklist* wl, uint64_t* a, uint64_t* b) {
  if (wl->count <= 0) return false;
  wl->count--;
  *a = wl->items[wl->count][0];
  if (b) *b = wl->items[wl->count][1];
  return true;
}

void worklist_free(worklist* wl) {
  free(wl->items);
  *wl = worklist{};
}

// Adds to total and count, never resets them, so one pair of counters can serve a whole tree. An
// origin is answered from its stored record without queuing anything; if its key or record cannot
// be read, its entries are walked instead.
int get_dir_size(velk_t* velk, jobj_inode* dir, uint64_t* total, uint64_t* count, worklist* wl) {
  if (dir->internal_flags & INODE_DIR_STATS_ORIGIN) {
    uint64_t key = 0;
    if (get_key(dir, &key) != 0) {
      NXLOG_ERROR("dir %lld flagged as dir-size-origin but has no dir-size key!\n",
                  (ll)dir->obj_id);
    } else {
      jobj_dir_size* ds = nullptr;
      if (lookup_dir_size(velk, key, &ds) == 0) {
        *total += static_cast<uint64_t>(ds->total_size);
        *count += ds->num_children;
        jobj_free(ds);
        return 0;
      }
    }
  }
  size_walk w{velk, total, count, wl, 0};
  int err = iterate_dir_entries(velk, dir, dstats_cb, &w);
  if (w.err) return w.err;
  return err == -1 ? 0 : err;
}

// Works through the tree with a list rather than recursion. A directory with a 4096-byte file and
// a subdirectory of two 8192-byte files first gives 4096 and 2 entries, then 20480 and 4. On error
// the outputs hold a partial sum.
int fs_calculate_dir_size(velk_t* velk, jobj_inode* dir, uint64_t* out_total, uint64_t* out_count) {
  if (!is_dir(dir)) return ORV_EINVAL;
  *out_total = 0;
  *out_count = 0;
  worklist wl{};
  int err = get_dir_size(velk, dir, out_total, out_count, &wl);
  uint64_t id = 0;
  while (!err && worklist_pop(&wl, &id, nullptr)) {
    jobj_inode* sub = fs_get_inode(velk, id);
    if (!sub) {
      NXLOG_ERROR("failed to fetch sub-dir ino %lld\n", (ll)id);
      err = ORV_EINVAL;
      break;
    }
    rd(sub);
    err = get_dir_size(velk, sub, out_total, out_count, &wl);
    un(sub);
    jobj_free(sub);
  }
  worklist_free(&wl);
  return err;
}

// Changes everything below dir but not dir itself, which the caller has to mark. The walk stops at
// nested origins, since adjust_cb does not queue them.
int fs_adjust_dir_stat_keys(velk_t* velk, jobj_inode* dir, uint64_t key) {
  worklist wl{};
  adjust_walk w{velk, key, &wl, 0};
  int err = iterate_dir_entries(velk, dir, adjust_cb, &w);
  // -1 just says that the callback stopped the walk; the reason is in w.err.
  if (err == -1) err = 0;
  if (!err) err = w.err;
  uint64_t id = 0;
  while (!err && worklist_pop(&wl, &id, nullptr)) {
    jobj_inode* sub = fs_get_inode(velk, id);
    if (!sub) {
      NXLOG_ERROR("failed to fetch sub-dir ino %lld\n", (ll)id);
      continue;
    }
    rd(sub);
    err = iterate_dir_entries(velk, sub, adjust_cb, &w);
    un(sub);
    jobj_free(sub);
    if (err == -1) err = 0;
    if (!err) err = w.err;
  }
  worklist_free(&wl);
  return err;
}

// The order is: compute the sizes, insert the record, hand its key to everything below, and mark
// dir as an origin last. A failure on the way therefore leaves dir without the origin flag. A
// directory that is already an origin returns 0 at once.
int set_maintain_dir_size(velk_t* velk, jobj_inode* dir) {
  if (!is_dir(dir)) return ORV_EINVAL;
  if (dir->internal_flags & INODE_DIR_STATS_ORIGIN) return 0;
  // Sizes are computed holding the volume's global lock exclusive, so that nothing below
  // changes while the record is filled.
  pthread_rwlock_wrlock(&velk->global_lock);
  auto* rec = static_cast<jobj_dir_size*>(jobj_alloc(J_DIR_SIZE, JK_NEW, 0, 0));
  int err = rec ? 0 : ORV_ENOMEM;
  if (!err) {
    rec->obj_id = fs_next_obj_id(velk) & J_OBJ_ID_MASK;
    rec->gen_count = 1;
    // An empty directory needs no walk.
    if (dir->nchildren_or_nlink) {
      uint64_t total = 0, count = 0;
      err = fs_calculate_dir_size(velk, dir, &total, &count);
      if (err)
        NXLOG_ERROR(
            "failed to calculate hierarchy size while setting maintain-dir-size (ino %lld)\n",
            (ll)dir->obj_id);
      rec->total_size = static_cast<int64_t>(total);
      rec->num_children = count;
    }
  }
  uint64_t xid = 0;
  if (!err) err = fs_tx_enter_recursively(velk, FS_TX_CREATE, 1, 0, &xid);
  if (!err) {
    // dir may already carry the key of an origin above it. It has to be read now, because dir's
    // own key overwrites that field further down. If A has key 10 and B below it becomes an origin
    // with key 40, record 40 chains to 10, and an origin nested in B is then chained to 40.
    uint64_t upper = 0;
    if (get_key(dir, &upper) == 0 && upper) {
      rec->chained_key = upper;
      NXLOG_INFO("will chain updates on %lld back up to dstats-key: %lld\n", (ll)rec->obj_id,
                 (ll)upper);
    }
    err = insert_jobj(velk, FS_TREE, rec, xid);
    if (err) NXLOG_ERROR("failed to insert dstats object on ino %lld!\n", (ll)dir->obj_id);
    fs_tx_leave(velk, FS_TX_CREATE, 1, 0, xid);
  }
  if (!err) err = fs_adjust_dir_stat_keys(velk, dir, rec->obj_id);
  if (!err) {
    xid = 0;
    err = fs_tx_enter_recursively(velk, FS_TX_CREATE, 1, 0, &xid);
    if (!err) {
      wr(dir);
      dir->internal_flags |= INODE_MAINTAIN_DIR_STATS | INODE_DIR_STATS_ORIGIN;
      const uint64_t key = rec->obj_id;
      err = xf_set(&dir->xf, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &key, sizeof key);
      dir->kind = JK_UPDATE;
      if (!err) err = update_jobj(velk, FS_TREE, dir, xid);
      un(dir);
      // An error on leaving the transaction is reported only if nothing failed before it.
      int l = fs_tx_leave(velk, FS_TX_CREATE, 1, 0, xid);
      if (!err) err = l;
    }
  }
  jobj_free(rec);
  pthread_rwlock_unlock(&velk->global_lock);
  return err;
}
