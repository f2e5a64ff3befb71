// Memory trees. See mtree.h.
#include "container/tree/mtree/mtree.h"

#include <cstring>
#include <vector>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/omap/nx_tree_store.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/mtree/mtree_internal.h"
#include "platform/base/errors.h"

namespace mtree_internal {

// Creates, opens, changes and searches memory trees, and freezes their changes into levels.
// Callers hold a btree_node_t handle that lies directly behind the obj_t in one allocation, so
// state_of and obj_of convert by pointer arithmetic. Changes take the object's exclusive lock, go
// through prepare, write to the changes tree and finish with check_ephemeral_locked. Look-ups take
// the shared lock and try the changes tree, then the levels from the highest index down, until one
// has an entry for the key. Trees fetched on the way are references, given back before the lock is
// dropped.
mtree_state* state_of(obj_t* o) {
  return reinterpret_cast<mtree_state*>(reinterpret_cast<char*>(o) + sizeof(obj_t));
}
// Relies on the handle h being at the very start of mtree_state; a field placed before it would
// shift the result.
obj_t* obj_of(btree_node_t* mt) {
  return reinterpret_cast<obj_t*>(reinterpret_cast<char*>(mt) - sizeof(obj_t));
}

// Space set aside in the object for the saved merge key: the fixed key size, or a third of a node
// for variable keys (1365 bytes for a 4096-byte node).
uint32_t key_room(const mtree_phys* m) {
  return m->mt_key_size ? m->mt_key_size : m->mt_node_size / 3;
}

uint32_t obj_storage_for(uint32_t f) {
  uint32_t s = 0;
  if (f & MT_PHYSICAL) s |= OBJ_PHYSICAL;
  if (f & MT_EPHEMERAL) s |= OBJ_EPHEMERAL;
  if (f & MT_NONPERSISTENT) s |= OBJ_NONPERSISTENT;
  return s;
}

// Starts from the registered row for the type and changes only the subtype, so mtree_register_type
// must have run before a create or get.
static obj_type_desc mtree_desc(uint32_t subtype) {
  obj_type_desc d{};
  obj_type_desc_lookup(OBJ_TYPE_MTREE, nullptr, &d);
  d.otd_subtype = subtype;
  return d;
}

// The handle holds copies of the object's identity and buffer pointer, so this has to run again
// after whatever may alter them, as prepare does after obj_modify.
void sync(obj_t* o) {
  mtree_state* s = state_of(o);
  s->h.store = o->o_cache ? nx_tree_store(o->o_cache->oc_nx) : nullptr;
  s->h.owner = o->o_owner;
  s->h.oid = o->o_oid;
  s->h.xid = o->o_xid;
  s->h.type = o->o_type;
  s->h.subtype = o->o_subtype;
  s->h.size = o->o_size;
  s->h.buf = static_cast<uint8_t*>(o->o_buf);
}

// The caller first checks that mt_ephemeral_tree_oid is not 0 and later releases the tree.
// MT_NONPERSISTENT can be passed on as it is because mt_flags uses the B-tree flag bits.
int changes_tree(btree_node_t* mt, bool change, uint64_t txid, btree_node_t** out) {
  mtree_phys* m = mtree_phys_of(mt);
  return btree_get(mt->store, mt->owner, m->mt_ephemeral_tree_oid, 0,
                   BTF_EPHEMERAL | (m->mt_flags & MT_NONPERSISTENT), change ? 1 : 0, mt->subtype,
                   state_of(obj_of(mt))->cmp, txid, out);
}

// Levels are fetched without change access. The index is not checked here, so callers keep i below
// a verified level count.
int level_tree(btree_node_t* mt, uint32_t i, btree_node_t** out) {
  mtree_phys* m = mtree_phys_of(mt);
  return btree_get(mt->store, mt->owner, mtree_level_oids(m)[i], 0, m->mt_btflags, 0, mt->subtype,
                   state_of(obj_of(mt))->cmp, 0, out);
}

// Prepares the mtree object for change in txid.
int prepare(btree_node_t* mt, uint64_t txid) {
  obj_t* o = obj_of(mt);
  mtree_phys* m = mtree_phys_of(mt);
  int err = obj_modify(
      o, OBJ_GET_MODIFY | ((m->mt_flags & MT_PHYSICAL) ? uint32_t{OBJ_GET_MOVE} : 0u), txid);
  if (!err) {
    obj_dirty(o, txid, 0);
    sync(o);
  }
  return err;
}

// Sizes look-up buffers: the fixed size if there is one, otherwise the longest entry recorded for
// the tree, capped at the node size.
uint32_t tree_room(const btree_node_t* t, bool key) {
  const bt_fixed& f = t->v.fixed;
  uint32_t fixed = key ? f.bt_key_size : f.bt_val_size;
  if (fixed) return fixed;
  btree_info_counts c = btree_info_get(t);
  uint32_t longest = key ? c.longest_key : c.longest_val;
  return longest < f.bt_node_size ? longest : f.bt_node_size;
}

}  // namespace mtree_internal

namespace {

using namespace mtree_internal;

// With the mtree locked exclusively: prepares it for change and hands out its changes tree
// for change, creating it on first use.
int open_changes(btree_node_t* mt, uint64_t txid, btree_node_t** ch) {
  obj_t* o = obj_of(mt);
  mtree_phys* m = mtree_phys_of(mt);
  *ch = nullptr;
  // Comes first because creating the changes tree below writes its oid into the header.
  int err = prepare(mt, txid);
  if (err) return err;
  if (m->mt_ephemeral_tree_oid) return changes_tree(mt, true, txid, ch);
  // Whatever the levels use, the changes tree is ephemeral and never physical. It must accept
  // entries without a value, since a removal is stored as one.
  uint32_t f = BTF_EPHEMERAL | BTF_NO_VALUE_OK | (m->mt_flags & MT_NONPERSISTENT) |
               (m->mt_btflags & ~(BTF_NO_VALUE_OK | BTF_EPHEMERAL | BTF_PHYSICAL));
  err = btree_create(mt->store, mt->owner, f, mt->subtype, m->mt_node_size, m->mt_key_size,
                     m->mt_val_size, state_of(o)->cmp, txid, ch);
  if (!err) {
    // Recorded only once the tree exists, so a failed create leaves the oid at 0 and the next
    // change tries again.
    m->mt_ephemeral_tree_oid = (*ch)->oid;
    obj_dirty(o, txid, 0);
  }
  return err;
}

int change(btree_node_t* mt, const void* key, uint32_t klen, const void* val, uint32_t vlen,
           uint64_t txid) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_EXCLUSIVE);
  btree_node_t* ch = nullptr;
  int err = open_changes(mt, txid, &ch);
  if (!err) err = bt_insert(ch, 0, key, klen, val, vlen, txid);
  if (ch) nx_tree_release(ch);
  // Runs only after a successful change, with the exclusive lock still held and the changes tree
  // already released.
  if (!err) check_ephemeral_locked(mt, txid);
  obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
  return err;
}

// Copies the newest level version of key into the changes tree ch; 2 when no level holds a
// live version.
int pull_into_changes(btree_node_t* mt, btree_node_t* ch, const void* key, uint32_t klen,
                      uint64_t txid) {
  mtree_phys* m = mtree_phys_of(mt);
  // A count beyond the maximum would make the loop read past the oid array.
  if (m->mt_level_count > m->mt_max_levels) return nx_corruption_detected();
  for (uint32_t i = m->mt_level_count; i-- > 0;) {
    btree_node_t* lt = nullptr;
    int err = level_tree(mt, i, &lt);
    if (err) return err;
    const uint32_t room = tree_room(lt, false);
    // The look-up takes a writable key buffer, while the caller's key is const and is needed again
    // for the insert.
    std::vector<uint8_t> k(static_cast<const uint8_t*>(key),
                           static_cast<const uint8_t*>(key) + klen);
    // The extra byte gives the look-up a real buffer even when room is 0.
    std::vector<uint8_t> v(room + 1);
    uint32_t kl = klen, vl = room;
    err = btree_lookup(lt, 0, k.data(), &kl, klen, v.data(), &vl, nullptr);
    nx_tree_release(lt);
    // Only a miss moves on to an older level. A tombstone ends the search, as copying an older
    // live version would bring a removed key back.
    if (err == ORV_ENOENT) continue;
    if (err) return err;
    if (vl == BT_VAL_NONE) return ORV_ENOENT;  // removed in this level
    return bt_insert(ch, 0, key, klen, v.data(), vl, txid);
  }
  return ORV_ENOENT;
}

}  // namespace

using namespace mtree_internal;

int mtree_init(void* buf, uint32_t size, void* params) {
  if (!params) return 0;
  auto* r = static_cast<mtree_init_record*>(params);
  auto* m = static_cast<mtree_phys*>(buf);
  m->mt_btflags = r->bt_flags;
  m->mt_node_size = r->node_size;
  m->mt_key_size = r->key_size;
  m->mt_val_size = r->val_size;
  m->mt_flags = r->mtree_flags;
  const uint32_t k = key_room(m);
  // Leaves space for the 144-byte header, the merge key and at least two level oids, and keeps the
  // subtraction below from wrapping.
  if (size < k + 160) return ORV_EINVAL;
  // Each level takes an 8-byte oid: a 4096-byte object with 16-byte keys has room for (4096 - 16 -
  // 144) / 8 = 492 levels.
  m->mt_max_levels = (size - k - 144) / 8;
  m->mt_ephemeral_tree_oid = 0;
  return 0;
}

int mtree_open(obj_t* o, void* params) {
  auto* m = static_cast<mtree_phys*>(o->o_buf);
  const uint32_t bs = o->o_cache ? o->o_cache->oc_block_size : o->o_size;
  const uint32_t k = m->mt_node_size ? key_room(m) : 0;
  // Test order matters: the size is compared with k + 160 before k + 144 is subtracted from it, so
  // that the level limit cannot wrap. The limits then build on each other: levels fit the array,
  // merging levels fit the level count, and a saved merge key fits its space and needs a merge in
  // progress.
  if (obj_type_code(o->o_type) != OBJ_TYPE_MTREE || o->o_size != bs || m->mt_node_size == 0 ||
      m->mt_node_size % bs || m->mt_val_size >= m->mt_node_size - 96 || o->o_size < k + 160 ||
      m->mt_max_levels > (o->o_size - k - 144) / 8 || m->mt_level_count > m->mt_max_levels ||
      m->mt_merging > m->mt_level_count || m->mt_merge_key_len > k ||
      (m->mt_merge_key_len && !m->mt_merging) ||
      (o->o_subtype == OBJ_TYPE_OMAP && !(m->mt_btflags & (BTF_EPHEMERAL | BTF_PHYSICAL))))
    return nx_corruption_detected();
  mtree_state* s = state_of(o);
  if (params) s->cmp = static_cast<mtree_init_record*>(params)->cmp;
  sync(o);
  return 0;
}

void mtree_register_type() {
  obj_type_desc row{};
  row.otd_type = OBJ_TYPE_MTREE;
  // Must cover both parts, because state_of finds the state directly behind the obj_t.
  row.otd_mem_size = static_cast<uint32_t>(sizeof(obj_t) + sizeof(mtree_state));
  row.otd_init = mtree_init;
  row.otd_open = mtree_open;
  row.otd_reap = mtree_reap;
  obj_type_desc_register(&row);
  mtree_register_tree_ops();
}

mtree_phys* mtree_phys_of(btree_node_t* mt) { return static_cast<mtree_phys*>(obj_of(mt)->o_buf); }
void mtree_release(btree_node_t* mt) {
  if (mt) obj_release(obj_of(mt));
}

int mtree_create(nx_t* nx, obj_t* owner, uint32_t mtree_flags, uint32_t bt_flags, uint32_t subtype,
                 uint32_t node_size, uint32_t key_size, uint32_t val_size, tree_key_cmp_fn cmp,
                 uint64_t txid, btree_node_t** out) {
  *out = nullptr;
  // Nonpersistent is accepted only as a variant of ephemeral storage.
  if ((mtree_flags & MT_NONPERSISTENT) && !(mtree_flags & MT_EPHEMERAL)) return ORV_EINVAL;
  mtree_init_record r{bt_flags, node_size, key_size, val_size, cmp, mtree_flags};
  obj_type_desc d = mtree_desc(subtype);
  obj_t* o = nullptr;
  // The object is exactly one block, which mtree_open insists on.
  int err = obj_create(nx->nx_cache, obj_storage_for(mtree_flags), 0, &d, &r, nx_block_size(nx),
                       owner, txid, &o);
  if (err) return err;
  state_of(o)->cmp = cmp;
  sync(o);
  btree_node_t* base = nullptr;
  err = btree_create(nx_tree_store(nx), owner, bt_flags, subtype, node_size, key_size, val_size,
                     cmp, txid, &base);
  if (err) {
    // Without a base level the new object is of no use, so it is deleted and destroyed on release,
    // and *out stays null.
    obj_delete(o, txid);
    obj_set_destroy_on_release(o);
    obj_release(o);
    return err;
  }
  mtree_phys* m = static_cast<mtree_phys*>(o->o_buf);
  // Level 0 is the base. Only its oid is kept, so the reference can be released right after.
  mtree_level_oids(m)[0] = base->oid;
  m->mt_level_count = 1;
  nx_tree_release(base);
  obj_dirty(o, txid, 0);
  *out = &state_of(o)->h;
  return 0;
}

int mtree_get(nx_t* nx, obj_t* owner, uint64_t oid, uint32_t storage_flags, int access,
              uint32_t subtype, tree_key_cmp_fn cmp, uint64_t txid, btree_node_t** out) {
  *out = nullptr;
  obj_type_desc d = mtree_desc(subtype);
  uint32_t flags = obj_storage_for(storage_flags);
  // Bit 0 of access asks for the object ready for change; a physical one then also gets
  // OBJ_GET_MOVE, as in prepare.
  if (access & 1)
    flags |= OBJ_GET_MODIFY | ((storage_flags & MT_PHYSICAL) ? uint32_t{OBJ_GET_MOVE} : 0u);
  obj_t* o = nullptr;
  int err = obj_get(nx->nx_cache, flags, oid, &d, nullptr, nx_block_size(nx), owner, 0,
                    (storage_flags & MT_PHYSICAL) ? oid : 0, txid, &o);
  if (err) return err;
  // The comparator is not part of mtree_phys, so each get supplies it. It has to order keys as the
  // one used at creation did, or searches miss entries.
  state_of(o)->cmp = cmp;
  sync(o);
  *out = &state_of(o)->h;
  return 0;
}

int mtree_insert(btree_node_t* mt, const void* key, uint32_t klen, const void* val, uint32_t vlen,
                 uint64_t txid) {
  mtree_phys* m = mtree_phys_of(mt);
  // BT_VAL_NONE is the tombstone mark, so accepting it here would turn an insert into a removal.
  if (vlen == BT_VAL_NONE || (vlen == 0 && !(m->mt_btflags & BTF_NO_VALUE_OK))) return ORV_EINVAL;
  return change(mt, key, klen, val, vlen, txid);
}

int mtree_update(btree_node_t* mt, const void* key, uint32_t klen, const void* val, uint32_t vlen,
                 uint64_t txid) {
  // No earlier version is looked for, so updating an absent key adds it.
  return mtree_insert(mt, key, klen, val, vlen, txid);
}

int mtree_update_in_place(btree_node_t* mt, const void* key, uint32_t klen, const void* new_val,
                          uint32_t new_vlen, uint64_t txid, tree_update_fn cb, void* ctx) {
  mtree_phys* m = mtree_phys_of(mt);
  if (new_vlen == BT_VAL_NONE || (new_vlen == 0 && !(m->mt_btflags & BTF_NO_VALUE_OK)))
    return ORV_EINVAL;
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_EXCLUSIVE);
  btree_node_t* ch = nullptr;
  int err = open_changes(mt, txid, &ch);
  if (!err) {
    // Where the newest version lives: in the changes tree, or in a level (copied over first).
    std::vector<uint8_t> k(static_cast<const uint8_t*>(key),
                           static_cast<const uint8_t*>(key) + klen);
    std::vector<uint8_t> v(tree_room(ch, false) + 1);
    uint32_t kl = klen, vl = tree_room(ch, false);
    err = btree_lookup(ch, 0, k.data(), &kl, klen, v.data(), &vl, nullptr);
    // A tombstone in the changes tree is final: the key counts as absent and the levels are not
    // asked. Only a plain miss goes on to pull_into_changes.
    if (!err && vl == BT_VAL_NONE)
      err = ORV_ENOENT;
    else if (err == ORV_ENOENT)
      err = pull_into_changes(mt, ch, key, klen, txid);
    // Works on the entry in the changes tree, so the version in a frozen level stays as it was.
    if (!err) err = bt_update_in_place(ch, 0, key, klen, new_val, new_vlen, txid, cb, ctx);
  }
  if (ch) nx_tree_release(ch);
  if (!err) check_ephemeral_locked(mt, txid);
  obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
  return err;
}

int mtree_remove(btree_node_t* mt, const void* key, uint32_t klen, uint64_t txid) {
  // Writes a tombstone without first checking that the key exists; older versions stay in their
  // levels, hidden by it.
  return change(mt, key, klen, nullptr, BT_VAL_NONE, txid);
}

int mtree_lookup(btree_node_t* mt, uint64_t snap_xid, void* key, uint32_t* klen, uint32_t key_cap,
                 void* val, uint32_t* vlen) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_SHARED);
  mtree_phys* m = mtree_phys_of(mt);
  // btree_lookup overwrites *vlen with the result length, so the capacity is saved here and
  // restored before each level is searched.
  const uint32_t vcap = *vlen;
  int err = ORV_ENOENT;
  bool decided = false;
  // A snapshot look-up skips the changes tree, which holds current state only, and goes straight
  // to the levels.
  if (snap_xid == 0 && m->mt_ephemeral_tree_oid) {
    btree_node_t* ch = nullptr;
    err = changes_tree(mt, false, 0, &ch);
    if (!err) {
      err = btree_lookup(ch, 0, key, klen, key_cap, val, vlen, nullptr);
      nx_tree_release(ch);
    }
    // Any outcome but a miss settles the search, a tombstone or a real error included.
    decided = err != ORV_ENOENT;
  }
  for (uint32_t i = m->mt_level_count; !decided && i-- > 0;) {
    btree_node_t* lt = nullptr;
    err = level_tree(mt, i, &lt);
    if (err) break;
    *vlen = vcap;
    err = btree_lookup(lt, snap_xid, key, klen, key_cap, val, vlen, nullptr);
    nx_tree_release(lt);
    decided = err != ORV_ENOENT;
  }
  // Translated only after the loop, so the tombstone first counts as a hit and hides what is
  // older: removed in level 2 but live in level 0, a key ends the search at level 2 and reads as
  // not found.
  if (!err && *vlen == BT_VAL_NONE) err = ORV_ENOENT;  // a tombstone
  obj_unlock(o, OBJ_LOCK_SHARED);
  return err;
}

namespace mtree_internal {

// Expects the exclusive lock to be held and takes none itself. With no changes tree it returns 0
// and does not touch the object.
int store_locked(btree_node_t* mt, uint64_t txid) {
  obj_t* o = obj_of(mt);
  mtree_phys* m = mtree_phys_of(mt);
  int err = 0;
  if (m->mt_ephemeral_tree_oid) err = prepare(mt, txid);
  btree_node_t* ch = nullptr;
  if (!err && m->mt_ephemeral_tree_oid) err = changes_tree(mt, false, txid, &ch);
  uint64_t keys = 0;
  if (!err && ch) err = btree_get_key_count(ch, &keys);
  // An empty changes tree stays in place and uses up no level. One can be left behind by an
  // in-place update of an absent key.
  if (!err && ch && keys) {
    // On refusal the changes tree stays attached, so its entries remain readable.
    if (m->mt_level_count >= m->mt_max_levels) {
      // The level array is full: refuse instead of writing past it.
      NXLOG_ERROR("mtree level array full (%u levels)\n", m->mt_level_count);
      err = ORV_ENOSPC;
    } else {
      btree_node_t* copy = nullptr;
      // The copy takes the storage kind of the levels, which can differ from that of the ephemeral
      // source. If copying fails, the header is still unchanged.
      err = btree_copy(ch, m->mt_btflags & (BTF_EPHEMERAL | BTF_PHYSICAL | BTF_NONPERSISTENT), txid,
                       &copy);
      if (!err) {
        mtree_level_oids(m)[m->mt_level_count++] = copy->oid;
        // Cleared only after the copy is listed as a level, so the header always leads to the
        // entries; the next change then creates a fresh changes tree.
        m->mt_ephemeral_tree_oid = 0;
        obj_dirty(o, txid, 0);
        nx_tree_release(copy);
        // A failure is only logged, because the new level already holds the data and the freeze
        // has succeeded.
        int de = btree_delete(ch, txid, nullptr);
        if (de) NXLOG_ERROR("failed to delete ephemeral changes tree: %d\n", de);
      }
    }
  }
  if (ch) nx_tree_release(ch);
  return err;
}

}  // namespace mtree_internal

int mtree_store_ephemeral(btree_node_t* mt, uint64_t txid) {
  obj_t* o = obj_of(mt);
  obj_lock(o, OBJ_LOCK_EXCLUSIVE);
  int err = store_locked(mt, txid);
  obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
  return err;
}
