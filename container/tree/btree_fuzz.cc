// Fuzz target: hostile node bytes through validation, look-ups, iteration, the check and
// edits. Mode byte 0 even: the input is a root node image as it stands; odd: the input is a
// list of (offset, byte) patches applied to the stored nodes of a valid two-level tree. No
// input may crash, hang or read outside a node.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "container/tree/btree.h"
#include "container/tree/btree_le.h"
#include "container/tree/btree_mem_store.h"
#include "tests/fuzz/fuzz_target.h"

using namespace velk_tree;

namespace {

int cmp(void*, const void* a, uint32_t al, const void* b, uint32_t bl, int* r) {
  int c = memcmp(a, b, al < bl ? al : bl);
  *r = c ? c : (al < bl ? -1 : (al > bl ? 1 : 0));
  return 0;
}

void exercise(btree_mem_store& st, uint64_t root_oid, uint32_t flags, const uint8_t* data,
              size_t size) {
  btree_node_t* root;
  if (btree_get(&st, nullptr, root_oid, 0, flags, 0, 11, cmp, 0, &root)) return;
  btree_check(root, false, 0);
  uint8_t key[1024], val[4096];
  const bt_fixed* f = &root->v.fixed;
  uint32_t ks = f->bt_key_size && f->bt_key_size <= sizeof key ? f->bt_key_size : 16;
  for (int mode = 0; mode <= 4; mode++) {
    memset(key, 0, sizeof key);
    if (size) memcpy(key, data, size < ks ? size : ks);
    uint32_t kl = ks, vl = f->bt_val_size ? f->bt_val_size : sizeof val;
    uint64_t hint = root_oid;
    btree_lookup_internal(root, 0, key, &kl, sizeof key, val, &vl, mode, &hint);
  }
  tree_iterator_t it;
  memset(key, 0, sizeof key);
  if (btree_iterator_init(&it, root, 0, 0, key, ks, sizeof key, val,
                          f->bt_val_size ? f->bt_val_size : sizeof val) == 0) {
    for (int i = 0; i < 5000 && btree_iterator_done(&it) == 0; i++) btree_iterator_next(&it);
  }
  // Edits of the hostile tree must fail cleanly or leave a tree the check can walk.
  memset(key, 0x41, sizeof key);
  memset(val, 0x42, sizeof val);
  uint32_t vs = f->bt_val_size ? f->bt_val_size : 20;
  bt_insert(root, 0, key, ks, val, vs, st.tx());
  bt_remove(root, 0, key, ks, st.tx());
  btree_check(root, false, 0);
  btree_node_put(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  data++;
  size--;
  btree_mem_store st;
  if ((mode & 1) == 0) {
    // A raw root image; the header names the object asked for so validation sees the body.
    std::vector<uint8_t> node(4096, 0);
    memcpy(node.data(), data, size < node.size() ? size : node.size());
    uint32_t flags = (mode & 2) ? BTF_PHYSICAL : 0;
    btree_node_t* root;
    if (btree_create(&st, nullptr, flags, 11, 4096, 0, 0, cmp, 1, &root)) return 0;
    uint64_t oid = root->oid;
    uint32_t type = root->type;
    btree_node_put(root);
    st.flush();
    st.drop_cache();
    std::vector<uint8_t>* img = st.stored(oid);
    if (!img) return 0;
    *img = node;
    if (mode & 4) {
      st64(img->data() + 8, oid);
      st32(img->data() + BTO_TYPE, type);
      st32(img->data() + BTO_SUBTYPE, 11);
    }
    exercise(st, oid, flags, data, size);
    return 0;
  }
  // Patches on a valid tree.
  const bool fixed = mode & 2;
  btree_node_t* root;
  if (btree_create(&st, nullptr, (mode & 4) ? BTF_NO_VALUE_OK : 0, 11, 4096, fixed ? 16 : 0,
                   fixed ? 16 : 0, cmp, 1, &root))
    return 0;
  for (uint32_t i = 0; i < 600; i++) {
    uint8_t k[24] = {}, v[16] = {};
    st32(k, __builtin_bswap32(i * 5));
    uint32_t kl = fixed ? 16 : 4 + i % 20;
    bt_insert(root, 0, k, kl, v, fixed ? 16 : i % 16, 1);
  }
  uint64_t oid = root->oid;
  std::vector<uint64_t> nodes = {oid};
  if (!btn_is_leaf(root))
    for (uint32_t i = 0; i < btn_nkeys(root); i++) {
      uint64_t c;
      if (btree_node_child_id(root, i, &c) == 0) nodes.push_back(c);
    }
  btree_node_put(root);
  st.flush();
  st.drop_cache();
  for (size_t i = 0; i + 3 <= size; i += 3) {
    uint64_t which = nodes[data[i] % nodes.size()];
    std::vector<uint8_t>* img = st.stored(which);
    if (!img) continue;
    uint32_t off = (static_cast<uint32_t>(data[i + 1]) << 4 | (data[i + 2] >> 4)) % 4096;
    (*img)[off] ^= static_cast<uint8_t>(1u << (data[i + 2] & 7));
  }
  exercise(st, oid, 0, data, size);
  return 0;
}
