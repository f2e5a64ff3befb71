// Block I/O through a crypto id and space for writes. See fs_data.h.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/core/dev.h"
#include "container/core/nxlog.h"
#include "container/core/peer_ops.h"
#include "container/space/glue/space_glue.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

// Division rather than masking, so bs need not be a power of two, but v + bs - 1 must not wrap.
// With bs 4096, 5000 rounds up to 8192 and 8192 stays as it is.
uint64_t round_up(uint64_t v, uint64_t bs) { return (v + bs - 1) / bs * bs; }
uint64_t round_down(uint64_t v, uint64_t bs) { return v / bs * bs; }

// The crypto state of an id: null for id 0 on a volume without per-file keys; *ok false
// when a non-zero id has no state.
crypto_hash_entry* crypto_for(velk_t* velk, uint64_t id, bool* ok) {
  *ok = true;
  // An effaceable volume uses its metadata state for everything (as its records do).
  if (velk->sb->velk_fs_flags & VELK_FS_EFFACEABLE) return velk->meta_crypto;
  // Data without a state of its own on a keyed volume still goes through the volume's key.
  if (id == 0) return velk_has_key(velk) ? velk->meta_crypto : nullptr;
  // Only here can the lookup fail, so callers must test ok and not the pointer: null with ok true
  // means the block goes to the device without a crypto state.
  crypto_hash_entry* e = get_crypto_state_for_id(velk, id, nullptr);
  if (!e) *ok = false;
  return e;
}

// Builds a file extent record on the caller's stack, so it must not go to jobj_free. A phys of 0
// marks a hole, and the flags stay zero.
jobj_file_extent fext(uint64_t stream, uint64_t logical, uint64_t phys, uint64_t len,
                      uint64_t crypto) {
  jobj_file_extent f{};
  f.type = J_FILE_EXTENT;
  f.kind = JK_NEW;
  f.len = sizeof f;
  f.obj_id = stream & J_OBJ_ID_MASK;
  f.logical_addr = logical;
  f.phys_block_num = phys;
  f.length = len;
  f.crypto_id = crypto;
  return f;
}

int put_fext(velk_t* velk, jobj_file_extent* f, uint64_t xid) {
  // Records that came from a lookup are passed here again after a length change, so the kind is
  // set on every call. The caller keeps ownership of f.
  f->kind = JK_NEW;
  return insert_jobj(velk, FS_TREE, f, xid);
}

// Frees blocks just taken for a record that could not be written.
void give_back(velk_t* velk, uint64_t start, uint64_t count, uint64_t xid) {
  // The freed counter moves only when the free succeeded. A failure here is dropped so that the
  // caller reports the error that led to the give-back.
  if (spaceman_free(&velk->velk_obj, start, count, xid) == 0)
    __atomic_fetch_add(&velk->sb->velk_total_blocks_freed, count, __ATOMIC_SEQ_CST);
}

// Fetches the dstream pointer again after inode updates, since it comes from the inode. A stream
// without an inode keeps the pointer it was given.
void refresh(stream_ref* s) {
  if (s->inode) {
    dstream* d = inode_get_dstream(s->inode);
    if (d) s->ds = d;
  }
}

// Writes one block of zeros at block through crypto id.
int zero_block(velk_t* velk, uint64_t block, uint64_t crypto) {
  const uint32_t bs = fs_block_size(velk);
  std::vector<uint8_t> z(bs, 0);
  // The zeros pass through the crypto id, so a later read through the same id yields zeros.
  return fs_write_blocks(velk, block, 1, z.data(), crypto);
}

// Available and total blocks of the volume.
int space_info(velk_t* velk, uint64_t* total, uint64_t* avail) {
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  // h keeps the space manager held while sm is in use and is released on both outcomes of the
  // query.
  int err = velk_spaceman(velk, &h, &sm);
  if (err) return err;
  uint32_t bsz = 0;
  uint64_t reserve = 0, quota = 0, used = 0;
  err = spaceman_info(sm, &velk->sm_fs, &bsz, total, &reserve, &quota, avail, &used);
  obj_release(h);
  return err;
}

}  // namespace

// Extent records are keyed by private_id, while physical ranges are charged to obj_id. ds can be
// null, which the allocator rejects. The stream borrows the inode, which must outlive it.
stream_ref stream_of_inode(velk_t* velk, jobj_inode* inode) {
  stream_ref s{};
  s.velk = velk;
  s.inode = inode;
  s.id = inode->private_id;
  s.owner = inode->obj_id;
  s.ds = inode_get_dstream(inode);
  return s;
}

int fs_read_blocks(velk_t* velk, uint64_t block, uint32_t count, void* buf, uint64_t crypto_id,
                   uint32_t flags) {
  bool ok = true;
  crypto_hash_entry* c = crypto_for(velk, crypto_id, &ok);
  // A non-zero id without a state fails before any I/O, so buf is left untouched.
  if (!ok) return ORV_EPERM;
  dev_handle_t* dev = velk->nx->nx_dev;
  int err = (flags & READ_METADATA) ? dev_read(dev, block, count, buf, c)
                                    : dev_read_data(dev, block, count, buf, c);
  crypto_state_put(velk, c);
  return err;
}

int fs_read_data_blocks(velk_t* velk, uint64_t block, uint32_t count, void* buf,
                        uint64_t crypto_id) {
  return fs_read_blocks(velk, block, count, buf, crypto_id, 0);
}

int fs_write_blocks(velk_t* velk, uint64_t block, uint32_t count, const void* buf,
                    uint64_t crypto_id) {
  bool ok = true;
  crypto_hash_entry* c = crypto_for(velk, crypto_id, &ok);
  if (!ok) return ORV_EPERM;
  int err = dev_write_data(velk->nx->nx_dev, block, count, buf, c);
  crypto_state_put(velk, c);
  return err;
}

// Space beyond the stream's allocation. Holes inside the allocation are filled by the write
// path (fs_fill_hole_for_write), never here, so an allocation never lays a new run over an
// existing extent.
int alloc_space_for_write_with_hint(stream_ref* s, uint32_t flags, uint64_t offset, uint64_t length,
                                    uint64_t* out_new_size, uint64_t hint, uint64_t xid_in) {
  velk_t* velk = s->velk;
  if (static_cast<int64_t>(length) < 0) return ORV_EINVAL;
  if (!s->ds) return ORV_EINVAL;
  const uint64_t bs = fs_block_size(velk);
  // Subtracting from the limit instead of adding offset and length keeps the test free of
  // overflow, and bounds the later sums.
  if (offset > J_FEXT_MAX_LEN || length > J_FEXT_MAX_LEN - offset) return ORV_EFBIG;
  const uint64_t blocks = (length + bs - 1) / bs;
  uint64_t xid = xid_in;
  int err = 0;
  if (!xid) {
    // Without a caller's xid the function runs its own transaction. One block is added because an
    // unaligned range can touch one more than its length suggests: with 4096-byte blocks, 2 bytes
    // at offset 4095 give blocks = 1 but span two. Each leave repeats the same amounts.
    err = fs_tx_enter_recursively(velk, FS_TX_CREATE, blocks / 50 + 2, blocks + 1, &xid);
    if (err) return err;
  }
  // The claim is held until the inode has been written, and from here on errors must reach the
  // release at the end rather than return.
  err = fs_obj_id_claim(velk, s->id);
  if (err) {
    if (!xid_in) fs_tx_leave(velk, FS_TX_CREATE, blocks / 50 + 2, blocks + 1, xid);
    return err;
  }
  int64_t sparse = 0;
  uint64_t result = 0;
  dstream* ds = s->ds;
  if (length == 0) {
    // Only the allocated size follows the offset, as a hole.
    const uint64_t target = round_up(offset, bs);
    result = offset;
    if (target > ds->alloced_size) {
      jobj* last = nullptr;
      bool grown = false;
      // A trailing hole is lengthened instead of adding a second one beside it. With 4096-byte
      // blocks, alloced_size 8192, a hole at 4096 and offset 20000, target is 20480 and the hole's
      // length becomes 16384.
      if (ds->alloced_size > 0 &&
          lookup_file_extent(velk, s->id, ds->alloced_size - 1, nullptr, &last) == 0) {
        auto* f = static_cast<jobj_file_extent*>(last);
        if (f->phys_block_num == 0 && f->logical_addr + f->length == ds->alloced_size) {
          f->length = target - f->logical_addr;
          err = put_fext(velk, f, xid);
          grown = true;
        }
      }
      jobj_free(last);
      if (!err && !grown) {
        jobj_file_extent h = fext(s->id, ds->alloced_size, 0, target - ds->alloced_size, 0);
        err = put_fext(velk, &h, xid);
        if (err)
          NXLOG_ERROR(
              "failed inserting hole %lld:%lld (pos %lld, len %lld alloced_size %lld) err %d\n",
              (ll)h.logical_addr, (ll)h.length, (ll)offset, (ll)length, (ll)ds->alloced_size, err);
      }
      if (!err) {
        sparse += static_cast<int64_t>(target - ds->alloced_size);
        ds->alloced_size = target;
      }
    }
  } else if (offset + length <= ds->alloced_size) {
    result = offset + length;
  } else {
    // Space already allocated is skipped, so start is never below alloced_size.
    uint64_t start = offset < ds->alloced_size ? ds->alloced_size : offset;
    const uint64_t end = round_up(offset + length, bs);
    // Counts whole blocks from the one holding start. With 4096-byte blocks, alloced_size 8192,
    // offset 10000 and length 5000, end is 16384, start rounds down to 8192, and remaining is 2.
    uint64_t remaining = (end - round_down(start, bs)) / bs;
    uint64_t total = 0, avail = 0;
    while (remaining > 0 && !err) {
      err = space_info(velk, &total, &avail);
      if (err) break;
      // Keeps back one percent of the volume, at most 20 MiB. Of 100000 blocks of 4096 bytes, 1000
      // must stay available after the allocation. Testing avail < remaining first stops the
      // subtraction from wrapping.
      const uint64_t hold = std::min<uint64_t>(total / 100, 0x1400000 / bs);
      if (avail < remaining || avail - remaining < hold) {
        err = ORV_ENOSPC;
        break;
      }
      uint64_t first = hint, got = 0;
      // first carries the hint in and the start of the run out. The run may be shorter than asked,
      // in which case the loop comes round for the rest.
      err = spaceman_alloc(&velk->velk_obj, hint ? 2 : 0, remaining, xid, &first, &got);
      if (err) {
        if (err != ORV_ENOSPC)
          NXLOG_ERROR(
              "spaceman_alloc() w/blkcount %lld xid %lld failed (paddr %lld actual_blkcount %lld) "
              "err %d\n",
              (ll)remaining, (ll)xid, (ll)first, (ll)got, err);
        break;
      }
      if (got == 0) {
        NXLOG_ERROR("wanted %lld blocks but got zero and no error.\n", (ll)remaining);
        err = ORV_ENOSPC;
        break;
      }
      // With this flag the first run must cover everything, so no earlier run can be left to undo.
      if ((flags & ALLOC_ALL_OR_NOTHING) && got < remaining) {
        give_back(velk, first, got, xid);
        err = ORV_ENOSPC;
        break;
      }
      if (s->inode) update_dir_size_state(velk, s->inode, 0, static_cast<int64_t>(got * bs), xid);
      __atomic_fetch_add(&velk->sb->velk_total_blocks_alloced, got, __ATOMIC_SEQ_CST);
      velk_dirty(velk, xid);
      const uint64_t at = round_down(start, bs);
      // Only the first round can find a gap, because later rounds start exactly at alloced_size.
      // The gap becomes a hole record, and alloced_size moves past it at once so that it matches
      // the records even if a later step fails.
      if (at > ds->alloced_size) {
        jobj_file_extent h = fext(s->id, ds->alloced_size, 0, at - ds->alloced_size, 0);
        err = put_fext(velk, &h, xid);
        if (err) {
          NXLOG_ERROR(
              "failed inserting hole %lld:%lld (pos %lld, len %lld alloced_size %lld) err %d\n",
              (ll)h.logical_addr, (ll)h.length, (ll)offset, (ll)length, (ll)ds->alloced_size, err);
          give_back(velk, first, got, xid);
          break;
        }
        sparse += static_cast<int64_t>(at - ds->alloced_size);
        ds->alloced_size = at;
      }
      // The write will not cover the bytes before start in this block. Zeroing it keeps old disk
      // contents from showing up there.
      if (start % bs) {
        err = zero_block(velk, first, ds->default_crypto_id);
        if (err) {
          give_back(velk, first, got, xid);
          break;
        }
      }
      // A run that continues the previous extent on disk extends it.
      bool extended = false;
      // The test also keeps at - 1 from wrapping. For example, a previous extent of 8192 bytes at
      // physical block 100, with 4096-byte blocks, is continued by a run starting at block 102.
      // The crypto ids must match because a record holds just one.
      if (at > 0) {
        jobj* prev = nullptr;
        if (lookup_file_extent(velk, s->id, at - 1, nullptr, &prev) == 0) {
          auto* p = static_cast<jobj_file_extent*>(prev);
          if (p->phys_block_num && p->logical_addr + p->length == at &&
              p->phys_block_num + p->length / bs == first &&
              p->crypto_id == ds->default_crypto_id && p->length + got * bs <= J_FEXT_MAX_LEN) {
            p->length += got * bs;
            err = put_fext(velk, p, xid);
            if (err)
              NXLOG_ERROR("failed to extend existing extent %lld:%lld\n", (ll)p->logical_addr,
                          (ll)p->length);
            extended = true;
          }
        }
        jobj_free(prev);
        if (err) {
          give_back(velk, first, got, xid);
          break;
        }
      }
      if (!extended) {
        jobj_file_extent f = fext(s->id, at, first, got * bs, ds->default_crypto_id);
        err = put_fext(velk, &f, xid);
        if (err) {
          NXLOG_ERROR("failed inserting fext %lld / %lld phys %lld len %lld err %d\n", (ll)s->id,
                      (ll)at, (ll)first, (ll)(got * bs), err);
          give_back(velk, first, got, xid);
          break;
        }
        // Done only for a new record; an extended one already names this crypto id.
        err = fs_insert_crypto_state(velk, ds->default_crypto_id, xid);
      }
      // The physical range is recorded for both an extended and a new extent, under the owner's
      // object id.
      if (!err) err = fs_phys_range_ref_new(velk, xid, first, got, s->owner);
      if (err) break;
      // The size advances only once the records are in place. The result is capped at the
      // requested end, so after a partial success it tells how far the allocation got.
      ds->alloced_size = at + got * bs;
      result = std::min(ds->alloced_size, offset + length);
      start = at + got * bs;
      remaining -= got;
    }
  }
  if (sparse && s->inode) {
    update_sparse_bytes(sparse, s->inode);
    if (!(s->inode->internal_flags & INODE_IS_SPARSE) && sparse > 0)
      NXLOG_INFO("ino %lld not flagged as sparse but it should be!  (new sparse %lld)\n",
                 (ll)s->inode->obj_id, (ll)sparse);
    refresh(s);
  }
  // The inode is written even after an error, since earlier rounds may have changed its sizes; the
  // first error is kept. Without an inode, nothing here stores the changed dstream.
  if (s->inode) {
    s->inode->kind = JK_UPDATE;
    int u = update_jobj(velk, FS_TREE, s->inode, xid);
    if (!err) err = u;
    refresh(s);
  }
  fs_obj_id_release(velk, s->id);
  if (!xid_in) {
    int l = fs_tx_leave(velk, FS_TX_CREATE, blocks / 50 + 2, blocks + 1, xid);
    if (!err) err = l;
  }
  // Set on failure too, except on the early returns above; it is 0 if no run was completed.
  if (out_new_size) *out_new_size = result;
  return err;
}

int alloc_space_for_write(stream_ref* s, uint32_t flags, uint64_t offset, uint64_t length,
                          uint64_t* out_new_size, uint64_t xid) {
  return alloc_space_for_write_with_hint(s, flags, offset, length, out_new_size, 0, xid);
}

int fs_fill_hole_for_write(stream_ref* s, uint64_t offset, uint32_t length, jobj_file_extent* hole,
                           uint32_t* in_out_flags, int64_t* out_sparse_change, uint64_t xid) {
  velk_t* velk = s->velk;
  *out_sparse_change = 0;
  // Unlike the allocator, this never opens a transaction itself, so the caller must be inside one.
  if (!xid) return ORV_EINVAL;
  const uint64_t bs = fs_block_size(velk);
  const uint64_t hs = hole->logical_addr, he = hole->logical_addr + hole->length;
  if (hole->phys_block_num != 0 || offset < hs || offset >= he) return ORV_EINVAL;
  const uint64_t rs = round_down(offset, bs);
  // The write is clipped to the hole. With 4096-byte blocks, a hole from 0 to 40960, offset 5000
  // and length 6000, rs is 4096, wend is 11000 and want is 2.
  const uint64_t wend = std::min<uint64_t>(offset + length, he);
  uint64_t want = (round_up(wend, bs) - rs) / bs;
  uint64_t first = 0, got = 0;
  int err = 0;
  for (;;) {
    err = spaceman_alloc(&velk->velk_obj, 0, want, xid, &first, &got);
    if (err != ORV_ENOSPC || want == 1) break;
    // A fragmented volume may still hold a shorter run, so the request is halved down to one
    // block. The caller must therefore expect a run that ends before its write does.
    want /= 2;
  }
  if (!err && got == 0) err = ORV_ENOSPC;
  if (err) return err;
  __atomic_fetch_add(&velk->sb->velk_total_blocks_alloced, got, __ATOMIC_SEQ_CST);
  velk_dirty(velk, xid);
  const uint64_t re = rs + got * bs;
  const uint64_t crypto = s->ds->default_crypto_id;
  uint32_t fl = 0;
  if (offset % bs) fl |= FILL_START_UNALIGNED;
  // A run cut short ends at or before wend, so its last block needs no zeroing. In the example
  // above both flags are set for two blocks, but only the start flag for one.
  if (wend < re) fl |= FILL_END_UNALIGNED;
  if (fl) {
    fl |= FILL_ZEROED;
    if (offset % bs) err = zero_block(velk, first, crypto);
    // A single block with an unaligned start was already zeroed by the previous step.
    if (!err && wend < re && (got > 1 || !(offset % bs)))
      err = zero_block(velk, first + got - 1, crypto);
  }
  if (in_out_flags) *in_out_flags |= fl;
  if (!err) err = fs_phys_range_ref_new(velk, xid, first, got, s->owner);
  if (err) {
    give_back(velk, first, got, xid);
    return err;
  }
  err = fs_insert_crypto_state(velk, crypto, xid);
  jobj_file_extent run = fext(s->id, rs, first, got * bs, crypto);
  // The hole splits into at most three records. In the example these are a head of 4096 bytes at
  // 0, the run of 8192 at 4096 and a tail of 28672 at 12288. When the run starts at hs there is no
  // head, and the run takes the hole's logical address.
  if (!err && rs > hs) {
    jobj_file_extent head = fext(s->id, hs, 0, rs - hs, hole->crypto_id);
    err = put_fext(velk, &head, xid);
  }
  if (!err) err = put_fext(velk, &run, xid);
  if (!err && re < he) {
    jobj_file_extent tail = fext(s->id, re, 0, he - re, hole->crypto_id);
    err = put_fext(velk, &tail, xid);
  }
  // The caller's hole and the sparse change are updated only on full success. The change is
  // negative and is left to the caller to apply to the inode; alloced_size stays as it was,
  // because the hole was already counted in it.
  if (err) return err;
  *hole = run;
  *out_sparse_change = -static_cast<int64_t>(got * bs);
  return 0;
}
