/*
 * Provides the tree side of the checkpoint: traversal applies one phase to a root and, for the
 * node tree, to the extra nodes a test registered, while fix-up merely logs what it was called
 * with. Both kinds of tree share apply and record_fixup, and the checkpoint code reaches them
 * through the registered functions.
 */
#include "container/core/nx.h"
#include "container/core/peer_ops.h"
#include "container/core/testing/peer_doubles.h"
#include "container/core/tx_mgr.h"
#include "platform/base/errors.h"

static int apply(obj_t* owner, tx_record_t* ctx, obj_t* o, int kind) {
  // Objects that are not ephemeral have no place in the checkpoint data, so they succeed untouched
  // in any phase.
  if (!(o->o_type & OBJ_EPHEMERAL)) return 0;
  if (kind == CHECKPOINT_PHASE_START) return obj_ephemeral_hold(o);
  if (kind == CHECKPOINT_PHASE_WRITE) return tx_checkpoint_write(owner, ctx, o);
  if (kind == CHECKPOINT_PHASE_DONE) return obj_ephemeral_unhold(o);
  return ORV_EINVAL;
}

static int btree_traverse(nx_t*, obj_t* owner, tx_record_t* ctx, obj_t* root, int kind) {
  int err = apply(owner, ctx, root, kind);
  if (err) return err;
  nx_t* nx = root->o_cache->oc_nx;
  obj_type_desc d;
  obj_type_desc_lookup(OBJ_TYPE_BTREE_NODE, nullptr, &d);
  // Each node is fetched and released again within one phase; what keeps it from START to DONE is
  // the hold that apply takes. The first error ends the walk, leaving later nodes unvisited.
  for (uint64_t oid : doubles_for(nx).tree_nodes) {
    obj_t* n = nullptr;
    err = obj_get(nx->nx_cache, OBJ_EPHEMERAL, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &n);
    if (err) return err;
    err = apply(owner, ctx, n, kind);
    obj_release(n);
    if (err) return err;
  }
  return 0;
}

static int mtree_traverse(nx_t*, obj_t* owner, tx_record_t* ctx, obj_t* root, int kind) {
  return apply(owner, ctx, root, kind);
}

static int record_fixup(obj_t* o, uint32_t kind, tree_key_cmp_fn cmp) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  // The comparator is stored as a plain address for a test to compare; it is not called here.
  doubles_for(o->o_cache->oc_nx).fixups.emplace_back(kind, reinterpret_cast<const void*>(cmp));
  return 0;
}

// Subtypes 9 and 11 have a comparator here (stand-ins of the free queue's and object map's).
static int double_cmp_9(void*, const void*, uint32_t, const void*, uint32_t, int* r) {
  *r = 0;
  return 0;
}
static int double_cmp_11(void*, const void*, uint32_t, const void*, uint32_t, int* r) {
  *r = 1;
  return 0;
}
tree_key_cmp_fn tree_key_cmp_lookup(uint32_t subtype) {
  return subtype == 9 ? double_cmp_9 : subtype == 11 ? double_cmp_11 : nullptr;
}

// A tree's fix-up records its kind and the comparator of its subtype.
static int btree_fixup(nx_t*, obj_t*, obj_t* root) {
  // The mask strips the flag bits, so a subtype that carries storage flags still finds its
  // comparator.
  return record_fixup(root, OBJ_TYPE_BTREE, tree_key_cmp_lookup(root->o_subtype & OBJ_TYPE_MASK));
}
static int mtree_fixup(nx_t*, obj_t*, obj_t* root) {
  return record_fixup(root, OBJ_TYPE_MTREE, tree_key_cmp_lookup(root->o_subtype & OBJ_TYPE_MASK));
}
void doubles_register_trees() {
  obj_checkpoint_register(OBJ_TYPE_BTREE_NODE, btree_traverse, btree_fixup);
  obj_checkpoint_register(OBJ_TYPE_MTREE, mtree_traverse, mtree_fixup);
}
