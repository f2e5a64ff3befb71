/*
 * Puts the general B-tree calls behind the sm_fq_tree interface that the free-queue code uses.
 * Creating or opening a tree yields a root node, which is wrapped in a handle that passes each
 * operation on to it. Keys and counts cross as raw bytes whose lengths are checked on the way out,
 * and a count of one is stored as an empty value.
 */
#include "container/space/manager/spaceman_fq_btree.h"

#include <cstring>

#include "container/space/manager/spaceman.h"
#include "container/tree/btree_node.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {

class btree_fq_tree : public sm_fq_tree {
 public:
  btree_fq_tree(btree_node_t* root, void* owner) : root_(root), owner_(owner) {}
  // Gives back the root reference taken by create or open, so the store must outlive the handle.
  ~btree_fq_tree() override { root_->store->release(root_); }

  uint64_t oid() const override { return root_->oid; }

  // The key is both the search position and the result. On any error neither key nor count is
  // changed.
  int lookup(int mode, spaceman_free_queue_key* key, uint64_t* count) override {
    uint8_t k[16], v[8];
    uint32_t klen = 16, vlen = 8;
    memcpy(k, key, 16);
    int err;
    switch (mode) {
      case SM_FQ_LOOKUP_EQ:
        err = tree_lookup(root_, 0, k, &klen, 16, v, &vlen, nullptr);
        break;
      case SM_FQ_LOOKUP_LE:
        err = tree_lookup_le(root_, 0, k, &klen, 16, v, &vlen, nullptr);
        break;
      case SM_FQ_LOOKUP_GT:
        err = tree_lookup_gt(root_, 0, k, &klen, 16, v, &vlen, nullptr);
        break;
      case SM_FQ_LOOKUP_FIRST:
        err = btree_lookup_first(root_, k, &klen, v, &vlen);
        break;
      default:
        return ORV_EINVAL;
    }
    if (err) return err;
    // Checked before anything is copied out, so a malformed record cannot reach the caller as a
    // plausible extent.
    if (klen != 16 || (vlen != 0 && vlen != 8)) return ORV_EILSEQ;
    memcpy(key, k, 16);
    if (vlen == 0) {
      *count = 1;
    } else {
      memcpy(count, v, 8);
    }
    return 0;
  }

  int insert(const spaceman_free_queue_key& key, uint64_t count, uint64_t xid) override {
    // The counterpart of lookup, which reads an empty value as 1; the two must change together.
    if (count == 1) return tree_insert(root_, 0, &key, 16, nullptr, 0, xid);
    return tree_insert(root_, 0, &key, 16, &count, 8, xid);
  }

  int remove(const spaceman_free_queue_key& key, uint64_t xid) override {
    return tree_remove(root_, 0, &key, 16, xid);
  }

  uint64_t node_count() const override {
    uint64_t n = 0;
    tree_get_node_count(root_, &n);
    return n;
  }

  uint64_t root_free_bytes() const override {
    const uint8_t* b = root_->buf;
    // The sum of three 16-bit lengths can reach 196605, so it is widened.
    return (uint64_t)velk_tree::ld16(b + BTO_FREE_LEN) + velk_tree::ld16(b + BTO_KFL_LEN) +
           velk_tree::ld16(b + BTO_VFL_LEN);
  }

  uint32_t node_size() const override { return root_->size; }

  int checkpoint_traverse(void* ctx, int phase) override {
    return tree_checkpoint_traverse(owner_, ctx, root_, phase);
  }

 private:
  btree_node_t* root_;
  void* owner_;
};

int fq_cmp(void* owner, const void* k1, uint32_t l1, const void* k2, uint32_t l2, int* r) {
  return spaceman_fq_key_cmp(owner, k1, l1, k2, l2, r);
}

}  // namespace

void spaceman_fq_register_cmp() { tree_register_key_cmp(OBJ_TYPE_SPACEMAN_FREE_QUEUE, fq_cmp); }

// *out is set only on success, and the new handle then owns the root reference.
int spaceman_fq_btree_create(btree_store* store, void* owner, uint64_t xid,
                             std::unique_ptr<sm_fq_tree>* out) {
  btree_node_t* root = nullptr;
  int err =
      tree_create(store, owner, OBJ_TYPE_BTREE | OBJ_EPHEMERAL, 0, SPACEMAN_FQ_TREE_FLAGS,
                  OBJ_TYPE_SPACEMAN_FREE_QUEUE, store->block_size(), 16, 8, fq_cmp, xid, &root);
  if (err) return err;
  *out = std::make_unique<btree_fq_tree>(root, owner);
  return 0;
}

int spaceman_fq_btree_open(btree_store* store, void* owner, uint64_t oid,
                           std::unique_ptr<sm_fq_tree>* out) {
  btree_node_t* root = nullptr;
  int err = tree_get(store, owner, OBJ_TYPE_BTREE | OBJ_EPHEMERAL, oid, 0, 0, 0,
                     OBJ_TYPE_SPACEMAN_FREE_QUEUE, fq_cmp, 0, &root);
  if (err) return err;
  *out = std::make_unique<btree_fq_tree>(root, owner);
  return 0;
}
