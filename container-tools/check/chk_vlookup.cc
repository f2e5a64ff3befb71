// The checker's validating tree lookup: B-trees and mtrees of a possibly damaged container,
// every node header tested and every entry location bounds-checked before use. Prints
// nothing; every defect is 92.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "container-tools/check/chk.h"
#include "container/layout/obj_phys.h"
#include "container/tree/mtree/mtree.h"
#include "platform/base/errors.h"

using velk_tree::ld16;
using velk_tree::ld32;
using velk_tree::ld64;

// Finds one key in a B-tree or in an mtree, which layers several B-trees, and copies the key and
// value out. validated_lookup picks the search by tree kind; BtreeLookup reads the root, tests
// each node with validate_btree_node_header, then goes down one level per step through NodeSearch,
// NodeKey and NodeVal. MtreeLookup runs BtreeLookup on its component trees and keeps the nearest
// answer. The mode is 0 for an exact match, 1 for at or after, 2 for strictly after, -1 for at or
// before and -2 for strictly before. The tree_desc holds the sizes and comparator that nodes are
// tested against, so it must be filled first.
void tree_desc_init(tree_desc* d, uint32_t storage_kind, uint32_t tree_kind, uint32_t subtype,
                    uint32_t node_size, uint32_t key_size, uint32_t val_size, uint64_t root_oid,
                    tree_key_cmp_fn cmp) {
  *d = tree_desc{storage_kind, tree_kind, subtype, node_size, key_size, val_size, root_oid, cmp};
}

void tree_desc_init_from_type(tree_desc* d, uint32_t storage_bits, uint32_t tree_kind,
                              uint32_t subtype, uint32_t node_size, uint32_t key_size,
                              uint32_t val_size, uint64_t root_oid, tree_key_cmp_fn cmp) {
  // The ephemeral bit is tested first, so it wins if both bits are set; with neither bit the
  // object is of kind 3 and is resolved through the object map.
  uint32_t kind = (storage_bits & OBJ_EPHEMERAL) ? 2 : (storage_bits & OBJ_PHYSICAL) ? 1 : 3;
  tree_desc_init(d, kind, tree_kind, subtype, node_size, key_size, val_size, root_oid, cmp);
}

// Turns an oid into a block address, then reads count blocks into buf, which the caller must have
// sized for them. For kind 1 the oid is itself the address, and xid matters only for kind 3. A
// failed address lookup returns before anything is read.
int read_obj_by_kind(lookup_state* st, void* buf, uint32_t kind, uint64_t oid, uint64_t xid,
                     uint32_t count) {
  uint64_t addr = 0;
  uint32_t size = 0;
  int err = 0;
  if (kind == 1) {
    addr = oid;
  } else if (kind == 2) {
    err = _xp_get_obj_addr_and_size(st->dev, st->nx, oid, 0, 0, &addr, &size);
  } else if (kind == 3) {
    err = _omap_get_obj_addr_and_size(st->dev, st->nx, st->vsb, oid, xid, &addr, &size);
  } else {
    return ORV_EINVAL;
  }
  if (err) return err;
  return dev_read(st->dev, addr, count, buf, nullptr);
}

chk_node_header chk_read_node_header(const uint8_t* n, uint32_t node_size) {
  chk_node_header h{};
  h.flags = ld16(n + BTO_FLAGS);
  h.level = ld16(n + BTO_LEVEL);
  h.nkeys = ld32(n + BTO_NKEYS);
  h.toff = ld16(n + BTO_TABLE_OFF);
  h.tlen = ld16(n + BTO_TABLE_LEN);
  h.foff = ld16(n + BTO_FREE_OFF);
  h.flen = ld16(n + BTO_FREE_LEN);
  h.kfo = ld16(n + BTO_KFL_OFF);
  h.kfl = ld16(n + BTO_KFL_LEN);
  h.vfo = ld16(n + BTO_VFL_OFF);
  h.vfl = ld16(n + BTO_VFL_LEN);
  h.root = h.flags & BTN_ROOT;
  h.leaf = h.flags & BTN_LEAF;
  h.fixed = h.flags & BTN_FIXED_KV;
  // Both subtractions stop at 0 instead of wrapping, so a tiny node size gives avail 0 rather than
  // a huge number. A root loses a further BTREE_INFO_SIZE for the info block at its end.
  uint32_t a = node_size > BTN_HDR_SIZE ? node_size - BTN_HDR_SIZE : 0;
  if (h.root) a = a > BTREE_INFO_SIZE ? a - BTREE_INFO_SIZE : 0;
  h.avail = a;
  return h;
}

namespace {

using NodeGeom = chk_node_header;

NodeGeom Geom(const tree_desc* d, const uint8_t* n) {
  return chk_read_node_header(n, d->node_size);
}

// The entry table starts right after the header, which holds because validation insists on toff
// being 0. Key offsets count forward from the end of that table. On success the key points into
// the node buffer and is good only until that buffer is read over.
int NodeKey(const tree_desc* d, const uint8_t* n, uint32_t i, const uint8_t** key, uint32_t* klen) {
  NodeGeom g = Geom(d, n);
  if (i >= g.nkeys) return ORV_EINVAL;
  const uint8_t* toc = n + BTN_HDR_SIZE + 0;
  uint32_t koff, kl;
  if (g.fixed) {
    // Widened to 64 bits so that a large index cannot wrap. Entry 3 of a fixed node takes bytes 12
    // to 15, so tlen must be at least 16.
    if (uint64_t(4) * i + 4 > g.tlen) return ORV_EILSEQ;
    koff = ld16(toc + 4 * i);
    kl = d->key_size;
  } else {
    if (uint64_t(8) * i + 8 > g.tlen) return ORV_EILSEQ;
    koff = ld16(toc + 8 * i);
    kl = ld16(toc + 8 * i + 2);
  }
  // The first test keeps the subtraction from wrapping. With foff 40, a key at 32 may be 8 bytes
  // long but not 9.
  if (koff >= g.foff || kl > uint32_t(g.foff) - koff) return ORV_EILSEQ;
  uint64_t start = BTN_HDR_SIZE + uint64_t(g.tlen) + koff;
  if (start + kl > d->node_size) return ORV_EILSEQ;
  *key = n + start;
  *klen = kl;
  return 0;
}

// Value offsets count backward from the end of the value area, which in a root stops short of the
// info block. In an interior node the value is a child oid, so its length is taken as 8 whatever
// the entry says.
int NodeVal(const tree_desc* d, const uint8_t* n, uint32_t i, const uint8_t** val, uint32_t* vlen) {
  NodeGeom g = Geom(d, n);
  if (i >= g.nkeys) return ORV_EINVAL;
  const uint8_t* toc = n + BTN_HDR_SIZE;
  uint32_t voff, vl;
  if (g.fixed) {
    if (uint64_t(4) * i + 4 > g.tlen) return ORV_EILSEQ;
    voff = ld16(toc + 4 * i + 2);
    vl = g.leaf ? d->val_size : 8;
  } else {
    if (uint64_t(8) * i + 8 > g.tlen) return ORV_EILSEQ;
    voff = ld16(toc + 8 * i + 4);
    vl = ld16(toc + 8 * i + 6);
    if (!g.leaf) vl = 8;
  }
  *val = nullptr;
  // Succeeds with a null pointer and length 0, so callers that need bytes must test the pointer as
  // well as the return code.
  if (voff == BTOFF_INVALID) {
    *vlen = 0;
    return 0;
  }
  // Marks a key that is present without a value. MtreeLookup treats this as a deletion that hides
  // the same key in lower levels.
  if (voff == BTOFF_NOVALUE) {
    *vlen = BT_VAL_NONE;
    return 0;
  }
  int64_t bound = int64_t(g.avail) - g.foff - g.flen;
  if (int64_t(voff) > bound) return ORV_EILSEQ;
  // The value runs forward from vend - voff, so a length above voff would pass the end of the
  // area. At offset 16, a length of 16 just fits.
  if (vl > voff && vl != BT_VAL_NONE) return ORV_EILSEQ;
  uint32_t vend = d->node_size - (g.root ? BTREE_INFO_SIZE : 0);
  if (voff > vend || vend - voff < BTN_HDR_SIZE) return ORV_EILSEQ;
  *val = n + vend - voff;
  *vlen = vl;
  return 0;
}

// Binary search that relies on the keys being in order. On a miss, index is the insertion point,
// from 0 to nkeys: for keys 10, 20, 30 and a search for 25, mid 1 sets low to 2, mid 2 sets high
// to 1, and index becomes 2.
int NodeSearch(lookup_state* st, const tree_desc* d, const uint8_t* n, const void* key,
               uint32_t klen, uint32_t* index, int* exact) {
  NodeGeom g = Geom(d, n);
  *exact = 0;
  *index = 0;
  if (g.nkeys == 0) return 0;
  // Signed, because high becomes -1 when the search key lies before the first entry.
  int64_t low = 0, high = int64_t(g.nkeys) - 1;
  while (low <= high) {
    int64_t mid = (low + high) / 2;
    const uint8_t* k;
    uint32_t kl;
    int err = NodeKey(d, n, uint32_t(mid), &k, &kl);
    if (err) return err;
    int r = 0;
    err = d->cmp(nullptr, key, klen, k, kl, &r);
    (void)st;
    if (err) return err;
    if (r == 0) {
      *index = uint32_t(mid);
      *exact = 1;
      return 0;
    }
    if (r > 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  *index = uint32_t(low);
  return 0;
}

// key is both input and output: it holds the search key until success, when the found key replaces
// it. A key without a value also returns 0, with *val_len set to BT_VAL_NONE and val untouched, so
// callers must test for that.
int BtreeLookup(lookup_state* st, const tree_desc* d, uint64_t xid, int mode, void* key,
                uint32_t* key_len, uint32_t key_cap, void* val, uint32_t* val_len) {
  const uint32_t bs = st->block_size;
  if (d->node_size == 0 || bs == 0 || d->node_size % bs) return ORV_EILSEQ;
  std::vector<uint8_t> node(d->node_size, 0);
  const uint32_t nblocks = d->node_size / bs;
  int err = read_obj_by_kind(st, node.data(), d->storage_kind, d->root_oid, xid, nblocks);
  if (err) return err;
  // The root's level is not known beforehand, so it is accepted as read; from there each child
  // must be exactly one level lower.
  if (validate_btree_node_header(d, node.data(), 1, BTN_LEVEL_UNKNOWN)) return ORV_EILSEQ;
  // These modes may find their answer in the neighbouring subtree. Mode -1 needs no neighbour
  // where each parent key is the first key of its child, since the chosen child then starts at or
  // before the search key.
  bool right = mode == 1 || mode == 2, left = mode == -2;
  uint64_t alt_oid = 0;
  uint32_t alt_level = 0;
  bool have_alt = false;
  const uint32_t search_len = *key_len;
  for (uint32_t steps = 0;; steps++) {
    // One descent and one restart from the alternate are possible, hence twice the depth.
    if (steps > 2 * CHK_MAX_TREE_DEPTH + 2) return ORV_EILSEQ;
    NodeGeom g = Geom(d, node.data());
    uint32_t idx = 0;
    int exact = 0;
    err = NodeSearch(st, d, node.data(), key, search_len, &idx, &exact);
    if (err) return err;
    if (!g.leaf) {
      if (g.nkeys == 0) return ORV_EILSEQ;
      // The child covering the key is the one before the insertion point: with keys 10, 20, 30, a
      // search for 25 gives index 2 and goes down into entry 1.
      if (!exact && idx > 0) idx--;
      if (idx >= g.nkeys) idx = g.nkeys - 1;
      // An interior node at level 0 is damage, and level - 1 below would wrap.
      if (g.level == 0) return ORV_EILSEQ;
      uint64_t child = 0;
      const uint8_t* v;
      uint32_t vl;
      // A deeper sibling overwrites one saved higher up, so the alternate is the closest subtree
      // on that side. At the edge of a node the earlier one is kept.
      if (left && idx > 0) {
        if (NodeVal(d, node.data(), idx - 1, &v, &vl) || !v || vl != 8) return ORV_EILSEQ;
        alt_oid = ld64(v), alt_level = g.level - 1u, have_alt = true;
      }
      if (right && idx + 1 < g.nkeys) {
        if (NodeVal(d, node.data(), idx + 1, &v, &vl) || !v || vl != 8) return ORV_EILSEQ;
        alt_oid = ld64(v), alt_level = g.level - 1u, have_alt = true;
      }
      if (NodeVal(d, node.data(), idx, &v, &vl) || !v || vl != 8) return ORV_EILSEQ;
      // Copied out before the read, because v points into the buffer that the child is about to
      // overwrite.
      child = ld64(v);
      uint32_t want = g.level - 1u;
      err = read_obj_by_kind(st, node.data(), d->storage_kind, child, xid, nblocks);
      if (err) return err;
      if (validate_btree_node_header(d, node.data(), 0, want)) return ORV_EILSEQ;
      continue;
    }
    bool found = false;
    // When idx is 0, idx - 1 wraps, but found is then false and at is not used.
    uint32_t at = 0;
    if (exact) {
      if (mode == -2)
        found = idx > 0, at = idx - 1;
      else if (mode == 2)
        found = idx + 1 < g.nkeys, at = idx + 1;
      else
        found = true, at = idx;
    } else if (mode == -1 || mode == -2) {
      found = idx >= 1, at = idx - 1;
    } else if (mode == 1 || mode == 2) {
      found = idx < g.nkeys, at = idx;
    } else {
      return ORV_ENOENT;
    }
    // The leaf has nothing on the wanted side, so the search goes on once in the saved sibling.
    // Clearing left and right stops a second alternate from being recorded.
    if (!found) {
      if (!have_alt) return ORV_ENOENT;
      have_alt = false;
      left = right = false;
      err = read_obj_by_kind(st, node.data(), d->storage_kind, alt_oid, xid, nblocks);
      if (err) return err;
      if (validate_btree_node_header(d, node.data(), alt_oid == d->root_oid, alt_level))
        return ORV_EILSEQ;
      continue;
    }
    const uint8_t* fk;
    uint32_t fkl;
    err = NodeKey(d, node.data(), at, &fk, &fkl);
    if (err) return err == ORV_EINVAL ? ORV_EILSEQ : err;
    // Confirms that the key lies on the side the mode asks for, since keys out of order could lead
    // the binary search to a wrong entry.
    if (mode != 0) {
      int r = 0;
      err = d->cmp(nullptr, fk, fkl, key, search_len, &r);
      if (err) return err;
      bool ok = mode == 1 ? r >= 0 : mode == 2 ? r > 0 : mode == -1 ? r <= 0 : r < 0;
      if (!ok) return ORV_EILSEQ;
    }
    const uint8_t* fv;
    uint32_t fvl;
    err = NodeVal(d, node.data(), at, &fv, &fvl);
    if (err) return err == ORV_EINVAL ? ORV_EILSEQ : err;
    if (fvl != BT_VAL_NONE) {
      if (!fv && fvl != 0) return ORV_EILSEQ;
      // Both needed lengths are reported, so the caller can retry with larger buffers; key still
      // holds the search key.
      if (fvl > *val_len || fkl > key_cap) {
        *val_len = fvl, *key_len = fkl;
        return ORV_ERANGE;
      }
      if (fvl) memcpy(val, fv, fvl);
    } else if (fkl > key_cap) {
      *key_len = fkl;
      return ORV_ERANGE;
    }
    memmove(key, fk, fkl);
    *key_len = fkl;
    *val_len = fvl;
    return 0;
  }
}

int MtreeLookup(lookup_state* st, const tree_desc* d, uint64_t xid, int mode, void* key,
                uint32_t* key_len, uint32_t key_cap, void* val, uint32_t* val_len) {
  const uint32_t bs = st->block_size;
  std::vector<uint8_t> mbuf(bs, 0);
  int err = read_obj_by_kind(st, mbuf.data(), d->storage_kind, d->root_oid, xid, 1);
  if (err) return err;
  auto* mt = reinterpret_cast<mtree_phys*>(mbuf.data());
  const obj_phys* o = reinterpret_cast<const obj_phys*>(mbuf.data());
  // The test of bs against 144 plus the key size comes before the subtraction so that it cannot
  // wrap. With 4096-byte blocks and 16-byte keys, at most (4096 - 144 - 16) / 8 = 492 levels pass,
  // which bounds the oids copied below. An object map tree must be ephemeral or physical, as kind
  // 3 itself resolves through the object map.
  if ((o->o_type & OBJ_TYPE_MASK) != OBJ_TYPE_MTREE || o->o_subtype != d->subtype ||
      mt->mt_node_size != d->node_size || mt->mt_key_size != d->key_size ||
      mt->mt_val_size != d->val_size || mt->mt_level_count > mt->mt_max_levels ||
      bs < 144 + mt->mt_key_size || mt->mt_max_levels > (bs - 144 - mt->mt_key_size) / 8 ||
      mt->mt_merging > mt->mt_level_count ||
      (d->subtype == OBJ_TYPE_OMAP && !(mt->mt_btflags & (BTF_EPHEMERAL | BTF_PHYSICAL)))) {
    return ORV_EILSEQ;
  }
  uint32_t lvl_kind = (mt->mt_btflags & BTF_EPHEMERAL)  ? 2
                      : (mt->mt_btflags & BTF_PHYSICAL) ? 1
                                                        : 3;
  uint32_t kcap = mt->mt_key_size ? mt->mt_key_size : CHK_MAX_KEY;
  uint32_t vcap = mt->mt_val_size ? mt->mt_val_size : CHK_MAX_VAL;
  if (*key_len > kcap) return ORV_EINVAL;
  std::vector<uint8_t> skey(kcap), ckey(kcap), fkey(kcap), cval(vcap), fval(vcap);
  uint32_t sklen = *key_len;
  memcpy(skey.data(), key, sklen);
  std::vector<uint64_t> levels(mtree_level_oids(mt), mtree_level_oids(mt) + mt->mt_level_count);
  const uint64_t eph = mt->mt_ephemeral_tree_oid;
  // Each round passes over one deleted key; if 1024 rounds bring no answer, the result is
  // ORV_EILSEQ.
  for (uint32_t round = 0; round < 1024; round++) {
    bool have = false;
    uint32_t cklen = 0, cvlen = 0;
    // Keeps the candidate in fkey and fval if it is nearer to the search key than the one held. An
    // equal key does not replace it, so the tree asked first wins: if level 1 and level 0 both
    // give 12, level 1's value stays.
    auto consider = [&](uint32_t fkl, uint32_t fvl) -> int {
      if (have) {
        int r = 0;
        int e = d->cmp(nullptr, ckey.data(), cklen, fkey.data(), fkl, &r);
        if (e) return e;
        bool nearer = (mode == -1 || mode == -2) ? r < 0 : r > 0;
        if (!nearer) return 0;
      }
      have = true;
      memcpy(ckey.data(), fkey.data(), fkl);
      cklen = fkl;
      if (fvl != BT_VAL_NONE && fvl) memcpy(cval.data(), fval.data(), fvl);
      cvlen = fvl;
      return 0;
    };
    if (xid == 0 && eph != 0) {
      tree_desc e;
      tree_desc_init(&e, 2, 2, d->subtype, mt->mt_node_size, mt->mt_key_size, mt->mt_val_size, eph,
                     d->cmp);
      uint32_t fkl = sklen, fvl = vcap;
      memcpy(fkey.data(), skey.data(), sklen);
      err = BtreeLookup(st, &e, 0, mode, fkey.data(), &fkl, kcap, fval.data(), &fvl);
      if (err && err != ORV_ENOENT) return err;
      if (!err) {
        int r = 1;
        if (mode == 0) {
          // The deletion settles the search here; going on would bring back an older value from
          // the levels.
          if (fvl == BT_VAL_NONE) return ORV_ENOENT;
          have = true, memcpy(ckey.data(), fkey.data(), fkl), cklen = fkl, cvlen = fvl;
          memcpy(cval.data(), fval.data(), fvl);
          goto copy_out;
        }
        // An exact hit cannot be beaten by a nearer key, so the levels need not be read.
        if ((mode == 1 || mode == -1) && fvl != BT_VAL_NONE) {
          d->cmp(nullptr, fkey.data(), fkl, skey.data(), sklen, &r);
          if (r == 0) {
            have = true, memcpy(ckey.data(), fkey.data(), fkl), cklen = fkl, cvlen = fvl;
            memcpy(cval.data(), fval.data(), fvl);
            goto copy_out;
          }
        }
        err = consider(fkl, fvl);
        if (err) return err;
      }
    }
    // Goes from the last level to the first, so on equal keys a higher index takes precedence.
    for (size_t li = levels.size(); li-- > 0;) {
      tree_desc l;
      tree_desc_init(&l, lvl_kind, 2, d->subtype, mt->mt_node_size, mt->mt_key_size,
                     mt->mt_val_size, levels[li], d->cmp);
      uint32_t fkl = sklen, fvl = vcap;
      // Refilled for each level, because a successful BtreeLookup leaves its found key there.
      memcpy(fkey.data(), skey.data(), sklen);
      err = BtreeLookup(st, &l, xid, mode, fkey.data(), &fkl, kcap, fval.data(), &fvl);
      if (err == ORV_ENOENT) continue;
      if (err) return err;
      err = consider(fkl, fvl);
      if (err) return err;
      if (mode == 0) break;
    }
    if (!have) return ORV_ENOENT;
    // The nearest key is deleted, so the search restarts strictly beyond it: in mode 1 from 10, a
    // deleted 12 makes 12 the search key and the mode 2.
    if (cvlen == BT_VAL_NONE) {
      if (mode == 0) return ORV_ENOENT;
      memcpy(skey.data(), ckey.data(), cklen);
      sklen = cklen;
      if (mode == 1) mode = 2;
      if (mode == -1) mode = -2;
      continue;
    }
  copy_out:
    if (cvlen > *val_len || cklen > key_cap) {
      *val_len = cvlen, *key_len = cklen;
      return ORV_ERANGE;
    }
    memcpy(key, ckey.data(), cklen);
    if (cvlen) memcpy(val, cval.data(), cvlen);
    *key_len = cklen;
    *val_len = cvlen;
    return 0;
  }
  return ORV_EILSEQ;
}

}  // namespace

int validate_btree_node_header(const tree_desc* d, const uint8_t* n, int is_root,
                               uint32_t expected_level) {
  NodeGeom g = Geom(d, n);
  bool ok = true;
  uint32_t type = ld32(n + BTO_TYPE) & OBJ_TYPE_MASK;
  if (d->node_size < BTN_HDR_SIZE + BTREE_INFO_SIZE) return ORV_EILSEQ;
  if (is_root) {
    // The sizes recorded in the root's info block must match the descriptor, since later offsets
    // are worked out from the descriptor's sizes.
    const uint8_t* info = n + d->node_size - BTREE_INFO_SIZE;
    ok &= type == OBJ_TYPE_BTREE && g.root;
    ok &= ld32(info + 4) == d->node_size && ld32(info + 8) == d->key_size &&
          ld32(info + 12) == d->val_size;
  } else {
    ok &= type == OBJ_TYPE_BTREE_NODE && !g.root;
  }
  ok &= ld32(n + BTO_SUBTYPE) == d->subtype;
  if (g.level != 0) ok &= !g.leaf;
  if (expected_level != BTN_LEVEL_UNKNOWN) ok &= g.level == expected_level;
  ok &= g.toff == 0;
  ok &= g.tlen <= g.avail;
  uint32_t es = g.fixed ? 4 : 8;
  // A fixed entry takes 4 bytes and others 8, so a table of 64 bytes holds at most 16 or 8
  // entries.
  ok &= g.nkeys <= g.tlen / es && g.tlen % es == 0;
  if (g.tlen <= g.avail) {
    uint32_t rest = g.avail - g.tlen;
    // The inner choice keeps the subtraction from wrapping when foff is too large. With rest 3936
    // and foff 3000, flen may be up to 936.
    ok &= g.foff <= rest && g.flen <= rest - (g.foff <= rest ? g.foff : rest);
  }
  return ok ? 0 : ORV_EILSEQ;
}

int validated_lookup(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                     const tree_desc* d, uint64_t xid, int mode, void* key, uint32_t* key_len,
                     uint32_t key_cap, void* val, uint32_t* val_len) {
  lookup_state st{dev, nx, vsb, nx->nx_block_size, nx->nx_block_count};
  if (d->tree_kind == 2) return BtreeLookup(&st, d, xid, mode, key, key_len, key_cap, val, val_len);
  if (d->tree_kind == 4) return MtreeLookup(&st, d, xid, mode, key, key_len, key_cap, val, val_len);
  return ORV_EINVAL;
}
