// Volume snapshots. See snapshot.h.
#include "container/volume/snapshot.h"

#include <cstring>
#include <string>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/omap_snapshot.h"
#include "container/tree/tree.h"
#include "container/volume/fs_tx.h"
#include "container/volume/names.h"
#include "container/volume/phys_ext.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ull = unsigned long long;

// Checks a snapshot name and returns it NUL-terminated: 22 empty, NUL first or bad UTF-8,
// 63 above 256 bytes with the NUL.
int check_name(const char* name, uint64_t len, std::string* out, bool log_bad) {
  if (!name || len == 0 || name[0] == '\0') {
    if (log_bad)
      NXLOG_INFO("name is bad, name_len=%lu name[0] = %u\n", (unsigned long)len,
                 name && len ? static_cast<unsigned>(static_cast<uint8_t>(name[0])) : 0u);
    return ORV_EINVAL;
  }
  // A closing NUL is optional and not part of the text: "abc" passed with length 3, or with its
  // NUL and length 4, gives the same three bytes.
  uint64_t text = name[len - 1] == '\0' ? len - 1 : len;
  // The limit includes the NUL, so 255 bytes of text pass and 256 do not.
  if (text + 1 > SNAP_NAME_MAX) return ORV_ENAMETOOLONG;
  // A NUL inside the text is refused, because the name is later used as a C string and would end
  // there.
  if (memchr(name, '\0', text)) return ORV_EINVAL;
  int uerr = 0;
  // Called for uerr alone; the count it returns is not used.
  name_char_count(name, static_cast<uint32_t>(text), 0, &uerr);
  if (uerr) {
    if (log_bad)
      NXLOG_INFO("name is bad, name_len=%lu name[0] = %u\n", (unsigned long)len,
                 static_cast<unsigned>(static_cast<uint8_t>(name[0])));
    return ORV_EINVAL;
  }
  out->assign(name, text);
  return 0;
}

// Builds the record that leads from a name to a snapshot id. Its object id is the same for every
// name, so the name itself tells these records apart. len_with_nul must be at least 1: with 0 the
// unsigned subtraction would give a copy length of 4294967295. The caller frees the result.
jobj_snap_name* make_name_rec(const char* name, uint16_t len_with_nul, uint64_t snap_xid) {
  auto* n =
      static_cast<jobj_snap_name*>(jobj_alloc(J_SNAP_NAME, JK_NEW, J_OBJ_ID_MASK, len_with_nul));
  if (!n) return nullptr;
  memcpy(n->name, name, len_with_nul - 1u);
  n->name[len_with_nul - 1u] = '\0';
  n->snap_xid = snap_xid;
  return n;
}

// The name is stored inside the record, so a new name needs an allocation of its own size. The
// fields are copied one by one; a field added to the record type has to be added here too.
jobj_snap_metadata* copy_meta_with_name(const jobj_snap_metadata* sm, const std::string& name) {
  const uint16_t nl = static_cast<uint16_t>(name.size() + 1);
  auto* c = static_cast<jobj_snap_metadata*>(jobj_alloc(J_SNAP_METADATA, JK_NEW, sm->obj_id, nl));
  if (!c) return nullptr;
  c->extentref_tree_oid = sm->extentref_tree_oid;
  c->sblock_oid = sm->sblock_oid;
  c->create_time = sm->create_time;
  c->change_time = sm->change_time;
  c->inum = sm->inum;
  c->extentref_tree_type = sm->extentref_tree_type;
  memcpy(c->name, name.c_str(), nl);
  return c;
}

// get_msg and del_msg are used as format strings with the error as their only argument, so each
// needs exactly one %d. The tree is released after a failed deletion too.
int delete_tree_by_oid(velk_t* velk, uint32_t type, uint64_t oid, uint64_t xid, uint64_t* reap_id,
                       const char* get_msg, const char* del_msg) {
  btree_node_t* t = nullptr;
  int err = tree_get(nx_tree_store(velk->nx), velk, type, oid, 0, 0, 0, OBJ_TYPE_EXTENTREF_TREE,
                     fs_key_cmp, 0, &t);
  if (err) {
    NXLOG_ERROR(get_msg, err);
    return err;
  }
  err = tree_delete(t, xid, reap_id);
  if (err) NXLOG_ERROR(del_msg, err);
  nx_tree_release(t);
  return err;
}

}  // namespace

// ---- records --------------------------------------------------------------------------

int fs_insert_snapshot_metadata(velk_t* velk, jobj_snap_metadata* sm, uint64_t xid) {
  // A snapshot is stored as two records, the metadata found by xid and a name record found by
  // name. Both depend on a terminated, non-empty name, so that is checked before anything is
  // written.
  if (!sm || sm->name_len < 1 || sm->name_len > SNAP_NAME_MAX || sm->name[0] == '\0' ||
      sm->name[sm->name_len - 1] != '\0')
    return ORV_EINVAL;
  jobj_snap_name* n = make_name_rec(sm->name, sm->name_len, sm->obj_id);
  if (!n) return ORV_ENOMEM;
  NXLOG_INFO("snap_name='%s' snap_xid %lld extentref oid %lld sblock oid %lld\n", sm->name,
             (long long)sm->obj_id, (long long)sm->extentref_tree_oid, (long long)sm->sblock_oid);
  // Set here and not left to the caller, because delete_clone_fs passes a record that came from a
  // lookup.
  sm->kind = JK_NEW;
  int err = insert_jobj(velk, SNAP_META_TREE, sm, xid);
  if (err) {
    NXLOG_ERROR("Inserting snap_meta failed, %d\n", err);
  } else {
    err = insert_jobj(velk, SNAP_META_TREE, n, xid);
    if (err) {
      NXLOG_ERROR("Inserting snap_name failed, %d\n", err);
      // Takes the metadata out again, so that a failed call does not leave a snapshot that can be
      // found by xid but not by name. sm remains the caller's to free.
      remove_jobj(velk, SNAP_META_TREE, sm, xid);
    }
  }
  jobj_free(n);
  return err;
}

int fs_lookup_snapshot_by_name(velk_t* velk, const char* name, uint64_t name_len,
                               jobj_snap_name** out) {
  *out = nullptr;
  std::string nm;
  int err = check_name(name, name_len, &nm, false);
  if (err) return err;
  // The 0 is only a filler in the search key: the snapshot id is what the lookup is meant to find,
  // and the stored record brings it.
  jobj_snap_name* key = make_name_rec(nm.c_str(), static_cast<uint16_t>(nm.size() + 1), 0);
  if (!key) return ORV_ENOMEM;
  jobj* rec = nullptr;
  err = lookup_jobj(velk, SNAP_META_TREE, nullptr, key, &rec);
  jobj_free(key);
  if (err) return err;
  // A record of another type is freed and reported as not found, and *out stays null.
  if (rec->type != J_SNAP_NAME) {
    jobj_free(rec);
    return ORV_ENOENT;
  }
  *out = static_cast<jobj_snap_name*>(rec);
  return 0;
}

int fs_lookup_snapshot_metadata_by_xid(velk_t* velk, uint64_t snap_xid, jobj_snap_metadata** out) {
  *out = nullptr;
  jobj key{J_SNAP_METADATA, JK_ANY, sizeof(jobj), snap_xid};
  jobj* rec = nullptr;
  int err = lookup_jobj(velk, SNAP_META_TREE, nullptr, &key, &rec);
  // Turning a wrong type into ORV_ENOENT here lets it share the message and the return with a
  // failed lookup.
  if (!err && rec->type != J_SNAP_METADATA) {
    jobj_free(rec);
    err = ORV_ENOENT;
  }
  if (err) {
    NXLOG_ERROR("Couldn't find snap_meta for xid %llu\n", (ull)snap_xid);
    return err;
  }
  *out = static_cast<jobj_snap_metadata*>(rec);
  return 0;
}

int fs_lookup_snapshot_records_by_name(velk_t* velk, const char* name, uint64_t name_len,
                                       jobj_snap_metadata** out_meta, jobj_snap_name** out_name) {
  *out_meta = nullptr;
  *out_name = nullptr;
  jobj_snap_name* n = nullptr;
  int err = fs_lookup_snapshot_by_name(velk, name, name_len, &n);
  if (err) return err;
  // The name record supplies the xid for this second lookup. If it fails, the name record is
  // freed, so the caller gets either both records or neither.
  err = fs_lookup_snapshot_metadata_by_xid(velk, n->snap_xid, out_meta);
  if (err) {
    jobj_free(n);
    return err;
  }
  *out_name = n;
  return 0;
}

int fs_lookup_snapshot_metadata_by_name(velk_t* velk, const char* name, uint64_t name_len,
                                        jobj_snap_metadata** out) {
  jobj_snap_name* n = nullptr;
  int err = fs_lookup_snapshot_records_by_name(velk, name, name_len, out, &n);
  if (n) jobj_free(n);
  return err;
}

int fs_lookup_snapshot_records_by_xid(velk_t* velk, uint64_t snap_xid,
                                      jobj_snap_metadata** out_meta, jobj_snap_name** out_name) {
  *out_name = nullptr;
  // The name record is built from the metadata and not read from the tree, so success here does
  // not prove that the tree holds one.
  int err = fs_lookup_snapshot_metadata_by_xid(velk, snap_xid, out_meta);
  if (err) return err;
  const jobj_snap_metadata* sm = *out_meta;
  // Metadata without a name still counts as found, so callers must expect result 0 with a null
  // *out_name. It also keeps a length of 0 away from make_name_rec.
  if (sm->name_len == 0) return 0;
  *out_name = make_name_rec(sm->name, sm->name_len, snap_xid);
  if (!*out_name) {
    jobj_free(*out_meta);
    *out_meta = nullptr;
    return ORV_ENOMEM;
  }
  return 0;
}

int fs_remove_snapshot_metadata(velk_t* velk, uint64_t snap_xid, uint64_t xid) {
  jobj_snap_metadata* sm = nullptr;
  int err = fs_lookup_snapshot_metadata_by_xid(velk, snap_xid, &sm);
  if (err) return err;
  jobj_snap_name* n = nullptr;
  // The metadata is the source of the name, so it is removed last. If the name record cannot be
  // found or removed, the metadata stays and the snapshot can still be found by xid.
  err = fs_lookup_snapshot_by_name(velk, sm->name, sm->name_len, &n);
  if (err) {
    NXLOG_ERROR("Couldn't find name for snap_xid %llu\n", (ull)snap_xid);
  } else {
    err = remove_jobj(velk, SNAP_META_TREE, n, xid);
    if (err) NXLOG_ERROR("Failed to remove snap_name record!\n");
  }
  if (!err) {
    err = remove_jobj(velk, SNAP_META_TREE, sm, xid);
    if (err) NXLOG_ERROR("Failed to remove snap_meta record!\n");
  }
  if (n) jobj_free(n);
  jobj_free(sm);
  return err;
}

int fs_rename_snapshot(velk_t* velk, jobj_snap_metadata* sm, jobj_snap_name* old_name,
                       const char* name, uint64_t name_len, uint64_t xid) {
  std::string nm;
  int err = check_name(name, name_len, &nm, false);
  if (err) return err;
  jobj_snap_metadata* c = copy_meta_with_name(sm, nm);
  if (!c) return ORV_ENOMEM;
  c->change_time = time_now_ns();
  // The name is what a name record is found by, so a rename replaces the record: the old one goes,
  // and fs_insert_snapshot_metadata then writes both records from the copy.
  err = remove_jobj(velk, SNAP_META_TREE, old_name, xid);
  if (err) {
    NXLOG_ERROR("remove_jobj(old-snap-name) returned %d\n", err);
  } else {
    err = fs_insert_snapshot_metadata(velk, c, xid);
    if (err) NXLOG_ERROR("fs_update_snap_metadata() returned %d\n", err);
  }
  if (!err) {
    // The caller's record takes the new name only now; it may need more room than it has.
    if (c->name_len <= sm->name_len) {
      // A longer name is left out of the caller's record: if sm has name_len 4 and the new name
      // needs 6, sm keeps the old text while the tree holds the new one.
      memcpy(sm->name, c->name, c->name_len);
      sm->name_len = c->name_len;
    }
    sm->change_time = c->change_time;
  }
  jobj_free(c);
  return err;
}

int fs_delete_snapshot_superblock(velk_t* velk, uint64_t sblock_oid, uint64_t xid) {
  obj_t* o = nullptr;
  int err = obj_get(velk->nx->nx_cache, OBJ_PHYSICAL, sblock_oid, velk_desc(), nullptr,
                    nx_block_size(velk->nx), nullptr, 0, sblock_oid, 0, &o);
  if (err) return err;
  // The object is marked deleted and set to be destroyed while the reference is still held; after
  // obj_release, o must not be used.
  obj_delete(o, xid);
  obj_set_destroy_on_release(o);
  obj_release(o);
  return 0;
}

void fs_delete_snap_meta_tree(velk_t* velk, uint64_t xid, uint64_t* reap_id) {
  btree_node_t* t = nullptr;
  if (fs_get_tree(velk, SNAP_META_TREE, xid, &t) == 0) {
    tree_delete(t, xid, reap_id);
    fs_put_tree(t);
  }
}

int create_empty_extentref_tree(velk_t* velk, uint32_t tree_type, uint64_t* out_oid, uint64_t xid) {
  // Only the oid leaves this function, so the caller has to store it or the tree cannot be
  // reached. clone_fs and revert_extents_to_snapshot put it into the superblock.
  btree_node_t* t = nullptr;
  int err = tree_create(nx_tree_store(velk->nx), velk, tree_type, 0, 0x52, OBJ_TYPE_EXTENTREF_TREE,
                        nx_block_size(velk->nx), 0, 0, fs_key_cmp, xid, &t);
  if (err) {
    NXLOG_ERROR("tree creation failed: %d\n", err);
    return err;
  }
  *out_oid = t->oid;
  // The oid is read before the release, since t must not be used afterwards.
  nx_tree_release(t);
  return 0;
}

namespace {
struct iter_ctx {
  snapshot_fn fn;
  void* ctx;
};
// The tree holds name records as well, which are passed over here. The result of fn goes back to
// the iteration unchanged.
int snap_iter_cb(jobj* j, void* c) {
  auto* ic = static_cast<iter_ctx*>(c);
  if (j->type != J_SNAP_METADATA) return 0;
  return ic->fn(static_cast<jobj_snap_metadata*>(j), ic->ctx);
}
}  // namespace

int fs_iterate_snapshots(velk_t* velk, snapshot_fn fn, void* ctx) {
  // Oid 0 means that there is no metadata tree, which counts as having no snapshots: fn is not
  // called and the result is 0.
  if (velk->sb->velk_snap_meta_tree_oid == 0) return 0;
  iter_ctx ic{fn, ctx};
  jobj start{J_ANY, JK_ANY, sizeof(jobj), 0};
  return iterate_jobjs(velk, SNAP_META_TREE, 0, &start, snap_iter_cb, &ic);
}

// ---- taking a snapshot ----------------------------------------------------------------

int velk_prepare_snapshot(velk_t* velk, uint64_t xid, uint64_t* out_snap_xid) {
  // The ephemeral state is stored first, so that the object map snapshot taken next can include
  // it.
  int err = velk_store_ephemeral(velk, xid);
  if (err) return err;
  // x goes in as the transaction id and comes back as the id of the snapshot, which is then passed
  // to the caller.
  uint64_t x = xid;
  err = omap_snapshot_create(&velk->velk_obj, &x);
  if (!err && out_snap_xid) *out_snap_xid = x;
  return err;
}

// Takes the snapshot in one transaction. No extent record is copied: the live extent tree becomes
// the snapshot's delta tree and the volume goes on with an empty one. The caller owns the returned
// record; null means failure, with the reason in *out_err.
jobj_snap_metadata* clone_fs(velk_t* velk, const char* name, uint64_t name_len, int* out_err) {
  int dummy = 0;
  // Binding err to the caller's variable makes each assignment below visible outside; dummy takes
  // its place when no pointer was given.
  int& err = out_err ? *out_err : dummy;
  std::string nm;
  err = check_name(name, name_len, &nm, true);
  if (err) return nullptr;
  nx_t* nx = velk->nx;
  if (nx->nx_sb->nx_blocked_out_prange.pr_block_count != 0) {
    NXLOG_ERROR("error: snapshots are not allowed while eviction is taking place\n");
    err = ORV_EBUSY;
    return nullptr;
  }
  // Work of the running transaction is finished before the one that holds the snapshot is entered.
  err = tx_finish(nx, TX_FINISH_WAIT);
  if (err) {
    NXLOG_ERROR("tx_finish returned %d\n", err);
    return nullptr;
  }
  uint64_t xid = 0;
  // This xid is also the snapshot's id. It becomes the obj_id of the metadata record, which is why
  // the removal calls below pass it twice, as snapshot and as transaction.
  err = fs_tx_enter_recursively(velk, FS_TX_CREATE, 1, 0, &xid);
  if (err) {
    if (err != ORV_ENOSPC) NXLOG_ERROR("fs_tx_enter returned %d\n", err);
    return nullptr;
  }
  velk_sb* sb = velk->sb;
  // Held from reading the live tree's oid until the superblock names the new tree. Otherwise a
  // revert, which takes the same lock, could delete that tree in between.
  pthread_mutex_lock(&velk->phys_ext_oid_lock);
  const uint32_t bs = nx_block_size(nx);
  obj_t* copy = nullptr;
  jobj_snap_metadata* sm = nullptr;
  uint64_t new_tree = 0;
  // Shared by the failure paths that follow the creation of the copy. Setting copy to null marks
  // the reference as given up.
  auto undo_copy = [&]() {
    obj_delete(copy, xid);
    obj_set_destroy_on_release(copy);
    obj_release(copy);
    copy = nullptr;
  };
  err = obj_create(nx->nx_cache, OBJ_PHYSICAL, 0, velk_desc(), nullptr, bs, nullptr, xid, &copy);
  if (err) {
    NXLOG_ERROR("Couldn't clone superblock, err %d\n", err);
    goto out;
  }
  {
    auto* c = static_cast<velk_sb*>(copy->o_buf);
    // The object header is left out, because the copy is an object with its own oid. The copying
    // happens before velk_num_snapshots grows, so this snapshot is not counted in its own copy.
    memcpy(reinterpret_cast<uint8_t*>(c) + sizeof(obj_phys),
           reinterpret_cast<const uint8_t*>(sb) + sizeof(obj_phys),
           sizeof(velk_sb) - sizeof(obj_phys));
    // The copy keeps the counters but must not refer to trees that belong to the live volume. The
    // extent tree's oid goes into the metadata record instead.
    c->velk_omap_oid = 0;
    c->velk_extentref_tree_oid = 0;
    c->velk_snap_meta_tree_oid = 0;
    c->velk_revert_to_xid = 0;
    c->velk_revert_to_sblock_oid = 0;
    velk_t* cv = obj_velk(copy);
    cv->fs_tree = nullptr;
    cv->extentref_tree = nullptr;
    obj_dirty(copy, xid, 0);
  }
  sm = static_cast<jobj_snap_metadata*>(
      jobj_alloc(J_SNAP_METADATA, JK_NEW, xid, static_cast<uint32_t>(nm.size() + 1)));
  if (!sm) {
    err = ORV_ENOMEM;
    undo_copy();
    goto out;
  }
  sm->extentref_tree_oid = sb->velk_extentref_tree_oid;
  sm->extentref_tree_type = sb->velk_extentref_tree_type;
  sm->sblock_oid = copy->o_oid;
  sm->create_time = sm->change_time = time_now_ns();
  // Drawn atomically from the volume's object ids, so concurrent callers get different numbers. A
  // number used by a failed attempt is not given back.
  sm->inum = __atomic_fetch_add(&sb->velk_next_obj_id, 1, __ATOMIC_SEQ_CST);
  memcpy(sm->name, nm.c_str(), nm.size() + 1);
  err = fs_insert_snapshot_metadata(velk, sm, xid);
  if (err) {
    NXLOG_ERROR("Couldn't insert snapshot metadata, err %d\n", err);
    undo_copy();
    goto out;
  }
  // Made before the object map snapshot, so that a failure here leaves only the two records and
  // the superblock copy to undo.
  err = create_empty_extentref_tree(velk, sb->velk_extentref_tree_type, &new_tree, xid);
  if (err) {
    NXLOG_ERROR("Couldn't create new extentref tree, err %d\n", err);
    fs_remove_snapshot_metadata(velk, xid, xid);
    undo_copy();
    goto out;
  }
  err = velk_prepare_snapshot(velk, xid, nullptr);
  if (err) {
    NXLOG_ERROR("failed to create snapshot: %d\n", err);
    fs_remove_snapshot_metadata(velk, xid, xid);
    undo_copy();
    delete_tree_by_oid(velk, sb->velk_extentref_tree_type, new_tree, xid, nullptr,
                       "couldn't get tree, err %d\n", "couldn't delete tree, err %d\n");
    goto out;
  }
  // The steps that need undoing on failure are over, so only now does the superblock count the
  // snapshot and switch to the new tree.
  velk_modify(velk, xid);
  __atomic_fetch_add(&sb->velk_num_snapshots, 1, __ATOMIC_SEQ_CST);
  sb->velk_extentref_tree_oid = new_tree;
  velk_dirty(velk, xid);
  obj_release(copy);
  copy = nullptr;
// Each path that entered the transaction and took the lock passes here, and err alone decides
// whether sm is freed or handed on.
out:
  pthread_mutex_unlock(&velk->phys_ext_oid_lock);
  fs_tx_leave(velk, FS_TX_CREATE, 1, 0, xid);
  if (err) {
    if (sm) jobj_free(sm);
    return nullptr;
  }
  // This second wait means that a returned record belongs to a snapshot whose transaction has
  // finished.
  err = tx_finish(nx, TX_FINISH_WAIT);
  if (err) {
    NXLOG_ERROR("error: tx_finish returned %d\n", err);
    jobj_free(sm);
    return nullptr;
  }
  return sm;
}

// ---- deleting a snapshot --------------------------------------------------------------

namespace {

struct merge_ctx {
  velk_t* velk;
  btree_node_t* next;
  uint64_t xid;
  uint64_t visited;
  int err;
};

// Adds every PhysExtent record of the delta tree to the next tree.
int merge_delta(velk_t* velk, btree_node_t* delta, btree_node_t* next, uint64_t xid) {
  // Kept only for the log line at the end, which reports how far the freed total rose during the
  // merge.
  const uint64_t freed_before = velk->sb->velk_total_blocks_freed;
  uint8_t key[8] = {}, val[20] = {};
  // Start below the first PhysExtent key.
  const uint64_t start_hdr = jkey_hdr(0, J_PHYS_EXTENT);
  memcpy(key, &start_hdr, 8);
  tree_iterator_t it{};
  int err = tree_iterator_init(&it, delta, 0, 0, key, 8, sizeof key, val, sizeof val);
  uint64_t visited = 0;
  if (err && err != ORV_ENOENT) {
    NXLOG_ERROR("tree_iterator_init() on delta_tree_oid %lld returned %d\n", (long long)delta->oid,
                err);
    return 0;
  }
  err = 0;
  while (!(it.flags & TREE_ITER_DONE)) {
    // Both lengths are checked before the fixed-size copies below. The 20 value bytes are 8 for
    // length and kind, 8 for the owner and 4 for the reference count.
    if (it.key_len != 8 || it.val_len != 20) {
      err = nx_corruption_detected();
      break;
    }
    uint64_t hdr, lk, owner;
    int32_t refcnt;
    memcpy(&hdr, it.key, 8);
    const auto* v = static_cast<const uint8_t*>(it.val);
    memcpy(&lk, v, 8);
    memcpy(&owner, v + 8, 8);
    memcpy(&refcnt, v + 16, 4);
    // Keys are sorted with the type in the top four bits, so the first key of another type ends
    // the extent records.
    if ((hdr >> 60) != J_PHYS_EXTENT) break;
    visited++;
    const uint64_t start = hdr & J_OBJ_ID_MASK;
    // The top four bits of this word hold the kind, so they are masked off to leave the length in
    // blocks.
    const uint64_t len = lk & J_OBJ_ID_MASK;
    const bool has_owner = owner != J_OBJ_ID_MASK && owner != ~0ull;
    // A record with no blocks or a count of 0 would change nothing in the next tree.
    if (len && refcnt) {
      err = velk_update_phys_range(velk, xid, next, start, len, refcnt, -1,
                                   has_owner ? PHYS_RANGE_NEW : 0u, has_owner ? owner : 0);
      // Records handled before the failure stay merged; the caller goes on with the removal all
      // the same.
      if (err) {
        NXLOG_ERROR("velk_update_phys_range() returned %d!\n", err);
        break;
      }
    }
    int e = tree_iterator_next(&it);
    if (e && e != ORV_ENOENT) {
      err = e;
      break;
    }
  }
  tree_iterator_done(&it);
  NXLOG_INFO("Deleting snapshot released %lld blocks (iterator_count %llu)\n",
             (long long)(velk->sb->velk_total_blocks_freed - freed_before), (ull)visited);
  return err;
}

}  // namespace

// The snapshot's delta records are merged into the next newer state before its own tree is
// deleted. That state is the following snapshot's delta tree or, when the newest snapshot goes,
// the live tree.
int delete_clone_fs(velk_t* velk, uint64_t snap_xid, uint64_t* reap_id) {
  uint64_t next_xid = 0;
  jobj_snap_metadata* next_sm = nullptr;
  jobj_snap_metadata* sm = nullptr;
  btree_node_t* delta = nullptr;
  btree_node_t* next = nullptr;
  uint64_t xid = 0;
  bool in_tx = false;
  int err = omap_find_next_snapshot_xid(&velk->velk_obj, snap_xid, &next_xid);
  const bool newest = err == ORV_ENOENT;
  if (newest) {
    err = 0;
    next_xid = 0;
  } else if (err) {
    NXLOG_ERROR("Couldn't find next snapshot xid, err %d\n", err);
    return err;
  } else {
    err = fs_lookup_snapshot_metadata_by_xid(velk, next_xid, &next_sm);
    if (err) {
      NXLOG_ERROR("Couldn't find next snap metadata cur:%llu next:%llu, err %d\n", (ull)snap_xid,
                  (ull)next_xid, err);
      return err;
    }
  }
  err = fs_lookup_snapshot_metadata_by_xid(velk, snap_xid, &sm);
  if (err) {
    NXLOG_ERROR("Couldn't find snap metadata for xid %llu, err %d\n", (ull)snap_xid, err);
    goto done;
  }
  // Entered after the lookups, so a missing record ends the call without a transaction. in_tx
  // tells the cleanup whether there is one to leave.
  err = fs_tx_enter_recursively(velk, FS_TX_DELETE, 1, 0, &xid);
  if (err) {
    NXLOG_ERROR("fs_tx_enter failed, err %d\n", err);
    goto done;
  }
  in_tx = true;
  err = tree_get(nx_tree_store(velk->nx), velk, sm->extentref_tree_type, sm->extentref_tree_oid, 0,
                 0, 0, OBJ_TYPE_EXTENTREF_TREE, fs_key_cmp, 0, &delta);
  if (err) {
    NXLOG_ERROR("Couldn't get delta extentref tree, oid %llu, err %d\n",
                (ull)sm->extentref_tree_oid, err);
    goto done;
  }
  if (newest) {
    err = fs_get_tree(velk, EXTENTREF_TREE, xid, &next);
    if (err)
      NXLOG_ERROR("Couldn't get next extentref tree, oid %llu, err %d\n",
                  (ull)velk->sb->velk_extentref_tree_oid, err);
  } else {
    // This tree is about to change, so it is fetched under xid, and its oid can then differ from
    // the stored one. next_sm takes the current oid and is written back after the merge.
    err = tree_get(nx_tree_store(velk->nx), velk, next_sm->extentref_tree_type,
                   next_sm->extentref_tree_oid, 0, 0, 1, OBJ_TYPE_EXTENTREF_TREE, fs_key_cmp, xid,
                   &next);
    if (err)
      NXLOG_ERROR("Couldn't get next extentref tree, oid %llu, err %d\n",
                  (ull)next_sm->extentref_tree_oid, err);
    else
      next_sm->extentref_tree_oid = next->oid;
  }
  if (err) goto done;
  err = merge_delta(velk, delta, next, xid);
  // The merge has started: the removal step runs whatever it returned, every call of it is
  // made, and its first failure is the result (else the merge's).
  {
    int first = 0;
    auto note = [&first](int e) {
      if (e && !first) first = e;
    };
    int e = fs_delete_snapshot_superblock(velk, sm->sblock_oid, xid);
    if (e) NXLOG_ERROR("Couldn't delete clone superblock, err %d\n", e);
    note(e);
    // Safe to delete only at this point in the order, since merge_delta reads its records from
    // this tree.
    e = tree_delete(delta, xid, reap_id);
    if (e) NXLOG_ERROR("Couldn't delete extentref tree, err %d\n", e);
    note(e);
    e = fs_remove_snapshot_metadata(velk, snap_xid, xid);
    if (e) NXLOG_ERROR("Couldn't delete snap meta records, err %d\n", e);
    note(e);
    e = omap_snapshot_delete(&velk->velk_obj, snap_xid, xid, reap_id);
    if (e) NXLOG_ERROR("Couldn't delete omap snapshot, err %d\n", e);
    note(e);
    // next_sm is null when the newest snapshot is deleted; the merge then went into the live tree
    // and no other snapshot's record needs a new oid.
    if (next_sm) {
      e = fs_insert_snapshot_metadata(velk, next_sm, xid);
      if (e) NXLOG_ERROR("Couldn't update next snap metadata, err %d\n", e);
      note(e);
    }
    if (first) err = first;
  }
  velk_modify(velk, xid);
  // The test keeps the counter from going below zero.
  if (velk->sb->velk_num_snapshots)
    __atomic_fetch_sub(&velk->sb->velk_num_snapshots, 1, __ATOMIC_SEQ_CST);
  velk_dirty(velk, xid);
// The pointers start as null, so a jump from any step releases just what was obtained by then. The
// transaction is left last, after the trees have been released.
done:
  if (delta) nx_tree_release(delta);
  if (next) nx_tree_release(next);
  if (sm) jobj_free(sm);
  if (next_sm) jobj_free(next_sm);
  if (in_tx) fs_tx_leave(velk, FS_TX_DELETE, 1, 0, xid);
  return err;
}
