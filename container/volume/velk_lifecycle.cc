// Volume lifecycle. See velk_lifecycle.h.
#include "container/volume/velk_lifecycle.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/mtree/mtree.h"
#include "container/tree/tree.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

// The count comes from the container superblock, so it is capped at the built-in limit before it
// bounds a walk over nx_fs_oid.
uint32_t max_fs(nx_t* nx) {
  const uint32_t m = nx->nx_sb->nx_max_file_systems;
  return m < NX_MAX_FILE_SYSTEMS ? m : NX_MAX_FILE_SYSTEMS;
}

// The clear is applied before the set, so a bit named in both ends up set: state 6 with set 1 and
// clear 2 becomes 5. The lock is taken here; code that already holds it edits the word directly.
void flags_set(velk_t* v, uint64_t set, uint64_t clear) {
  pthread_mutex_lock(&v->flags_lock);
  v->fs_flags_state = (v->fs_flags_state & ~clear) | set;
  pthread_mutex_unlock(&v->flags_lock);
}

// Opens the tree by its index and deletes it within the caller's transaction. The error is logged
// and returned, but velk_newfs ignores it so that the rest of its clean-up still runs.
int delete_tree_after_failure(velk_t* velk, int idx, uint64_t xid, const char* what) {
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, idx, xid, &t);
  if (err) {
    NXLOG_ERROR("failed to get %s after fs creation failed: %d\n", what, err);
    return err;
  }
  err = tree_delete(t, xid, nullptr);
  if (err) NXLOG_ERROR("failed to delete %s after fs creation failed: %d\n", what, err);
  fs_put_tree(t);
  return err;
}

// The stored length counts the terminator, hence the minus one. The second call passes no output
// buffers: only its verdict on the bytes is wanted.
bool volname_ok(const char* name) {
  uint32_t stored = 0;
  if (name_stored_len(name, 0, &stored) != 0) return false;
  return normalizeCaseFoldAndHash(reinterpret_cast<const uint8_t*>(name), stored - 1, nullptr,
                                  nullptr) == 0;
}

}  // namespace

// Builds the volume in one transaction and enters it in the container's slot table last. On
// success the caller gets a reference to a volume that is not mounted: mount_time is unset and
// both directory inodes have been released.
int velk_newfs(nx_t* nx, const velk_format_options* opts, velk_t** out) {
  *out = nullptr;
  velk_register_types();
  velk_format_options defaults;
  velk_format_options_parse(nullptr, &defaults);
  if (!opts) opts = &defaults;
  const uint32_t bs = nx_block_size(nx);
  // Byte sizes are rounded up to whole blocks. With 4096-byte blocks a reserve of 10000 becomes
  // (10000 + 4095) / 4096 = 3 blocks, and 0 stays 0.
  const uint64_t reserve = (opts->reserve + bs - 1) / bs;
  const uint64_t quota = (opts->quota + bs - 1) / bs;
  const bool encrypted = opts->flags & 0x1;
  const bool effaceable = opts->flags & 0x2;
  uint32_t fstree = opts->fstree_type, extref = opts->extentref_type,
           snapmeta = opts->snapmeta_type;
  // Only the file-system tree is forced to a btree for a keyed volume. The other two trees keep
  // the type asked for, provided it is valid.
  if ((encrypted || effaceable) && fstree != OBJ_TYPE_BTREE) {
    NXLOG_WARNING("encrypted fs can't use mtree, using btree instead\n");
    fstree = OBJ_TYPE_BTREE;
  } else if (fstree != OBJ_TYPE_BTREE && fstree != OBJ_TYPE_MTREE) {
    NXLOG_WARNING("fs tree type 0x%x invalid, using virtual btree instead\n", fstree);
    fstree = OBJ_TYPE_BTREE;
  }
  if (extref != NX_OPT_TREE_PHYS_BTREE && extref != NX_OPT_TREE_PHYS_MTREE) {
    NXLOG_WARNING("extentref tree type 0x%x invalid, using physical btree instead\n", extref);
    extref = NX_OPT_TREE_PHYS_BTREE;
  }
  if (snapmeta != NX_OPT_TREE_PHYS_BTREE && snapmeta != NX_OPT_TREE_PHYS_MTREE) {
    NXLOG_WARNING("snapmeta tree type 0x%x invalid, using physical btree instead\n", snapmeta);
    snapmeta = NX_OPT_TREE_PHYS_BTREE;
  }
  if (nx->nx_demo && (encrypted || effaceable)) return ORV_EPERM;
  const uint32_t maxfs = max_fs(nx);
  uint32_t slot = opts->index;
  // This index asks for the first free slot: with nx_fs_oid starting 5, 9, 0 the loop stops at 2.
  // When every slot is taken it stops at maxfs, which the range test below turns into ORV_ERANGE.
  if (slot == 0xFFFFFFFFu) {
    for (slot = 0; slot < maxfs && nx->nx_sb->nx_fs_oid[slot] != 0; slot++) {
    }
  }
  if (slot >= maxfs) {
    NXLOG_ERROR("no space for a new file system (slot %d, max %d)\n", (int)slot, (int)maxfs);
    return ORV_ERANGE;
  }
  // Matters for an index chosen by the caller; the search above only stops on a free slot or at
  // the end.
  if (nx->nx_sb->nx_fs_oid[slot] != 0) {
    NXLOG_ERROR("existing file system (slot %d)\n", (int)slot);
    return ORV_EBUSY;
  }
  uint64_t xid = 0;
  int err = tx_enter(nx, &xid);
  if (err) {
    NXLOG_ERROR("tx_enter() failed: %d\n", err);
    return err;
  }
  obj_t* o = nullptr;
  // Until this object exists there is nothing to undo but the transaction. From here on errors are
  // kept in err, each later step is skipped once it is set, and control reaches the single
  // clean-up block.
  err = obj_create(nx->nx_cache, 0, 0, velk_desc(), nullptr, bs, nullptr, xid, &o);
  if (err) {
    NXLOG_ERROR("failed to create fs: %d\n", err);
    tx_leave(nx, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH);
    return err;
  }
  velk_t* velk = obj_velk(o);
  velk_sb* sb = velk->sb;
  bool bounds_set = false;
  const char* volname = opts->name[0] ? opts->name : "";
  sb->velk_fs_index = slot;
  sb->velk_role = opts->role;
  sb->velk_formatted_by.timestamp = time_now_ns();
  sb->velk_formatted_by.last_xid = xid;
  static const uint8_t zero[16] = {};
  // A UUID of sixteen zero bytes means none was given, so a random one is made.
  if (memcmp(opts->uuid, zero, 16) != 0) {
    memcpy(sb->velk_vol_uuid, opts->uuid, 16);
  } else {
    if (RAND_bytes(sb->velk_vol_uuid, 16) != 1) err = ORV_EIO;
    // These two lines set the version 4 and variant bits of a random UUID. A byte 6 of 0xAB
    // becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
    sb->velk_vol_uuid[6] = static_cast<uint8_t>((sb->velk_vol_uuid[6] & 0x0f) | 0x40);
    sb->velk_vol_uuid[8] = static_cast<uint8_t>((sb->velk_vol_uuid[8] & 0x3f) | 0x80);
  }
  sb->velk_next_obj_id = VELK_FIRST_OBJ_ID;
  sb->velk_next_doc_id = VELK_MIN_DOC_ID;
  sb->velk_reserved = 0;
  if (opts->flags & 0x4) sb->velk_incompatible_features |= VELK_INCOMPAT_CASE_INSENSITIVE;
  obj_t* smh = nullptr;
  spaceman_t* sm = nullptr;
  if (!err) err = velk_spaceman(velk, &smh, &sm);
  if (!err) {
    // The space manager's record needs the volume's object id before bounds are set on it. The
    // superblock then takes its block counts from that record, not from the figures computed
    // above.
    velk->sm_fs.oid = o->o_oid;
    err = spaceman_fs_bounds_set(sm, &velk->sm_fs, reserve, quota);
    if (err)
      NXLOG_ERROR("Could not set fs bounds for guarantee %lld and quota %lld: %d\n", (ll)reserve,
                  (ll)quota, err);
    else
      bounds_set = true;
    sb->velk_fs_reserve_block_count = velk->sm_fs.reserve_count;
    sb->velk_fs_quota_block_count = velk->sm_fs.quota_count;
  }
  if (!err) {
    // Effaceable wins when both flags are given. A volume that is only encrypted sets neither flag
    // in the superblock, so code elsewhere recognises keyed volumes by the absence of
    // VELK_FS_UNENCRYPTED.
    if (effaceable) {
      NXLOG_INFO("FS will be effaceable.\n");
      sb->velk_fs_flags |= VELK_FS_EFFACEABLE;
    } else if (!encrypted) {
      NXLOG_INFO("FS will NOT be encrypted.\n");
      sb->velk_fs_flags |= VELK_FS_UNENCRYPTED;
    } else {
      err = crypto_hash_create(&velk->crypto_hash);
    }
  }
  // Must come before the key is made, since velk_key_install copies its version fields into the
  // key's crypto state.
  if (!err) create_meta_crypto_state(&sb->velk_meta_crypto);
  // The key before the first tree node: every node of the volume is written with it.
  if (!err && (encrypted || effaceable)) err = velk_key_create(velk);
  if (!err) {
    sb->velk_root_tree_type = fstree;
    sb->velk_extentref_tree_type = extref;
    sb->velk_snap_meta_tree_type = snapmeta;
    obj_t* map = nullptr;
    // The object map has to exist before the trees, because the file-system tree's virtual nodes
    // are found through it.
    err = omap_create(o, OBJ_PHYSICAL | OBJ_TYPE_OMAP, 0, opts->omap_type, xid, &map);
    if (err) {
      NXLOG_ERROR("fs omap initialization failed: %d\n", err);
    } else {
      sb->velk_omap_oid = map->o_oid;
      obj_release(map);
    }
  }
  struct {
    uint32_t type, flags, subtype;
    uint64_t* oid;
    const char* msg;
  } trees[3] = {
      {fstree, 0x42, OBJ_TYPE_FS_ROOT_TREE, &sb->velk_root_tree_oid,
       "fs root tree creation failed: %d\n"},
      {extref, 0x52, OBJ_TYPE_EXTENTREF_TREE, &sb->velk_extentref_tree_oid,
       "fs extentref tree creation failed: %d\n"},
      {snapmeta, 0x52, OBJ_TYPE_SNAP_META_TREE, &sb->velk_snap_meta_tree_oid,
       "fs snapshot metadata tree creation failed: %d\n"},
  };
  // Each tree's id goes into the superblock as soon as the tree exists. The clean-up relies on
  // this: a non-zero id is its sign that there is a tree to delete.
  for (auto& t : trees) {
    if (err) break;
    btree_node_t* tree = nullptr;
    err = tree_create(nx_tree_store(nx), velk, t.type, 0, t.flags, t.subtype, bs, 0, 0, fs_key_cmp,
                      xid, &tree);
    if (err) {
      NXLOG_ERROR(t.msg, err);
      break;
    }
    *t.oid = tree->oid;
    nx_tree_release(tree);
  }
  if (!err) {
    // The mode 0x41ED is octal 040755, a directory. The private directory below gets 0x41A4, octal
    // 040644.
    err = fs_obj_create(velk, nullptr, "root", 0, VELK_ROOT_DIR_INO, 0x41ED, 0, 0, 0,
                        &velk->root_dir, xid);
    if (err) NXLOG_ERROR("fs root dir creation failed: %d\n", err);
  }
  if (!err) {
    if (!volname_ok(volname)) {
      err = ORV_EILSEQ;  // an empty or invalid volume name
    } else {
      strncpy(sb->velk_volname, volname, VELK_VOLNAME_LEN - 1);
      // strncpy writes no terminator when the name fills the space, so the last byte is set by
      // hand.
      sb->velk_volname[VELK_VOLNAME_LEN - 1] = 0;
      err = fs_obj_create(velk, nullptr, "private-dir", 0, VELK_PRIV_DIR_INO, 0x41A4, 0, 0, 0,
                          &velk->priv_dir, xid);
      if (err) NXLOG_ERROR("fs private dir creation failed: %d\n", err);
    }
  }
  // Undoes only what was reached, going by the non-zero ids, bounds_set and smh. The trees and the
  // map are deleted while the volume object and its key still exist, because they are opened
  // through the volume.
  if (err) {
    NXLOG_ERROR("fs creation failed: %d ... cleaning up...\n", err);
    if (sb->velk_snap_meta_tree_oid)
      delete_tree_after_failure(velk, SNAP_META_TREE, xid, "fs snap metadata tree");
    if (sb->velk_extentref_tree_oid)
      delete_tree_after_failure(velk, EXTENTREF_TREE, xid, "fs extentref tree");
    if (sb->velk_omap_oid) {
      // The file-system tree's nodes are virtual: destroying the map releases them.
      int e = omap_destroy(o, sb->velk_omap_oid, xid, nullptr);
      if (e) NXLOG_ERROR("failed to destroy omap after fs creation failed: %d\n", e);
    }
    if (bounds_set) spaceman_fs_bounds_clear(sm, &velk->sm_fs);
    if (smh) obj_release(smh);
    jobj_free(velk->root_dir);
    jobj_free(velk->priv_dir);
    velk->root_dir = velk->priv_dir = nullptr;
    crypto_hash_destroy(velk->crypto_hash);
    velk->crypto_hash = nullptr;
    velk_key_drop(velk);
    // Nothing cached of the volume may be written once its object is gone.
    obj_cache_remove_reverted_fs_objects(nx->nx_cache, o, 0, ~0ull);
    obj_delete(o, xid);
    // The object is marked before the last reference is given back, so that the release destroys
    // it instead of leaving it in the cache.
    obj_set_destroy_on_release(o);
    obj_release(o);
    // The result of this leave is not looked at: the caller gets the error that stopped the
    // creation.
    tx_leave(nx, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH);
    return err;
  }
  if (smh) obj_release(smh);
  // This is what makes the volume findable. It is written only after every part exists, and in the
  // same transaction, so a creation that failed earlier leaves the slot at zero.
  nx->nx_sb->nx_fs_oid[slot] = o->o_oid;
  obj_dirty(&nx->nx_obj, xid, 0);
  // Set before the volume is marked dirty so that the time is part of what this transaction
  // writes.
  sb->velk_last_mod_time = time_now_ns();
  velk_dirty(velk, xid);
  err = tx_leave(nx, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH);
  if (err) {
    // The failure of the closing transaction is the caller's to see.
    NXLOG_ERROR("tx_leave() failed: %d\n", err);
    jobj_free(velk->root_dir);
    jobj_free(velk->priv_dir);
    velk->root_dir = velk->priv_dir = nullptr;
    obj_release(o);
    return err;
  }
  jobj_free(velk->root_dir);
  jobj_free(velk->priv_dir);
  velk->root_dir = velk->priv_dir = nullptr;
  *out = velk;
  return 0;
}

// Takes a reference with velk_get and passes it to the caller in *out. Refusals up to the feature
// check give back just that reference; later failures go through velk_unmount, which also releases
// whatever was set up by then.
int velk_mount(nx_t* nx, uint64_t oid, const velk_mount_options* opts, velk_t** out) {
  *out = nullptr;
  velk_register_types();
  velk_t* velk = nullptr;
  int err = velk_get(nx, oid, 0, 0, &velk);
  if (err) {
    NXLOG_ERROR("failed to get fsys oid %lld: %d\n", (ll)oid, err);
    return err;
  }
  pthread_mutex_lock(&velk->flags_lock);
  if (velk->fs_flags_state & VELK_STATE_WIPING_KEYS) {
    pthread_mutex_unlock(&velk->flags_lock);
    NXLOG_INFO("obliteration is in progress\n");
    obj_release(&velk->velk_obj);
    return ORV_EBUSY;
  }
  if (velk->fs_flags_state & VELK_STATE_DELETING) {
    pthread_mutex_unlock(&velk->flags_lock);
    obj_release(&velk->velk_obj);
    return ORV_ENOENT;
  }
  if (velk->mount_time) {
    pthread_mutex_unlock(&velk->flags_lock);
    NXLOG_INFO("already mounted\n");
    obj_release(&velk->velk_obj);
    return ORV_EBUSY;
  }
  // velk_unmount leaves VELK_STATE_UNMOUNTING set, and an object still in the cache would carry it
  // into this mount. VELK_STATE_MOUNTING makes velk_deletefs refuse the volume meanwhile.
  velk->fs_flags_state =
      (velk->fs_flags_state & ~(VELK_STATE_UNMOUNTING | VELK_STATE_MOUNTING)) | VELK_STATE_MOUNTING;
  pthread_mutex_unlock(&velk->flags_lock);
  velk_sb* sb = velk->sb;
  // Read-only can come from the container, from the mount option or, further down, from a feature
  // this code does not know.
  velk->readonly = (nx->nx_readonly || (opts && (opts->mount_flags & 1))) ? 1 : 0;
  // The case-insensitive bit is masked out, so a volume with that bit alone gives 0 and passes;
  // one further bit leaves a non-zero value and the mount is refused.
  if (sb->velk_incompatible_features & ~VELK_INCOMPAT_CASE_INSENSITIVE) {
    NXLOG_ERROR("unsupported velk_incompatible_features (%llx): unable to mount\n",
                (unsigned long long)sb->velk_incompatible_features);
    flags_set(velk, 0, VELK_STATE_MOUNTING);
    obj_release(&velk->velk_obj);
    return ORV_EPROGMISMATCH;  // 75: unknown incompatible feature
  }
  if (sb->velk_readonly_compatible_features) {
    NXLOG_INFO("unsupported velk_readonly_compatible_features (%llx): mount r/o\n",
               (unsigned long long)sb->velk_readonly_compatible_features);
    velk->readonly = 1;
  }
  velk->mount_last_mod_time = sb->velk_last_mod_time;
  velk->mount_time = time_now_ns();
  velk->first_obj_id = sb->velk_next_obj_id;
  // Encrypted and effaceable volumes both come through here, but the crypto hash and the crypto
  // mode are set up only for those that are not effaceable.
  if (!(sb->velk_fs_flags & VELK_FS_UNENCRYPTED)) {
    err = crypto_unwrap_metadata_key(velk);
    if (err) {
      NXLOG_ERROR("Failed to unwrap metadata crypto state: %d\n", err);
      // With no mount time velk_unmount skips the write-out and the block check, so a volume whose
      // key cannot be had is let go without a transaction. The caller sees ORV_EINVAL whatever the
      // underlying error was.
      velk->mount_time = 0;
      err = ORV_EINVAL;
    } else if (!velk->crypto_hash && !(sb->velk_fs_flags & VELK_FS_EFFACEABLE)) {
      err = crypto_hash_create(&velk->crypto_hash);
    }
    if (!err && !(sb->velk_fs_flags & VELK_FS_EFFACEABLE)) set_crypto_mode(velk);
  }
  if (!err) {
    btree_node_t* t = nullptr;
    // A failure here stays in e and does not end the mount by itself. Whether both directory
    // inodes can be read decides that further down.
    int e = fs_get_tree(velk, FS_TREE, 0, &t);
    if (e)
      NXLOG_INFO("failed to fs root tree (error %d)\n", e);
    else
      velk->fs_tree = t;
  }
  if (!err && !nx->nx_demo) {
    btree_node_t* t = nullptr;
    err = fs_get_tree(velk, EXTENTREF_TREE, 0, &t);
    if (err)
      NXLOG_ERROR("failed to fetch the extentref tree (error %d)\n", err);
    else
      velk->extentref_tree = t;
  } else if (!err && nx->nx_demo && !velk->readonly &&
             !(velk->fs_flags_state & VELK_STATE_TEMP_EXTENTREF)) {
    uint64_t xid = 0;
    // A writable demo mount makes a new extent reference tree of its own, in its own transaction,
    // instead of opening the recorded one.
    err = fs_tx_enter_recursively(velk, FS_TX_CREATE, 0, 0, &xid);
    if (err) {
      NXLOG_ERROR("Couldn't enter TX on mount for demo mode: %d\n", err);
    } else {
      btree_node_t* t = nullptr;
      err = tree_create(nx_tree_store(nx), velk, sb->velk_extentref_tree_type, 0, 0x52,
                        OBJ_TYPE_EXTENTREF_TREE, nx_block_size(nx), 0, 0, fs_key_cmp, xid, &t);
      if (err) {
        NXLOG_ERROR("Couldn't create extentref tree for demo mode: %d\n", err);
      } else {
        velk->extentref_tree = t;
        sb->velk_extentref_tree_oid = t->oid;
        // The flag keeps a later mount of this object from making another tree. The extra
        // reference outlasts velk_unmount, which gives back only one, so the object and its flag
        // stay in memory.
        flags_set(velk, VELK_STATE_TEMP_EXTENTREF, 0);
        obj_retain(&velk->velk_obj);
      }
      // Reached whether or not the tree was made, because the transaction was entered either way.
      fs_tx_leave(velk, FS_TX_CREATE, 0, 0, xid);
    }
  }
  if (!err) {
    // Both inodes are kept on the volume until velk_unmount frees them. If either is missing, the
    // volume is reported as corrupt.
    velk->root_dir = fs_get_inode(velk, VELK_ROOT_DIR_INO);
    velk->priv_dir = fs_get_inode(velk, VELK_PRIV_DIR_INO);
    if (!velk->root_dir || !velk->priv_dir)
      err = nx_corruption_detected();
    else
      sanity_check_alloced_blocks(velk);
  }
  // Cleared on success and on failure alike, since velk_deletefs treats the flag as a mount in
  // progress.
  flags_set(velk, 0, VELK_STATE_MOUNTING);
  if (err) {
    velk_unmount(velk);
    return err;
  }
  *out = velk;
  return 0;
}

// Turning a volume read-only always succeeds. Turning it writable is refused, with the field
// unchanged, when the superblock has read-only compatible features, the same condition that made
// velk_mount choose read-only.
int velk_update_readonly(velk_t* velk, const velk_mount_options* opts) {
  const uint32_t ro = (velk->nx->nx_readonly || (opts && (opts->mount_flags & 1))) ? 1 : 0;
  if (velk->readonly && !ro && velk->sb->velk_readonly_compatible_features) return ORV_EROFS;
  velk->readonly = ro;
  return 0;
}

// Ends a mount and also cleans up after a failed velk_mount, so any of the fields may still be
// null. It gives back the reference taken by velk_get; the caller must not use the pointer
// afterwards.
void velk_unmount(velk_t* velk) {
  if (!velk) return;
  // Pending changes are written before the volume counts as unmounting: the cache refuses to
  // write the enciphered-tree objects of an unmounted volume.
  // The superblock written with them carries the blocks their nodes get while they are written.
  if (!velk->readonly && !velk->nx->nx_readonly && velk->mount_time) {
    uint64_t xid = 0;
    // If the transaction cannot be entered, the write-out is skipped and the unmount goes on, as
    // there is no result to report it through.
    if (tx_enter(velk->nx, &xid) == 0) tx_leave(velk->nx, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH);
  }
  // Only now do the trees' new nodes have their blocks, and the count has them: checked
  // before the write-out, nodes still without blocks were counted against it.
  if (velk->mount_time) sanity_check_alloced_blocks(velk);
  jobj_free(velk->root_dir);
  velk->root_dir = nullptr;
  jobj_free(velk->priv_dir);
  velk->priv_dir = nullptr;
  nx_tree_release(velk->extentref_tree);
  velk->extentref_tree = nullptr;
  nx_tree_release(velk->fs_tree);
  velk->fs_tree = nullptr;
  flags_set(velk, VELK_STATE_UNMOUNTING, 0);
  crypto_hash_destroy(velk->crypto_hash);
  velk->crypto_hash = nullptr;
  free_sibling_map(velk);
  // A zero mount time is what lets a later velk_mount or velk_deletefs accept this object if it is
  // still cached.
  velk->mount_time = 0;
  obj_release(&velk->velk_obj);
}

// Frees no blocks itself: it queues the volume with the reaper and empties its slot in one
// transaction. The reap id lets the caller refer to that queued work.
int velk_deletefs(nx_t* nx, uint32_t slot, uint64_t* out_reap_id) {
  if (nx->nx_readonly) return ORV_EROFS;
  if (slot >= max_fs(nx) || nx->nx_sb->nx_fs_oid[slot] == 0) return ORV_EINVAL;
  const uint64_t oid = nx->nx_sb->nx_fs_oid[slot];
  velk_t* velk = nullptr;
  int err = velk_get(nx, oid, 0, 0, &velk);
  if (err) {
    NXLOG_ERROR("failed to get fsys idx=%u oid=%llu: %d\n", slot, (unsigned long long)oid, err);
    return err;
  }
  velk_sb* sb = velk->sb;
  // The slot table and the volume's own superblock must name the same slot. If they differ, the
  // table may point at another volume, so nothing is deleted.
  if (sb->velk_fs_index != slot) {
    NXLOG_ERROR("nx and velk superblock disagree on fs_idx, nx_idx=%u, nx_oid=%llu, velk_idx=%u\n",
                slot, (unsigned long long)oid, sb->velk_fs_index);
    obj_release(&velk->velk_obj);
    return ORV_EIO;
  }
  if (nx->nx_demo && !(sb->velk_fs_flags & VELK_FS_UNENCRYPTED)) {
    obj_release(&velk->velk_obj);
    return ORV_EPERM;
  }
  pthread_mutex_lock(&velk->flags_lock);
  // The test and the setting of VELK_STATE_DELETING happen under one hold of the lock. A
  // velk_mount that takes the lock later finds the flag and returns ORV_ENOENT.
  if ((velk->fs_flags_state & (VELK_STATE_DELETING | VELK_STATE_MOUNTING)) || velk->mount_time) {
    pthread_mutex_unlock(&velk->flags_lock);
    NXLOG_INFO("already mounted/deleting\n");
    obj_release(&velk->velk_obj);
    return ORV_EBUSY;
  }
  velk->fs_flags_state |= VELK_STATE_DELETING;
  pthread_mutex_unlock(&velk->flags_lock);
  uint64_t xid = 0;
  err = tx_enter(nx, &xid);
  if (err) {
    NXLOG_ERROR("failed to enter transaction: %d\n", err);
    obj_release(&velk->velk_obj);
    return err;
  }
  err = velk_modify(velk, xid);
  if (err) {
    NXLOG_ERROR("failed to mark the velk_t for modification (error %d).\n", err);
    tx_leave(nx, xid, 0);
    obj_release(&velk->velk_obj);
    return err;
  }
  if (!(sb->velk_fs_flags & VELK_FS_UNENCRYPTED)) {
    tx_leave(nx, xid, 0);
    obj_release(&velk->velk_obj);
    return ORV_ENOTSUP;
  }
  uint64_t reap_id = 0;
  // The object's type and size are read from the volume here, so its reference is given back only
  // after this call.
  err = nx_reaper_add(nx, velk->velk_obj.o_type, velk->velk_obj.o_size, 0, oid, xid, REAP_ADD_FINAL,
                      &reap_id);
  obj_release(&velk->velk_obj);
  if (err) {
    // The slot stays: a volume the reaper does not know of must stay reachable.
    NXLOG_ERROR("failed to add file system to reaper: %d\n", err);
    tx_leave(nx, xid, 0);
    return err;
  }
  // Clearing the slot shares the transaction that queued the volume.
  nx->nx_sb->nx_fs_oid[slot] = 0;
  obj_dirty(&nx->nx_obj, xid, 0);
  int lerr = tx_leave(nx, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH);
  // The id is handed out even when the leave fails, so the caller must look at the return value
  // first.
  if (out_reap_id) *out_reap_id = reap_id;
  return lerr;
}

// Compares the volume's recorded block count with one rebuilt from its trees. A difference is only
// logged, and both callers ignore the result, so it never stops a mount or an unmount. Without
// both trees, or with read_xid set, there is nothing to compare.
int sanity_check_alloced_blocks(velk_t* velk) {
  if (!velk->fs_tree || !velk->extentref_tree || velk->read_xid) return 0;
  if (strcmp(velk->sb->velk_volname, "System") == 0 || strcmp(velk->sb->velk_volname, "Data") == 0)
    return 0;
  uint64_t fsn = 0, ern = 0, smn = 0, omn = 0;
  // A memory tree's node count is its base level's: its header and other levels hold blocks
  // of the volume too.
  if ((velk->fs_tree->type & TREE_TYPE_MASK) == BT_OBJ_TYPE_MTREE)
    mtree_get_block_count(velk->fs_tree, &fsn);
  else
    tree_get_node_count(velk->fs_tree, &fsn);
  tree_get_node_count(velk->extentref_tree, &ern);
  btree_node_t* t = nullptr;
  // If this tree or the object map cannot be opened, its count stays 0 and the failure shows up as
  // a mismatch in the log.
  if (fs_get_tree(velk, SNAP_META_TREE, 0, &t) == 0) {
    tree_get_node_count(t, &smn);
    fs_put_tree(t);
  }
  obj_t* map = nullptr;
  if (omap_get(&velk->velk_obj, 0, 0, &map) == 0) {
    const auto* om = static_cast<const omap_phys*>(map->o_buf);
    btree_node_t* mt = nullptr;
    if (tree_get(nx_tree_store(velk->nx), velk, om->om_tree_type, om->om_tree_oid, 0, 0, 0,
                 OBJ_TYPE_OMAP, omap_key_cmp, 0, &mt) == 0) {
      tree_get_node_count(mt, &omn);
      nx_tree_release(mt);
    }
    obj_release(map);
  }
  const velk_sb* sb = velk->sb;
  const uint64_t udata = sb->velk_total_blocks_alloced - sb->velk_total_blocks_freed;
  // With node counts 3, 1, 1 and 1, and 50 data blocks allocated of which 20 were freed, the sum
  // is 3 + 1 + 1 + 1 + 30 + 1 = 37, which must equal velk_fs_alloc_count.
  const uint64_t sum = fsn + ern + smn + omn + udata + 1;
  if (sum != sb->velk_fs_alloc_count)
    return NXLOG_INFO(
        "fs_alloc_count mismatch: fs root nodes %lld extent %lld omap %lld snap_meta "
        "%lld udata: %lld fs_alloc_count %lld\n",
        (ll)fsn, (ll)ern, (ll)omn, (ll)smn, (ll)udata, (ll)sb->velk_fs_alloc_count);
  return 0;
}

// The freeze is applied to the container's transactions, so it holds up the other volumes in it
// too. Each successful call needs a matching fs_tx_thaw.
int fs_tx_freeze(velk_t* velk) {
  uint64_t xid = 0;
  int err = tx_freeze(velk->nx, &xid);
  if (err) NXLOG_ERROR("couldn't freeze the file system (error %d)\n", err);
  return err;
}

int fs_tx_thaw(velk_t* velk) {
  int err = tx_thaw(velk->nx);
  if (err) NXLOG_ERROR("couldn't thaw the file system (error %d)\n", err);
  return err;
}

// Opens each occupied slot in turn and returns the first whose UUID matches, or -1. A volume that
// cannot be opened is passed over, so -1 does not prove that the UUID is absent.
int velk_fs_index_by_uuid(nx_t* nx, const uint8_t uuid[16]) {
  for (uint32_t i = 0; i < max_fs(nx); i++) {
    if (nx->nx_sb->nx_fs_oid[i] == 0) continue;
    velk_t* v = nullptr;
    if (velk_get(nx, nx->nx_sb->nx_fs_oid[i], 0, 0, &v) != 0) continue;
    // Compared before the release, because the superblock belongs to the object being given back.
    const bool match = memcmp(v->sb->velk_vol_uuid, uuid, 16) == 0;
    obj_release(&v->velk_obj);
    if (match) return static_cast<int>(i);
  }
  return -1;
}

dev_handle_t* velk_container_device(velk_t* velk) { return velk->nx->nx_dev; }

// ---- option-string conveniences ---------------------------------------------------------

int nx_velk_newfs_with_options(const char* device, uint32_t block_size, const char* volname,
                               const char* options, void* conversion, velk_t** out) {
  *out = nullptr;
  nx_format_options nfo;
  velk_format_options vfo;
  nx_format_options_parse(nullptr, &nfo);
  velk_format_options_parse(nullptr, &vfo);
  nfo.block_size = block_size;
  if (volname) {
    strncpy(vfo.name, volname, sizeof vfo.name - 1);
    vfo.name[sizeof vfo.name - 1] = 0;
  }
  // Parsed after the arguments are filled in, into the same structures, so a setting named in the
  // string replaces the one passed as an argument.
  if (options && *options &&
      nx_or_velk_options_parse(options, nx_format_options_parse_any, &nfo,
                               velk_format_options_parse_any, &vfo) != nullptr)
    return ORV_EINVAL;
  nx_t* nx = nullptr;
  // On success both the container and the volume stay open; the caller has only the volume and
  // ends both with nx_velk_unmount.
  int err = nx_format(device, &nfo, conversion, &nx);
  if (err) return err;
  velk_t* v = nullptr;
  err = velk_newfs(nx, &vfo, &v);
  if (err) {
    nx->nx_readonly = 1;
    nx_unmount(nx);
    return err;
  }
  *out = v;
  return 0;
}

namespace {

// Mounts the container's first volume; on failure the container is unmounted.
int mount_first_volume(nx_t* nx, const velk_mount_options* vmo, velk_t** out) {
  uint64_t oid = 0;
  // Stops at the first non-zero entry: ids 0, 0, 77, 80 give 77. A container with no volume gives
  // ORV_ENOENT.
  for (uint32_t i = 0; i < max_fs(nx) && !oid; i++) oid = nx->nx_sb->nx_fs_oid[i];
  const int err = oid ? velk_mount(nx, oid, vmo, out) : ORV_ENOENT;
  if (err) {
    nx->nx_readonly = 1;
    nx_unmount(nx);
  }
  return err;
}

}  // namespace

int nx_velk_mount_with_options(const char* device, const char* options, velk_t** out) {
  *out = nullptr;
  nx_mount_options nmo;
  velk_mount_options vmo;
  nx_mount_options_parse(nullptr, &nmo);
  velk_mount_options_parse(nullptr, &vmo);
  if (options && *options &&
      nx_or_velk_options_parse(options, nx_mount_options_parse_any, &nmo,
                               velk_mount_options_parse_any, &vmo) != nullptr)
    return ORV_EINVAL;
  // Only a mount that may write is checked beforehand, so that a missing key is found before the
  // container is opened for writing. A read-only mount meets the same error in velk_mount.
  if (!(nmo.mount_flags & NX_MNT_RDONLY) && !(vmo.mount_flags & 1)) {
    const int kerr = velk_check_key_before_mount(device, -1);
    if (kerr) return kerr;
  }
  nx_t* nx = nullptr;
  int err = nx_mount(device, &nmo, &nx);
  if (err) return err;
  return mount_first_volume(nx, &vmo, out);
}

// Mounts the container read-only, tries the volume's key and unmounts again. 0 means no key
// problem was found, not that the mount will work: a missing volume, or one that cannot be opened,
// also gives 0.
int velk_check_key_before_mount(const char* device, int32_t slot) {
  if (!velk_key_store_registered()) return 0;
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  nmo.mount_flags |= NX_MNT_RDONLY;
  nx_t* nx = nullptr;
  // A container that does not mount is the real mount's to report.
  if (nx_mount(device, &nmo, &nx) != 0) return 0;
  uint64_t oid = 0;
  // A negative slot picks the first volume, the same choice mount_first_volume makes, so the check
  // looks at the volume that will be mounted. A slot beyond the limit leaves oid at 0 and nothing
  // is checked.
  if (slot < 0) {
    for (uint32_t i = 0; i < max_fs(nx) && !oid; i++) oid = nx->nx_sb->nx_fs_oid[i];
  } else if (static_cast<uint32_t>(slot) < max_fs(nx)) {
    oid = nx->nx_sb->nx_fs_oid[slot];
  }
  int err = 0;
  velk_t* v = nullptr;
  if (oid && velk_get(nx, oid, 0, 0, &v) == 0) {
    if (!(v->sb->velk_fs_flags & VELK_FS_UNENCRYPTED) && !v->meta_crypto) {
      crypto_hash_entry* e = nullptr;
      const int k = velk_key_context_open(nx, v->sb, &e);
      // Only the outcome matters, so the state is closed at once. After a failure e is still null,
      // which the close accepts.
      velk_key_context_close(e);
      // ORV_ENOENT means no key was recorded for the volume; velk_key_unwrap accepts such a
      // volume, so it is let through here too.
      if (k && k != ORV_ENOENT) {
        NXLOG_ERROR("Failed to unwrap metadata crypto state: %d\n", k);
        err = ORV_EINVAL;
      }
    }
    obj_release(&v->velk_obj);
  }
  nx_unmount(nx);
  return err;
}

// For a device the caller has already initialised. No key check runs first, so a key that cannot
// be had is reported by the volume mount itself.
int nx_velk_mount_dev(dev_handle_t* dev, velk_t** out) {
  *out = nullptr;
  nx_mount_options nmo;
  velk_mount_options vmo;
  nx_mount_options_parse(nullptr, &nmo);
  velk_mount_options_parse(nullptr, &vmo);
  nmo.flags |= NX_MOUNT_DEV_INITIALISED;
  nx_t* nx = nullptr;
  int err = nx_mount_dev(dev, &nmo, &nx);
  if (err) return err;
  return mount_first_volume(nx, &vmo, out);
}

void nx_velk_unmount(velk_t* velk) {
  if (!velk) return;
  // Read before velk_unmount, which gives back the volume's reference and may free it. The volume
  // must go first because its final write-out uses the container.
  nx_t* nx = velk->nx;
  velk_unmount(velk);
  nx_unmount(nx);
}
