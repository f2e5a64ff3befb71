// B-tree nodes: the on-disk node format, its validation, and read-only access to one node.
//
// A node is one object of the tree's node size. It starts with the 32-byte object header,
// then the node header (flags, level, entry count and the four space descriptors), then the
// data area: the table of contents (one slot per entry, in key order), the key area packed
// upward from just after the table, a free gap, and the value area packed downward from the
// value end (the node end, or 40 bytes before it in a root, which keeps the tree information
// `btree_info` there).
//
// Nothing here trusts node bytes: btree_node_validate() checks the header and the space
// descriptors before a node is used, and every accessor checks the location of the key or
// value it hands out (92 on any inconsistency, 22 for an index out of range). The handle
// `btree_node_t` is what the node store (btree_store.h) hands out; its view fields are set
// by btree_node_open() and refreshed by the editing code.
#pragma once

#include <cstdint>

#include "container/tree/btree_le.h"
#include "platform/base/errors.h"

// Node flags (btn_flags).
inline constexpr uint16_t BTN_ROOT = 0x0001;
inline constexpr uint16_t BTN_LEAF = 0x0002;
inline constexpr uint16_t BTN_FIXED_KV = 0x0004;
inline constexpr uint16_t BTN_PLACEHOLDERS = 0x8000;

// Tree flags (bt_flags).
inline constexpr uint32_t BTF_INT_KEYS = 0x01;
inline constexpr uint32_t BTF_APPEND_SPLIT = 0x02;
inline constexpr uint32_t BTF_NO_VALUE_OK = 0x04;
inline constexpr uint32_t BTF_EPHEMERAL = 0x08;
inline constexpr uint32_t BTF_PHYSICAL = 0x10;
inline constexpr uint32_t BTF_NONPERSISTENT = 0x20;
inline constexpr uint32_t BTF_UNALIGNED = 0x40;

// Object types and storage flags of tree objects (the object header's type word).
inline constexpr uint32_t BT_OBJ_TYPE_BTREE = 2;
inline constexpr uint32_t BT_OBJ_TYPE_BTREE_NODE = 3;
inline constexpr uint32_t BT_OBJ_TYPE_MTREE = 4;
inline constexpr uint32_t BT_OBJ_EPHEMERAL = 0x80000000u;
inline constexpr uint32_t BT_OBJ_PHYSICAL = 0x40000000u;
inline constexpr uint32_t BT_OBJ_NONPERSISTENT = 0x08000000u;
inline constexpr uint32_t BT_OBJ_STORAGE_MASK =
    BT_OBJ_EPHEMERAL | BT_OBJ_PHYSICAL | BT_OBJ_NONPERSISTENT;

// Layout constants.
inline constexpr uint32_t BTN_HDR_SIZE = 56;  // object header + node header; btn_data starts here
inline constexpr uint32_t BTREE_INFO_SIZE = 40;    // btree_info at the end of a root
inline constexpr uint32_t BTOFF_INVALID = 0xffff;  // empty value / empty list / placeholder key
inline constexpr uint32_t BTOFF_NOVALUE = 0xfffe;  // entry without value
inline constexpr uint32_t BT_VAL_NONE = 0xfffe;    // value length meaning "no value"
inline constexpr uint32_t BTN_LEVEL_UNKNOWN = 0xF00F;
inline constexpr uint32_t BTN_MAX_LEVEL =
    255;  // deeper trees are treated as damaged (walks stay bounded)

// Offsets inside a node buffer.
inline constexpr uint32_t BTO_TYPE = 24;
inline constexpr uint32_t BTO_SUBTYPE = 28;
inline constexpr uint32_t BTO_FLAGS = 32;
inline constexpr uint32_t BTO_LEVEL = 34;
inline constexpr uint32_t BTO_NKEYS = 36;
inline constexpr uint32_t BTO_TABLE_OFF = 40;
inline constexpr uint32_t BTO_TABLE_LEN = 42;
inline constexpr uint32_t BTO_FREE_OFF = 44;
inline constexpr uint32_t BTO_FREE_LEN = 46;
inline constexpr uint32_t BTO_KFL_OFF = 48;
inline constexpr uint32_t BTO_KFL_LEN = 50;
inline constexpr uint32_t BTO_VFL_OFF = 52;
inline constexpr uint32_t BTO_VFL_LEN = 54;

// The first 16 bytes of btree_info: what every node of the tree needs to be read.
struct bt_fixed {
  uint32_t bt_flags;
  uint32_t bt_node_size;
  uint32_t bt_key_size;
  uint32_t bt_val_size;
};

// cmp(owner, key 1, length 1, key 2, length 2, out result) -> 0 or an error.
typedef int (*tree_key_cmp_fn)(void* owner, const void* k1, uint32_t l1, const void* k2,
                               uint32_t l2, int* result);

// Parameters of node creation and the expectations of node opening.
struct btree_node_init_params {
  bt_fixed fixed;
  tree_key_cmp_fn cmp;
  uint16_t flags;  // BTN_ROOT, BTN_LEAF
  uint16_t level;
};

// In-memory node view.
struct btree_node_view {
  uint8_t* node;  // node buffer
  uint8_t* toc;   // btn_data
  uint8_t* keys;  // key area start
  uint8_t* vals;  // value end
  bt_fixed fixed;
  tree_key_cmp_fn cmp;
  uint8_t* info;  // btree_info of a root, else null
};

class btree_store;

// A node held from the node store. The store owns the handle and its buffer.
struct btree_node_t {
  btree_store* store;
  void* owner;  // the owning volume (or container) object handed to comparators
  uint64_t oid;
  uint64_t xid;
  uint32_t type;  // type word: object type and storage flags
  uint32_t subtype;
  uint32_t size;
  uint8_t* buf;
  btree_node_view v;
};

// Error-level logging of the container library (nxlog_error: "function:line: " prefix).
void bt_log(const char* func, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define BT_LOG(...) bt_log(__func__, __LINE__, __VA_ARGS__)

// The single return path of every detected inconsistency: nx_corruption_detected (92).
int bt_corruption_detected();

// ---- header fields -------------------------------------------------------------------
inline uint16_t btn_flags(const btree_node_t* n) { return velk_tree::ld16(n->buf + BTO_FLAGS); }
inline uint16_t btn_level(const btree_node_t* n) { return velk_tree::ld16(n->buf + BTO_LEVEL); }
inline uint32_t btn_nkeys(const btree_node_t* n) { return velk_tree::ld32(n->buf + BTO_NKEYS); }
inline bool btn_is_leaf(const btree_node_t* n) { return btn_flags(n) & BTN_LEAF; }
inline bool btn_is_root(const btree_node_t* n) { return btn_flags(n) & BTN_ROOT; }
inline bool btn_is_fixed(const btree_node_t* n) { return btn_flags(n) & BTN_FIXED_KV; }
inline uint32_t btn_toc_len(const btree_node_t* n) {
  return velk_tree::ld16(n->buf + BTO_TABLE_LEN);
}
inline uint32_t btn_toc_entry_size(const btree_node_t* n) { return btn_is_fixed(n) ? 4 : 8; }
inline uint32_t btn_toc_slots(const btree_node_t* n) {
  return btn_toc_len(n) / btn_toc_entry_size(n);
}
uint32_t btn_data_size(const btree_node_t* n);  // btn_data to the value end
// Bytes of a node from its start that an edit may copy or restore as a whole: all of them but
// a root's key and node counts (the last 16 bytes), which change by atomic adds from changes
// that no longer hold the root.
inline constexpr uint32_t BTREE_INFO_COUNTS_SIZE = 16;
inline uint32_t btn_plain_bytes(const btree_node_t* n) {
  return btn_is_root(n) ? n->size - BTREE_INFO_COUNTS_SIZE : n->size;
}
uint32_t btn_val_area_size(const btree_node_t* n);

// Rounds a stored length for placement (to 8, unless the tree is unaligned).
uint32_t bt_round(const bt_fixed* f, uint32_t len);
// Entry bytes for placement: rounded key + rounded value (0 and 0xfffe values take none).
uint32_t bt_entry_bytes(const bt_fixed* f, uint32_t klen, uint32_t vlen);

// ---- limits --------------------------------------------------------------------------
uint32_t btree_longest_allowed_key(uint32_t node_size);
uint32_t btree_largest_entry(const bt_fixed* f);
// Natural slot count of a fixed-size node (index: value size 8).
uint32_t btree_fixed_natural_slots(const bt_fixed* f, bool leaf);
// 0, 22 (length not allowed) or 34 (the pair does not fit a node).
int btree_entry_size_check(const bt_fixed* f, uint32_t klen, uint32_t vlen);

// ---- init, validation, open ----------------------------------------------------------
// Formats an empty node in buf (the object header is left as it is). Returns 0.
int btree_node_init(uint8_t* buf, uint32_t size, const btree_node_init_params* p);
// Checks the header of a node of object type obj_type (2 or 3). expected_size 0 = any,
// expected_level BTN_LEVEL_UNKNOWN = any. Returns 0 or 92.
int btree_node_validate(const uint8_t* buf, uint32_t size, uint32_t obj_type,
                        uint32_t expected_size, uint32_t expected_level, uint32_t block_size);
// Validates and sets up the view of n. p (may be null) supplies bt_fixed and the comparator
// of a non-root node; a root reads bt_fixed from its own btree_info.
int btree_node_open(btree_node_t* n, const btree_node_init_params* p, uint32_t expected_size,
                    uint32_t expected_level, uint32_t block_size);
// Recomputes the view pointers after the table of contents changed size.
void btree_node_view_refresh(btree_node_t* n);

// ---- accessors -----------------------------------------------------------------------
// Key of entry idx: pointer into the node and length. 22 out of range, 92 bad location.
int btree_node_get_key(const btree_node_t* n, uint32_t idx, const uint8_t** key, uint32_t* len);
// Value of entry idx: pointer (null for an empty or missing value) and length (0 empty,
// 0xfffe none).
int btree_node_get_val(const btree_node_t* n, uint32_t idx, const uint8_t** val, uint32_t* len);
int btree_node_child_id(const btree_node_t* n, uint32_t idx, uint64_t* oid);
uint32_t btree_node_longest_key(const btree_node_t* n);

// Raw table-of-contents slot (no checks beyond idx < slots).
struct bt_toc_slot {
  uint16_t koff, klen, voff, vlen;
};
bt_toc_slot btn_toc_get(const btree_node_t* n, uint32_t idx);
void btn_toc_put(btree_node_t* n, uint32_t idx, const bt_toc_slot& s);

// Location checks (0 or 92).
int btn_check_key_loc(const btree_node_t* n, uint32_t koff, uint32_t klen);
int btn_check_val_loc(const btree_node_t* n, uint32_t voff, uint32_t vlen);

// ---- search --------------------------------------------------------------------------
// Compares key a with key b with the tree's rule (integer keys or the comparator).
int btree_key_cmp(const btree_node_t* n, const void* a, uint32_t alen, const void* b, uint32_t blen,
                  int* result);
// Binary search: found and the index of the equal key, or the insertion position.
int btree_node_search(const btree_node_t* n, const void* key, uint32_t klen, bool* found,
                      uint32_t* idx);
// As btree_node_search, then the index of the last entry below the key (0 below all).
int btree_node_search_le(const btree_node_t* n, const void* key, uint32_t klen, bool* found,
                         uint32_t* idx);

// ---- btree_info of a root ------------------------------------------------------------
struct btree_info_counts {
  uint32_t longest_key, longest_val;
  uint64_t key_count, node_count;
};
btree_info_counts btree_info_get(const btree_node_t* root);
void btree_info_set_longest(btree_node_t* root, uint32_t longest_key, uint32_t longest_val);
void btree_info_add_keys(btree_node_t* root, int64_t delta);
void btree_info_add_nodes(btree_node_t* root, int64_t delta);
void btree_info_set_counts(btree_node_t* root, uint64_t keys, uint64_t nodes);
