// The volume object: type operations, hooks of the container, checkpoint walks, modified-by
// history, the reaper's step and the pre-release prompt. See velk.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "container/core/corruption.h"
#include "container/core/crypto_transform.h"
#include "container/core/named_lock.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/space/glue/space_glue.h"
#include "container/tree/tree.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_records.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;
using ull = unsigned long long;

// Steps back from the sm_fs member to the velk_t that holds it, so it may be given only a
// spaceman_fs that lives inside a velk_t. velk_obj_open installs sm_fs_dirty on exactly that
// member, which keeps this true for the callback.
velk_t* velk_of_fs(spaceman_fs* fs) {
  return reinterpret_cast<velk_t*>(reinterpret_cast<char*>(fs) - offsetof(velk_t, sm_fs));
}

// The space manager changed the volume's accounting: the superblock follows, and the volume
// is written with the transaction when it is the open one.
void sm_fs_dirty(spaceman_fs* fs, uint64_t xid) {
  // After open, the counts in sm_fs lead and the superblock fields are copies of them. With xid 0,
  // or a transaction that is not the open one, the copies still change in memory but nothing is
  // marked dirty here.
  velk_t* v = velk_of_fs(fs);
  v->sb->velk_fs_alloc_count = fs->alloc_count;
  v->sb->velk_fs_reserve_block_count = fs->reserve_count;
  v->sb->velk_fs_quota_block_count = fs->quota_count;
  // This also happens while the cache writes the transaction out (the volume's tree nodes get
  // their blocks then): the cache writes volume superblocks after every other virtual object,
  // so the superblock dirtied here still goes out with this transaction.
  if (xid && tx_xid_is_current(v->nx, xid)) obj_dirty(&v->velk_obj, xid, 0);
}

// Filled inside the call_once of velk_register_types. Take it through velk_desc(), which registers
// first; read directly before that, it is all zeros.
obj_type_desc g_desc{};

// Indexed by the same i as the array from trees_of, so the two orders must change together or the
// log names the wrong tree.
const char* const kTreeNames[] = {"root tree", "extentref tree", "snap meta tree"};

struct tree_slot {
  uint32_t type;
  uint64_t oid;
  uint32_t subtype;
};

// Copies the type and oid of each tree as the superblock holds them now; a later change of the
// superblock does not reach the array. An oid of 0 means there is no such tree, and the walks
// below skip it.
void trees_of(const velk_sb* sb, tree_slot out[3]) {
  out[0] = {sb->velk_root_tree_type, sb->velk_root_tree_oid, OBJ_TYPE_FS_ROOT_TREE};
  out[1] = {sb->velk_extentref_tree_type, sb->velk_extentref_tree_oid, OBJ_TYPE_EXTENTREF_TREE};
  out[2] = {sb->velk_snap_meta_tree_type, sb->velk_snap_meta_tree_oid, OBJ_TYPE_SNAP_META_TREE};
}

// The map is a physical object, fetched without a transaction and on behalf of this volume. The
// caller gets a reference and must obj_release it, also when its work on the map fails.
int get_omap_obj(velk_t* velk, obj_t** out) {
  obj_type_desc d{};
  int err = obj_type_desc_lookup(OBJ_TYPE_OMAP, nullptr, &d);
  if (err) return err;
  return obj_get(velk->nx->nx_cache, OBJ_PHYSICAL, velk->sb->velk_omap_oid, &d, nullptr,
                 nx_block_size(velk->nx), &velk->velk_obj, 0, velk->sb->velk_omap_oid, 0, out);
}

}  // namespace

// ---- type operations --------------------------------------------------------------------

int velk_obj_init(void* buf, uint32_t size, void*) {
  // The size is checked before the first write. The magic set below is what velk_obj_open insists
  // on, so an object initialised without it could not be opened.
  if (size < sizeof(velk_sb)) return ORV_EINVAL;
  auto* sb = static_cast<velk_sb*>(buf);
  sb->velk_magic = VELK_MAGIC;
  sb->velk_features = 0;
  sb->velk_readonly_compatible_features = 0;
  sb->velk_incompatible_features = 0;
  return 0;
}

// Checks size and magic before anything else is taken from the buffer. The sb and nx pointers are
// set on each open, while locks and space accounting are set up only when locks_init is false, so
// opening again does not reset locks or counts in use.
int velk_obj_open(obj_t* o, void*) {
  if (o->o_size < sizeof(velk_sb)) return nx_corruption_detected();
  auto* sb = static_cast<velk_sb*>(o->o_buf);
  if (sb->velk_magic != VELK_MAGIC) return nx_corruption_detected();
  velk_t* v = obj_velk(o);
  v->sb = sb;
  v->nx = o->o_cache->oc_nx;
  if (!v->locks_init) {
    // The results are ORed together, so err tells only whether some init failed, not which one or
    // why; the caller sees ORV_ENOMEM in each case.
    int err = 0;
    err |= named_mutex_init(&v->omap_lock, "velk-omap-lock");
    err |= named_mutex_init(&v->rename_lock, "velk-rename-lock");
    err |= named_mutex_init(&v->flags_lock, "velk-flags-lock");
    err |= named_mutex_init(&v->phys_ext_oid_lock, "velk-phys-ext-oid-lock");
    err |= named_mutex_init(&v->snapmeta_oid_lock, "velk-snapmeta-oid-lock");
    err |= named_rwlock_init(&v->global_snap_lock, "velk-global-snap-lock");
    err |= named_rwlock_init(&v->global_lock, "velk-global-lock");
    err |= named_mutex_init(&v->phys_lock_mutex, "velk-phys-lock-state-mutex");
    if (err) return ORV_ENOMEM;
    v->locks_init = true;
    // The type row gives the cache a size for velk_t but no C++ constructor, so this member is
    // constructed in place. That has to come before the assignments, which seed the counts from
    // the superblock; sm_fs_dirty later copies them the other way.
    new (&v->sm_fs) spaceman_fs();
    v->sm_fs.oid = o->o_oid;
    v->sm_fs.alloc_count = sb->velk_fs_alloc_count;
    v->sm_fs.reserve_count = sb->velk_fs_reserve_block_count;
    v->sm_fs.quota_count = sb->velk_fs_quota_block_count;
    v->sm_fs.dirty = sm_fs_dirty;
  }
  return 0;
}

int velk_obj_close(obj_t* o) {
  velk_t* v = obj_velk(o);
  // locks_init also guards the teardown: it is cleared at the end, so a second close returns here
  // and destroys no lock twice. A lock added to velk_obj_open needs its destroy call below.
  if (!v->locks_init) return 0;
  crypto_hash_destroy(v->crypto_hash);
  v->crypto_hash = nullptr;
  velk_key_drop(v);
  named_mutex_destroy(&v->omap_lock);
  named_mutex_destroy(&v->rename_lock);
  named_mutex_destroy(&v->flags_lock);
  named_mutex_destroy(&v->phys_ext_oid_lock);
  named_mutex_destroy(&v->snapmeta_oid_lock);
  named_rwlock_destroy(&v->global_snap_lock);
  named_rwlock_destroy(&v->global_lock);
  named_mutex_destroy(&v->phys_lock_mutex);
  // next is read before the free because n may not be touched afterwards.
  for (sibling_map_node* n = v->sibling_map; n;) {
    sibling_map_node* next = n->next;
    free(n);
    n = next;
  }
  v->sibling_map = nullptr;
  v->locks_init = false;
  return 0;
}

namespace {
// Adapts the walk to the callback signature of the checkpoint table. The cast from obj_t to
// velk_t, used here and in several hooks below, holds only while velk_obj is the first member of
// velk_t.
int velk_traverse_row(nx_t* nx, obj_t*, tx_record_t* ctx, obj_t* o, int op) {
  return velk_checkpoint_traverse(nx, ctx, reinterpret_cast<velk_t*>(o), op);
}
int velk_fixup_row(nx_t* nx, obj_t*, obj_t* o) {
  return velk_checkpoint_fixup(nx, reinterpret_cast<velk_t*>(o));
}
}  // namespace

// The volume layer as the container's lower modules reach it.
static const nx_volume_ops k_volume_ops = {velk_get_fs_flags,
                                           velk_is_unmounting,
                                           velk_omap_slot,
                                           velk_spaceman_fs,
                                           velk_blockout_snapshot_count,
                                           velk_blockout_evict,
                                           velk_blockout_clear_zero_ref,
                                           velk_crypto_context};

void velk_register_types() {
  // The volume table on every call: a test may have put the unregistered answers back.
  nx_volume_ops_register(&k_volume_ops);
  crypto_transform_register_key_of(velk_key_of);
  static std::once_flag once;
  // Type rows go in once per process. A concurrent caller waits in call_once until g_desc is
  // filled, so velk_desc can hand out its address without a lock. The lookup must follow the
  // register call, since it fetches the row just added.
  std::call_once(once, [] {
    obj_checkpoint_register(OBJ_TYPE_FS, velk_traverse_row, velk_fixup_row);
    obj_type_desc row{};
    row.otd_type = OBJ_TYPE_FS;
    row.otd_mem_size = static_cast<uint32_t>(sizeof(velk_t));
    row.otd_init = velk_obj_init;
    row.otd_open = velk_obj_open;
    row.otd_close = velk_obj_close;
    row.otd_reap = velk_reap;
    obj_type_desc_register(&row);
    obj_type_desc_lookup(OBJ_TYPE_FS, nullptr, &g_desc);
  });
  fs_register_key_cmps();
  crc32c_init();
}

void velk_register_all() { velk_register_types(); }

const obj_type_desc* velk_desc() {
  velk_register_types();
  return &g_desc;
}

// Asking for velk_desc() registers the types on first use, so a caller needs no setup call. On
// failure *out is null; on success the caller owns the reference taken by obj_get.
int velk_get(nx_t* nx, uint64_t oid, uint32_t flags, uint64_t tx_xid, velk_t** out) {
  *out = nullptr;
  obj_t* o = nullptr;
  int err = obj_get(nx->nx_cache, flags, oid, velk_desc(), nullptr, nx_block_size(nx), nullptr, 0,
                    0, tx_xid, &o);
  if (err) return err;
  *out = obj_velk(o);
  return 0;
}

// These two form a pair: velk_modify comes before the first change to the superblock and its
// result must be checked, velk_dirty comes after the change with the same xid.
int velk_modify(velk_t* velk, uint64_t xid) { return obj_modify(&velk->velk_obj, 0, xid); }
void velk_dirty(velk_t* velk, uint64_t xid) { obj_dirty(&velk->velk_obj, xid, 0); }

// The reference belongs to *handle; *sm is only reached through it. Use *sm first and release the
// handle last, as velk_reap does. After an error there is nothing to release, even though *handle
// may have been set, so test the result and not the pointer.
int velk_spaceman(velk_t* velk, obj_t** handle, spaceman_t** sm) {
  spaceman_handle_t* h = nullptr;
  int err = spaceman_get(velk->nx, &h);
  if (err) return err;
  *handle = spaceman_handle_obj(h);
  *sm = space_glue_manager(*handle);
  if (!*sm) {
    obj_release(*handle);
    return ORV_EINVAL;
  }
  return 0;
}

// ---- hooks of the container -------------------------------------------------------------

uint64_t velk_get_fs_flags(const obj_t* o) {
  // A null object, an object of another type and a volume without a superblock all answer 1, which
  // a caller cannot tell from real flags of that value.
  if (!o || obj_type_code(o->o_type) != OBJ_TYPE_FS) return 1;
  const velk_t* v = reinterpret_cast<const velk_t*>(o);
  return v->sb ? v->sb->velk_fs_flags : 1;
}

bool velk_is_unmounting(const obj_t* o) {
  if (!o || obj_type_code(o->o_type) != OBJ_TYPE_FS) return false;
  const velk_t* v = reinterpret_cast<const velk_t*>(o);
  return (__atomic_load_n(&v->fs_flags_state, __ATOMIC_SEQ_CST) & VELK_STATE_UNMOUNTING) != 0;
}

int velk_omap_slot(obj_t* o, uint64_t** oid, pthread_mutex_t** lock) {
  // Hands out the address of the oid inside the superblock, not its value, so the holder can
  // replace the map in place. The lock is returned unlocked; taking it is up to the caller.
  if (!o || obj_type_code(o->o_type) != OBJ_TYPE_FS) return ORV_EINVAL;
  velk_t* v = obj_velk(o);
  *oid = &v->sb->velk_omap_oid;
  *lock = &v->omap_lock;
  return 0;
}

spaceman_fs* velk_spaceman_fs(obj_t* o) {
  if (!o || obj_type_code(o->o_type) != OBJ_TYPE_FS) return nullptr;
  return &obj_velk(o)->sm_fs;
}

// Visits the object map first, then the three trees, passing op through unchanged. Missing trees
// and those whose type is not checkpoint traversable are skipped. The first error ends the walk,
// so the objects after it have not been visited.
int velk_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, velk_t* velk, int op) {
  velk_sb* sb = velk->sb;
  const int idx = static_cast<int>(sb->velk_fs_index);
  if (sb->velk_omap_oid) {
    obj_t* om = nullptr;
    int err = get_omap_obj(velk, &om);
    if (err) {
      NXLOG_ERROR("failed to get fs[%d] omap %lld: %d\n", idx, (ll)sb->velk_omap_oid, err);
      return err;
    }
    err = omap_checkpoint_traverse(&velk->velk_obj, ctx, om, op);
    obj_release(om);
    if (err) {
      NXLOG_ERROR("fs[%d] omap checkpoint traverse (op %d) failed: %d\n", idx, op, err);
      return err;
    }
  }
  tree_slot t[3];
  trees_of(sb, t);
  for (int i = 0; i < 3; i++) {
    if (!t[i].oid || !tree_type_is_checkpoint_traversable(t[i].type)) continue;
    btree_node_t* tree = nullptr;
    int err = tree_get(nx_tree_store(nx), velk, t[i].type, t[i].oid, 0, 0, 0, t[i].subtype,
                       fs_key_cmp, 0, &tree);
    if (err) {
      NXLOG_ERROR("failed to get fs[%d] %s %lld: %d\n", idx, kTreeNames[i], (ll)t[i].oid, err);
      return err;
    }
    err = tree_checkpoint_traverse(velk, ctx, tree, op);
    nx_tree_release(tree);
    if (err) {
      NXLOG_ERROR("fs[%d] %s checkpoint traverse (op %d) failed: %d\n", idx, kTreeNames[i], op,
                  err);
      return err;
    }
  }
  return 0;
}

// Covers the same objects in the same order as velk_checkpoint_traverse; a tree added to one must
// reach the other, which trees_of does for both. An error returns at once and leaves the later
// trees without fixup.
int velk_checkpoint_fixup(nx_t* nx, velk_t* velk) {
  velk_sb* sb = velk->sb;
  const int idx = static_cast<int>(sb->velk_fs_index);
  if (sb->velk_omap_oid) {
    obj_t* om = nullptr;
    int err = get_omap_obj(velk, &om);
    if (err) {
      NXLOG_ERROR("failed to get fs[%d] omap oid %lld: %d\n", idx, (ll)sb->velk_omap_oid, err);
      return err;
    }
    err = omap_checkpoint_fixup(&velk->velk_obj, om);
    obj_release(om);
    if (err) {
      NXLOG_ERROR("fs[%d] unable to fix up contents of omap, error %d\n", idx, err);
      return err;
    }
  }
  tree_slot t[3];
  trees_of(sb, t);
  for (int i = 0; i < 3; i++) {
    if (!t[i].oid || !tree_type_is_checkpoint_traversable(t[i].type)) continue;
    btree_node_t* tree = nullptr;
    int err = tree_get(nx_tree_store(nx), velk, t[i].type, t[i].oid, 0, 0, 0, t[i].subtype,
                       fs_key_cmp, 0, &tree);
    if (!err) err = tree_checkpoint_fixup(velk, tree, fs_key_cmp);
    nx_tree_release(tree);
    if (err) {
      NXLOG_ERROR("unable to fix up contents of fs[%d] %s %lld: %d\n", idx, kTreeNames[i],
                  (ll)t[i].oid, err);
      return err;
    }
  }
  return 0;
}

// Works from the tree oids in the superblock, so in velk_reap it has to run before phase 3 zeroes
// them; afterwards each tree would be skipped and the call would return 0 having done nothing.
int velk_store_ephemeral(velk_t* velk, uint64_t xid) {
  velk_sb* sb = velk->sb;
  const int idx = static_cast<int>(sb->velk_fs_index);
  tree_slot t[3];
  trees_of(sb, t);
  for (int i = 0; i < 3; i++) {
    if (!t[i].oid || !tree_type_is_checkpoint_traversable(t[i].type)) continue;
    btree_node_t* tree = nullptr;
    int err = tree_get(nx_tree_store(velk->nx), velk, t[i].type, t[i].oid, 0, 0, 0, t[i].subtype,
                       fs_key_cmp, 0, &tree);
    if (!err) err = tree_store_ephemeral(tree, xid);
    nx_tree_release(tree);
    if (err) {
      NXLOG_ERROR("unable to store ephemeral portions of fs[%d] %s %lld: %d\n", idx, kTreeNames[i],
                  (ll)t[i].oid, err);
      return err;
    }
  }
  return 0;
}

int velk_update_modified_by(velk_t* velk, const char* id) {
  // The readonly field doubles as the error code: whatever nonzero value it holds is returned,
  // before a transaction is entered.
  if (velk->readonly) return static_cast<int>(velk->readonly);
  uint64_t xid = 0;
  int err = tx_enter(velk->nx, &xid);
  if (err) return err;
  // If the superblock cannot be made modifiable the history stays as it was, but control still
  // reaches tx_leave, because each successful tx_enter needs its leave.
  if (velk_modify(velk, xid) == 0) {
    velk_sb* sb = velk->sb;
    // Entry 0 is the newest. All entries move down by one and the oldest, at VELK_MAX_HIST - 1, is
    // overwritten. The ranges overlap, hence memmove and not memcpy.
    memmove(&sb->velk_modified_by[1], &sb->velk_modified_by[0],
            sizeof(velk_modified_by_entry) * (VELK_MAX_HIST - 1));
    velk_modified_by_entry& e = sb->velk_modified_by[0];
    memset(&e, 0, sizeof e);
    // Longer names are cut to VELK_MODIFIED_NAMELEN - 1 bytes; the memset above supplies the
    // terminating zero that strncpy would then leave out.
    strncpy(e.id, id, VELK_MODIFIED_NAMELEN - 1);
    e.timestamp = time_now_ns();
    // One below the container's next transaction id: with nx_next_xid at 101, 100 is recorded.
    e.last_xid = velk->nx->nx_sb->nx_next_xid - 1;
    velk_dirty(velk, xid);
  }
  return tx_leave(velk->nx, xid, 0);
}

// ---- reaping a deleted volume -----------------------------------------------------------

namespace {

// Releases the blocks of New physical extents of an extent-reference tree from the cursor on.
int reap_extentref_blocks(velk_t* velk, uint32_t type, uint64_t oid, velk_reap_state* st,
                          uint64_t xid, uint64_t* freed) {
  // Returns 0 once the tree is used up and deleted, ORV_EINPROGRESS when this call has freed
  // enough, or an error. Unlike the checkpoint walks it opens the tree under xid, since it may
  // delete it.
  btree_node_t* t = nullptr;
  int err = tree_get(nx_tree_store(velk->nx), velk, type, oid, 0, 0, 1, OBJ_TYPE_EXTENTREF_TREE,
                     fs_key_cmp, xid, &t);
  if (err) {
    NXLOG_ERROR("tree_get(oid=%llu, type=%u) returned %d\n", (ull)oid, type, err);
    return err;
  }
  uint8_t key[J_KEY_BUF], val[64];
  // next_block is the start of the last extent handled, and START_GT looks strictly past it. After
  // stopping at the extent at block 500, the next call begins with the first record above 500.
  uint64_t k0 = jkey_hdr(st->next_block, J_PHYS_EXTENT);
  memcpy(key, &k0, 8);
  tree_iterator_t it{};
  err = tree_iterator_init(&it, t, 0, TREE_ITER_START_GT, key, 8, sizeof key, val, sizeof val);
  // No record lies beyond the cursor: the tree is empty, or an earlier call stopped right after
  // the last record. Either way only the tree itself is left to delete.
  if (err == ORV_ENOENT) {
    err = tree_delete(t, xid, nullptr);
    nx_tree_release(t);
    return err;
  }
  if (err) {
    NXLOG_ERROR("tree_iter_init() returned %d\n", err);
    nx_tree_release(t);
    return err;
  }
  // Tells running out of records from leaving the loop on an error or the limit. Only the former
  // may delete the tree; otherwise the records still to be freed would be lost.
  bool at_end = false;
  while (!err) {
    if (it.flags & TREE_ITER_DONE) {
      at_end = true;
      break;
    }
    jobj* j = key_val_to_jobj(velk, it.key, it.key_len, it.val, it.val_len);
    auto* p = static_cast<jobj_phys_extent*>(j);
    if (!j || j->type != J_PHYS_EXTENT) {
      jobj_free(j);
      err = nx_corruption_detected();
      break;
    }
    // The cursor moves before the free is tried, so a resumed run starts behind this record even
    // if freeing it fails.
    st->next_block = j->obj_id;
    // Records of another kind, or with one of the two special owner values, are stepped over:
    // their blocks are neither freed nor counted here.
    if (j->kind == JK_NEW && p->owning_obj_id != J_OBJ_ID_MASK && p->owning_obj_id != ~0ull) {
      int fe = spaceman_free(&velk->velk_obj, j->obj_id, p->length, xid);
      if (fe) {
        // Counts that cannot be freed are corrupt: reported, and this record is dropped.
        NXLOG_ERROR("Corruption! %llu:%llu couldn't be freed: %d\n", (ull)j->obj_id, (ull)p->length,
                    fe);
        jobj_free(j);
        err = nx_corruption_detected();
        break;
      }
      __atomic_fetch_add(&velk->sb->velk_total_blocks_freed, p->length, __ATOMIC_SEQ_CST);
      *freed += p->length;
    }
    jobj_free(j);
    // Limits the work of one call to about 16384 blocks. The test follows the free, so the last
    // extent may overshoot: extents of 10000 and 7000 blocks stop at 17000, while a sum of exactly
    // 16384 goes on.
    if (*freed > 0x4000) {
      err = ORV_EINPROGRESS;
      break;
    }
    int e = tree_iterator_next(&it);
    // ORV_ENOENT is not a failure here; the loop goes round and the TREE_ITER_DONE test at its top
    // ends it.
    if (e && e != ORV_ENOENT) {
      NXLOG_ERROR("iter_next returned %d\n", e);
      err = e;
    }
  }
  tree_iterator_done(&it);
  if (at_end && !err) err = tree_delete(t, xid, nullptr);
  nx_tree_release(t);
  return err;
}

}  // namespace

// Resumable deletion in phases: 1 snapshots, 2 the live extent tree, 3 map and oids, 4 finished.
// Progress lives in the caller's state buffer; it is worked on as a local copy and written back by
// save(), so each early return after a phase has begun must save first. ORV_EINPROGRESS asks for
// another call with the same state.
int velk_reap(obj_t* o, uint32_t flags, void* state, uint32_t state_size, uint64_t xid) {
  velk_t* velk = obj_velk(o);
  if (state_size < sizeof(velk_reap_state)) return ORV_ENOSPC;
  velk_reap_state st;
  memcpy(&st, state, sizeof st);
  if (st.phase >= 5) {
    NXLOG_ERROR("bogus phase, %u\n", st.phase);
    return ORV_EIO;
  }
  // Bit 0 asks for the final step, the removal of the volume object itself. No phase runs and the
  // state is not written back.
  if (flags & 1) {
    obj_t* smh = nullptr;
    spaceman_t* sm = nullptr;
    if (velk_spaceman(velk, &smh, &sm) == 0) {
      spaceman_fs_bounds_clear(sm, &velk->sm_fs);
      obj_release(smh);
    }
    // Nothing of the volume may stay cached once its object goes: its trees and map are gone.
    obj_cache_remove_reverted_fs_objects(o->o_cache, o, 0, ~0ull);
    obj_delete(o, xid);
    obj_set_destroy_on_release(o);
    return 0;
  }
  int err = velk_modify(velk, xid);
  if (err) {
    NXLOG_ERROR("failed to modify the velk_t before reaping (error %d).\n", err);
    return err;
  }
  velk_sb* sb = velk->sb;
  uint64_t freed = 0;
  auto save = [&] { memcpy(state, &st, sizeof st); };
  if (st.phase == 0) st.phase = 1;
  if (st.phase == 1) {
    // snap_xid 0 means no snapshot is in progress, so the first is looked up. A resumed call skips
    // this: with snap_xid 75 and next_block 9000 saved, it goes on in the tree of snapshot 75
    // behind block 9000.
    if (sb->velk_omap_oid && st.snap_xid == 0) {
      uint64_t next = 0;
      err = omap_find_next_snapshot_xid(o, 0, &next);
      if (err == ORV_ENOENT) {
        err = 0;
      } else if (err) {
        NXLOG_ERROR("Hit %d looking up first snapshot\n", err);
        save();
        return err;
      } else {
        st.snap_xid = next;
      }
    }
    while (st.snap_xid) {
      jobj key{J_SNAP_METADATA, JK_ANY, sizeof(jobj), st.snap_xid};
      jobj* rec = nullptr;
      err = lookup_jobj(velk, SNAP_META_TREE, nullptr, &key, &rec);
      if (err) {
        NXLOG_ERROR("Couldn't find snapshot metadata for xid %llu\n", (ull)st.snap_xid);
        save();
        return err;
      }
      auto* sm = static_cast<jobj_snap_metadata*>(rec);
      err = reap_extentref_blocks(velk, sm->extentref_tree_type, sm->extentref_tree_oid, &st, xid,
                                  &freed);
      // Copied out because rec is freed before the snapshot's superblock is fetched.
      const uint64_t sblock = sm->sblock_oid;
      jobj_free(rec);
      if (err) {
        save();
        return err;
      }
      obj_t* snap_sb = nullptr;
      if (obj_get(velk->nx->nx_cache, OBJ_PHYSICAL, sblock, velk_desc(), nullptr,
                  nx_block_size(velk->nx), nullptr, 0, sblock, 0, &snap_sb) == 0) {
        obj_delete(snap_sb, xid);
        obj_set_destroy_on_release(snap_sb);
        obj_release(snap_sb);
      }
      uint64_t next = 0;
      err = omap_find_next_snapshot_xid(o, st.snap_xid, &next);
      // The cursor belongs to one tree. Kept for the next snapshot, it would skip that tree's
      // extents at lower block numbers.
      st.next_block = 0;
      if (err == ORV_ENOENT) {
        st.snap_xid = 0;
        err = 0;
        break;
      }
      if (err) {
        NXLOG_ERROR("lookup_next_snapshot() returned %d\n", err);
        save();
        return err;
      }
      st.snap_xid = next;
    }
    // Deleted only after the loop, which looks up each snapshot's metadata in this very tree.
    if (sb->velk_snap_meta_tree_oid) {
      btree_node_t* t = nullptr;
      if (fs_get_tree(velk, SNAP_META_TREE, xid, &t) == 0) {
        tree_delete(t, xid, nullptr);
        fs_put_tree(t);
      }
    }
    st.snap_xid = 0;
    st.next_block = 0;
    st.phase = 2;
  }
  if (st.phase == 2) {
    if (sb->velk_extentref_tree_oid) {
      err = reap_extentref_blocks(velk, sb->velk_extentref_tree_type, sb->velk_extentref_tree_oid,
                                  &st, xid, &freed);
      if (err) {
        save();
        return err;
      }
    }
    // A mismatch is only logged; the deletion carries on.
    if (sb->velk_total_blocks_freed != sb->velk_total_blocks_alloced)
      NXLOG_ERROR("freed != alloced (%llu freed, %llu alloced)\n", (ull)sb->velk_total_blocks_freed,
                  (ull)sb->velk_total_blocks_alloced);
    st.phase = 3;
  }
  // Failures in this phase are logged and kept in e, apart from err, so they do not stop the
  // volume from reaching phase 4.
  if (st.phase == 3) {
    int e = velk_store_ephemeral(velk, xid);
    if (e) NXLOG_ERROR("velk_store_ephemeral returned %d!\n", e);
    // The file-system tree's nodes are virtual: destroying the map releases them.
    if (sb->velk_omap_oid) {
      e = omap_destroy(o, sb->velk_omap_oid, xid, nullptr);
      if (e) NXLOG_ERROR("omap_destroy returned %d!\n", e);
    }
    // With the oids at 0, later checkpoint walks over this volume find no map and no trees to
    // open.
    sb->velk_omap_oid = 0;
    sb->velk_root_tree_oid = 0;
    sb->velk_extentref_tree_oid = 0;
    sb->velk_snap_meta_tree_oid = 0;
    velk_dirty(velk, xid);
    st.phase = 4;
  }
  save();
  return 0;
}

int confirm_prerelease_use() {
  // Without a terminal on both standard input and standard error nobody can be asked, and the
  // answer is yes.
  if (!isatty(0) || !isatty(2)) return 1;
  static const char kText[] =
      "WARNING: You are using a pre-release version of the Tavix File System called\nVELK which "
      "is meant for evaluation and development purposes only.  Files\nstored on this volume may "
      "not be accessible in future releases of Mervo.\n\nYou should back up all of your data "
      "before using VELK and regularly back up\ndata while using VELK, including before "
      "upgrading to future releases of Mervo.\n\nContinue? [y/N] ";
  // A prompt that could not be written counts as a refusal.
  if (write(2, kText, sizeof kText - 1) < 0) return 0;
  bool yes = false;
  // Reads byte by byte so that nothing after the newline is consumed. The last y or n on the line
  // decides: "yes" gives 1, "yn" gives 0, and an empty line or immediate end of input gives 0.
  for (;;) {
    char c;
    ssize_t n = read(0, &c, 1);
    if (n != 1 || c == '\n') break;
    if (c == 'y' || c == 'Y') yes = true;
    if (c == 'n' || c == 'N') yes = false;
  }
  return yes ? 1 : 0;
}
