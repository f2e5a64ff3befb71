// Node space and entry editing. See btree_node_edit.h.
#include "container/tree/btree_node_edit.h"

#include <climits>
#include <cstring>
#include <vector>

#include "container/tree/btree_le.h"
#include "container/tree/btree_store.h"

using namespace velk_tree;

namespace {

// Changes the entries of one node and manages the space they take. Room for a key or value comes
// from a free list threaded through freed bytes, else from the gap between the two areas; if that
// gap is short but enough bytes are free in total, the entries are repacked through a scratch
// buffer. A table resize moves the key area but keeps offsets valid, while a repack assigns new
// ones, so pointers go stale after either and slot copies after a repack. The entry edits mark the
// node dirty; the space and table helpers do not.
uint16_t hdr(const btree_node_t* n, uint32_t off) { return ld16(n->buf + off); }
void set_hdr(btree_node_t* n, uint32_t off, uint32_t v) {
  st16(n->buf + off, static_cast<uint16_t>(v));
}
uint32_t after_toc(const btree_node_t* n) { return btn_data_size(n) - btn_toc_len(n); }
bool nvo(const btree_node_t* n) { return n->v.fixed.bt_flags & BTF_NO_VALUE_OK; }

// Offset of a value without bytes: 0xfffe for "no value"; an empty value is 0xffff where the
// tree allows it and offset 0 (length 0 at the value end) elsewhere.
uint16_t novalue_off(const btree_node_t* n, uint32_t vlen) {
  if (vlen == BT_VAL_NONE) return BTOFF_NOVALUE;
  return nvo(n) && btn_is_leaf(n) ? BTOFF_INVALID : 0;
}
uint16_t novalue_len(uint32_t vlen) { return vlen == BT_VAL_NONE ? BT_VAL_NONE : 0; }

void mark_dirty(btree_node_t* n, uint64_t txid) {
  if (n->store) n->store->dirty(n, txid);
}

// Byte position of a piece of the given kind, or null when it lies outside its area.
uint8_t* piece_at(btree_node_t* n, int kind, uint32_t off, uint32_t need) {
  if (kind == BT_SPACE_KEY) {
    // A key piece runs up from off. A value piece starts off bytes before the value end and runs
    // toward it, so offset 24 with 16 bytes needed stops 8 bytes short of that end.
    if (off + need > hdr(n, BTO_FREE_OFF)) return nullptr;
    return n->v.keys + off;
  }
  uint32_t vsize = btn_val_area_size(n);
  if (off > vsize || off < need) return nullptr;
  return n->v.vals - off;
}

uint32_t list_head_off(int kind) { return kind == BT_SPACE_KEY ? BTO_KFL_OFF : BTO_VFL_OFF; }
uint32_t list_len_off(int kind) { return kind == BT_SPACE_KEY ? BTO_KFL_LEN : BTO_VFL_LEN; }

// First fit in the kind's free list. found: piece offset, its predecessor (0xffff = head).
int find_piece(btree_node_t* n, int kind, uint32_t R, bool* found, uint32_t* cur_out,
               uint32_t* prev_out) {
  *found = false;
  uint32_t cur = hdr(n, list_head_off(kind)), prev = BTOFF_INVALID;
  // A piece keeps its next offset and its length, 2 bytes each, in its own first 4 bytes. Pieces
  // of at least 4 bytes cannot outnumber a quarter of the data bytes, so a longer walk means the
  // list runs in a circle.
  uint32_t bound = btn_data_size(n) / 4 + 1;
  while (cur != BTOFF_INVALID) {
    if (bound-- == 0) return bt_corruption_detected();
    // The 4 header bytes are checked before the length is read from them, and the whole piece once
    // that length is known.
    uint8_t* p = piece_at(n, kind, cur, 4);
    if (!p) return bt_corruption_detected();
    uint32_t plen = ld16(p + 2);
    if (plen < 4 || !piece_at(n, kind, cur, plen)) return bt_corruption_detected();
    if (plen >= R) {
      *found = true;
      *cur_out = cur;
      *prev_out = prev;
      return 0;
    }
    prev = cur;
    cur = ld16(p);
  }
  return 0;
}

void link_prev(btree_node_t* n, int kind, uint32_t prev, uint32_t next) {
  if (prev == BTOFF_INVALID)
    set_hdr(n, list_head_off(kind), next);
  else
    st16(piece_at(n, kind, prev, 4), static_cast<uint16_t>(next));
}

// One entry to place while rebuilding a node.
struct ent {
  // k and v point into the buffer of the node that was read, so that node must stay as it is until
  // rebuild has copied the bytes.
  const uint8_t* k;
  uint32_t klen;
  const uint8_t* v;
  uint32_t vlen;  // 0 with v null: empty value; 0xfffe: no value
  bool placeholder;
};

int read_entry(const btree_node_t* n, uint32_t i, ent* e) {
  bt_toc_slot s = btn_toc_get(n, i);
  bool ph = btn_flags(n) & BTN_PLACEHOLDERS;
  e->placeholder = false;
  if (s.koff == BTOFF_INVALID) {
    if (!ph) return bt_corruption_detected();
    e->k = nullptr;
    e->klen = 0;
    e->placeholder = true;
  } else {
    int err = btn_check_key_loc(n, s.koff, s.klen);
    if (err) return err;
    e->k = n->v.keys + s.koff;
    e->klen = s.klen;
  }
  if (s.voff == BTOFF_INVALID || s.voff == BTOFF_NOVALUE) {
    // A value held as a placeholder would fail the location check in a tree that does not allow
    // missing values, so the check is skipped and the value reads as empty.
    if (!(ph && s.voff == BTOFF_INVALID)) {
      int err = btn_check_val_loc(n, s.voff, s.vlen);
      if (err) return err;
    }
    e->v = nullptr;
    e->vlen = s.voff == BTOFF_NOVALUE ? BT_VAL_NONE : 0;
  } else {
    int err = btn_check_val_loc(n, s.voff, s.vlen);
    if (err) return err;
    e->v = n->v.vals - s.voff;
    e->vlen = s.vlen;
  }
  return 0;
}

int read_entries(const btree_node_t* n, uint32_t from, uint32_t to, std::vector<ent>* out) {
  for (uint32_t i = from; i < to; i++) {
    ent e;
    int err = read_entry(n, i, &e);
    if (err) return err;
    out->push_back(e);
  }
  return 0;
}

// Builds n's contents from entries in a fresh buffer and installs it. n is unchanged on error.
int rebuild(btree_node_t* n, const std::vector<ent>& es, uint32_t extra_slots, uint64_t txid) {
  // One scratch buffer per thread; never handed out, cleared before every use.
  thread_local std::vector<uint8_t> nb;
  if (nb.size() < n->size) nb.resize(n->size);
  memset(nb.data(), 0, n->size);
  memcpy(nb.data(), n->buf, 32);
  btree_node_t t = *n;
  t.buf = nb.data();
  uint16_t flags = btn_flags(n);
  btree_node_init_params p{n->v.fixed, n->v.cmp,
                           static_cast<uint16_t>(flags & (BTN_ROOT | BTN_LEAF)), btn_level(n)};
  btree_node_init(t.buf, t.size, &p);
  if (flags & BTN_ROOT)
    memcpy(t.buf + t.size - BTREE_INFO_SIZE, n->v.info, BTREE_INFO_SIZE - BTREE_INFO_COUNTS_SIZE);
  // Keep the kind of the table of contents the node had.
  if ((flags & BTN_FIXED_KV) != (btn_flags(&t) & BTN_FIXED_KV)) {
    // btree_node_init picks 4-byte slots whenever it knows both sizes. A node that had 8-byte
    // slots goes back to them here, with the initial 64-byte table and the gap worked out again.
    if (!(flags & BTN_FIXED_KV)) {
      st16(t.buf + BTO_FLAGS, btn_flags(&t) & ~BTN_FIXED_KV);
      uint32_t data = btn_data_size(&t);
      st16(t.buf + BTO_TABLE_LEN, 64);
      st16(t.buf + BTO_FREE_LEN, static_cast<uint16_t>(data - 64));
    } else {
      return bt_corruption_detected();
    }
  }
  // btree_node_init keeps only the root and leaf bits, so the placeholder bit has to be carried
  // over, or read_entry would later take the marked slot for damage.
  st16(t.buf + BTO_FLAGS, btn_flags(&t) | (flags & BTN_PLACEHOLDERS));
  btree_node_view_refresh(&t);
  uint32_t count = static_cast<uint32_t>(es.size());
  uint32_t esz = btn_toc_entry_size(&t);
  uint32_t slots = btree_node_toc_capacity(&t, count + extra_slots);
  if (btn_toc_resizable(&t)) {
    int err = btn_toc_resize(&t, slots * esz);
    if (err) return err;
  } else if (btn_toc_slots(&t) < count) {
    return ORV_ENOSPC;
  }
  for (uint32_t i = 0; i < count; i++) {
    const ent& e = es[i];
    bt_toc_slot s{BTOFF_INVALID, 0, BTOFF_INVALID, 0};
    if (e.k) {
      uint32_t R = bt_round(&t.v.fixed, e.klen);
      if (hdr(&t, BTO_FREE_LEN) < R) return ORV_ENOSPC;
      s.koff = hdr(&t, BTO_FREE_OFF);
      s.klen = static_cast<uint16_t>(e.klen);
      memcpy(t.v.keys + s.koff, e.k, e.klen);
      set_hdr(&t, BTO_FREE_OFF, s.koff + R);
      set_hdr(&t, BTO_FREE_LEN, hdr(&t, BTO_FREE_LEN) - R);
    } else if (!e.placeholder) {
      s.koff = 0;  // an entry stored without key bytes
    }
    // (a placeholder keeps key offset 0xffff)
    if (e.v) {
      uint32_t R = bt_round(&t.v.fixed, e.vlen);
      uint32_t gl = hdr(&t, BTO_FREE_LEN);
      if (gl < R) return ORV_ENOSPC;
      uint32_t nl = gl - R;
      // The offset is the size of the value area once R bytes have joined it. With 3976 bytes
      // after the table, 32 key bytes and a gap of 3944, a 16-byte value leaves a gap of 3928 and
      // gets offset 3976 - 32 - 3928 = 16.
      s.voff = static_cast<uint16_t>(after_toc(&t) - hdr(&t, BTO_FREE_OFF) - nl);
      s.vlen = static_cast<uint16_t>(e.vlen);
      set_hdr(&t, BTO_FREE_LEN, nl);
      memcpy(t.v.vals - s.voff, e.v, e.vlen);
    } else {
      s.voff = e.placeholder ? BTOFF_INVALID : novalue_off(&t, e.vlen);
      s.vlen = novalue_len(e.vlen);
    }
    btn_toc_put(&t, i, s);
  }
  st32(t.buf + BTO_NKEYS, count);
  // Comes last, since the entries may point into this very buffer.
  memcpy(n->buf, t.buf, btn_plain_bytes(n));
  btree_node_view_refresh(n);
  mark_dirty(n, txid);
  return 0;
}

}  // namespace

// Where values cannot be missing, each fixed entry takes the same room and the natural slot count
// is enough. Where they can, more entries may fit and the table has to grow.
bool btn_toc_resizable(const btree_node_t* n) { return !btn_is_fixed(n) || nvo(n); }

uint32_t btree_node_toc_capacity(const btree_node_t* n, uint32_t nk) {
  uint32_t up = (nk + 7u) & ~7u;
  if (!btn_is_fixed(n)) return up < 8 ? 8 : up;
  if (!nvo(n)) return btn_toc_slots(n);
  uint32_t c = btree_fixed_natural_slots(&n->v.fixed, btn_is_leaf(n));
  // With 144 natural slots, 100 entries still get 144, and 145 entries get 152. A node with
  // variable slots starts at 8 and grows by eights, so 9 entries get 16.
  return nk > c ? up : c;
}

uint32_t btree_node_free_bytes(const btree_node_t* n) {
  // The list totals also count fragments too small to be on a list, which become usable again only
  // through a repack. The sum therefore says nothing about how much lies in one piece.
  uint32_t f = hdr(n, BTO_FREE_LEN) + hdr(n, BTO_KFL_LEN) + hdr(n, BTO_VFL_LEN);
  if (btn_toc_resizable(n)) {
    uint32_t need = btree_node_toc_capacity(n, btn_nkeys(n)) * btn_toc_entry_size(n);
    if (btn_toc_len(n) > need) f += btn_toc_len(n) - need;
  }
  return f;
}

bool btree_node_fits(const btree_node_t* n, uint32_t count, const uint32_t* klens,
                     const uint32_t* vlens, uint32_t extra_k, uint32_t extra_v, int* toc_growth) {
  uint32_t nk = btn_nkeys(n), esz = btn_toc_entry_size(n), toc = btn_toc_len(n);
  uint64_t s0, s1;
  if (btn_is_fixed(n) && !nvo(n)) {
    if (btn_toc_slots(n) < nk + count) {
      if (toc_growth) *toc_growth = INT_MAX;
      return false;
    }
    s0 = s1 = btn_toc_slots(n);
  } else {
    s0 = btree_node_toc_capacity(n, nk);
    s1 = btree_node_toc_capacity(n, nk + count);
  }
  int64_t growth = static_cast<int64_t>(s1 * esz) - toc;
  if (growth < 0) growth = 0;
  if (toc_growth) *toc_growth = static_cast<int>(growth);
  // Table bytes the present entries do not need count as available. A full 8-slot variable table
  // that takes one more entry has none spare, and its growth to 16 slots adds 64 bytes to the
  // need.
  int64_t spare = static_cast<int64_t>(toc) - static_cast<int64_t>(s0 * esz);
  if (spare < 0 || !btn_toc_resizable(n)) spare = 0;
  uint64_t avail = static_cast<uint64_t>(hdr(n, BTO_FREE_LEN)) + hdr(n, BTO_KFL_LEN) +
                   hdr(n, BTO_VFL_LEN) + static_cast<uint64_t>(spare);
  uint64_t need = static_cast<uint64_t>(extra_k) + extra_v + (s1 - s0) * esz;
  for (uint32_t i = 0; i < count; i++) need += bt_entry_bytes(&n->v.fixed, klens[i], vlens[i]);
  return avail >= need;
}

bool btn_packed_fits(const btree_node_t* n, uint32_t count, uint64_t bytes) {
  // Asks whether count entries would fit an empty node of n's kind; the entries n holds now play
  // no part. bytes is added as given, without rounding.
  uint32_t esz = btn_toc_entry_size(n);
  uint64_t slots;
  if (btn_is_fixed(n) && !nvo(n)) {
    slots = btree_fixed_natural_slots(&n->v.fixed, btn_is_leaf(n));
    if (count > slots) return false;
  } else {
    slots = btree_node_toc_capacity(n, count);
  }
  return slots * esz + bytes <= btn_data_size(n);
}

int btree_node_space_alloc(btree_node_t* n, int kind, uint32_t len, uint16_t* off) {
  uint32_t R = bt_round(&n->v.fixed, len);
  bool found;
  uint32_t cur, prev;
  int err = find_piece(n, kind, R, &found, &cur, &prev);
  if (err) return err;
  if (found) {
    uint8_t* p = piece_at(n, kind, cur, 4);
    uint32_t plen = ld16(p + 2), next = ld16(p);
    uint32_t total = hdr(n, list_len_off(kind));
    if (total < R) return bt_corruption_detected();
    uint32_t rem = plen - R;
    // A remainder under 5 bytes leaves the list with the piece but stays in the total, since only
    // R is taken off below. A repack wins it back.
    if (rem < 5) {
      link_prev(n, kind, prev, next);
    } else {
      // The piece is used from its low-address end. For a value piece at offset 48 with 40 bytes,
      // taking 16 returns 48 and leaves 24 bytes at offset 32.
      uint32_t roff = kind == BT_SPACE_KEY ? cur + R : cur - R;
      uint8_t* rp = piece_at(n, kind, roff, 4);
      st16(rp, static_cast<uint16_t>(next));
      st16(rp + 2, static_cast<uint16_t>(rem));
      link_prev(n, kind, prev, roff);
    }
    set_hdr(n, list_len_off(kind), total - R);
    *off = static_cast<uint16_t>(cur);
    return 0;
  }
  uint32_t gl = hdr(n, BTO_FREE_LEN), go = hdr(n, BTO_FREE_OFF);
  if (gl < R) return ORV_ENOSPC;
  // Keys take the low end of the gap, so its offset moves up. Values take the high end, where only
  // the gap length changes.
  if (kind == BT_SPACE_KEY) {
    *off = static_cast<uint16_t>(go);
    set_hdr(n, BTO_FREE_OFF, go + R);
    set_hdr(n, BTO_FREE_LEN, gl - R);
  } else {
    uint32_t nl = gl - R;
    *off = static_cast<uint16_t>(after_toc(n) - go - nl);
    set_hdr(n, BTO_FREE_LEN, nl);
  }
  return 0;
}

int btree_node_space_free(btree_node_t* n, int kind, uint32_t off, uint32_t len) {
  uint32_t R = bt_round(&n->v.fixed, len);
  if (R == 0) return 0;
  uint32_t total = hdr(n, list_len_off(kind)) + R;
  if (total > 0xffff) return bt_corruption_detected();
  // Shorter pieces, possible in unaligned trees, have no room for the list header and are only
  // counted in the total. Others go to the head of the list; neighbouring pieces are not merged.
  if (R >= 4) {
    uint8_t* p = piece_at(n, kind, off, R);
    if (!p) return bt_corruption_detected();
    st16(p, hdr(n, list_head_off(kind)));
    st16(p + 2, static_cast<uint16_t>(R));
    set_hdr(n, list_head_off(kind), off);
  }
  set_hdr(n, list_len_off(kind), total);
  return 0;
}

int btn_toc_resize(btree_node_t* n, uint32_t nb) {
  uint32_t old = btn_toc_len(n), fo = hdr(n, BTO_FREE_OFF), fl = hdr(n, BTO_FREE_LEN);
  if (nb == old) return 0;
  if (nb > old) {
    uint32_t d = nb - old;
    if (fl < d) return ORV_ENOSPC;
    // Key offsets count from the start of the key area and value offsets from the value end, so
    // the slots stay right after the move. The bytes that become table are cleared so that new
    // slots start as zeros.
    memmove(n->v.keys + d, n->v.keys, fo);
    memset(n->v.keys, 0, d);
    set_hdr(n, BTO_FREE_LEN, fl - d);
  } else {
    uint32_t d = old - nb;
    if (nb < btn_nkeys(n) * btn_toc_entry_size(n)) return ORV_EINVAL;
    memmove(n->v.keys - d, n->v.keys, fo);
    set_hdr(n, BTO_FREE_LEN, fl + d);
  }
  set_hdr(n, BTO_TABLE_LEN, nb);
  btree_node_view_refresh(n);
  return 0;
}

int btree_node_insert_internal(btree_node_t* n, uint32_t idx, const void* key, uint32_t klen,
                               const void* val, uint32_t vlen, uint64_t txid) {
  // key and val must not point into n, because a repack or table growth can move those bytes
  // before they are copied at the end. The caller also answers for idx, as key order is not
  // checked here.
  uint32_t nk = btn_nkeys(n);
  if (idx > nk) return ORV_EINVAL;
  bool has_key = key && klen > 0;
  bool has_val = val && vlen != BT_VAL_NONE && vlen != 0;
  uint32_t kl = has_key ? klen : 0;
  uint32_t vl = has_val ? vlen : 0;
  int growth;
  if (!btree_node_fits(n, 1, &kl, &vl, 0, 0, &growth)) return ORV_ENOSPC;
  uint32_t Rk = bt_round(&n->v.fixed, kl), Rv = bt_round(&n->v.fixed, vl);
  bool kf = false, vf = false;
  uint32_t c, p;
  int err;
  // Both lists are only searched here, before anything changes, to learn how much the gap has to
  // supply. Key and value use separate lists, so taking one piece cannot spoil the other result.
  if (has_key && (err = find_piece(n, BT_SPACE_KEY, Rk, &kf, &c, &p))) return err;
  if (has_val && (err = find_piece(n, BT_SPACE_VAL, Rv, &vf, &c, &p))) return err;
  uint32_t need = (has_key && !kf ? Rk : 0) + (has_val && !vf ? Rv : 0);
  // If the gap cannot hold the unmatched parts plus the table growth, a repack gathers the free
  // bytes and makes the extra slot in one go.
  if (hdr(n, BTO_FREE_LEN) < need + static_cast<uint32_t>(growth)) {
    if ((err = btree_node_compact(n, 1, txid))) return err;
  } else if (growth > 0) {
    if ((err = btn_toc_resize(n, btn_toc_len(n) + growth))) return err;
  }
  if (btn_toc_slots(n) < nk + 1) return ORV_ENOSPC;
  bt_toc_slot s{0, static_cast<uint16_t>(kl), BTOFF_INVALID, 0};
  uint16_t off;
  if (has_key) {
    if ((err = btree_node_space_alloc(n, BT_SPACE_KEY, kl, &off))) {
      BT_LOG("unable allocate space that should be there: %d\n", err);
      return err;
    }
    s.koff = off;
  }
  if (has_val) {
    if ((err = btree_node_space_alloc(n, BT_SPACE_VAL, vl, &off))) {
      BT_LOG("unable allocate space that should be there: %d\n", err);
      if (has_key) btree_node_space_free(n, BT_SPACE_KEY, s.koff, kl);
      return err;
    }
    s.voff = off;
    s.vlen = static_cast<uint16_t>(vl);
  } else {
    s.voff = novalue_off(n, vlen);
    s.vlen = novalue_len(vlen);
  }
  uint32_t esz = btn_toc_entry_size(n);
  memmove(n->v.toc + (idx + 1) * esz, n->v.toc + idx * esz, (nk - idx) * esz);
  st32(n->buf + BTO_NKEYS, nk + 1);
  btn_toc_put(n, idx, s);
  if (has_key) memcpy(n->v.keys + s.koff, key, kl);
  if (has_val) memcpy(n->v.vals - s.voff, val, vl);
  mark_dirty(n, txid);
  return 0;
}

int btree_node_entry_update(btree_node_t* n, uint32_t idx, bool upd_key, const void* key,
                            uint32_t klen, bool upd_val, const void* val, uint32_t vlen,
                            uint64_t txid) {
  if (idx >= btn_nkeys(n)) return ORV_EINVAL;
  bt_toc_slot s = btn_toc_get(n, idx);
  bool old_has_k = s.koff != BTOFF_INVALID;
  bool old_has_v = s.voff != BTOFF_INVALID && s.voff != BTOFF_NOVALUE && s.vlen != 0;
  int err;
  if (old_has_k && (err = btn_check_key_loc(n, s.koff, s.klen))) return err;
  if (!(btn_flags(n) & BTN_PLACEHOLDERS && s.voff == BTOFF_INVALID) &&
      (err = btn_check_val_loc(n, s.voff, s.vlen)))
    return err;
  if (btn_is_fixed(n) && upd_key && klen != n->v.fixed.bt_key_size) return ORV_EINVAL;
  // The new bytes may live in this very node: take copies first.
  std::vector<uint8_t> nk_copy, nv_copy;
  bool new_has_k = upd_key ? (key && klen > 0) : old_has_k;
  bool new_has_v = upd_val ? (val && vlen != 0 && vlen != BT_VAL_NONE) : old_has_v;
  if (upd_key && new_has_k)
    nk_copy.assign(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(key) + klen);
  if (upd_val && new_has_v)
    nv_copy.assign(static_cast<const uint8_t*>(val), static_cast<const uint8_t*>(val) + vlen);
  const bt_fixed* f = &n->v.fixed;
  uint32_t ok_len = old_has_k ? s.klen : 0, ov_len = old_has_v ? s.vlen : 0;
  bool key_same = !upd_key || (old_has_k == new_has_k && (!new_has_k || klen == s.klen));
  bool val_same = !upd_val || (old_has_v == new_has_v && (!new_has_v || vlen == s.vlen));
  // With unchanged lengths the bytes are overwritten in place, and no space is freed or searched.
  if (key_same && val_same) {
    if (upd_key && new_has_k) memcpy(n->v.keys + s.koff, nk_copy.data(), klen);
    if (upd_val && new_has_v) memcpy(n->v.vals - s.voff, nv_copy.data(), vlen);
    // The value had no bytes before and has none now, but it may change between empty and missing,
    // which only the slot tells.
    if (upd_val && !new_has_v) {
      s.voff = novalue_off(n, vlen);
      s.vlen = novalue_len(vlen);
      btn_toc_put(n, idx, s);
    }
    mark_dirty(n, txid);
    return 0;
  }
  int64_t growth = 0;
  // Counts rounded sizes: in an aligned tree a value going from 12 to 20 bytes grows by 24 - 16 =
  // 8. Growth beyond the free bytes is refused before anything has changed.
  if (!key_same)
    growth += static_cast<int64_t>(bt_round(f, new_has_k ? klen : 0)) - bt_round(f, ok_len);
  if (!val_same)
    growth += static_cast<int64_t>(bt_round(f, new_has_v ? vlen : 0)) - bt_round(f, ov_len);
  if (growth > static_cast<int64_t>(btree_node_free_bytes(n))) return ORV_ENOSPC;

  thread_local std::vector<uint8_t> snapshot;
  snapshot.assign(n->buf, n->buf + btn_plain_bytes(n));
  auto restore = [&](int e) {
    memcpy(n->buf, snapshot.data(), snapshot.size());
    btree_node_view_refresh(n);
    return e;
  };
  // Release the old space of each part that changes.
  if (!key_same && old_has_k && (err = btree_node_space_free(n, BT_SPACE_KEY, s.koff, s.klen)))
    return restore(err);
  if (!val_same && old_has_v && (err = btree_node_space_free(n, BT_SPACE_VAL, s.voff, s.vlen)))
    return restore(err);
  // The lists are searched after the old space was freed, so the entry can reuse its own former
  // room; what they cannot supply must come from the gap.
  uint32_t need = 0;
  bool kf = false, vf = false;
  uint32_t c, p;
  if (!key_same && new_has_k) {
    if ((err = find_piece(n, BT_SPACE_KEY, bt_round(f, klen), &kf, &c, &p))) return restore(err);
    if (!kf) need += bt_round(f, klen);
  }
  if (!val_same && new_has_v) {
    if ((err = find_piece(n, BT_SPACE_VAL, bt_round(f, vlen), &vf, &c, &p))) return restore(err);
    if (!vf) need += bt_round(f, vlen);
  }
  bool set_ph = false;
  if (hdr(n, BTO_FREE_LEN) < need) {
    // Repack with the changing parts of this slot held as placeholders.
    if (!(btn_flags(n) & BTN_PLACEHOLDERS)) {
      set_ph = true;
      st16(n->buf + BTO_FLAGS, btn_flags(n) | BTN_PLACEHOLDERS);
    }
    // Freed parts may now hold list headers, so the repack must not read them as key or value. The
    // markers make read_entry pass over them, while an unchanged part is carried along.
    bt_toc_slot ph = s;
    if (!key_same) ph.koff = BTOFF_INVALID, ph.klen = 0;
    if (!val_same) ph.voff = BTOFF_INVALID, ph.vlen = 0;
    btn_toc_put(n, idx, ph);
    if ((err = btree_node_compact(n, 0, txid))) return restore(err);
    // The repack gave the unchanged part a new offset, so the old slot copy is of no use.
    s = btn_toc_get(n, idx);
  }
  uint16_t off;
  if (!key_same) {
    if (new_has_k) {
      if ((err = btree_node_space_alloc(n, BT_SPACE_KEY, klen, &off))) {
        BT_LOG("unable allocate space that should be there: %d\n", err);
        return restore(err);
      }
      s.koff = off;
      s.klen = static_cast<uint16_t>(klen);
    } else {
      s.koff = 0;
      s.klen = 0;
    }
  }
  if (!val_same) {
    if (new_has_v) {
      if ((err = btree_node_space_alloc(n, BT_SPACE_VAL, vlen, &off))) {
        BT_LOG("unable allocate space that should be there: %d\n", err);
        return restore(err);
      }
      s.voff = off;
      s.vlen = static_cast<uint16_t>(vlen);
    } else {
      s.voff = novalue_off(n, vlen);
      s.vlen = novalue_len(vlen);
    }
  }
  btn_toc_put(n, idx, s);
  // The bit is cleared only if this call set it, so placeholders of an outer edit stay valid.
  if (set_ph) st16(n->buf + BTO_FLAGS, btn_flags(n) & ~BTN_PLACEHOLDERS);
  // Also covers a part that kept its length while the other changed; its slot still points at its
  // own space.
  if (upd_key && new_has_k) memcpy(n->v.keys + s.koff, nk_copy.data(), klen);
  if (upd_val && new_has_v) memcpy(n->v.vals - s.voff, nv_copy.data(), vlen);
  mark_dirty(n, txid);
  return 0;
}

int btree_node_key_update(btree_node_t* n, uint32_t idx, const void* key, uint32_t klen,
                          uint64_t txid) {
  return btree_node_entry_update(n, idx, true, key, klen, false, nullptr, 0, txid);
}

int btree_node_val_update(btree_node_t* n, uint32_t idx, const void* val, uint32_t vlen,
                          uint64_t txid) {
  return btree_node_entry_update(n, idx, false, nullptr, 0, true, val, vlen, txid);
}

int btree_node_insert(btree_node_t* n, const void* key, uint32_t klen, const void* val,
                      uint32_t vlen, uint64_t txid, uint32_t* idx, bool* found) {
  int err = btree_node_search(n, key, klen, found, idx);
  if (err) return err;
  // An equal key is written again along with the value, since a comparator may call keys equal
  // whose bytes differ.
  if (*found) return btree_node_entry_update(n, *idx, true, key, klen, true, val, vlen, txid);
  return btree_node_insert_internal(n, *idx, key, klen, val, vlen, txid);
}

int btree_node_remove(btree_node_t* n, uint32_t idx, bool keep_kind, uint64_t txid) {
  uint32_t nk = btn_nkeys(n);
  if (idx >= nk) return ORV_EINVAL;
  bt_toc_slot s = btn_toc_get(n, idx);
  // An entry with a bad location is still removed; its bytes are just not put on a list.
  if (s.koff != BTOFF_INVALID && btn_check_key_loc(n, s.koff, s.klen) == 0)
    btree_node_space_free(n, BT_SPACE_KEY, s.koff, s.klen);
  if (s.voff <= 0xfffd && btn_check_val_loc(n, s.voff, s.vlen) == 0)
    btree_node_space_free(n, BT_SPACE_VAL, s.voff, s.vlen);
  uint32_t esz = btn_toc_entry_size(n);
  memmove(n->v.toc + idx * esz, n->v.toc + (idx + 1) * esz, (nk - idx - 1) * esz);
  memset(n->v.toc + (nk - 1) * esz, 0, esz);
  st32(n->buf + BTO_NKEYS, nk - 1);
  nk--;
  if (btn_toc_resizable(n)) {
    uint32_t slots = btn_toc_slots(n);
    // Shrinks by 8 slots once 16 or more are unused, so 24 variable slots with 8 entries become
    // 16. The spare 8 keep the next insert from growing the table again. A fixed node is not cut
    // below its natural count.
    if (slots - nk > 15) {
      uint32_t ns = slots - 8;
      if (btn_is_fixed(n)) {
        uint32_t nat = btree_fixed_natural_slots(&n->v.fixed, btn_is_leaf(n));
        ns = slots <= nat ? slots : (ns < nat ? nat : ns);
      }
      btn_toc_resize(n, ns * esz);
    }
  }
  // An emptied index root turns into a leaf at level 0, unless the caller asks to keep its kind.
  if (btn_is_root(n) && nk == 0 && !keep_kind) btn_reinit(n, BTN_ROOT | BTN_LEAF, 0);
  mark_dirty(n, txid);
  return 0;
}

void btn_reinit(btree_node_t* n, uint16_t flags, uint16_t level) {
  // Drops the entries. The sizes come from the view, and the slot kind is chosen again, as a leaf
  // and an index node of one tree may differ in it.
  btree_node_init_params p{n->v.fixed, n->v.cmp, flags, level};
  btree_node_init(n->buf, n->size, &p);
  btree_node_view_refresh(n);
}

bool btree_node_underfull(const btree_node_t* n) {
  if (btn_is_root(n) && btn_is_leaf(n)) return false;
  // The table length over 8 is half the number of 4-byte slots: with 144 slots, 576 / 8 = 72, so
  // 71 entries are too few.
  if (btn_is_fixed(n) && !nvo(n)) return btn_nkeys(n) < btn_toc_len(n) / 8;
  if (btn_nkeys(n) == 0) return true;
  // 96 is the node header plus a root's info block. In a 4096-byte node below the root, more than
  // 2020 free bytes make it underfull.
  uint32_t space = n->size - (btn_is_root(n) ? 96 : 56);
  return btree_node_free_bytes(n) > space / 2;
}

int btree_node_compact(btree_node_t* n, uint32_t extra_slots, uint64_t txid) {
  std::vector<ent> es;
  es.reserve(btn_nkeys(n));
  // Repacking empties both free lists and recovers the fragments, leaving one gap. The entries
  // keep their index, but their offsets change.
  int err = read_entries(n, 0, btn_nkeys(n), &es);
  if (err) return err;
  return rebuild(n, es, extra_slots, txid);
}

namespace {

// Frees the space of entries [from, to) of n and closes their slots; the table of contents
// then shrinks to the slots needed for the remaining entries plus 8.
void drop_range(btree_node_t* n, uint32_t from, uint32_t to, uint64_t txid) {
  uint32_t nk = btn_nkeys(n), esz = btn_toc_entry_size(n);
  for (uint32_t i = from; i < to; i++) {
    bt_toc_slot s = btn_toc_get(n, i);
    if (s.koff != BTOFF_INVALID && btn_check_key_loc(n, s.koff, s.klen) == 0)
      btree_node_space_free(n, BT_SPACE_KEY, s.koff, s.klen);
    if (s.voff <= 0xfffd && btn_check_val_loc(n, s.voff, s.vlen) == 0)
      btree_node_space_free(n, BT_SPACE_VAL, s.voff, s.vlen);
  }
  uint32_t c = to - from;
  memmove(n->v.toc + from * esz, n->v.toc + to * esz, (nk - to) * esz);
  memset(n->v.toc + (nk - c) * esz, 0, c * esz);
  st32(n->buf + BTO_NKEYS, nk - c);
  if (btn_toc_resizable(n)) {
    // The 8 extra slots leave room for inserts: 10 entries left in a variable node ask for 18 and
    // get 24.
    uint32_t want = btree_node_toc_capacity(n, nk - c + 8);
    if (want < btn_toc_slots(n)) btn_toc_resize(n, want * esz);
  }
  mark_dirty(n, txid);
}

}  // namespace

int bt_move_entries(btree_node_t* left, btree_node_t* right, int count, uint64_t txid) {
  uint32_t nl = btn_nkeys(left), nr = btn_nkeys(right);
  if (count == 0) return 0;
  std::vector<ent> es;
  int err;
  // The receiving node is rebuilt in a scratch buffer from entries that point into both
  // nodes (installed only when complete); the giving node then just drops the moved ones.
  if (count > 0) {
    // A positive count moves the last entries of left to the front of right. With 10 and 4 entries
    // and count 3, right ends up with left's entries 7 to 9 before its own 4, and left keeps 7.
    uint32_t c = static_cast<uint32_t>(count);
    if (c > nl) return ORV_EINVAL;
    es.reserve(c + nr);
    if ((err = read_entries(left, nl - c, nl, &es))) return err;
    if ((err = read_entries(right, 0, nr, &es))) return err;
    // If this fails, neither node has changed. Left may drop its entries only afterwards, as es
    // points into its buffer.
    if ((err = rebuild(right, es, 0, txid))) return err;
    drop_range(left, nl - c, nl, txid);
  } else {
    // A negative count moves the first entries of right to the end of left. Either direction
    // changes the first key of right, and no parent is touched here, so that is left to the
    // caller.
    uint32_t c = static_cast<uint32_t>(-count);
    if (c > nr) return ORV_EINVAL;
    es.reserve(nl + c);
    if ((err = read_entries(left, 0, nl, &es))) return err;
    if ((err = read_entries(right, 0, c, &es))) return err;
    if ((err = rebuild(left, es, 0, txid))) return err;
    drop_range(right, 0, c, txid);
  }
  return 0;
}
