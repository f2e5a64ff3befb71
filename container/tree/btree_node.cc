// Node format, validation, accessors and in-node search. See btree_node.h.
#include "container/tree/btree_node.h"

#include <cstdarg>
#include <cstdio>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/tree/btree_le.h"

using namespace velk_tree;

// Formats, checks and reads one tree node held in a flat byte buffer. btree_node_open runs the
// header checks and then sets the view pointers that slot reads, key and value access and search
// all work from, so it has to come first. Key offsets count up from v.keys and value offsets count
// down from v.vals, and the key and value accessors check a slot's location before they turn it
// into a pointer. The counts in a root's info block change by atomic adds on native 64-bit words,
// so the host byte order has to match the stored one.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tree counters assume little endian");

void bt_log(const char* func, unsigned line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // The finished text is passed as an argument to "%s", so a percent sign in it is not read as a
  // format again.
  nxlog_error(func, line, "%s", msg);
}

int bt_corruption_detected() { return nx_corruption_detected(); }

// ---- header fields -------------------------------------------------------------------
uint32_t btn_data_size(const btree_node_t* n) {
  return n->size - BTN_HDR_SIZE - (btn_is_root(n) ? BTREE_INFO_SIZE : 0);
}
uint32_t btn_val_area_size(const btree_node_t* n) {
  // What the table, the key area and the gap leave over belongs to values: 4040 data bytes with a
  // 64-byte table, 104 key bytes and a 3000-byte gap give 872. The subtraction is unsigned and
  // relies on the bounds checked by btree_node_validate.
  return btn_data_size(n) - btn_toc_len(n) - ld16(n->buf + BTO_FREE_OFF) -
         ld16(n->buf + BTO_FREE_LEN);
}

uint32_t bt_round(const bt_fixed* f, uint32_t len) {
  if (f->bt_flags & BTF_UNALIGNED) return len;
  return (len + 7u) & ~7u;
}

uint32_t bt_entry_bytes(const bt_fixed* f, uint32_t klen, uint32_t vlen) {
  // Without this test the marker 0xfffe would count as a 65536-byte value. In an aligned tree a
  // 5-byte key with a 12-byte value takes 8 + 16 = 24 bytes.
  uint32_t v = (vlen == 0 || vlen == BT_VAL_NONE) ? 0 : bt_round(f, vlen);
  return bt_round(f, klen) + v;
}

// ---- limits --------------------------------------------------------------------------
uint32_t btree_longest_allowed_key(uint32_t node_size) {
  if (node_size < 160 + 32) return 0;
  // For 4096 bytes this is 3936 / 4 - 8 = 976. At 192, the smallest size the guard lets through,
  // it comes to exactly 0.
  return (node_size - 160) / 4 - 8;
}

uint32_t btree_largest_entry(const bt_fixed* f) {
  uint32_t lak = btree_longest_allowed_key(f->bt_node_size);
  // Both sizes fixed gives their sum. Only the value fixed adds the longest allowed key, so
  // 16-byte values in 4096-byte nodes give 992. Otherwise the limit is the node less 160 bytes,
  // here 3936.
  if (f->bt_key_size && f->bt_val_size) return f->bt_key_size + f->bt_val_size;
  if (f->bt_val_size) {
    uint32_t k = (f->bt_key_size >= 1 && f->bt_key_size <= lak) ? f->bt_key_size : lak;
    return f->bt_val_size + k;
  }
  return f->bt_node_size > 160 ? f->bt_node_size - 160 : 0;
}

uint32_t btree_fixed_natural_slots(const bt_fixed* f, bool leaf) {
  uint32_t vs = leaf ? f->bt_val_size : 8;
  uint32_t per = f->bt_key_size + vs + 4;
  if (f->bt_node_size <= BTN_HDR_SIZE) return 0;
  // The even count makes the 4-byte slots fill a multiple of 8 bytes, so the key area after them
  // starts 8-byte aligned. With 16-byte keys and 8-byte values, 4040 / 28 gives 144 slots.
  return ((f->bt_node_size - BTN_HDR_SIZE) / per) & ~1u;
}

int btree_entry_size_check(const bt_fixed* f, uint32_t klen, uint32_t vlen) {
  bool nvo = f->bt_flags & BTF_NO_VALUE_OK;
  if (f->bt_key_size && klen != f->bt_key_size) return ORV_EINVAL;
  // Trees that allow missing values accept length 0 and the 0xfffe marker even where the value
  // size is fixed.
  if (f->bt_val_size && vlen != f->bt_val_size && !(nvo && (vlen == 0 || vlen == BT_VAL_NONE)))
    return ORV_EINVAL;
  if (!f->bt_key_size && klen > btree_longest_allowed_key(f->bt_node_size)) return ORV_EINVAL;
  if (vlen > 0xffff) return ORV_EINVAL;
  if (bt_entry_bytes(f, klen, vlen) > btree_largest_entry(f)) return ORV_ERANGE;
  return 0;
}

// ---- init, validation, open ----------------------------------------------------------
int btree_node_init(uint8_t* buf, uint32_t size, const btree_node_init_params* p) {
  const bt_fixed* f = &p->fixed;
  bool leaf = p->flags & BTN_LEAF;
  bool root = p->flags & BTN_ROOT;
  uint32_t vs = leaf ? f->bt_val_size : 8;
  uint16_t flags = p->flags & (BTN_ROOT | BTN_LEAF);
  uint32_t toc;
  // Index nodes have 8-byte child ids as values, so a tree with fixed keys but variable values has
  // 4-byte slots in its index nodes and 8-byte slots in its leaves.
  if (f->bt_key_size && vs) {
    flags |= BTN_FIXED_KV;
    toc = btree_fixed_natural_slots(f, leaf) * 4;
  } else {
    toc = 8 * 8;
  }
  uint32_t data = size - BTN_HDR_SIZE - (root ? BTREE_INFO_SIZE : 0);
  if (toc > data) toc = data & ~7u;
  st16(buf + BTO_FLAGS, flags);
  st16(buf + BTO_LEVEL, p->level);
  st32(buf + BTO_NKEYS, 0);
  st16(buf + BTO_TABLE_OFF, 0);
  st16(buf + BTO_TABLE_LEN, static_cast<uint16_t>(toc));
  st16(buf + BTO_FREE_OFF, 0);
  st16(buf + BTO_FREE_LEN, static_cast<uint16_t>(data - toc));
  st16(buf + BTO_KFL_OFF, BTOFF_INVALID);
  st16(buf + BTO_KFL_LEN, 0);
  st16(buf + BTO_VFL_OFF, BTOFF_INVALID);
  st16(buf + BTO_VFL_LEN, 0);
  // Only the first 16 bytes of the info block are written. The longest sizes and the two counts
  // keep what the buffer held, so btn_reinit can reformat a root without losing them.
  if (root) {
    uint8_t* info = buf + size - BTREE_INFO_SIZE;
    st32(info + 0, f->bt_flags);
    st32(info + 4, f->bt_node_size);
    st32(info + 8, f->bt_key_size);
    st32(info + 12, f->bt_val_size);
  }
  return 0;
}

int btree_node_validate(const uint8_t* buf, uint32_t size, uint32_t obj_type,
                        uint32_t expected_size, uint32_t expected_level, uint32_t block_size) {
  // Sizes up to 136 are refused, so the header and info sizes can be subtracted from the size
  // below without wrapping.
  if (size <= 96 + BTREE_INFO_SIZE || size > 65536 || size % 8) return bt_corruption_detected();
  if (expected_size && expected_size != size) return bt_corruption_detected();
  if (block_size && size % block_size) return bt_corruption_detected();
  uint32_t htype = ld32(buf + BTO_TYPE) & 0xffff;
  uint16_t flags = ld16(buf + BTO_FLAGS);
  uint16_t level = ld16(buf + BTO_LEVEL);
  bool fixed = flags & BTN_FIXED_KV;
  if (htype != obj_type) return bt_corruption_detected();
  if (obj_type == BT_OBJ_TYPE_BTREE) {
    if (!(flags & BTN_ROOT)) return bt_corruption_detected();
    const uint8_t* info = buf + size - BTREE_INFO_SIZE;
    uint32_t ns = ld32(info + 4), ks = ld32(info + 8), vs = ld32(info + 12);
    if (ns != size) return bt_corruption_detected();
    if (ks > size / 3) return bt_corruption_detected();
    uint64_t limit = static_cast<uint64_t>(size) - ks - 100 - (fixed ? 0 : 4);
    if (vs >= limit) return bt_corruption_detected();
  } else if (obj_type == BT_OBJ_TYPE_BTREE_NODE) {
    if (flags & BTN_ROOT) return bt_corruption_detected();
  } else {
    return bt_corruption_detected();
  }
  if (expected_level != BTN_LEVEL_UNKNOWN && expected_level != level)
    return bt_corruption_detected();
  if ((flags & BTN_LEAF) && level != 0) return bt_corruption_detected();
  if (!(flags & BTN_LEAF) && level == 0) return bt_corruption_detected();
  if (level > BTN_MAX_LEVEL) return bt_corruption_detected();
  uint32_t data = size - BTN_HDR_SIZE - ((flags & BTN_ROOT) ? BTREE_INFO_SIZE : 0);
  uint32_t toc = ld16(buf + BTO_TABLE_LEN);
  uint32_t esz = fixed ? 4 : 8;
  if (toc % esz) return bt_corruption_detected();
  if (ld16(buf + BTO_TABLE_OFF) != 0) return bt_corruption_detected();
  if (toc > data) return bt_corruption_detected();
  // Each counted entry must have its slot inside the table; btn_toc_get depends on this, as it
  // indexes without a check.
  if (toc / esz < ld32(buf + BTO_NKEYS)) return bt_corruption_detected();
  uint32_t after = data - toc;
  uint32_t fo = ld16(buf + BTO_FREE_OFF), fl = ld16(buf + BTO_FREE_LEN);
  if (fo > after) return bt_corruption_detected();
  // Both fields are 16 bits wide, so the 32-bit sum cannot wrap. Passing here keeps
  // btn_val_area_size from going below zero.
  if (fo + fl > after) return bt_corruption_detected();
  // Free-list totals larger than the areas they live in cannot come from a sound node.
  if (ld16(buf + BTO_KFL_LEN) > fo) return bt_corruption_detected();
  if (ld16(buf + BTO_VFL_LEN) > after - fo - fl) return bt_corruption_detected();
  return 0;
}

void btree_node_view_refresh(btree_node_t* n) {
  // Key pointers move with the table length, while the value end depends only on the node size and
  // the root flag. The fixed sizes and the comparator are left alone.
  n->v.node = n->buf;
  n->v.toc = n->buf + BTN_HDR_SIZE;
  n->v.keys = n->v.toc + btn_toc_len(n);
  n->v.vals = n->buf + n->size - (btn_is_root(n) ? BTREE_INFO_SIZE : 0);
  n->v.info = btn_is_root(n) ? n->buf + n->size - BTREE_INFO_SIZE : nullptr;
}

int btree_node_open(btree_node_t* n, const btree_node_init_params* p, uint32_t expected_size,
                    uint32_t expected_level, uint32_t block_size) {
  uint32_t type = n->type & 0xffff;
  int err = btree_node_validate(n->buf, n->size, type, expected_size, expected_level, block_size);
  if (err) return err;
  // Applied first so that a root can replace the sizes with those in its own info block; the
  // comparator from p stays in use for roots too.
  if (p) {
    n->v.fixed = p->fixed;
    n->v.cmp = p->cmp;
  }
  btree_node_view_refresh(n);
  if (n->v.info) {
    n->v.fixed.bt_flags = ld32(n->v.info + 0);
    n->v.fixed.bt_node_size = ld32(n->v.info + 4);
    n->v.fixed.bt_key_size = ld32(n->v.info + 8);
    n->v.fixed.bt_val_size = ld32(n->v.info + 12);
  } else if (p && p->fixed.bt_node_size != n->size) {
    return bt_corruption_detected();
  }
  // Placeholder slots exist only inside one edit; a node read with them is damaged.
  if (btn_flags(n) & BTN_PLACEHOLDERS) return bt_corruption_detected();
  // Fixed slots hold no lengths, so both sizes must be known and nonzero. With no p and no info
  // block there is nothing to test.
  if (btn_is_fixed(n) && (p || n->v.info)) {
    if (n->v.fixed.bt_key_size == 0) return bt_corruption_detected();
    if (btn_is_leaf(n) && n->v.fixed.bt_val_size == 0) return bt_corruption_detected();
  }
  return 0;
}

// ---- accessors -----------------------------------------------------------------------
bt_toc_slot btn_toc_get(const btree_node_t* n, uint32_t idx) {
  const uint8_t* t = n->v.toc;
  bt_toc_slot s;
  if (btn_is_fixed(n)) {
    // A fixed slot is just two offsets. The lengths come from the tree, unless the value offset is
    // one of the two markers, which stand for an empty and a missing value.
    s.koff = ld16(t + idx * 4);
    s.voff = ld16(t + idx * 4 + 2);
    s.klen = static_cast<uint16_t>(n->v.fixed.bt_key_size);
    uint32_t vs = btn_is_leaf(n) ? n->v.fixed.bt_val_size : 8;
    s.vlen = static_cast<uint16_t>(vs);
    if (s.voff == BTOFF_INVALID) s.vlen = 0;
    if (s.voff == BTOFF_NOVALUE) s.vlen = BT_VAL_NONE;
  } else {
    s.koff = ld16(t + idx * 8);
    s.klen = ld16(t + idx * 8 + 2);
    s.voff = ld16(t + idx * 8 + 4);
    s.vlen = ld16(t + idx * 8 + 6);
  }
  return s;
}

void btn_toc_put(btree_node_t* n, uint32_t idx, const bt_toc_slot& s) {
  uint8_t* t = n->v.toc;
  if (btn_is_fixed(n)) {
    st16(t + idx * 4, s.koff);
    st16(t + idx * 4 + 2, s.voff);
  } else {
    st16(t + idx * 8, s.koff);
    st16(t + idx * 8 + 2, s.klen);
    st16(t + idx * 8 + 4, s.voff);
    st16(t + idx * 8 + 6, s.vlen);
  }
}

int btn_check_key_loc(const btree_node_t* n, uint32_t koff, uint32_t klen) {
  uint32_t fo = ld16(n->buf + BTO_FREE_OFF);
  uint32_t L = bt_round(&n->v.fixed, klen);
  if (klen == 0) return koff <= fo ? 0 : bt_corruption_detected();
  // The first test keeps fo - koff from wrapping. With 32 key bytes in use, a 13-byte key rounded
  // to 16 passes at offset 16, but offset 24 leaves only 8 and fails.
  if (koff < fo && fo - koff >= L) return 0;
  return bt_corruption_detected();
}

int btn_check_val_loc(const btree_node_t* n, uint32_t voff, uint32_t vlen) {
  if (voff == BTOFF_INVALID || voff == BTOFF_NOVALUE) {
    // The markers are legal only in leaves of trees that allow missing values. Elsewhere an empty
    // value is offset 0 with length 0, which passes the test further down.
    if (!(n->v.fixed.bt_flags & BTF_NO_VALUE_OK) || !btn_is_leaf(n))
      return bt_corruption_detected();
    if (vlen != 0 && vlen != BT_VAL_NONE) return bt_corruption_detected();
    return 0;
  }
  if (vlen == BT_VAL_NONE) return bt_corruption_detected();
  uint32_t L = bt_round(&n->v.fixed, vlen);
  // A value starts voff bytes before the value end and runs toward it, so its offset must be at
  // least its rounded length: 12 bytes rounded to 16 need offset 16 or more.
  if (voff <= btn_val_area_size(n) && voff >= L) return 0;
  return bt_corruption_detected();
}

int btree_node_get_key(const btree_node_t* n, uint32_t idx, const uint8_t** key, uint32_t* len) {
  if (idx >= btn_nkeys(n)) return ORV_EINVAL;
  bt_toc_slot s = btn_toc_get(n, idx);
  if (s.koff == BTOFF_INVALID) {
    if (!(btn_flags(n) & BTN_PLACEHOLDERS)) return bt_corruption_detected();
    *key = nullptr;
    *len = 0;
    return 0;
  }
  int err = btn_check_key_loc(n, s.koff, s.klen);
  if (err) return err;
  *key = n->v.keys + s.koff;
  *len = s.klen;
  return 0;
}

int btree_node_get_val(const btree_node_t* n, uint32_t idx, const uint8_t** val, uint32_t* len) {
  if (idx >= btn_nkeys(n)) return ORV_EINVAL;
  bt_toc_slot s = btn_toc_get(n, idx);
  int err = btn_check_val_loc(n, s.voff, s.vlen);
  if (err) return err;
  // An empty value stored at offset 0 takes the last branch and yields a non-null pointer to the
  // value end, so empty values have to be told by their length.
  if (s.voff == BTOFF_INVALID) {
    *val = nullptr;
    *len = 0;
  } else if (s.voff == BTOFF_NOVALUE) {
    *val = nullptr;
    *len = BT_VAL_NONE;
  } else {
    *val = n->v.vals - s.voff;
    *len = s.vlen;
  }
  return 0;
}

int btree_node_child_id(const btree_node_t* n, uint32_t idx, uint64_t* oid) {
  if (btn_is_leaf(n)) return ORV_EINVAL;
  const uint8_t* v;
  uint32_t len;
  int err = btree_node_get_val(n, idx, &v, &len);
  if (err) return err;
  // A variable index node takes the length from its slot, so it must be proved to be 8 before the
  // id is read.
  if (len != 8 || !v) return bt_corruption_detected();
  *oid = ld64(v);
  return 0;
}

uint32_t btree_node_longest_key(const btree_node_t* n) {
  if (btn_is_fixed(n)) return n->v.fixed.bt_key_size;
  uint32_t m = 0, cnt = btn_nkeys(n);
  for (uint32_t i = 0; i < cnt; i++) {
    bt_toc_slot s = btn_toc_get(n, i);
    if (s.klen > m) m = s.klen;
  }
  return m;
}

// ---- search --------------------------------------------------------------------------
int btree_key_cmp(const btree_node_t* n, const void* a, uint32_t alen, const void* b, uint32_t blen,
                  int* result) {
  // Integer keys compare as unsigned 64-bit numbers loaded from little-endian bytes; a byte-wise
  // compare would put 256 before 1.
  if (n->v.fixed.bt_flags & BTF_INT_KEYS) {
    if (alen != 8 || blen != 8) return ORV_EINVAL;
    uint64_t x = ld64(static_cast<const uint8_t*>(a)), y = ld64(static_cast<const uint8_t*>(b));
    *result = x < y ? -1 : (x > y ? 1 : 0);
    return 0;
  }
  if (!n->v.cmp) return ORV_EINVAL;
  return n->v.cmp(n->owner, a, alen, b, blen, result);
}

int btree_node_search(const btree_node_t* n, const void* key, uint32_t klen, bool* found,
                      uint32_t* idx) {
  *found = false;
  *idx = 0;
  int64_t cnt = btn_nkeys(n);
  // An empty node answers position 0 with success, before the key length or the comparator is
  // looked at.
  if (cnt == 0) return 0;
  const bt_fixed* f = &n->v.fixed;
  const bool int_keys = f->bt_flags & BTF_INT_KEYS;
  if (int_keys && klen != 8) return ORV_EINVAL;
  if (!int_keys && !n->v.cmp) return ORV_EINVAL;
  // The per-probe work is hoisted: slot kind, key-area bounds and rounding are read once; the
  // location of every probed key is still checked before it is used.
  const uint16_t flags = btn_flags(n);
  const bool fixed = flags & BTN_FIXED_KV;
  const bool placeholders = flags & BTN_PLACEHOLDERS;
  const uint32_t fo = ld16(n->buf + BTO_FREE_OFF);
  const uint32_t mask = (f->bt_flags & BTF_UNALIGNED) ? 0u : 7u;
  const uint8_t* toc = n->v.toc;
  const uint8_t* keys = n->v.keys;
  const uint32_t fixed_klen = f->bt_key_size;
  const uint64_t ikey = int_keys ? ld64(static_cast<const uint8_t*>(key)) : 0;
  // lo <= hi holds on every pass, since each exit below is taken before the range could become
  // empty. Among 10, 20, 30, a search for 25 probes 20, then 30, and returns position 2; a search
  // for 35 returns 3.
  int64_t lo = 0, hi = cnt - 1;
  for (;;) {
    int64_t mid = (lo + hi) / 2;
    uint32_t koff, kl;
    if (fixed) {
      koff = ld16(toc + mid * 4);
      kl = fixed_klen;
    } else {
      koff = ld16(toc + mid * 8);
      kl = ld16(toc + mid * 8 + 2);
    }
    if (koff == BTOFF_INVALID) {
      if (!placeholders) return bt_corruption_detected();
      kl = 0;
    } else {
      uint32_t L = (kl + mask) & ~mask;
      if (kl ? !(koff < fo && fo - koff >= L) : koff > fo) return bt_corruption_detected();
    }
    const uint8_t* k = keys + koff;
    int r;
    if (int_keys) {
      if (kl != 8 || koff == BTOFF_INVALID) return ORV_EINVAL;
      uint64_t y = ld64(k);
      r = ikey < y ? -1 : (ikey > y ? 1 : 0);
    } else {
      // A placeholder has no usable offset, so the comparator gets the start of the key area with
      // length 0 rather than a pointer past the node.
      int err = n->v.cmp(n->owner, key, klen, koff == BTOFF_INVALID ? keys : k, kl, &r);
      if (err) return err;
    }
    if (r == 0) {
      *found = true;
      *idx = static_cast<uint32_t>(mid);
      return 0;
    }
    if (r > 0) {
      if (mid == hi) {
        *idx = static_cast<uint32_t>(mid + 1);
        return 0;
      }
      lo = mid + 1;
    } else {
      if (lo == mid) {
        *idx = static_cast<uint32_t>(lo);
        return 0;
      }
      hi = mid - 1;
    }
  }
}

int btree_node_search_le(const btree_node_t* n, const void* key, uint32_t klen, bool* found,
                         uint32_t* idx) {
  int err = btree_node_search(n, key, klen, found, idx);
  if (err) return err;
  // Between 20 and 30 in 10, 20, 30 the position 2 becomes 1. Index 0 with found false is
  // ambiguous: the node may be empty, the key may precede entry 0, or it may fall between entries
  // 0 and 1.
  if (!*found && *idx > 0) (*idx)--;
  return 0;
}

// ---- btree_info ----------------------------------------------------------------------
btree_info_counts btree_info_get(const btree_node_t* root) {
  const uint8_t* i = root->v.info;
  btree_info_counts c{};
  if (!i) return c;
  c.longest_key = ld32(i + 16);
  c.longest_val = ld32(i + 20);
  c.key_count = __atomic_load_n(reinterpret_cast<const uint64_t*>(i + 24), __ATOMIC_RELAXED);
  c.node_count = __atomic_load_n(reinterpret_cast<const uint64_t*>(i + 32), __ATOMIC_RELAXED);
  return c;
}

void btree_info_set_longest(btree_node_t* root, uint32_t lk, uint32_t lv) {
  if (!root->v.info) return;
  st32(root->v.info + 16, lk);
  st32(root->v.info + 20, lv);
}

void btree_info_add_keys(btree_node_t* root, int64_t d) {
  // A negative d becomes its two's complement, so the addition wraps around into a subtraction: -1
  // lowers the count by one.
  if (root->v.info)
    __atomic_fetch_add(reinterpret_cast<uint64_t*>(root->v.info + 24), static_cast<uint64_t>(d),
                       __ATOMIC_RELAXED);
}

void btree_info_add_nodes(btree_node_t* root, int64_t d) {
  if (root->v.info)
    __atomic_fetch_add(reinterpret_cast<uint64_t*>(root->v.info + 32), static_cast<uint64_t>(d),
                       __ATOMIC_RELAXED);
}

void btree_info_set_counts(btree_node_t* root, uint64_t keys, uint64_t nodes) {
  if (!root->v.info) return;
  // Replaces the counts outright, so no atomic add may be under way at the same time, or it could
  // be lost.
  st64(root->v.info + 24, keys);
  st64(root->v.info + 32, nodes);
}
