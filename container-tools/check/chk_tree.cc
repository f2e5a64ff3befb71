// B-tree node validation, tree checks (B-trees and mtrees) and the hex dump.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "container-tools/check/chk.h"
#include "container-tools/check/chk_log.h"
#include "container/tree/mtree/mtree.h"
#include "platform/base/errors.h"

using velk_tree::ld16;
using velk_tree::ld32;
using velk_tree::ld64;
using velk_tree::st16;

namespace {

// Pairs the decoded header fields with the raw node buffer. The fields are a snapshot: changing
// the buffer does not update them, so code that patches the node must also update the copy, as
// LevelChecks does.
struct Node : chk_node_header {
  uint8_t* n;
};

Node View(uint8_t* n, const tree_check_info* ti) {
  Node v{chk_read_node_header(n, ti->bt_node_size), n};
  return v;
}

// Value length each entry must have. Inner nodes hold 8-byte child oids whatever the tree's own
// value size is; for a leaf, 0 means the length varies and is not checked.
uint32_t ExpectedVal(const Node& v, const tree_check_info* ti) {
  return v.leaf ? ti->bt_val_size : 8;
}

// Ranges of a node already claimed by some item. LocAdd keeps them sorted and free of overlap,
// which is why it only has to look at the two neighbours of a new range.
struct LocCtx {
  std::vector<std::pair<uint32_t, uint32_t>> r;  // (position, length), sorted
};

// Kinds of range for LocAdd. The kind decides which end of the node the offset counts from and
// which limits apply.
enum { K_TOC = 0, K_KEY = 1, K_VAL = 2, K_KFREE = 3, K_VFREE = 4, K_FREE = 5 };

// Checks one range and, if ctx is given, claims it. Positions count from the end of the node
// header. Key offsets run forward from the end of the table of contents, value offsets run
// backward from the end of the usable area: with avail 4000, a value offset of 16 means position
// 3984. Returns 0 or an error code, and a refused range is not recorded.
int LocAdd(const Node& v, const tree_check_info* ti, uint32_t off, uint32_t len, int kind,
           LocCtx* ctx) {
  const bool unaligned = ti->bt_flags & BTF_UNALIGNED;
  // An entry marked as having no value takes no room, so it is accepted without being recorded,
  // but only in a leaf of a tree that permits such entries and only with the matching length
  // marker.
  if (kind == K_VAL && off == BTOFF_NOVALUE) {
    return (len == BT_VAL_NONE && v.leaf && (ti->bt_flags & BTF_NO_VALUE_OK)) ? 0 : ORV_EINVAL;
  }
  // Zero-length ranges are refused. The one exception is a leaf value with an invalid offset and
  // length 0, again only where missing values are permitted.
  if (off == BTOFF_INVALID || len == 0) {
    return (off == BTOFF_INVALID && len == 0 && v.leaf && kind == K_VAL &&
            (ti->bt_flags & BTF_NO_VALUE_OK))
               ? 0
               : ORV_EINVAL;
  }
  uint32_t pos = 0;
  switch (kind) {
    case K_KEY:
      // The tree's key size is enforced only when nonzero; zero stands for keys of varying length.
      // Live keys then go on to the same area limits as free key space.
      if (len > CHK_MAX_KEY) return ORV_E2BIG;
      if (ti->bt_key_size && len != ti->bt_key_size) return ORV_EINVAL;
      [[fallthrough]];
    case K_KFREE:
      // The offset is tested first so that the subtraction cannot wrap below zero.
      if (off >= v.foff || len > uint32_t(v.foff) - off) return ORV_EOVERFLOW;
      pos = v.tlen + off;
      break;
    case K_FREE:
      pos = v.tlen + off;
      break;
    case K_VAL:
      if (len == BT_VAL_NONE) return ORV_EINVAL;
      if (len > CHK_MAX_VAL) return ORV_E2BIG;
      // An expected size of zero leaves the value length free, apart from the upper limit. Values
      // then share the limits of free value space.
      if (ExpectedVal(v, ti) && len != ExpectedVal(v, ti)) return ORV_EINVAL;
      [[fallthrough]];
    case K_VFREE: {
      int64_t lim = int64_t(v.avail) - (int64_t(v.foff) + v.flen);
      // A value starts off bytes before the end, so it can be at most off bytes long: offset 16
      // with length 24 would run 8 bytes past the usable area.
      if (len > off || int64_t(off) > lim) return ORV_EOVERFLOW;
      pos = v.avail - off;
      break;
    }
    default:
      pos = off;
  }
  // In aligned trees each range starts on a multiple of 8. Keys and values may have any length
  // because they are padded up to the next multiple; other kinds must have a rounded length
  // themselves.
  if (!unaligned) {
    if (pos % 8) return ORV_EFAULT;
    if (kind != K_KEY && kind != K_VAL && len % 8) return ORV_EFAULT;
  }
  if (pos > v.avail || len > v.avail - pos) return ORV_EOVERFLOW;
  // Without a context only the limits are tested, which lets a caller check a spot before reading
  // a length from it.
  if (!ctx) return 0;
  // Finds the first recorded range at or after pos; it must not start before the new range ends,
  // and the range before it must not reach past pos. With (0, 64) and (64, 16) recorded, adding
  // (72, 8) fails because the second one ends at 80.
  auto it = std::lower_bound(ctx->r.begin(), ctx->r.end(), std::make_pair(pos, 0u));
  if (it != ctx->r.end() && it->first < pos + len) return ORV_ERANGE;
  if (it != ctx->r.begin()) {
    auto p = it - 1;
    if (p->first + p->second > pos) return ORV_ERANGE;
  }
  ctx->r.insert(it, {pos, len});
  return 0;
}

// Reads entry i of the table of contents without checking i or the offsets. Fixed-size nodes store
// two 16-bit offsets per entry and take the lengths from the tree; other nodes store offset and
// length for both key and value, 8 bytes per entry.
void EntryLocs(const Node& v, const tree_check_info* ti, uint32_t i, uint32_t* koff, uint32_t* klen,
               uint32_t* voff, uint32_t* vlen) {
  const uint8_t* toc = v.n + BTN_HDR_SIZE;
  // Lengths are made up here for the special offsets so that LocAdd sees the same pairs from both
  // layouts: 0 for an invalid offset, BT_VAL_NONE for an entry without a value.
  if (v.fixed) {
    *koff = ld16(toc + 4 * i);
    *voff = ld16(toc + 4 * i + 2);
    *klen = *koff == BTOFF_INVALID ? 0 : ti->bt_key_size;
    if (*voff == BTOFF_INVALID)
      *vlen = 0;
    else if (*voff == BTOFF_NOVALUE)
      *vlen = BT_VAL_NONE;
    else
      *vlen = v.leaf ? ti->bt_val_size : 8;
  } else {
    *koff = ld16(toc + 8 * i);
    *klen = ld16(toc + 8 * i + 2);
    *voff = ld16(toc + 8 * i + 4);
    *vlen = ld16(toc + 8 * i + 6);
  }
}

// Space an item really takes, padding included: 13 becomes 16 and 16 stays 16, while unaligned
// trees use the exact length.
uint32_t Round8(uint32_t x, bool unaligned) { return unaligned ? x : (x + 7) & ~7u; }

}  // namespace

// Checks the layout of a single node and adds its figures to the running totals in ti, so the
// caller must zero those totals before the first node and pass the same ti for the whole tree. Key
// order and child links are not looked at here. The node is not modified. An error may leave the
// longest-key and longest-value figures partly updated.
int validate_node(uint8_t* node, tree_check_info* ti) {
  Node v = View(node, ti);
  const uint32_t expval = ExpectedVal(v, ti);
  const bool unaligned = ti->bt_flags & BTF_UNALIGNED;
  const long long oid = (long long)ld64(node + 8);
  if (ti->bt_node_size < BTN_HDR_SIZE + BTREE_INFO_SIZE) {
    chk_error("btn: invalid btn_table_space (%u, %u)\n", v.toff, v.tlen);
    return ORV_EILSEQ;
  }
  if (v.flags & ~0x7u) chk_warning("btn: invalid btn_flags (0x%x)\n", v.flags);
  // When both sizes are fixed the node must use the compact layout. Since expval is 8 for inner
  // nodes, a tree with fixed keys but varying values still needs compact inner nodes.
  if (!v.fixed && ti->bt_key_size && expval) {
    chk_error(
        "btn: invalid btn_flags (0x%x), given btn_btree.bt_fixed.bt_key_size (%u) and "
        "btn_btree.bt_fixed.bt_val_size (%u)\n",
        v.flags, ti->bt_key_size, ti->bt_val_size);
    return ORV_EILSEQ;
  }
  // The compact layout stores no lengths, so it cannot describe a leaf whose values vary in size.
  if (v.fixed && expval == 0) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_val_size (%u), given btn_flags (0x%x)\n",
              ti->bt_val_size, v.flags);
    return ORV_EILSEQ;
  }
  const uint32_t es = v.fixed ? 4 : 8;
  // Bounds the entry count by the table size, which keeps the later reads of table entries inside
  // the table.
  if (v.nkeys > v.tlen / es) {
    chk_error("btn: invalid btn_nkeys (%u)\n", v.nkeys);
    return ORV_EILSEQ;
  }
  // Only a root may be empty, as in a tree without keys.
  if (!v.root && v.nkeys == 0) {
    chk_error("btn: invalid btn_nkeys (%u), given btn_flags (0x%x) (oid %lld)\n", v.nkeys, v.flags,
              oid);
    return ORV_EILSEQ;
  }
  // Collects the table, the free space, the free lists, the keys and the values, so an overlap
  // between any two of them is caught by LocAdd.
  LocCtx ctx;
  ctx.r.reserve((2 * v.nkeys + 7) / 8 * 8 + 8);
  // The table must begin right after the header. As LocAdd refuses zero lengths, even an empty
  // root needs a table with some room.
  if (v.toff != 0 || LocAdd(v, ti, 0, v.tlen, K_TOC, &ctx)) {
    chk_error("btn: invalid btn_table_space (%u, %u)\n", v.toff, v.tlen);
    return ORV_EILSEQ;
  }
  if (v.fixed) {
    uint32_t per = ti->bt_key_size + expval + 4;
    // The table must have room for as many entries as the node could hold, rounded down to an even
    // number. With 4040 bytes after the header, 16-byte keys and 24-byte values, each entry costs
    // 44 bytes; 91 fit, so 90 slots, or 360 bytes, are required.
    uint32_t need = ((ti->bt_node_size - BTN_HDR_SIZE) / per) & ~1u;
    if (v.tlen / 4 < need) {
      chk_error("btn: invalid btn_table_space (%u, %u), given btn_flags (0x%x)\n", v.toff, v.tlen,
                v.flags);
      return ORV_EILSEQ;
    }
  }
  // A full node has no free space left, and LocAdd would refuse the zero length, so that case is
  // skipped.
  if (v.flen != 0 && LocAdd(v, ti, v.foff, v.flen, K_FREE, &ctx)) {
    chk_error("btn: invalid btn_free_space (%u, %u)\n", v.foff, v.flen);
    return ORV_EILSEQ;
  }
  // Free lists: each entry is (next offset, length); bounded by the entries that fit.
  const uint32_t step = unaligned ? 4 : 8;
  for (int which = 0; which < 2; which++) {
    uint32_t off = which == 0 ? v.kfo : v.vfo;
    const uint32_t listed = which == 0 ? v.kfl : v.vfl;
    const int kind = which == 0 ? K_KFREE : K_VFREE;
    uint64_t sum = 0;
    uint32_t guard = 0;
    while (off != BTOFF_INVALID) {
      // Confirms that the link itself lies inside its area before it is read. No context is passed
      // because the true length is not known yet, and claiming the range here would make the
      // second call below fail. The counter puts a ceiling on the walk.
      if (++guard > v.avail / 4 + 1 || LocAdd(v, ti, off, step, kind, nullptr)) {
        chk_error(which == 0 ? "btn: invalid btn_key_free_list offset %u\n"
                             : "btn: invalid btn_val_free_list offset %u\n",
                  off);
        return ORV_EILSEQ;
      }
      const uint8_t* e =
          which == 0 ? node + BTN_HDR_SIZE + v.tlen + off : node + BTN_HDR_SIZE + v.avail - off;
      uint32_t next = ld16(e), len = ld16(e + 2);
      // Claims the whole free chunk. A list that loops back fails here too, as its range is
      // already taken.
      if (LocAdd(v, ti, off, len, kind, &ctx)) {
        chk_error(which == 0 ? "btn: invalid btn_key_free_list entry (%u, %u)\n"
                             : "btn: invalid btn_val_free_list entry (%u, %u)\n",
                  off, len);
        return ORV_EILSEQ;
      }
      sum += len;
      off = next;
    }
    // The header's total may be larger than the sum of the linked chunks, but never smaller.
    if (listed < sum) {
      chk_error(which == 0 ? "btn: invalid btn_key_free_list length (%u), given total key length "
                             "(%u) (oid %lld)\n"
                           : "btn: invalid btn_val_free_list length (%u), given total value length "
                             "(%u) (oid %lld)\n",
                listed, unsigned(sum), oid);
      return ORV_EILSEQ;
    }
  }
  // The free-list totals are the starting point, so that live and freed bytes together can be
  // compared with the size of each area.
  uint64_t total_k = v.kfl, total_v = v.vfl;
  for (uint32_t i = 0; i < v.nkeys; i++) {
    uint32_t ko, kl, vo, vl;
    EntryLocs(v, ti, i, &ko, &kl, &vo, &vl);
    if (LocAdd(v, ti, ko, kl, K_KEY, &ctx)) {
      chk_error("btn: invalid key (%u, %u)\n", ko, kl);
      return ORV_EILSEQ;
    }
    if (LocAdd(v, ti, vo, vl, K_VAL, &ctx)) {
      chk_error("btn: invalid value (%u, %u)\n", vo, vl);
      return ORV_EILSEQ;
    }
    // Keys of inner nodes count towards the longest key, but only leaf values count towards the
    // longest value, since inner values are child oids.
    ti->longest_key = std::max(ti->longest_key, kl);
    if (v.leaf && vl != BT_VAL_NONE) ti->longest_val = std::max(ti->longest_val, vl);
    total_k += Round8(kl, unaligned);
    if (vl != BT_VAL_NONE) total_v += Round8(vl, unaligned);
  }
  // The free space starts where the key area ends, so the area must hold all keys and freed key
  // bytes. With 16 freed bytes and three 13-byte keys in an aligned tree, the total is 16 + 48 =
  // 64 and the free offset must be at least 64.
  if (v.foff < total_k) {
    chk_error("btn: invalid btn_free_space (%u, %u), given total key length (%u) (oid %lld)\n",
              v.foff, v.flen, unsigned(total_k), oid);
    return ORV_EILSEQ;
  }
  // The same idea from the other end: the value area may not be larger than its live and freed
  // bytes explain. With avail 4000, a 400-byte table and 600 bytes of values, the free space must
  // end at 3000 or later.
  int64_t rhs = int64_t(v.avail) - v.tlen - int64_t(total_v);
  if (int64_t(v.foff) + v.flen < rhs) {
    chk_error(
        "btn: invalid btn_free_space (%u, %u), given total value length (%u) (%d %d %d = %d) "
        "(oid %lld)\n",
        v.foff, v.flen, unsigned(total_v), int(v.avail), int(v.tlen), int(total_v), int(rhs), oid);
    return ORV_EILSEQ;
  }
  // In aligned nodes the claimed ranges must cover the usable area without gaps, apart from
  // padding. A 13-byte key at 64 must be followed by a range at 80, and the last one must end
  // exactly at avail.
  if (!unaligned) {
    uint32_t at = 0;
    bool ok = true;
    for (auto& r : ctx.r) {
      if (r.first != at) {
        ok = false;
        break;
      }
      at = Round8(r.first + r.second, false);
    }
    if (!ok || at != v.avail) {
      chk_error("btn: invalid btn_key_free_list, btn_val_free_list, or btn_free_space\n");
      return ORV_EILSEQ;
    }
  }
  // Inner keys only guide the search, so just leaf entries count as keys of the tree. The limit is
  // tested before the addition so that the total cannot wrap.
  if (v.leaf) {
    if (ti->key_count > UINT64_MAX - v.nkeys) {
      chk_error("btn: invalid btn_btree.bt_key_count (overflow)\n");
      return ORV_EILSEQ;
    }
    ti->key_count += v.nkeys;
  }
  if (ti->node_count == UINT64_MAX) {
    chk_error("btn: invalid btn_btree.bt_node_count (overflow)\n");
    return ORV_EILSEQ;
  }
  ti->node_count++;
  return 0;
}

// Gives pointers into the node itself, valid as long as the buffer lives. The index is checked but
// the offsets are not, so the node must have passed validate_node first. A missing value comes
// back as null with length 0, whichever marker was used; a bad index leaves the outputs untouched.
int node_entry_at(const uint8_t* node, const tree_check_info* ti, uint32_t i, uint8_t** key,
                  uint16_t* klen, uint8_t** val, uint16_t* vlen) {
  Node v = View(const_cast<uint8_t*>(node), ti);
  if (i >= v.nkeys) return ORV_EINVAL;
  uint32_t ko, kl, vo, vl;
  EntryLocs(v, ti, i, &ko, &kl, &vo, &vl);
  uint8_t* base = const_cast<uint8_t*>(node) + BTN_HDR_SIZE;
  if (ko == BTOFF_INVALID) {
    *key = nullptr, *klen = 0;
  } else {
    *key = base + v.tlen + ko, *klen = uint16_t(kl);
  }
  if (vo == BTOFF_INVALID || vo == BTOFF_NOVALUE) {
    *val = nullptr, *vlen = 0;
  } else {
    *val = base + v.avail - vo, *vlen = uint16_t(vl);
  }
  return 0;
}

namespace {

// State of one walk over one B-tree, shared by the mutually recursive Entries and CheckNode.
// Besides the fixed parameters it carries the last key seen, the height and the visited oids from
// node to node.
struct Walk {
  dev_handle_t* dev;
  const nx_superblock* nx;
  const velk_sb* vsb;
  uint32_t storage;
  uint64_t root_oid;
  uint64_t xid;
  uint32_t subtype;
  tree_key_cmp_fn cmp;
  chk_record_fn rec;
  void* ctx;
  int record;
  uint32_t owner_tag;
  // Holds both the sizes that each node is checked against and the totals that CheckBtree compares
  // with the root's footer at the end.
  tree_check_info ti;
  // Copy of the last key visited, needed because the node it came from may be freed before the
  // next comparison. LocAdd limits keys to CHK_MAX_KEY, so they fit.
  uint8_t prev[CHK_MAX_KEY];
  uint16_t prev_len;
  bool have_prev;
  // Height of the node being finished, counted up from 0 at the leaves.
  uint16_t level;
  std::set<uint64_t> seen;
};

int CheckNode(Walk* w, uint64_t oid, uint32_t depth);

// Entries of one node (root or child); `is_root` picks the key-order message.
int Entries(Walk* w, uint8_t* node, bool is_root, int* dirty, uint32_t depth) {
  // Visits entries in key order and goes down into each child before moving to the next entry.
  // Keys are therefore compared in one sequence across nodes, with w->prev carried over between
  // calls.
  Node v = View(node, &w->ti);
  for (uint32_t i = 0; i < v.nkeys; i++) {
    uint8_t *k, *val;
    uint16_t kl, vl;
    node_entry_at(node, &w->ti, i, &k, &kl, &val, &vl);
    if (w->have_prev && (i > 0 || !is_root)) {
      int r = 0;
      int err = w->cmp(nullptr, w->prev, w->prev_len, k, kl, &r);
      if (err) {
        chk_error("btn: key (%u) compare error: %d\n", i, err);
        return err;
      }
      const char* which = is_root ? "btn:3" : (i == 0 ? "btn:2" : "btn:1");
      // The first key of a child may equal the parent key that leads to it; everywhere else keys
      // must strictly increase. With parent keys 10 and 20, the first child may start at 10, but
      // its last key must be below 20.
      bool bad = (!is_root && i == 0) ? r > 0 : r >= 0;
      if (bad) {
        chk_error("%s: invalid key order (%u) oid %lld / oxid %lld\n", which, i,
                  (long long)w->root_oid, (long long)w->xid);
        return ORV_EILSEQ;
      }
    }
    if (v.leaf) {
      // A tombstone (an mtree level's removal marker) hides an older record: nothing to check.
      uint32_t ko, kl2, vo, vl2;
      // The offset is read again because node_entry_at reports a removal marker and an absent
      // value in the same way.
      EntryLocs(v, &w->ti, i, &ko, &kl2, &vo, &vl2);
      if (vo != BTOFF_NOVALUE) {
        // The callback gets pointers into the node buffer and the node's dirty flag; a nonzero
        // flag has the node written back if the remaining checks pass. A nonzero result ends the
        // walk.
        int err = w->rec(w->dev, w->nx, w->vsb, k, kl, val, vl, w->ctx, dirty);
        if (err) return err;
      }
    }
    // Must happen before going down, so that the child's first key is compared with this one.
    memcpy(w->prev, k, kl);
    w->prev_len = kl;
    w->have_prev = true;
    if (!v.leaf) {
      if (!val || vl != 8) {
        chk_error("btn: invalid value (%u, %u)\n", i, vl);
        return ORV_EILSEQ;
      }
      // Restarts the height for the way down. The leaf sees 0, CheckNode adds one as it returns,
      // and so a parent of leaves sees 1 when its own LevelChecks runs.
      w->level = 0;
      int err = CheckNode(w, ld64(val), depth + 1);
      if (err) return err;
    }
  }
  return 0;
}

// Compares the stored level with the height found by the walk, so it must run after Entries. A
// mismatch can be corrected on request: the buffer is patched and marked dirty, and the caller
// writes it. Declining is an error.
int LevelChecks(Walk* w, uint8_t* node, int* dirty) {
  Node v = View(node, &w->ti);
  if (v.level != w->level) {
    chk_error("btree: invalid btn_level (%u, %u)\n", v.level, w->level);
    if (!chk_ask("Fix btree: btn_level (%u)? ", v.level)) return ORV_EILSEQ;
    st16(node + BTO_LEVEL, w->level);
    *dirty = 1;
    // The header copy has to follow the buffer, or the leaf test below would still use the old
    // level.
    v.level = w->level;
  }
  if ((v.leaf && v.level != 0) || (!v.leaf && v.level == 0)) {
    chk_error("btn: invalid btn_flags (0x%x), given btn_level (%u)\n", v.flags, v.level);
    return ORV_EILSEQ;
  }
  return 0;
}

// Loads, checks and, if needed, writes back one non-root node together with everything below it.
// The buffer is owned here and freed before returning.
int CheckNode(Walk* w, uint64_t oid, uint32_t depth) {
  int result = 0;
  // Recording each oid stops cycles and also catches a node shared by two parents; the depth limit
  // bounds the recursion.
  if (depth > CHK_MAX_TREE_DEPTH || !w->seen.insert(oid).second) {
    chk_error("btn: node (oid 0x%llx) of tree (oid 0x%llx) is reached twice or too deep (%u)\n",
              (unsigned long long)oid, (unsigned long long)w->root_oid, depth);
    result = ORV_EILSEQ;
  } else {
    uint64_t paddr = 0;
    uint32_t size = 0;
    auto* node = static_cast<uint8_t*>(read_and_validate_obj(
        w->dev, w->nx, w->vsb, w->storage, oid, w->xid, 0, OBJ_TYPE_BTREE_NODE, w->subtype, &paddr,
        &size, w->record, w->owner_tag));
    if (!node) {
      result = ORV_EILSEQ;
    } else {
      int dirty = 0;
      uint16_t flags = ld16(node + BTO_FLAGS);
      // The size must match before validate_node runs, because that function computes positions
      // from the tree's node size and not from the size read.
      if (size != w->ti.bt_node_size) {
        chk_error(
            "btn: invalid cpm_size or ov_size (%u), given btn_btree.bt_fixed.bt_node_size "
            "(%u)\n",
            size, w->ti.bt_node_size);
        result = ORV_EILSEQ;
      } else if (flags & BTN_ROOT) {
        chk_error("btn: invalid btn_flags (0x%x)\n", flags);
        result = ORV_EILSEQ;
      } else {
        // The order matters: Entries relies on the offsets checked by validate_node, and
        // LevelChecks needs the height left by Entries. If any step fails, changes made to this
        // node in memory are not written.
        result = validate_node(node, &w->ti);
        if (!result) result = Entries(w, node, false, &dirty, depth);
        if (!result) result = LevelChecks(w, node, &dirty);
        if (!result && dirty) {
          result = write_obj_with_checksum(w->dev, w->nx, node, w->subtype, paddr, size);
        }
      }
      free(node);
    }
  }
  // Hands the parent its own expected level.
  w->level++;
  return result;
}

// Marker bit that CheckMtree adds to the expected flags. It is removed before they are compared
// with the stored flags, which it is not part of.
constexpr uint32_t kNoValueOptional = 0x80000000u;

// Checks a whole B-tree from its root. Zero in exp_node, exp_key, exp_val or exp_flags means that
// nothing particular is expected. key_count may be null and is set only on success.
int CheckBtree(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb, uint32_t storage,
               uint64_t oid, uint64_t xid, uint32_t subtype, tree_key_cmp_fn cmp, chk_record_fn rec,
               void* ctx, uint32_t exp_node, uint32_t exp_key, uint32_t exp_val, uint32_t exp_flags,
               uint64_t* key_count, int record, uint32_t owner_tag) {
  uint64_t paddr = 0;
  uint32_t size = 0;
  auto* node = static_cast<uint8_t*>(read_and_validate_obj(dev, nx, vsb, storage, oid, xid, 0,
                                                           OBJ_TYPE_BTREE, subtype, &paddr, &size,
                                                           record, owner_tag));
  if (!node) return ORV_EILSEQ;
  auto fail = [&](int code) {
    free(node);
    return code;
  };
  // Ensures that the footer read below lies inside the buffer and does not overlap the header.
  if (size < BTN_HDR_SIZE + BTREE_INFO_SIZE) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_node_size (%u)\n", size);
    return fail(ORV_EILSEQ);
  }
  const uint8_t* info = node + size - BTREE_INFO_SIZE;
  const uint32_t flags = ld32(info), nsize = ld32(info + 4), ksize = ld32(info + 8),
                 vsize = ld32(info + 12), longest_key = ld32(info + 16),
                 longest_val = ld32(info + 20);
  const uint64_t key_cnt = ld64(info + 24), node_cnt = ld64(info + 32);
  const uint16_t btn_flags = ld16(node + BTO_FLAGS);
  if (flags & ~0x5fu) chk_warning("btn: invalid btn_btree.bt_fixed.bt_flags (0x%x)\n", flags);
  if ((flags & BTF_EPHEMERAL) && (flags & BTF_PHYSICAL)) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_flags (0x%x)\n", flags);
    return fail(ORV_EILSEQ);
  }
  // The storage kind implied by the tree's own flags must agree with how the caller reached it,
  // since child nodes are read with the caller's kind.
  uint32_t says = (flags & BTF_EPHEMERAL)  ? OBJ_EPHEMERAL
                  : (flags & BTF_PHYSICAL) ? OBJ_PHYSICAL
                                           : 0;
  if (says != storage) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_flags (0x%x), given mt_btflags\n", flags);
    return fail(ORV_EILSEQ);
  }
  // Level trees of an mtree may also allow entries without value (their tombstones).
  const uint32_t optional = (exp_flags & kNoValueOptional) ? BTF_NO_VALUE_OK : 0;
  exp_flags &= ~kNoValueOptional;
  // The storage bits are left out because they were compared above. Adding the optional bit to
  // both sides makes its stored state irrelevant.
  if (exp_flags &&
      ((flags & ~(BTF_EPHEMERAL | BTF_PHYSICAL)) | optional) != (exp_flags | optional)) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_flags (0x%x)\n", flags);
    return fail(ORV_EILSEQ);
  }
  if (nsize != size) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_node_size (%u)\n", nsize);
    return fail(ORV_EILSEQ);
  }
  if (exp_node && nsize != exp_node) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_node_size (%u), given mt_node_size (%u)\n", nsize,
              exp_node);
    return fail(ORV_EILSEQ);
  }
  // Zero passes this test and stands for varying key lengths.
  if (ksize > CHK_MAX_KEY || ksize % 8) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_key_size (%u)\n", ksize);
    return fail(ORV_EILSEQ);
  }
  if (ksize == 0 && (btn_flags & BTN_FIXED_KV)) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_key_size (%u), given btn_flags (0x%x)\n", ksize,
              btn_flags);
    return fail(ORV_EILSEQ);
  }
  if ((flags & BTF_INT_KEYS) && ksize != 8) {
    chk_error(
        "btn: invalid btn_btree.bt_fixed.bt_key_size (%u), given "
        "btn_btree.bt_fixed.bt_flags (0x%x)\n",
        ksize, flags);
    return fail(ORV_EILSEQ);
  }
  if (exp_key && ksize != exp_key) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_key_size (%u), given mt_key_size (%u)\n", ksize,
              exp_key);
    return fail(ORV_EILSEQ);
  }
  if (vsize > CHK_MAX_VAL || vsize % 8) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_val_size (%u)\n", vsize);
    return fail(ORV_EILSEQ);
  }
  if (exp_val && vsize != exp_val) {
    chk_error("btn: invalid btn_btree.bt_fixed.bt_val_size (%u), given mt_val_size (%u)\n", vsize,
              exp_val);
    return fail(ORV_EILSEQ);
  }
  if (!(btn_flags & BTN_ROOT)) {
    chk_error("btn: invalid btn_flags (0x%x)\n", btn_flags);
    return fail(ORV_EILSEQ);
  }
  // Value initialisation clears have_prev and level, which the first node depends on.
  auto* w = new Walk();
  w->dev = dev, w->nx = nx, w->vsb = vsb, w->storage = storage, w->root_oid = oid, w->xid = xid;
  w->subtype = subtype, w->cmp = cmp, w->rec = rec, w->ctx = ctx, w->record = record;
  w->owner_tag = owner_tag;
  w->ti = tree_check_info{flags, nsize, ksize, vsize, 0, 0, 0, 0};
  // The root does not go through CheckNode, so it is registered here; a child link back to it is
  // then refused.
  w->seen.insert(oid);
  int dirty = 0;
  int result = validate_node(node, &w->ti);
  if (!result) result = Entries(w, node, true, &dirty, 0);
  if (!result) {
    const tree_check_info& ti = w->ti;
    // The footer's longest key may be larger than any key found, but not smaller: 24 is fine if
    // the longest found is 16, while 8 is not. With a fixed key size and at least one key it must
    // match exactly.
    if (longest_key > CHK_MAX_KEY || longest_key < ti.longest_key) {
      chk_error("btn: invalid btn_btree.bt_longest_key (%u)\n", longest_key);
      result = ORV_EILSEQ;
    } else if (key_cnt && ksize && longest_key != ksize) {
      chk_error(
          "btn: invalid btn_btree.bt_longest_key (%u), given btn_btree.bt_fixed.bt_key_size "
          "(%u)\n",
          longest_key, ksize);
      result = ORV_EILSEQ;
    } else if (longest_val > CHK_MAX_VAL || longest_val < ti.longest_val) {
      chk_error("btn: invalid btn_btree.bt_longest_val (%u)\n", longest_val);
      result = ORV_EILSEQ;
    } else if (key_cnt && vsize && longest_val != vsize &&
               !(longest_val == 0 && (flags & BTF_NO_VALUE_OK))) {
      chk_error(
          "btn: invalid btn_btree.bt_longest_val (%u), given btn_btree.bt_fixed.bt_val_size "
          "(%u)\n",
          longest_val, vsize);
      result = ORV_EILSEQ;
    } else if (key_cnt != ti.key_count) {
      chk_error("btn: invalid btn_btree.bt_key_count (%llu)\n", (unsigned long long)key_cnt);
      result = ORV_EILSEQ;
    } else if (node_cnt != ti.node_count) {
      chk_error("btn: invalid btn_btree.bt_node_count (%llu)\n", (unsigned long long)node_cnt);
      result = ORV_EILSEQ;
    } else {
      result = LevelChecks(w, node, &dirty);
    }
  }
  // The root is written last, and only if the whole tree passed.
  if (!result && dirty) result = write_obj_with_checksum(dev, nx, node, subtype, paddr, size);
  if (!result && key_count) *key_count = w->ti.key_count;
  delete w;
  free(node);
  return result;
}

// Checks the mtree header and then each of its B-trees with CheckBtree. The trees are walked
// separately, so key order and visited oids are not carried from one to the next, and the same key
// may occur in several of them.
int CheckMtree(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb, uint32_t storage,
               uint64_t oid, uint64_t xid, uint32_t subtype, tree_key_cmp_fn cmp, chk_record_fn rec,
               void* ctx, uint32_t exp_node, uint32_t exp_key, uint32_t exp_val,
               uint64_t* key_count, int record, uint32_t owner_tag) {
  uint32_t size = 0;
  auto* buf = static_cast<uint8_t*>(read_and_validate_obj(dev, nx, vsb, storage, oid, xid, 0,
                                                          OBJ_TYPE_MTREE, subtype, nullptr, &size,
                                                          record, owner_tag));
  if (!buf) return ORV_EILSEQ;
  auto* mt = reinterpret_cast<mtree_phys*>(buf);
  auto fail = [&]() {
    free(buf);
    return ORV_EILSEQ;
  };
  const uint32_t f = mt->mt_flags, bf = mt->mt_btflags, ns = mt->mt_node_size;
  if (f & ~0x18u) chk_warning("mt: invalid mt_flags (0x%x)\n", f);
  if ((f & 0x08) && (f & 0x10)) {
    chk_error("mt: invalid mt_flags (0x%x)\n", f);
    return fail();
  }
  uint32_t says = (f & 0x08) ? OBJ_EPHEMERAL : (f & 0x10) ? OBJ_PHYSICAL : 0;
  if (says != storage) {
    chk_error("mt: invalid mt_flags (0x%x), given om_tree_type\n", f);
    return fail();
  }
  if (bf >= 0x20) chk_warning("mt: invalid mt_btflags (0x%x)\n", bf);
  if ((bf & BTF_EPHEMERAL) && (bf & BTF_PHYSICAL)) {
    chk_error("mt: invalid mt_btflags (0x%x)\n", bf);
    return fail();
  }
  if (ns != size || ns < 144) {
    chk_error("mt: invalid mt_node_size (%u)\n", ns);
    return fail();
  }
  if (exp_node && ns != exp_node) {
    chk_error("mt: invalid mt_node_size (%u), given nx_block_size (%u)\n", ns, exp_node);
    return fail();
  }
  const uint32_t ml = mt->mt_max_levels, ks = mt->mt_key_size, vs = mt->mt_val_size;
  // Limits the level count first so that the sizes computed from it below cannot wrap. A 4096-byte
  // node leaves 3952 bytes after the first 144, enough for 494 oids of 8 bytes.
  if (ml > (ns - 144) / 8) {
    chk_error("mt: invalid mt_max_levels (%u)\n", ml);
    return fail();
  }
  if (ks > CHK_MAX_KEY || ks % 8) {
    chk_error("mt: invalid mt_key_size (%u)\n", ks);
    return fail();
  }
  if ((bf & BTF_INT_KEYS) && ks != 8) {
    chk_error("mt: invalid mt_key_size (%u), given mt_btflags (0x%x)\n", ks, bf);
    return fail();
  }
  // The key has to fit in what the level oids leave over.
  if (ks > ns - 144 - 8 * ml) {
    chk_error("mt: invalid mt_key_size (%u), given mt_max_levels (%u)\n", ks, ml);
    return fail();
  }
  if (exp_key && ks != exp_key) {
    chk_error("mt: invalid mt_key_size (%u), given omap_key (%u)\n", ks, exp_key);
    return fail();
  }
  if (vs > CHK_MAX_VAL || vs % 8) {
    chk_error("mt: invalid mt_val_size (%u)\n", vs);
    return fail();
  }
  if (exp_val && vs != exp_val) {
    chk_error("mt: invalid mt_val_size (%u), given omap_val (%u)\n", vs, exp_val);
    return fail();
  }
  if (mt->mt_pad) chk_warning("mt: invalid mt_pad (%u)\n", mt->mt_pad);
  if (ml < 2 || ml > (ns - 144 - ks) / 8) {
    chk_error("mt: invalid mt_max_levels (%u)\n", ml);
    return fail();
  }
  const uint32_t lc = mt->mt_level_count;
  if (lc < 1 || lc > ml) {
    chk_error("mt: invalid mt_level_count (%u)\n", lc);
    return fail();
  }
  // The level count is known to be at least 1 here, so lc - 1 does not wrap.
  if (mt->mt_merging > lc - 1 || mt->mt_merging >= 9) {
    chk_error("mt: invalid mt_merging (%u)\n", mt->mt_merging);
    return fail();
  }
  const uint32_t mk = mt->mt_merge_key_len;
  if (mk > CHK_MAX_KEY) {
    chk_error("mt: invalid mt_merge_key_len (%u)\n", mk);
    return fail();
  }
  // A merge key length of 0 is accepted; otherwise it must match a fixed key size and fit in the
  // same remaining room.
  if (mk && ks && mk != ks) {
    chk_error("mt: invalid mt_merge_key_len (%u), given mt_key_size (%u)\n", mk, ks);
    return fail();
  }
  if (mk && mk > ns - 144 - 8 * ml) {
    chk_error("mt: invalid mt_merge_key_len (%u), given mt_max_levels (%u)\n", mk, ml);
    return fail();
  }
  const uint32_t sub = reinterpret_cast<obj_phys*>(buf)->o_subtype;
  // Storage bits are dropped because the ephemeral tree and the level trees can be stored
  // differently; each call passes its storage kind separately.
  const uint32_t base_flags = bf & ~(BTF_EPHEMERAL | BTF_PHYSICAL);
  int result = 0;
  // This tree is read as an ephemeral object, without a volume superblock and with xid 0, and it
  // must carry the flag that allows entries without a value.
  if (mt->mt_ephemeral_tree_oid) {
    result =
        CheckBtree(dev, nx, nullptr, OBJ_EPHEMERAL, mt->mt_ephemeral_tree_oid, 0, sub, cmp, rec,
                   ctx, ns, ks, vs, base_flags | BTF_NO_VALUE_OK, key_count, record, owner_tag);
  }
  uint32_t lstorage = (bf & BTF_EPHEMERAL) ? OBJ_EPHEMERAL : (bf & BTF_PHYSICAL) ? OBJ_PHYSICAL : 0;
  std::vector<uint64_t> levels(mtree_level_oids(mt), mtree_level_oids(mt) + lc);
  // Goes from the last level to the first and stops at the first failure.
  for (size_t i = levels.size(); !result && i-- > 0;) {
    result = CheckBtree(dev, nx, vsb, lstorage, levels[i], xid, sub, cmp, rec, ctx, ns, ks, vs,
                        base_flags | kNoValueOptional, nullptr, record, owner_tag);
  }
  free(buf);
  return result;
}

}  // namespace

// Entry point that picks the checker by tree kind: 4 for an mtree, 2 for a plain B-tree, and
// ORV_ENOTSUP for others. A plain B-tree gets expected flags of 0, so only its storage bits are
// compared with the caller's storage.
int check_tree(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb, uint32_t storage,
               uint64_t oid, uint64_t xid, uint32_t tree_kind, uint32_t subtype,
               tree_key_cmp_fn cmp, chk_record_fn rec, void* ctx, uint32_t exp_node,
               uint32_t exp_key, uint32_t exp_val, uint64_t* key_count, int record,
               uint32_t owner_tag) {
  if (tree_kind == 4) {
    return CheckMtree(dev, nx, vsb, storage, oid, xid, subtype, cmp, rec, ctx, exp_node, exp_key,
                      exp_val, key_count, record, owner_tag);
  }
  if (tree_kind == 2) {
    return CheckBtree(dev, nx, vsb, storage, oid, xid, subtype, cmp, rec, ctx, exp_node, exp_key,
                      exp_val, 0, key_count, record, owner_tag);
  }
  return ORV_ENOTSUP;
}

// Prints 16 bytes per line to stderr as hex and text. In a run of zero lines the first is printed,
// the rest become a single ". . .", and the last line of the buffer is printed in any case to show
// where the data ends. For 64 zero bytes the output is 0000, the dots, then 0030.
void hex_dump(const void* buf, long len) {
  const auto* b = static_cast<const uint8_t*>(buf);
  if (len < 1) {
    fprintf(stderr, "\n");
    return;
  }
  bool prev_zero = false, elided = false;
  for (long off = 0; off < len; off += 16) {
    long n = len - off < 16 ? len - off : 16;
    bool last = off + 16 >= len;
    bool zero = n == 16;
    for (long i = 0; i < n && zero; i++) zero = b[off + i] == 0;
    if (zero && prev_zero && !last) {
      if (!elided) fprintf(stderr, ". . .\n");
      elided = true;
      continue;
    }
    prev_zero = zero;
    elided = false;
    long m = 16 - n;
    fprintf(stderr, "%04lx:  ", off);
    for (long i = 0; i < n; i++) {
      fprintf(stderr, "%02x", b[off + i]);
      if (i % 2 == 1) fputc(' ', stderr);
    }
    // Pads a short line so that the text column lines up. A full line prints 40 characters plus 2
    // of padding; a 5-byte line prints 12 and, with m = 11, gets 24 + 6 = 30, again 42.
    fprintf(stderr, "%*s", int(2 * (m + 1) + (m + 1) / 2), "");
    fprintf(stderr, "    |");
    for (long i = 0; i < n; i++) {
      unsigned char c = b[off + i];
      // Bytes of 128 and above are ruled out first, which keeps the text column independent of the
      // locale. Punctuation and spaces show as dots too.
      fputc((c < 128 && isalnum(c)) ? c : '.', stderr);
    }
    if (m) fprintf(stderr, "%*s", int(m), "");
    fprintf(stderr, "|\n");
  }
  fprintf(stderr, "\n");
}
