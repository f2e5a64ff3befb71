// Memory-tree deletion through the reaper, the reap operation of type 4, and the checkpoint
// traversal and fix-up of the changes tree and of ephemeral level trees. See mtree.h.
#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/reaper.h"
#include "container/tree/mtree/mtree.h"
#include "container/tree/mtree/mtree_internal.h"
#include "platform/base/errors.h"

using namespace mtree_internal;

namespace {

int hand_over(btree_node_t* mt, void* ctx, int kind) {
  btree_store* st = mt->store;
  switch (kind) {
    case 1:
      return st->ephemeral_hold(mt);
    case 2:
      return st->checkpoint_write(ctx, mt);
    case 3:
      return st->ephemeral_unhold(mt);
    default:
      return ORV_EINVAL;
  }
}

}  // namespace

int mtree_delete(btree_node_t* mt, uint64_t txid, uint64_t* reap_id) {
  obj_t* o = obj_of(mt);
  if (!o->o_cache || !o->o_cache->oc_nx) return ORV_EINVAL;
  nx_t* nx = o->o_cache->oc_nx;
  const uint64_t fs_oid = o->o_owner ? o->o_owner->o_oid : 0;
  int err = reap_id ? nx_reaper_add(nx, o->o_type, o->o_size, fs_oid, o->o_oid, txid, 0, reap_id)
                    : nx_reaper_add_sub_object(nx, o->o_type, o->o_size, fs_oid, o->o_oid, txid, 0);
  if (err)
    NXLOG_ERROR("error adding mtree 0x%llx type 0x%x to reap list: %d\n",
                static_cast<unsigned long long>(o->o_oid), o->o_type, err);
  return err;
}

int mtree_reap(obj_t* o, uint32_t, void*, uint32_t, uint64_t xid) {
  btree_node_t* mt = &state_of(o)->h;
  mtree_phys* m = mtree_phys_of(mt);
  int err = 0;
  if (o->o_owner) {
    int me = obj_modify(o->o_owner, 0, xid);
    if (me) NXLOG_ERROR("obj_modify(fs %lld) failed: %d\n", (long long)o->o_owner->o_oid, me);
  }
  if (m->mt_ephemeral_tree_oid) {
    btree_node_t* ch = nullptr;
    err = changes_tree(mt, false, xid, &ch);
    if (err) {
      NXLOG_ERROR("failed to get ephemeral tree for deletion: %d\n", err);
    } else {
      err = btree_delete(ch, xid, nullptr);
      if (err) NXLOG_ERROR("tree delete failed: %d\n", err);
      nx_tree_release(ch);
    }
  }
  const uint32_t levels = m->mt_level_count <= m->mt_max_levels ? m->mt_level_count : 0;
  if (levels != m->mt_level_count) err = nx_corruption_detected();
  for (uint32_t i = levels; i-- > 0;) {
    btree_node_t* lt = nullptr;
    int e = level_tree(mt, i, &lt);
    if (e) {
      NXLOG_ERROR("failed to get tree for deletion: %d\n", e);
      err = e;
      continue;
    }
    e = btree_delete(lt, xid, nullptr);
    if (e) {
      NXLOG_ERROR("tree delete failed: %d\n", e);
      err = e;
    }
    nx_tree_release(lt);
  }
  obj_delete(o, xid);
  obj_set_destroy_on_release(o);
  return err;
}

int mtree_checkpoint_traverse(void* owner, void* ctx, btree_node_t* mt, int kind) {
  mtree_phys* m = mtree_phys_of(mt);
  int err = 0;
  if ((m->mt_flags & MT_EPHEMERAL) && !(m->mt_flags & MT_NONPERSISTENT)) {
    if ((err = hand_over(mt, ctx, kind))) return err;
  }
  if (!(m->mt_flags & MT_NONPERSISTENT) && m->mt_ephemeral_tree_oid) {
    btree_node_t* ch = nullptr;
    if ((err = changes_tree(mt, false, 0, &ch))) return err;
    err = btree_checkpoint_traverse(owner, ctx, ch, kind);
    nx_tree_release(ch);
    if (err) return err;
  }
  if ((m->mt_btflags & BTF_EPHEMERAL) && !(m->mt_btflags & BTF_NONPERSISTENT)) {
    if (m->mt_level_count > m->mt_max_levels) return nx_corruption_detected();
    for (uint32_t i = m->mt_level_count; i-- > 0;) {
      btree_node_t* lt = nullptr;
      if ((err = level_tree(mt, i, &lt))) {
        NXLOG_ERROR("mtree unable to get level %u btree: %d\n", i, err);
        return err;
      }
      err = btree_checkpoint_traverse(owner, ctx, lt, kind);
      nx_tree_release(lt);
      if (err) {
        NXLOG_ERROR("mtree unable to checkpoint level %u btree: %d\n", i, err);
        return err;
      }
    }
  }
  return 0;
}

int mtree_checkpoint_fixup(void* owner, btree_node_t* mt, tree_key_cmp_fn cmp) {
  obj_t* o = obj_of(mt);
  state_of(o)->cmp = cmp;
  if (owner) mt->owner = owner;
  mtree_phys* m = mtree_phys_of(mt);
  int err = 0;
  if (m->mt_ephemeral_tree_oid) {
    btree_node_t* ch = nullptr;
    if ((err = changes_tree(mt, false, 0, &ch))) {
      NXLOG_ERROR("mtree unable to get ephemeral changes tree OID %lld, error %d\n",
                  (long long)m->mt_ephemeral_tree_oid, err);
      return err;
    }
    err = btree_checkpoint_fixup(owner, ch, cmp);
    nx_tree_release(ch);
    if (err) {
      NXLOG_ERROR("mtree unable to fix up contents of ephemeral changes tree OID %lld, error %d\n",
                  (long long)m->mt_ephemeral_tree_oid, err);
      return err;
    }
  }
  if (m->mt_btflags & BTF_EPHEMERAL) {
    if (m->mt_level_count > m->mt_max_levels) return nx_corruption_detected();
    uint64_t* oids = mtree_level_oids(m);
    for (uint32_t i = m->mt_level_count; i-- > 0;) {
      btree_node_t* lt = nullptr;
      if ((err = level_tree(mt, i, &lt))) {
        NXLOG_ERROR("mtree unable to get level %u tree OID %lld, error %d\n", i, (long long)oids[i],
                    err);
        return err;
      }
      err = btree_checkpoint_fixup(owner, lt, cmp);
      nx_tree_release(lt);
      if (err) {
        NXLOG_ERROR("mtree unable to fix up contents of level %u tree OID %lld, error %d\n", i,
                    (long long)oids[i], err);
        return err;
      }
    }
  }
  return 0;
}
