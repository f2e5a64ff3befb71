// Helpers for tree tests: a tree over the memory node store, a single node over a heap
// buffer, key and value makers, and a reader that compares a tree with a std::map model.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/tree/btree.h"
#include "container/tree/btree_le.h"
#include "container/tree/btree_mem_store.h"
#include "container/tree/btree_node_edit.h"

// Gives trees, single nodes and std::map models one shared ordering: unsigned byte order, with a
// prefix sorting before its extensions. As std::map over std::string sorts the same way, dump()
// and scan() can be compared directly with a model map. TestNode drives the node functions on its
// own buffer, while TreeEnv creates a whole tree and passes its current tx to each put and del.
// put, del and find return error codes for the test to judge; the other helpers mostly report
// trouble as gtest failures.
inline int bytes_cmp(void*, const void* a, uint32_t al, const void* b, uint32_t bl, int* r) {
  // Only the common length is compared here; "ab" against "abc" ties over 2 bytes, and the next
  // line makes the shorter one smaller.
  int c = memcmp(a, b, al < bl ? al : bl);
  *r = c ? c : (al < bl ? -1 : (al > bl ? 1 : 0));
  return 0;
}

// One node of `size` bytes, initialised for a tree shape and opened (oid 1234, block size =
// node size), with readers of its header fields and entries.
struct TestNode {
  // Owns the bytes that n.buf points into, so it must not be resized while n is in use.
  std::vector<uint8_t> mem;
  btree_node_t n{};
  TestNode(bt_fixed f, uint16_t flags, uint16_t level, uint32_t size = 4096) : mem(size) {
    n.buf = mem.data();
    n.size = size;
    n.oid = 1234;
    n.type = (flags & BTN_ROOT) ? BT_OBJ_TYPE_BTREE : BT_OBJ_TYPE_BTREE_NODE;
    velk_tree::st32(mem.data() + BTO_TYPE, n.type);
    btree_node_init_params p{f, bytes_cmp, flags, level};
    btree_node_init(n.buf, size, &p);
    // An ASSERT_ macro returns from its function and would not compile in a constructor; with
    // EXPECT_ a failed open is recorded and the object still gets built.
    EXPECT_EQ(0, btree_node_open(&n, &p, size, BTN_LEVEL_UNKNOWN, size));
  }
  uint16_t h(uint32_t off) { return velk_tree::ld16(mem.data() + off); }
  std::string key(uint32_t i) {
    const uint8_t* p = nullptr;
    uint32_t l = 0;
    EXPECT_EQ(0, btree_node_get_key(&n, i, &p, &l));
    return std::string(reinterpret_cast<const char*>(p), l);
  }
  std::string val(uint32_t i) {
    const uint8_t* p = nullptr;
    uint32_t l = 0;
    EXPECT_EQ(0, btree_node_get_val(&n, i, &p, &l));
    if (!p || l == 0) return l == BT_VAL_NONE ? "<none>" : "";
    return std::string(reinterpret_cast<const char*>(p), l);
  }
  int put(const std::string& k, const std::string& v) {
    uint32_t idx;
    bool found;
    return btree_node_insert(&n, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                             static_cast<uint32_t>(v.size()), 1, &idx, &found);
  }
  // Entries with equal keys collapse into one here, the highest index winning; use key(i) to test
  // slot order or duplicates.
  std::map<std::string, std::string> dump() {
    std::map<std::string, std::string> m;
    for (uint32_t i = 0; i < btn_nkeys(&n); i++) m[key(i)] = val(i);
    return m;
  }
};

struct TreeEnv {
  std::unique_ptr<btree_mem_store> store = std::make_unique<btree_mem_store>();
  btree_node_t* root = nullptr;
  uint64_t tx = 1;
  uint32_t key_size = 0, val_size = 0;

  TreeEnv(uint32_t flags, uint32_t ks, uint32_t vs, uint32_t node_size = 4096)
      : key_size(ks), val_size(vs) {
    store->set_tx(tx);
    EXPECT_EQ(
        0, btree_create(store.get(), nullptr, flags, 11, node_size, ks, vs, bytes_cmp, tx, &root));
  }
  // Runs before the members are destroyed, so the root goes back while its store still exists.
  ~TreeEnv() {
    if (root) btree_node_put(root);
  }
  // The store and tx must move together, because later changes pass tx to the tree.
  void next_tx() { store->set_tx(++tx); }
  int put(const std::string& k, const std::string& v) {
    return bt_insert(root, 0, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                     static_cast<uint32_t>(v.size()), tx);
  }
  int del(const std::string& k) {
    return bt_remove(root, 0, k.data(), static_cast<uint32_t>(k.size()), tx);
  }
  // Look-up in a mode; returns the error, the found key and value.
  int find(int mode, const std::string& k, std::string* fk, std::string* fv,
           uint64_t* hint = nullptr) {
    // Look-up overwrites the key buffer with the key it found, which may be longer than k, hence
    // the fixed capacity; k itself must fit in 1024 bytes.
    std::vector<uint8_t> kb(1024), vb(4096);
    memcpy(kb.data(), k.data(), k.size());
    uint32_t kl = static_cast<uint32_t>(k.size());
    uint32_t vl = val_size ? val_size : static_cast<uint32_t>(vb.size());
    int err = btree_lookup_internal(root, 0, kb.data(), &kl, static_cast<uint32_t>(kb.size()),
                                    vb.data(), &vl, mode, hint);
    // On an error fk and fv keep their old contents. A missing value comes back as an empty
    // string.
    if (!err) {
      fk->assign(reinterpret_cast<char*>(kb.data()), kl);
      fv->assign(reinterpret_cast<char*>(vb.data()), vl == BT_VAL_NONE ? 0 : vl);
    }
    return err;
  }
  // Every entry, in order, through the iterator.
  std::map<std::string, std::string> scan() {
    std::map<std::string, std::string> m;
    std::vector<uint8_t> kb(1024, 0), vb(4096);
    tree_iterator_t it;
    uint32_t kl = key_size ? key_size : 0;
    int err =
        btree_iterator_init(&it, root, 0, 0, kb.data(), kl, static_cast<uint32_t>(kb.size()),
                            vb.data(), val_size ? val_size : static_cast<uint32_t>(vb.size()));
    if (err && err != ORV_ENOENT) ADD_FAILURE() << "iterator init " << err;
    while (btree_iterator_done(&it) == 0) {
      std::string k(reinterpret_cast<char*>(kb.data()), it.key_len);
      // Also ends the loop when an iterator stops advancing.
      if (m.count(k)) {
        ADD_FAILURE() << "iterator repeated a key";
        break;
      }
      m[k] = std::string(reinterpret_cast<char*>(vb.data()),
                         it.val_len == BT_VAL_NONE ? 0 : it.val_len);
      if (btree_iterator_next(&it)) break;
    }
    // Catches a scan that was cut short: leaving the loop early with entries remaining fails here.
    EXPECT_EQ(1, btree_iterator_done(&it));
    return m;
  }
  uint64_t keys() {
    uint64_t c = 0;
    btree_get_key_count(root, &c);
    return c;
  }
  uint64_t nodes() {
    uint64_t c = 0;
    btree_get_node_count(root, &c);
    return c;
  }
};

// 16-byte key whose byte order is the numeric order of v.
inline std::string fixed_key(uint64_t v) {
  std::string k(16, '\0');
  // Big-endian, so memcmp agrees with numeric order: 258 gives bytes 1 and 2 at positions 6 and 7.
  // The last byte, 258 * 7 mod 256 = 14, cannot disturb that order because different numbers
  // already differ earlier.
  for (int i = 0; i < 8; i++) k[i] = static_cast<char>(v >> (56 - 8 * i));
  k[15] = static_cast<char>(v * 7);
  return k;
}
inline std::string fixed_val(uint64_t v, uint64_t gen = 0) {
  std::string s(16, '\0');
  for (int i = 0; i < 8; i++) s[i] = static_cast<char>((v + gen) >> (8 * i));
  // Separates pairs with equal sums: v=5, gen=1 and v=6, gen=0 both start with byte 6, but differ
  // here.
  s[8] = static_cast<char>(gen);
  return s;
}
// Variable key: the number, then a tail whose length varies with it.
inline std::string var_key(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%012llu", static_cast<unsigned long long>(v));
  // Tails run from 0 to 40 letters, so 43 gives "000000000043rr". The zero padding keeps numeric
  // order up to 12 digits.
  return std::string(b) + std::string(v % 41, static_cast<char>('a' + v % 26));
}
inline std::string var_val(uint64_t v, uint64_t gen = 0) {
  // Lengths run from 0 to 69, and the next gen changes both length and letter: v=6 gives eight G
  // for gen 0 and nine H for gen 1.
  return std::string((v * 13 + gen) % 70, static_cast<char>('A' + (v + gen) % 26));
}
