// The container's tree node store. See nx_tree_store.h.
#include "container/omap/nx_tree_store.h"

#include <map>
#include <memory>
#include <mutex>

#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/omap.h"
#include "container/omap/omap_snapshot.h"
#include "container/omap/reaper.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {

class nx_store : public btree_obj_store {
 public:
  explicit nx_store(nx_t* nx) : btree_obj_store(nx), nx_(nx) {}
  int reaper_add(uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, bool at_tail,
                 uint64_t* reap_id) override {
    uint64_t xid = nx_->nx_tx ? nx_->nx_tx->tm_current_xid.load() : 0;
    if (at_tail) return nx_reaper_add(nx_, type, size, fs_oid, oid, xid, 0, reap_id);
    return nx_reaper_add_sub_object(nx_, type, size, fs_oid, oid, xid, 0);
  }

 private:
  nx_t* nx_;
};

std::mutex g_mu;

// The tree kinds of the checkpoint traversal and fix-up the object cache runs, through the
// tree interface, which answers for the kind of the handle (a memory tree answers 45 until
// the memory-tree code registered). A tree keeps the owner its nodes are cached under (none
// for the container's own trees): the fix-up reads the nodes below the root through it, with
// the comparator of the tree's subtype.
int tree_traverse_row(nx_t*, obj_t* owner, tx_record_t* ctx, obj_t* root, int kind) {
  return tree_checkpoint_traverse(owner, ctx, btree_obj_store::node_of(root), kind);
}
int tree_fixup_row(nx_t*, obj_t*, obj_t* root) {
  return tree_checkpoint_fixup(root->o_owner, btree_obj_store::node_of(root),
                               tree_key_cmp_for_subtype(root->o_subtype & OBJ_TYPE_MASK));
}

}  // namespace

btree_store* nx_tree_store(nx_t* nx) {
  static std::map<nx_t*, std::unique_ptr<nx_store>> stores;
  std::lock_guard<std::mutex> g(g_mu);
  auto& s = stores[nx];
  if (!s) s = std::make_unique<nx_store>(nx);
  return s.get();
}

void nx_trees_register() {
  static std::once_flag once;
  std::call_once(once, [] {
    btree_obj_register_type();
    btree_obj_set_store_provider(nx_tree_store);
    obj_checkpoint_register(OBJ_TYPE_BTREE_NODE, tree_traverse_row, tree_fixup_row);
    obj_checkpoint_register(OBJ_TYPE_MTREE, tree_traverse_row, tree_fixup_row);
    omap_register_type();
    nx_reaper_register_types();
    tree_register_key_cmp(OBJ_TYPE_OMAP, omap_key_cmp);
    tree_register_key_cmp(OBJ_TYPE_OMAP_SNAPSHOT, omap_snapshot_key_cmp);
  });
}

void nx_tree_release(btree_node_t* t) {
  if (t) obj_release(btree_obj_store::obj_of(t));
}
