// Physical extent look-up, file-data eviction and zero-reference clean-up. See evict.h.
#include "container/volume/evict.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/omap/nx_tree_store.h"
#include "container/space/glue/space_glue.h"
#include "container/tree/btree_node.h"
#include "container/tree/tree.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/phys_ext.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;
using ull = unsigned long long;
// Selects the low 60 bits of a record word. The top 4 bits of a key hold the record type and the
// rest the block address. The length word of a value is masked in the same way before it is used
// in sums.
constexpr uint64_t kLow60 = J_OBJ_ID_MASK;

// Wraps the in/out look-up below for one range: n travels in the first 8 bytes of the value buffer
// and is overwritten by the record found. The record may begin before b. Asking for block 100 with
// n = 10 while a record covers 90 to 109 gives a start of 90. ORV_ENOENT means nothing overlaps.
int overlap_lookup(btree_node_t* t, uint64_t b, uint64_t n, phys_ext* out) {
  uint64_t k = jkey_hdr(b, J_PHYS_EXTENT);
  uint8_t v[20] = {};
  memcpy(v, &n, 8);
  int err = find_first_overlapping_phys_extent(t, &k, v);
  if (err) return err;
  return phys_ext_decode(k, v, out) ? 0 : nx_corruption_detected();
}

// Steps a walk over the physical extents: it finds the record with the smallest start above b, so
// a caller passes the start it just handled. Running into a key of another type counts as the end,
// ORV_ENOENT.
int next_record(btree_node_t* t, uint64_t b, phys_ext* out) {
  uint64_t k = jkey_hdr(b, J_PHYS_EXTENT);
  uint8_t v[20];
  uint32_t kl = 8, vl = sizeof v;
  int err = tree_lookup_gt(t, 0, &k, &kl, sizeof k, v, &vl, nullptr);
  if (err) return err;
  if (kl != 8 || vl != 20) return nx_corruption_detected();
  if ((k >> 60) != J_PHYS_EXTENT) return ORV_ENOENT;
  // A start at or below b would make a walking caller visit the same records again, so it is
  // treated as corruption.
  if (!phys_ext_decode(k, v, out) || out->start <= b) return nx_corruption_detected();
  return 0;
}

int insert_pext(btree_node_t* t, const phys_ext& p, uint64_t xid) {
  uint64_t k = jkey_hdr(p.start, J_PHYS_EXTENT);
  uint8_t v[20];
  phys_ext_encode(p, v);
  return tree_insert(t, 0, &k, 8, v, 20, xid);
}

// The key must be the exact start of a record; a block in the middle of one does not name it.
int remove_pext(btree_node_t* t, uint64_t start, uint64_t xid) {
  uint64_t k = jkey_hdr(start, J_PHYS_EXTENT);
  return tree_remove(t, 0, &k, 8, xid);
}

// The eviction mapping tree, fetched for change in xid, or created when create is set.
int mapping_tree(nx_t* nx, bool create, uint64_t xid, btree_node_t** out) {
  *out = nullptr;
  // An oid of zero means that no mapping tree exists.
  uint64_t oid = nx->nx_sb->nx_evict_mapping_tree_oid;
  const uint32_t type = OBJ_PHYSICAL | OBJ_TYPE_BTREE;
  if (oid) {
    // With xid zero the tree is fetched for reading only. In both cases the caller gets a
    // reference and gives it back with nx_tree_release.
    int err = tree_get(nx_tree_store(nx), nullptr, type, oid, 0, 0, xid ? 1 : 0, 0,
                       evict_map_key_cmp, xid, out);
    if (err) {
      NXLOG_ERROR("failed to get mapping tree, error: %d\n", err);
      return err;
    }
    // Fetching the root for change can give it a new oid. The superblock must follow, or the next
    // fetch would open the old root and miss the mappings added since.
    if (xid && (*out)->oid != oid) {
      nx->nx_sb->nx_evict_mapping_tree_oid = (*out)->oid;
      obj_dirty(&nx->nx_obj, xid, 0);
    }
    return 0;
  }
  if (!create) return ORV_ENOENT;
  // Keys are 8-byte old block numbers. Values are 16 bytes: the new block in the first 8, the
  // block count in the last 8.
  int err = tree_create(nx_tree_store(nx), nullptr, type, 0, BTF_INT_KEYS | BTF_PHYSICAL, 0,
                        nx_block_size(nx), 8, 16, evict_map_key_cmp, xid, out);
  if (err) {
    NXLOG_ERROR("tree_create failed: %d - %s\n", err, orv_strerror(err));
    return err;
  }
  nx->nx_sb->nx_evict_mapping_tree_oid = (*out)->oid;
  obj_dirty(&nx->nx_obj, xid, 0);
  return 0;
}

// Passed as the untyped context of extent_evict_range. The transaction xid must still be open
// while it is used; dstream_id only appears in log messages.
struct evict_ctx {
  velk_t* velk;
  uint64_t xid;
  uint64_t dstream_id;
};

// A piece of an extent after the cut: its logical start, its first block and blocks.
struct piece {
  // The logical start is in bytes, while phys and blocks count blocks. A moved piece lies on
  // copied blocks and needs a new reference; the others stay on blocks the extent already refers
  // to.
  uint64_t logical, phys, blocks;
  bool moved;
};

// Copies [old, old + n) to [dst, dst + n) one block at a time. A keyed volume's blocks are
// enciphered by their position: they are deciphered at the old place and enciphered again at
// the new one (every state of the volume uses the volume's key); others are copied as stored.
int copy_blocks(velk_t* velk, uint64_t old, uint64_t dst, uint64_t n) {
  const uint32_t bs = nx_block_size(velk->nx);
  std::vector<uint8_t> buf(bs);
  dev_handle_t* dev = velk->nx->nx_dev;
  // The same context serves the read and the write; the block number passed with it differs, which
  // is what changes the cipher text.
  crypto_hash_entry* crypto = velk_crypto_context(&velk->velk_obj);
  for (uint64_t i = 0; i < n; i++) {
    int err = dev_read_data(dev, old + i, 1, buf.data(), crypto);
    if (!err) err = dev_write_data(dev, dst + i, 1, buf.data(), crypto);
    if (err) return err;
  }
  return 0;
}

// Makes sure every block of [a, b) has a copy recorded in the mapping tree.
int evict_map_range(velk_t* velk, btree_node_t* map, btree_node_t* live, const phys_ext& orig,
                    uint64_t a, uint64_t b, uint64_t xid) {
  // q is the first block not yet known to be mapped. Every useful pass moves it by at least one
  // block, so b - a passes are enough, and the guard ends the loop if a damaged mapping with a
  // count of zero keeps q in place.
  uint64_t q = a;
  for (uint64_t guard = 0; q < b && guard <= b - a; guard++) {
    uint64_t mo = 0, mn = 0, mc = 0;
    int err = lookup_mapping(map, q, &mo, &mn, &mc);
    if (err == 0) {
      // An earlier extent over the same blocks has already had them copied. That copy is reused,
      // and q jumps to its end, which may lie beyond b.
      q = mo + mc;
      continue;
    }
    if (err != ORV_ENOENT) return err;
    // The piece runs to the next mapping or the end.
    uint64_t end = b;
    {
      // New copies must not run into existing mappings. With [100, 200) wanted and 150 to 169
      // mapped, the first piece ends at 150, the next pass skips to 170, and the last piece covers
      // 170 to 199.
      uint64_t k = q;
      uint8_t v[16];
      uint32_t kl = 8, vl = sizeof v;
      int ge = tree_lookup_gt(map, 0, &k, &kl, sizeof k, v, &vl, nullptr);
      if (ge == 0 && k < end)
        end = k;
      else if (ge && ge != ORV_ENOENT)
        return ge;
    }
    uint64_t got = 0, dst = 0;
    // The allocator may give fewer blocks than asked for. Only got blocks are mapped and copied in
    // this pass, and the loop returns for the rest.
    err = spaceman_alloc(&velk->velk_obj, 0, end - q, xid, &dst, &got);
    if (err) {
      NXLOG_ERROR("spaceman_alloc failed with error %d\n", err);
      return err;
    }
    if (got == 0 || got > end - q) return nx_corruption_detected();
    __atomic_fetch_add(&velk->sb->velk_total_blocks_alloced, got, __ATOMIC_SEQ_CST);
    velk_dirty(velk, xid);
    uint8_t mv[16];
    memcpy(mv, &dst, 8);
    memcpy(mv + 8, &got, 8);
    // The mapping goes in before the data is copied. If the copy or the physical record then
    // fails, it is removed again, so later extents cannot be led to blocks that lack their data.
    err = tree_insert(map, 0, &q, 8, mv, 16, xid);
    if (err) {
      spaceman_free(&velk->velk_obj, dst, got, xid);
      return err;
    }
    err = copy_blocks(velk, q, dst, got);
    if (err) {
      NXLOG_ERROR("Data could not be copied from original extent to new extent, error %d\n", err);
    } else {
      // The copy inherits kind and owner from the old extent but starts with no references.
      // extent_evict_range adds one for each file extent piece placed on it; a copy still at zero
      // is what fs_clear_zero_ref_extents looks for.
      phys_ext np{.start = dst, .len = got, .kind = orig.kind, .owner = orig.owner, .refcnt = 0};
      err = insert_pext(live, np, xid);
      if (err)
        NXLOG_ERROR("failed to insert new physical extent addr %lld, len %lld, err = %d\n", (ll)dst,
                    (ll)got, err);
    }
    if (err) {
      // The allocated total is not lowered again; the blocks are added to the freed total instead,
      // so the difference between the two stays right. Failures while undoing are only logged, and
      // the first error is returned.
      __atomic_fetch_add(&velk->sb->velk_total_blocks_freed, got, __ATOMIC_SEQ_CST);
      if (spaceman_free(&velk->velk_obj, dst, got, xid))
        NXLOG_ERROR("Failed to free mapping address %lld just allocated\n", (ll)dst);
      if (tree_remove(map, 0, &q, 8, xid))
        NXLOG_ERROR("Failed to remove mapping address %lld just allocated from mapping tree\n",
                    (ll)q);
      return err;
    }
    q += got;
  }
  // Leaving the loop with q short of b means that the guard stopped it, so the mapping tree cannot
  // be right.
  return q >= b ? 0 : nx_corruption_detected();
}

// Writes the record of one piece as a copy of tmpl, so fields not set here, such as crypto_id,
// carry over. The piece that begins at the template's own logical address has the same key as the
// original record.
int write_fext(velk_t* velk, const jobj_file_extent* tmpl, const piece& p, uint64_t bs,
               uint64_t total_len, uint64_t xid) {
  auto* f = static_cast<jobj_file_extent*>(jobj_copy(tmpl));
  if (!f) return ORV_ENOMEM;
  f->kind = JK_NEW;
  f->logical_addr = p.logical;
  f->phys_block_num = p.phys;
  const uint64_t off = p.logical - tmpl->logical_addr;
  uint64_t len = p.blocks * bs;
  // The last block of an extent may be partly used, so the length is cut to the bytes that exist.
  // With 4096-byte blocks and 10000 bytes in total, a last piece of one block at offset 8192 gets
  // 1808 bytes, not 4096.
  if (off + len > total_len) len = total_len - off;
  f->length = len;
  int err = insert_jobj(velk, FS_TREE, f, xid);
  jobj_free(f);
  return err;
}

// Moves the part of one file extent that lies in the blocked-out range. It makes sure copies
// exist, cuts the extent into pieces, writes a record for each, and drops the old reference last.
// Records of other types, holes, empty extents and extents outside the range return 0 untouched.
// Any error before the last step leads to an undo of the pieces written.
int extent_evict_range(jobj* j, void* c) {
  if (j->type != J_FILE_EXTENT) return 0;
  auto* ctx = static_cast<evict_ctx*>(c);
  velk_t* velk = ctx->velk;
  nx_t* nx = velk->nx;
  auto* f = static_cast<jobj_file_extent*>(j);
  const uint64_t bs = nx_block_size(nx);
  const uint64_t s = nx->nx_sb->nx_blocked_out_prange.pr_start_paddr;
  const uint64_t cnt = nx->nx_sb->nx_blocked_out_prange.pr_block_count;
  if (f->phys_block_num == 0 || f->length == 0 || cnt == 0) return 0;
  // The length is rounded up to whole blocks, since a partly filled last block has to move too:
  // 10000 bytes take 3 blocks of 4096.
  const uint64_t p = f->phys_block_num, m = (f->length + bs - 1) / bs;
  if (p + m <= s || p >= s + cnt) return 0;
  // [a, b) is the overlap of the extent with the range. An extent of 30 blocks at 90 and a range
  // of 10 blocks at 100 give a = 100 and b = 110: a head of 10 blocks, 10 moved blocks and a tail
  // of 10.
  const uint64_t a = p > s ? p : s, b = p + m < s + cnt ? p + m : s + cnt;
  const uint64_t xid = ctx->xid;
  btree_node_t* map = nullptr;
  btree_node_t* live = nullptr;
  int slot = -1;
  std::vector<piece> pieces;
  int err = mapping_tree(nx, true, xid, &map);
  if (!err) {
    err = fs_get_tree(velk, EXTENTREF_TREE, xid, &live);
    if (err) NXLOG_ERROR("Couldn't get active extentref tree, err=%d\n", err);
  }
  if (!err) {
    // The lock covers the whole extent, not just the overlap, and takes an inclusive last block.
    // It is held while the data is copied and the records are rewritten. A negative slot means
    // that no lock is held, which the unlock below tests.
    slot = phys_range_lock(velk, p, p + m - 1, PHYS_LOCK_WAIT | PHYS_LOCK_EXCLUSIVE, -1);
    if (slot < 0) {
      err = ORV_EBUSY;
      NXLOG_ERROR("Couldn't acquire lock on %llu-%llu, err=%d\n", (ull)p, (ull)(p + m - 1), err);
    }
  }
  phys_ext orig;
  if (!err) {
    // The record is needed for its kind and owner, which the copies take over.
    err = overlap_lookup(live, a, b - a, &orig);
    if (err) NXLOG_ERROR("Lookup for physical extent %lld, failed\n", (ll)a);
  }
  if (!err) {
    err = evict_map_range(velk, map, live, orig, a, b, xid);
    if (err)
      NXLOG_ERROR("evict_map_phys_ext failed with error %d\n", err);
    else
      NXLOG_INFO("Mapped range %lld:%lld\n", (ll)a, (ll)(b - a));
  }
  // The cut: head on old blocks, mapped runs on new blocks, tail on old blocks.
  if (!err) {
    if (a > p) pieces.push_back({f->logical_addr, p, a - p, false});
    uint64_t q = a;
    // One extent may cross several mappings, and each gives a piece of its own because their new
    // blocks need not be adjacent.
    for (uint64_t guard = 0; !err && q < b && guard <= b - a; guard++) {
      uint64_t mo = 0, mn = 0, mc = 0;
      err = lookup_mapping(map, q, &mo, &mn, &mc);
      if (err) {
        NXLOG_ERROR("lookup_mapping for key %lld failed with error %d\n", (ll)q, err);
        break;
      }
      const uint64_t end = mo + mc < b ? mo + mc : b;
      // The overlap can begin inside a mapping. If blocks 100 to 119 map to 500 onwards and q is
      // 105, the piece starts at new block 505.
      pieces.push_back({f->logical_addr + (q - p) * bs, mn + (q - mo), end - q, true});
      q = end;
    }
    if (!err && b < p + m) pieces.push_back({f->logical_addr + (b - p) * bs, b, p + m - b, false});
  }
  // Written from the last to the first; on a failure the pieces written are taken back.
  size_t written = 0;
  if (!err) {
    // The first piece always has the original key, so going backwards replaces the original record
    // last. Until then it still describes the whole extent.
    for (size_t i = pieces.size(); i-- > 0;) {
      const piece& pc = pieces[i];
      const bool is_original_key = pc.logical == f->logical_addr;
      if (pc.moved) {
        // The reference is taken before the record that uses it is written, so a copy never has a
        // file extent on it while its count is zero.
        err = velk_update_phys_range(velk, xid, live, pc.phys, pc.blocks, 1, -1, 0, 0);
        if (err) {
          NXLOG_ERROR("failed to increment the physical extent refcount on %lld:%lld ret %d\n",
                      (ll)pc.phys, (ll)pc.blocks, err);
          break;
        }
      } else if (pc.phys == p) {
        NXLOG_INFO(
            "extent begins before blocked out range, no need to add a new physical "
            "extent\n");
      } else {
        NXLOG_INFO(
            "extent ends after blocked out range, need to increase ref count for the "
            "physical range outside the blocked out range\n");
      }
      // Each record beyond the original one is a further user of the same crypto state. An extent
      // cut into three pieces therefore takes two more references.
      if (!is_original_key && f->crypto_id) {
        err = fs_insert_crypto_state(velk, f->crypto_id, xid);
        if (err) {
          NXLOG_ERROR("failed to increment the crypto state refcount for crypto_id %lld, ret %d\n",
                      (ll)f->crypto_id, err);
          if (pc.moved) velk_update_phys_range(velk, xid, live, pc.phys, pc.blocks, -1, -1, 0, 0);
          break;
        }
      }
      err = write_fext(velk, f, pc, bs, f->length, xid);
      if (err) {
        NXLOG_ERROR(
            "failed to insert logical extent for dstream %lld @ logical offset %lld, "
            "error %d\n",
            (ll)ctx->dstream_id, (ll)pc.logical, err);
        // What this piece took is given back here, because the loop below only undoes pieces
        // counted in written.
        if (!is_original_key && f->crypto_id)
          decrement_crypto_state_refcnt(velk, f->crypto_id, xid);
        if (pc.moved) velk_update_phys_range(velk, xid, live, pc.phys, pc.blocks, -1, -1, 0, 0);
        break;
      }
      written++;
    }
    if (err) {
      for (size_t w = 0; w < written; w++) {
        // Pieces were written from the end of the vector, so the w-th one written sits w places
        // before the last.
        const piece& pc = pieces[pieces.size() - 1 - w];
        if (pc.logical == f->logical_addr) continue;  // the original key keeps its record
        auto* key = static_cast<jobj_file_extent*>(jobj_copy(f));
        if (key) {
          key->logical_addr = pc.logical;
          if (remove_jobj(velk, FS_TREE, key, xid))
            NXLOG_ERROR("failed to remove logical extent on %lld:%lld ret %d\n", (ll)pc.phys,
                        (ll)pc.blocks, err);
          jobj_free(key);
        }
        if (pc.moved &&
            velk_update_phys_range(velk, xid, live, pc.phys, pc.blocks, -1, -1, 0, 0) != 0)
          NXLOG_ERROR("failed to decrement the physical extent refcount on %lld:%lld ret %d\n",
                      (ll)pc.phys, (ll)pc.blocks, err);
        if (f->crypto_id) decrement_crypto_state_refcnt(velk, f->crypto_id, xid);
      }
      // The original record goes back to its old blocks.
      jobj_file_extent* back = static_cast<jobj_file_extent*>(jobj_copy(f));
      if (back) {
        back->kind = JK_NEW;
        insert_jobj(velk, FS_TREE, back, xid);
        jobj_free(back);
      }
    }
  }
  if (slot >= 0) phys_range_unlock(velk, slot);
  if (!err) {
    // The old blocks lose this extent's reference only after every new record is in place. Only
    // [a, b) is released, as the head and the tail still use their old blocks.
    err = velk_update_phys_range(velk, xid, live, a, b - a, -1, -1, 0, 0);
    if (err)
      NXLOG_ERROR("failed to decrement the physical extent refcount on %lld:%lld ret %d\n", (ll)a,
                  (ll)(b - a), err);
  }
  if (live) fs_put_tree(live);
  if (map) nx_tree_release(map);
  if (err) NXLOG_ERROR("extent_evict_range %lld failed with error %d\n", (ll)ctx->dstream_id, err);
  return err;
}

// Finds the data streams among all records of the volume. An extended attribute gives a stream id
// in the first 8 bytes of its dstream, and one without a dstream is skipped; a stream record gives
// its own object id.
int dstream_evict_scanner(jobj* j, void* c) {
  velk_t* velk = static_cast<velk_t*>(c);
  uint64_t id = 0;
  if (j->type == J_XATTR) {
    uint8_t ds[48];
    if (xattr_get_dstream(static_cast<jobj_xattr*>(j), ds) != 0) return 0;
    memcpy(&id, ds, 8);
  } else if (j->type == J_DSTREAM_ID) {
    id = j->obj_id;
  } else {
    return 0;
  }
  int err = dstream_evict_range(velk, id);
  if (err) NXLOG_ERROR("dstream_evict_range %lld failed with error %d\n", (ll)id, err);
  return err;
}

}  // namespace

// Probes twice. The last record at or before b matches if it reaches past b; otherwise the first
// record at or after b matches if it starts before b + n. For b = 100 and n = 10, a record at 95
// with 3 blocks fails, one at 104 matches, and one at 110 gives ORV_ENOENT. Key and val change
// only on a match.
int find_first_overlapping_phys_extent(btree_node_t* tree, uint64_t* key, uint8_t val[20]) {
  const uint64_t b = *key & kLow60;
  uint64_t n;
  memcpy(&n, val, 8);
  n &= kLow60;
  uint64_t k = *key;
  uint8_t v[20];
  uint32_t kl = 8, vl = sizeof v;
  int err = tree_lookup_le(tree, 0, &k, &kl, sizeof k, v, &vl, nullptr);
  // The nearest lower key may belong to another record type. That is no error; the search goes on
  // with the second probe.
  if (err == 0 && kl == 8 && vl == 20 && (k >> 60) == J_PHYS_EXTENT) {
    uint64_t w;
    memcpy(&w, v, 8);
    if ((k & kLow60) + (w & kLow60) > b) {
      *key = k;
      memcpy(val, v, 20);
      return 0;
    }
  } else if (err && err != ORV_ENOENT) {
    NXLOG_ERROR("Error! tree_lookup_le of %lld:%lld returned %d!\n", (ll)b, (ll)n, err);
    return err;
  }
  // The first probe overwrote k and both lengths, so they are set again.
  k = *key;
  kl = 8;
  vl = sizeof v;
  err = tree_lookup_ge(tree, 0, &k, &kl, sizeof k, v, &vl, nullptr);
  if (err) {
    if (err != ORV_ENOENT)
      NXLOG_ERROR("Error! tree_lookup_ge of %lld:%lld returned %d!\n", (ll)b, (ll)n, err);
    return err;
  }
  if (kl != 8 || vl != 20) return nx_corruption_detected();
  if ((k >> 60) != J_PHYS_EXTENT || (k & kLow60) >= b + n) return ORV_ENOENT;
  *key = k;
  memcpy(val, v, 20);
  return 0;
}

// Compares keys as numbers, not as bytes: on a little-endian machine a byte comparison would put
// 256 before 1. The return value only reports bad key lengths; the order comes back through
// result.
int evict_map_key_cmp(void*, const void* k1, uint32_t l1, const void* k2, uint32_t l2,
                      int* result) {
  if (l1 != 8 || l2 != 8) return ORV_EINVAL;
  uint64_t a, b;
  memcpy(&a, k1, 8);
  memcpy(&b, k2, 8);
  *result = a < b ? -1 : (a > b ? 1 : 0);
  return 0;
}

// Returns the whole mapping, not the new place of b, which the caller works out as new + (b -
// old). The outputs are left alone on any error.
int lookup_mapping(btree_node_t* map, uint64_t b, uint64_t* out_old, uint64_t* out_new,
                   uint64_t* out_count) {
  uint64_t k = b;
  uint8_t v[16];
  uint32_t kl = 8, vl = sizeof v;
  int err = tree_lookup_le(map, 0, &k, &kl, sizeof k, v, &vl, nullptr);
  if (err) return err;
  if (kl != 8 || vl != 16) return nx_corruption_detected();
  uint64_t n, c;
  memcpy(&n, v, 8);
  memcpy(&c, v + 8, 8);
  // The end is exclusive: a mapping of 20 blocks at 100 covers 119 but not 120. An exact key match
  // is accepted without looking at the count.
  if (k != b && !(b < k + c)) return ORV_ENOENT;
  *out_old = k;
  *out_new = n;
  *out_count = c;
  return 0;
}

// Evicts one stream inside a transaction that may be nested in the caller's. The object id is
// claimed for the whole rewrite and released only if the claim succeeded.
int dstream_evict_range(velk_t* velk, uint64_t dstream_id) {
  uint64_t xid = 0;
  int err = fs_tx_enter_recursively(velk, FS_TX_CREATE, 1, 1, &xid);
  if (err) return err;
  err = fs_obj_id_claim(velk, dstream_id);
  if (!err) {
    // The extents are gathered first: the walk must not run over records it rewrites.
    std::vector<jobj_file_extent*> list;
    jobj_file_extent start{};
    start.type = J_FILE_EXTENT;
    start.kind = JK_ANY;
    start.len = sizeof start;
    start.obj_id = dstream_id;
    start.logical_addr = ~0ull;
    // A result of -1 from the walk is not taken as an error.
    int w = iterate_jobjs(velk, FS_TREE, 0, &start, fext_collector, &list);
    if (w && w != -1) err = w;
    evict_ctx ctx{velk, xid, dstream_id};
    for (jobj_file_extent* f : list) {
      // After the first failure the remaining extents are not moved, but they are still freed.
      // Extents already moved stay on their new blocks.
      if (!err) err = extent_evict_range(f, &ctx);
      jobj_free(f);
    }
    fs_obj_id_release(velk, dstream_id);
  }
  int le = fs_tx_leave(velk, FS_TX_CREATE, 1, 1, xid);
  if (le) NXLOG_ERROR("dstream_evict_range: fs_tx_leave failed with error %d\n", le);
  return err ? err : le;
}

int fs_evict_dstreams(velk_t* velk) {
  jobj start{J_ANY, JK_ANY, sizeof(jobj), 0};
  int err = iterate_jobjs(velk, FS_TREE, 0, &start, dstream_evict_scanner, velk);
  // The clean-up also runs after a failed walk, since such a walk can leave copies without users.
  // The walk's error takes precedence.
  int ce = fs_clear_zero_ref_extents(velk);
  return err ? err : ce;
}

// Goes through all mappings and frees each physical record in the copied ranges whose count is
// zero. The mapping tree is only read; its entries stay.
int fs_clear_zero_ref_extents(velk_t* velk) {
  nx_t* nx = velk->nx;
  if (nx->nx_sb->nx_evict_mapping_tree_oid == 0) return 0;
  btree_node_t* map = nullptr;
  // No transaction is needed yet, as xid zero asks for read access.
  int err = mapping_tree(nx, false, 0, &map);
  if (err) return err;
  uint64_t xid = 0;
  err = fs_tx_enter_recursively(velk, FS_TX_DELETE, 1, 1, &xid);
  if (err) {
    nx_tree_release(map);
    return err;
  }
  btree_node_t* live = nullptr;
  err = fs_get_tree(velk, EXTENTREF_TREE, xid, &live);
  if (err) NXLOG_ERROR("Couldn't get active extentref tree, err=%d\n", err);
  uint64_t k = 0;
  bool first = true;
  // There cannot be more mappings than blocks in the container, so the guard keeps a damaged tree
  // from holding the loop forever.
  for (uint64_t guard = 0; !err && guard < nx->nx_sb->nx_block_count + 1; guard++) {
    uint8_t v[16];
    uint32_t kl = 8, vl = sizeof v;
    // The first look-up accepts key 0 itself; the later ones continue strictly after the key that
    // the last one left in k.
    int e = first ? tree_lookup_ge(map, 0, &k, &kl, sizeof k, v, &vl, nullptr)
                  : tree_lookup_gt(map, 0, &k, &kl, sizeof k, v, &vl, nullptr);
    first = false;
    if (e == ORV_ENOENT) break;
    if (e) {
      err = e;
      break;
    }
    if (kl != 8 || vl != 16) {
      err = nx_corruption_detected();
      break;
    }
    uint64_t n, c;
    memcpy(&n, v, 8);
    memcpy(&c, v + 8, 8);
    // A count of zero would make the inclusive end n + c - 1 fall before n, and a sum that wraps
    // would make the range checks below meaningless.
    if (c == 0 || n + c < n) {
      err = nx_corruption_detected();
      break;
    }
    int slot = phys_range_lock(velk, n, n + c - 1, PHYS_LOCK_WAIT | PHYS_LOCK_EXCLUSIVE, -1);
    if (slot < 0) {
      err = ORV_EBUSY;
      NXLOG_ERROR("Couldn't acquire lock on %llu-%llu, err=%d\n", (ull)n, (ull)(n + c - 1), err);
      break;
    }
    phys_ext r;
    int le = overlap_lookup(live, n, 1, &r);
    if (le && le != ORV_ENOENT) {
      NXLOG_INFO("Lookup for physical extent %lld, failed with error %d\n", (ll)n, le);
      err = le;
    }
    // Block n may have no record while later blocks of the same copy do, so the walk then starts
    // at the next record if that begins before n + c.
    if (le == ORV_ENOENT) le = next_record(live, n, &r) == 0 && r.start < n + c ? 0 : ORV_ENOENT;
    for (uint64_t g2 = 0; !err && le == 0 && r.start < n + c && g2 <= c; g2++) {
      const phys_ext cur = r;
      // The next record is fetched while the current one is still in the tree, and cur keeps the
      // values that r loses. The result of this step is judged only after cur has been dealt with.
      le = next_record(live, cur.start, &r);
      if (cur.refcnt == 0) {
        // The record goes first and the space after it, so the space is not given back while a
        // record still claims it.
        int re = remove_pext(live, cur.start, xid);
        if (re) {
          NXLOG_ERROR("failed to remove the physical extent @ %lld (ret %d)\n", (ll)cur.start, re);
          err = re;
          break;
        }
        __atomic_fetch_add(&velk->sb->velk_total_blocks_freed, cur.len, __ATOMIC_SEQ_CST);
        velk_dirty(velk, xid);
        int fe = spaceman_free(&velk->velk_obj, cur.start, cur.len, xid);
        if (fe) {
          NXLOG_ERROR("failed to free space %lld, %lld (ret %d)\n", (ll)cur.start, (ll)cur.len, fe);
          err = fe;
        }
      }
      if (le && le != ORV_ENOENT) err = le;
    }
    // Breaks out of the inner loop land here too, so the range is unlocked on errors as well.
    phys_range_unlock(velk, slot);
  }
  if (live) fs_put_tree(live);
  nx_tree_release(map);
  int lv = fs_tx_leave(velk, FS_TX_DELETE, 1, 1, xid);
  if (lv) NXLOG_ERROR("fs_tx_leave failed with error %d\n", lv);
  return err ? err : lv;
}
