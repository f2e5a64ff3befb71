// Crypto states of streams: conversion of a stream's crypto ids to a new protection class,
// loading and unloading of an inode's states into the cache, the default state of a new
// stream, release by id, and the key wipe (which has no key store to wipe here). See crypto.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/core/nxlog.h"
#include "container/volume/crypto.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;
// The id map of crypto_id_converter holds at most 160 pairs and grows in steps of 16. Once it is
// full the oldest pair is dropped, and an id met again after that is treated as unseen.
constexpr size_t kMapGrow = 16;
constexpr size_t kMapMax = 160;

bool encrypted(const velk_t* v) {
  return !(v->sb->velk_fs_flags & (VELK_FS_UNENCRYPTED | VELK_FS_EFFACEABLE));
}

}  // namespace

void crypto_state_to_jobj(velk_t*, const crypto_hash_entry* e, jobj_crypto_state* j) {
  memcpy(&j->state, &e->state, sizeof j->state);
}

// Resets flags and refcount, so the entry must not be one that somebody already holds. The id and
// the list links are left for the caller to set.
int crypto_state_from_jobj(velk_t*, const jobj_crypto_state* j, crypto_hash_entry* e) {
  memcpy(&e->state, &j->state, sizeof e->state);
  e->flags = 0;
  e->refcount = 0;
  return 0;
}

// Counterpart of a reference kept without its pointer: the entry is found again by id. Class 0
// matches any class; otherwise the low five bits of the stored class must equal prot_class. Id 0
// means no crypto state, and an id that is not cached or not referenced is ignored.
void crypto_state_release_by_id(velk_t* velk, uint64_t id, uint32_t prot_class) {
  crypto_hash_t* h = velk->crypto_hash;
  if (!h || id == 0) return;
  pthread_mutex_lock(&h->lock);
  crypto_hash_entry* e = crypto_hash_lookup(h, id);
  pthread_mutex_unlock(&h->lock);
  if (e && e->refcount > 0 && (prot_class == 0 || (e->state.persistent_class & 0x1f) == prot_class))
    crypto_state_put(velk, e);
}

void load_default_crypto_state(velk_t* velk, jobj_inode* inode, uint64_t id) {
  crypto_hash_entry* e = get_crypto_state_for_id(velk, id, nullptr);
  if (!e) return;
  // Dropping bit 0x4 lets classes 2 and 6 both compare as 2, while 3 and 7 become 3.
  const uint32_t cls = e->state.persistent_class & 0x1f & ~0x4u;
  if (encrypted(velk) && cls == 2) {
    // The reference is deliberately not put back here: the flag records that the inode holds it,
    // and inode_load_crypto_states with how 2 drops it later.
    inode->mem_flags |= JI_CRYPTO_LOADED;
    return;
  }
  crypto_state_put(velk, e);
}

// With new_id 0 the record of id is rewritten in place; otherwise a copy with the new class is
// inserted under new_id and the old record stays as it was. The cached state is referenced from
// here to the end, so each exit below has to put it back.
int change_crypto_id_prot_class(velk_t* velk, uint64_t id, uint64_t new_id, uint32_t new_class,
                                uint64_t xid) {
  if (id == 0 || (velk->sb->velk_fs_flags & VELK_FS_EFFACEABLE)) return 0;
  crypto_hash_entry* cached = get_crypto_state_for_id(velk, id, nullptr);
  if (!cached) return ORV_ENOENT;
  jobj key{J_CRYPTO_STATE, JK_ANY, sizeof(jobj), id & J_OBJ_ID_MASK};
  jobj* rec = nullptr;
  int err = lookup_jobj(velk, FS_TREE, nullptr, &key, &rec);
  if (err) {
    crypto_state_put(velk, cached);
    return ORV_ENOENT;
  }
  auto* c = static_cast<jobj_crypto_state*>(jobj_copy(rec));
  jobj_free(rec);
  if (!c) {
    crypto_state_put(velk, cached);
    return ORV_ENOMEM;
  }
  // Rewrapping the key for the new class changes nothing here: there is no key material.
  c->state.persistent_class = (c->state.persistent_class & ~0x1fu) | (new_class & 0x1f);
  // Only the low five class bits were replaced: 0x23 with new class 2 gives 0x22. An inserted copy
  // starts at count 1, whereas an update keeps the count it was read with.
  if (new_id) {
    c->obj_id = new_id & J_OBJ_ID_MASK;
    c->kind = JK_NEW;
    c->refcnt = 1;
    err = insert_jobj(velk, FS_TREE, c, xid);
  } else {
    c->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, c, xid);
  }
  if (err)
    NXLOG_ERROR("failed to %s crypto-id %lld (ret %d)\n", new_id ? "insert" : "update", (ll)id,
                err);
  // For classes 2 and 6 the resulting state must also be loadable, so it is fetched once as a
  // check and put back at once. Failure turns the whole change into an error although the record
  // is already written.
  if (!err && (new_class == 2 || new_class == 6)) {
    crypto_hash_entry* n = get_crypto_state_for_id(velk, new_id ? new_id : id, nullptr);
    if (!n) {
      NXLOG_ERROR("error initializing class B/F crypto state (crypto id %llu, prot_class %d)\n",
                  (unsigned long long)(new_id ? new_id : id), (int)new_class);
      err = ORV_EINVAL;
    } else {
      crypto_state_put(velk, n);
    }
  }
  jobj_free(c);
  crypto_state_put(velk, cached);
  return err;
}

// old_ids and new_ids run in parallel: new_ids[i] replaces old_ids[i], and 0 there marks a
// conversion still under way. They must be pushed, popped and erased together. failed_id is kept
// just for the caller's log line.
struct crypto_convert_ctx {
  velk_t* velk;
  uint64_t xid;
  uint32_t new_class;
  std::vector<uint64_t> old_ids, new_ids;
  uint64_t failed_id;
};

// Walk callback that moves one extent to the new class. Extents sharing an id must end up sharing
// the new one: if 50 was mapped to 900, each later extent with 50 drops a count on 50, is
// rewritten with 900 and has 900 counted through fs_insert_crypto_state. A record of another type
// returns -1, which callers take as the normal end.
int crypto_id_converter(jobj* j, void* ctxp) {
  auto* ctx = static_cast<crypto_convert_ctx*>(ctxp);
  if (j->type != J_FILE_EXTENT) return -1;
  auto* f = static_cast<jobj_file_extent*>(j);
  // A hole (block 0) must have id 0 and a mapped extent must not. A mismatch is logged and the
  // extent left alone, without stopping the walk.
  if (f->phys_block_num == 0 && f->crypto_id != 0) {
    NXLOG_ERROR("Sparse extent has non-zero crypto-id!\n");
    return 0;
  }
  if (f->phys_block_num != 0 && f->crypto_id == 0) {
    NXLOG_ERROR("Unexpected extent with zero crypto-id!\n");
    return 0;
  }
  if (f->crypto_id == 0) return 0;
  velk_t* velk = ctx->velk;
  for (size_t i = 0; i < ctx->old_ids.size(); i++) {
    if (ctx->old_ids[i] != f->crypto_id || ctx->new_ids[i] == 0) continue;
    const uint64_t nid = ctx->new_ids[i];
    if (nid == f->crypto_id) return 0;
    decrement_crypto_state_refcnt(velk, f->crypto_id, ctx->xid);
    f->crypto_id = nid;
    f->kind = JK_UPDATE;
    int err = update_jobj(velk, FS_TREE, f, ctx->xid);
    if (!err) err = fs_insert_crypto_state(velk, nid, ctx->xid);
    return err;
  }
  if (ctx->old_ids.size() >= kMapMax) {
    ctx->old_ids.erase(ctx->old_ids.begin());
    ctx->new_ids.erase(ctx->new_ids.begin());
  }
  if (ctx->old_ids.capacity() == ctx->old_ids.size()) {
    ctx->old_ids.reserve(ctx->old_ids.size() + kMapGrow);
    ctx->new_ids.reserve(ctx->new_ids.size() + kMapGrow);
  }
  // The pair is entered as pending before the record is looked up, so each failure up to the
  // conversion has to pop both lists again.
  ctx->old_ids.push_back(f->crypto_id);
  ctx->new_ids.push_back(0);
  jobj key{J_CRYPTO_STATE, JK_ANY, sizeof(jobj), f->crypto_id & J_OBJ_ID_MASK};
  jobj* rec = nullptr;
  // The lookup only proves that the old record exists. Without it the extent keeps its id and the
  // walk goes on, with nothing left in the map.
  int err = lookup_jobj(velk, FS_TREE, nullptr, &key, &rec);
  if (err) {
    NXLOG_ERROR("could not lookup crypto-id %lld (ret %d)\n", (ll)f->crypto_id, err);
    ctx->old_ids.pop_back();
    ctx->new_ids.pop_back();
    return 0;
  }
  jobj_free(rec);
  const uint64_t nid = fs_next_obj_id(velk);
  err = change_crypto_id_prot_class(velk, f->crypto_id, nid, ctx->new_class, ctx->xid);
  if (err) {
    ctx->failed_id = f->crypto_id;
    ctx->old_ids.pop_back();
    ctx->new_ids.pop_back();
    return err;
  }
  ctx->new_ids.back() = nid;
  // The new record's count 1 stands for this extent (or, for the placeholder, the stream).
  err = decrement_crypto_state_refcnt(velk, f->crypto_id, ctx->xid);
  if (err) return err;
  // Logical address ~0 marks the placeholder of change_dstream_prot_class, which has no record in
  // the tree to update.
  if (f->logical_addr != ~0ull) {
    f->crypto_id = nid;
    f->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, f, ctx->xid);
  }
  return err;
}

// Converts the default id first, by passing a made-up extent to the converter, then the real
// extents with the same ctx. Sharing the map is what gives extents that use the default id the
// same new id as the stream. The inode is written last.
int change_dstream_prot_class(velk_t* velk, jobj_inode* inode, uint64_t xid, uint32_t new_class) {
  dstream* ds = inode_get_dstream(inode);
  if (!ds) return 0;
  crypto_convert_ctx ctx{velk, xid, new_class, {}, {}, 0};
  jobj_file_extent placeholder{};
  placeholder.type = J_FILE_EXTENT;
  placeholder.len = sizeof placeholder;
  placeholder.obj_id = inode->private_id & J_OBJ_ID_MASK;
  placeholder.logical_addr = ~0ull;
  placeholder.crypto_id = ds->default_crypto_id;
  // Any nonzero block will do: with 0 the converter would take the placeholder for a hole and skip
  // it.
  placeholder.phys_block_num = 1;
  int err = crypto_id_converter(&placeholder, &ctx);
  if (err) {
    NXLOG_ERROR(
        "failed to change protection class on default_crypto_id %lld (ret %d, prot_class %d) on "
        "ino %lld\n",
        (ll)ds->default_crypto_id, err, (int)new_class, (ll)inode->obj_id);
    return err;
  }
  // The converter also returns 0 when it skips an extent, for example for a default id of 0 or a
  // missing record. An empty map is how that shows here.
  if (ctx.new_ids.empty() || ctx.new_ids.back() == 0) {
    NXLOG_ERROR(
        "failed to convert the default crypto id on ino %lld/%lld (default_crypto_id %lld)\n",
        (ll)inode->obj_id, (ll)inode->private_id, (ll)ds->default_crypto_id);
    return ORV_EINVAL;
  }
  // Must be read before the walk, since the walk appends further pairs and back() would then
  // belong to another id.
  ds->default_crypto_id = ctx.new_ids.back();
  jobj_file_extent start = placeholder;
  err = iterate_jobjs(velk, FS_TREE, 0, &start, crypto_id_converter, &ctx);
  if (err && err != -1) {
    NXLOG_ERROR(
        "failed to change protection class on file extent crypto_id %lld (ret %d, prot_class %d) "
        "on ino %lld\n",
        (ll)ctx.failed_id, err, (int)new_class, (ll)inode->obj_id);
    return err;
  }
  inode->kind = JK_UPDATE;
  return update_jobj(velk, FS_TREE, inode, xid);
}

namespace {

// Gathers each nonzero id once, so that a state shared by many extents is referenced once per
// inode and not once per extent.
int collect_crypto_ids(jobj* j, void* ctxp) {
  auto* ids = static_cast<std::vector<uint64_t>*>(ctxp);
  if (j->type != J_FILE_EXTENT) return -1;
  const uint64_t id = static_cast<jobj_file_extent*>(j)->crypto_id;
  if (id && std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
  return 0;
}

}  // namespace

// JI_CRYPTO_LOADED makes the call repeatable: loading twice or unloading what is not loaded
// returns 0 without touching a count. With default 50 and extent ids 60 (class 2) and 70 (class
// 3), loading keeps references on 60 and 50, and unloading drops just those two.
int inode_load_crypto_states(velk_t* velk, jobj_inode* inode, int how) {
  if (how != 1 && how != 2) return ORV_EINVAL;
  if (!encrypted(velk)) return 0;
  dstream* ds = inode_get_dstream(inode);
  if (!ds || ds->default_crypto_id == 0) return 0;
  const bool loaded = inode->mem_flags & JI_CRYPTO_LOADED;
  if ((how == 1 && loaded) || (how == 2 && !loaded)) return 0;
  std::vector<uint64_t> ids;
  jobj_file_extent start{};
  start.type = J_FILE_EXTENT;
  start.len = sizeof start;
  start.obj_id = inode->private_id & J_OBJ_ID_MASK;
  start.logical_addr = ~0ull;
  int err = iterate_jobjs(velk, FS_TREE, 0, &start, collect_crypto_ids, &ids);
  if (err && err != -1) return err;
  // The default id is handled on its own below, whatever its class; left in the list it could be
  // referenced twice.
  ids.erase(std::remove(ids.begin(), ids.end(), ds->default_crypto_id), ids.end());
  if (how == 2) {
    for (uint64_t id : ids) crypto_state_release_by_id(velk, id, 2);
    crypto_state_release_by_id(velk, ds->default_crypto_id, 0);
    inode->mem_flags &= ~JI_CRYPTO_LOADED;
    return 0;
  }
  // Remembers what this call has taken, so that a failure part way can put it all back and leave
  // the inode unloaded.
  std::vector<crypto_hash_entry*> held;
  for (uint64_t id : ids) {
    crypto_hash_entry* e = get_crypto_state_for_id(velk, id, nullptr);
    if (!e) {
      for (crypto_hash_entry* h : held) crypto_state_put(velk, h);
      return 1;
    }
    if ((e->state.persistent_class & 0x1f) != 2)
      crypto_state_put(velk, e);
    else
      held.push_back(e);
  }
  // The pointer is not stored; unloading finds this entry again by default_crypto_id.
  if (!get_crypto_state_for_id(velk, ds->default_crypto_id, nullptr)) {
    for (crypto_hash_entry* h : held) crypto_state_put(velk, h);
    return 1;
  }
  inode->mem_flags |= JI_CRYPTO_LOADED;
  return 0;
}

int wipe_volume_keys(nx_t* nx) {
  // The count read from the superblock is capped at NX_MAX_FILE_SYSTEMS before it is used to index
  // nx_fs_oid.
  const uint32_t m = nx->nx_sb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS
                         ? nx->nx_sb->nx_max_file_systems
                         : NX_MAX_FILE_SYSTEMS;
  std::vector<velk_t*> kept;
  for (uint32_t i = 0; i < m; i++) {
    if (!nx->nx_sb->nx_fs_oid[i]) continue;
    velk_t* v = nullptr;
    if (velk_get(nx, nx->nx_sb->nx_fs_oid[i], 0, 0, &v) != 0) continue;
    if (!encrypted(v)) {
      obj_release(&v->velk_obj);
      continue;
    }
    // Every kept volume is flagged before the first key is wiped. The reference from velk_get is
    // held until the second loop has cleared the flag.
    pthread_mutex_lock(&v->flags_lock);
    v->fs_flags_state |= VELK_STATE_WIPING_KEYS;
    pthread_mutex_unlock(&v->flags_lock);
    kept.push_back(v);
  }
  NXLOG_INFO("wiping all (%d) VELK volume keys in the keybag\n", static_cast<int>(kept.size()));
  // Each kept volume's key is erased in the key store (its key-encryption key in the
  // effaceable storage): the volume cannot be mounted again. Without a store that can wipe
  // there is nothing to erase (45).
  int result = velk_key_store_registered() ? ORV_OK : ORV_ENOTSUP;
  for (velk_t* v : kept) {
    // The first error is kept and later volumes are still tried: results 0, 5, 7 give 5.
    // ORV_ENOTSUP replaces an earlier error and ends the wiping, but the loop runs on to clear
    // flags and release volumes.
    if (result != ORV_ENOTSUP) {
      const int err = velk_key_wipe(nx, v->sb);
      if (err == ORV_ENOTSUP)
        result = ORV_ENOTSUP;
      else if (err && !result)
        result = err;
    }
    pthread_mutex_lock(&v->flags_lock);
    v->fs_flags_state &= ~VELK_STATE_WIPING_KEYS;
    pthread_mutex_unlock(&v->flags_lock);
    obj_release(&v->velk_obj);
  }
  if (result && result != ORV_ENOTSUP) NXLOG_ERROR("wiping VELK volume keys failed: %d\n", result);
  return result;
}
