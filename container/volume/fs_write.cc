// Copy-on-write and the write path. See fs_data.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/core/nxlog.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/space/glue/space_glue.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

// Blocks walked by one private-run measure (a larger write is taken in several runs).
constexpr uint64_t kRunProbeMax = 1u << 16;
// Extents one stream write may visit before it gives up (a bound on a damaged stream).
constexpr uint64_t kWriteStepsMax = 1ull << 32;

// s->ds points at the inode's dstream, so it is fetched again after the inode record has been
// updated. A stream without an inode keeps the pointer it has.
void refresh(stream_ref* s) {
  if (s->inode) {
    dstream* d = inode_get_dstream(s->inode);
    if (d) s->ds = d;
  }
}

// Whether block b is private (an owner and a count of 1); *run_end gets the first block
// after b with possibly another state (bounded by limit).
int block_state(velk_t* velk, uint64_t b, uint64_t limit, bool* priv, uint64_t* run_end) {
  phys_ext pe{};
  int err = lookup_phys_extent(velk, EXTENTREF_TREE, b, &pe);
  // A block without a record counts as shared, which leads to a copy rather than a write in place.
  // Nothing tells how far the gap reaches, so the answer covers this one block.
  if (err == ORV_ENOENT) {
    *priv = false;
    *run_end = b + 1;
    return 0;
  }
  if (err) return err;
  *priv = pe.owner != PHYS_OWNER_NONE && pe.owner != PHYS_OWNER_NONE_60 && pe.refcnt == 1;
  *run_end = std::min(pe.start + pe.len, limit);
  return 0;
}

// The data is read under the source's crypto id and written under the target's, so the copy
// matches the extent record that will point to it.
int copy_block(velk_t* velk, uint64_t from, uint64_t from_crypto, uint64_t to, uint64_t to_crypto) {
  std::vector<uint8_t> buf(fs_block_size(velk));
  int err = fs_read_data_blocks(velk, from, 1, buf.data(), from_crypto);
  if (!err) err = fs_write_blocks(velk, to, 1, buf.data(), to_crypto);
  return err;
}

int put_fext(velk_t* velk, jobj_file_extent* f, uint64_t xid) {
  f->kind = JK_NEW;
  return insert_jobj(velk, FS_TREE, f, xid);
}

}  // namespace

// Clears the allocated bytes of [from, upto) (all past the stream's size): a write or a
// growth that starts beyond the size must find zeros there, also where an earlier write
// took blocks it could not fill (a shortage of space). Holes are left alone; shared blocks
// are copied first.
int clear_past_size(stream_ref* s, uint64_t from, uint64_t upto) {
  velk_t* velk = s->velk;
  const uint64_t bs = fs_block_size(velk);
  std::vector<uint8_t> blk(bs);
  for (uint64_t pos = from, steps = 0; pos < upto; steps++) {
    // Bounds the walk, so that a damaged stream gives an error instead of an endless loop.
    if (steps >= kWriteStepsMax) return ORV_EIO;
    jobj* j = nullptr;
    int err = lookup_file_extent(velk, s->id, pos, nullptr, &j);
    // No extent from here on means nothing is allocated that could hold old bytes.
    if (err == ORV_ENOENT) return 0;
    if (err) return err;
    const jobj_file_extent f = *static_cast<jobj_file_extent*>(j);
    jobj_free(j);
    const uint64_t end = std::min(upto, f.logical_addr + f.length);
    // An extent that ends at or before pos would stop the walk from advancing.
    if (end <= pos) return ORV_EIO;
    if (!f.phys_block_num) {
      pos = end;
      continue;
    }
    jobj_file_extent e{};
    // Makes the blocks private before they are zeroed in place. This may open a transaction of its
    // own, so callers must not be inside one. The extent returned can be shorter than asked; the
    // outer loop then looks up the rest.
    err = fs_lookup_extent_for_write(
        s, pos, static_cast<uint32_t>(std::min<uint64_t>(end - pos, 0x40000000)), 0, nullptr, &e,
        nullptr);
    if (err) return err;
    const uint64_t stop = std::min(end, e.logical_addr + e.length);
    if (stop <= pos) return ORV_EIO;
    while (pos < stop) {
      const uint64_t pb = e.phys_block_num + (pos - e.logical_addr) / bs;
      const uint64_t n = std::min(stop - pos, bs - pos % bs);
      // Only a partly cleared block has bytes to keep. With 4096-byte blocks and pos 5000, the
      // first turn reads the block and zeros its last 3192 bytes; the next turn, at 8192, clears a
      // whole block and skips the read.
      if (n < bs) {
        err = fs_read_data_blocks(velk, pb, 1, blk.data(), e.crypto_id);
        if (err) return err;
      }
      memset(blk.data() + pos % bs, 0, n);
      err = fs_write_blocks(velk, pb, 1, blk.data(), e.crypto_id);
      if (err) return err;
      pos += n;
    }
  }
  return 0;
}

// Turns *ext into a run, starting at the block of offset, that can be written in place; it may be
// shorter than asked, and the caller comes back for the rest. If the blocks are shared and xid is
// 0, it sets *out_need_tx, leaves *ext alone and returns 0, so the caller must clear the flag
// first and retry inside a transaction. On an error *ext is unchanged.
int fs_make_phys_range_writable(stream_ref* s, uint64_t offset, uint32_t length,
                                jobj_file_extent* ext, uint64_t xid, uint8_t* out_need_tx) {
  velk_t* velk = s->velk;
  const uint64_t bs = fs_block_size(velk);
  const uint64_t L = ext->logical_addr, N = ext->length, P = ext->phys_block_num;
  if (!P || offset < L || offset >= L + N) return ORV_EINVAL;
  // The write is cut at the end of the extent. For an extent of 65536 bytes at logical 0, block
  // 100, a write of 8000 bytes at 5000 ends at 13000 and touches blocks 101 to 103 (4096-byte
  // blocks).
  const uint64_t wend = std::min<uint64_t>(offset + length, L + N);
  const uint64_t fb = P + (offset - L) / bs;
  const uint64_t lb = P + (wend - 1 - L) / bs;
  // Held from the probe until the new extent records are in place, so that the state found below
  // still holds when it is acted on.
  const int slot = phys_range_lock(velk, fb, lb, PHYS_LOCK_WAIT | PHYS_LOCK_EXCLUSIVE, -1);
  if (slot < 0) {
    NXLOG_ERROR("Couldn't acquire lock on %llu-%llu, err=%d\n", (unsigned long long)fb,
                (unsigned long long)lb, ORV_EBUSY);
    return ORV_EBUSY;
  }
  // The run of blocks from fb that share fb's state.
  bool first_priv = false;
  uint64_t b = fb, records = 0;
  int err = 0;
  // Stops at the first block whose state differs from that of fb: if 101 and 102 are private and
  // 103 is shared, the run is [101, 103) and 103 is left for the caller's next call.
  for (; b <= lb && b - fb < kRunProbeMax;) {
    bool priv = false;
    uint64_t next = 0;
    err = block_state(velk, b, lb + 1, &priv, &next);
    if (err) break;
    if (b == fb)
      first_priv = priv;
    else if (priv != first_priv)
      break;
    records++;
    // Moves on by at least one block whatever end the record gave.
    b = std::max(next, b + 1);
  }
  const uint64_t rb = std::min(b, lb + 1);  // run [fb, rb)
  if (err) {
    phys_range_unlock(velk, slot);
    return err;
  }
  // Private blocks need no change of records; just the caller's copy of the extent is narrowed to
  // the run.
  if (first_priv) {
    ext->logical_addr = L + (fb - P) * bs;
    ext->phys_block_num = fb;
    ext->length = (rb - fb) * bs;
    phys_range_unlock(velk, slot);
    return 0;
  }
  if (!xid) {
    *out_need_tx = 1;
    phys_range_unlock(velk, slot);
    return 0;
  }
  // A shared run gets private copies.
  uint64_t want = rb - fb, nb = 0, got = 0;
  // When space is short the request is halved down to a single block: 16, 8, 4, 2, 1. A partial
  // result is fine, since everything below works with got rather than with the length of the run.
  for (;;) {
    err = spaceman_alloc(&velk->velk_obj, 2, want, xid, &nb, &got);
    if (err != ORV_ENOSPC || want == 1) break;
    want /= 2;
    nb = 0;
  }
  if (!err && got == 0) err = ORV_ENOSPC;
  if (err) {
    NXLOG_ERROR("Failing with error=%d\n", err);
    phys_range_unlock(velk, slot);
    return err;
  }
  __atomic_fetch_add(&velk->sb->velk_total_blocks_alloced, got, __ATOMIC_SEQ_CST);
  velk_dirty(velk, xid);
  const uint64_t new_crypto = s->ds->default_crypto_id, old_crypto = ext->crypto_id;
  // Logical start and end of the part being moved. In the example above, with got 3, these are
  // 4096 and 16384.
  const uint64_t RL = L + (fb - P) * bs, RE = RL + got * bs;
  bool head_copied = false;
  // Only blocks that the write covers in part are copied, so the caller must then write the whole
  // range it asked for within the run. In the example block 101 is copied because 5000 is inside
  // it, and 103 because 13000 is; 102 is overwritten entirely and is not.
  if (offset % bs) {
    err = copy_block(velk, fb, old_crypto, nb, new_crypto);
    head_copied = true;
  }
  // With got 1 the head and the tail are the same block, which one copy covers. If the allocation
  // ends before the write does, its last block is fully overwritten and needs no copy.
  if (!err && wend < RE && wend % bs && !(got == 1 && head_copied))
    err = copy_block(velk, fb + got - 1, old_crypto, nb + got - 1, new_crypto);
  // Crypto states are counted per extent record. A tail left behind is one more record under the
  // old id, so it needs a reference of its own.
  if (!err && RE < L + N) err = fs_insert_crypto_state(velk, old_crypto, xid);
  jobj_file_extent run = *ext;
  run.logical_addr = RL;
  run.phys_block_num = nb;
  run.length = got * bs;
  run.crypto_id = new_crypto;
  run.flags = 0;
  if (!err) {
    // The run starts where the extent does and takes over its record, so the old id's reference is
    // exchanged for one on the new id, or kept if both are the same.
    if (RL == L) {
      err = put_fext(velk, &run, xid);
      if (!err && new_crypto != old_crypto) {
        err = fs_insert_crypto_state(velk, new_crypto, xid);
        if (!err) decrement_crypto_state_refcnt(velk, old_crypto, xid);
      }
    } else {
      // The old record is cut down to the part before the run and keeps its reference; the run is
      // an additional record and adds one. In the example the extent becomes head [0, 4096) at
      // block 100, run [4096, 16384) at nb and tail [16384, 65536) at block 104.
      jobj_file_extent head = *ext;
      head.length = RL - L;
      err = put_fext(velk, &head, xid);
      if (!err) err = put_fext(velk, &run, xid);
      if (!err) err = fs_insert_crypto_state(velk, new_crypto, xid);
    }
  }
  if (!err && RE < L + N) {
    jobj_file_extent tail = *ext;
    tail.logical_addr = RE;
    tail.phys_block_num = P + (RE - L) / bs;
    tail.length = L + N - RE;
    err = put_fext(velk, &tail, xid);
  }
  phys_range_unlock(velk, slot);
  if (!err) {
    // The old blocks are given up after the records have stopped pointing to them, and only the
    // got blocks that were replaced: the rest of a longer shared run is still in use by the tail.
    err = fs_phys_range_unref(velk, xid, fb, got);
    if (err) NXLOG_ERROR("velk_update_phys_range failed, err = %d\n", err);
  }
  if (!err) {
    // Records s->owner as the owner of the new blocks, which block_state looks for when it decides
    // whether a later write can go in place.
    err = fs_phys_range_ref_new(velk, xid, nb, got, s->owner);
    if (err) NXLOG_ERROR("allocate_phys_range failed, err = %d\n", err);
  }
  if (err) {
    NXLOG_ERROR("Failing with error=%d\n", err);
    return err;
  }
  *ext = run;
  return 0;
}

// Finds the extent at offset and makes it writable unless LOOKUP_ONLY is set, in which case a hole
// is returned as it is. The first attempt runs without a transaction, enough for private blocks; a
// shared block or a hole asks for a second attempt inside one. On an error *out is all zeros.
int fs_lookup_extent_for_write(stream_ref* s, uint64_t offset, uint32_t length, uint32_t flags,
                               uint64_t* hint, jobj_file_extent* out, uint32_t* out_flags) {
  velk_t* velk = s->velk;
  memset(out, 0, sizeof *out);
  if (!s->ds || offset >= s->ds->alloced_size) return ORV_ENOENT;
  uint64_t xid = 0;
  int err = 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt == 1) {
      err = fs_tx_enter(velk, FS_TX_CREATE, 1, 0, &xid);
      if (err) return err;
    }
    // Held over the lookup and the change that follows from it. It is dropped between the
    // attempts, which is why the second one looks the extent up again.
    err = fs_obj_id_claim(velk, s->id);
    if (err) break;
    jobj* j = nullptr;
    err = lookup_file_extent(velk, s->id, offset, hint, &j);
    if (err) {
      fs_obj_id_release(velk, s->id);
      break;
    }
    jobj_file_extent e = *static_cast<jobj_file_extent*>(j);
    jobj_free(j);
    bool retry = false;
    if (flags & LOOKUP_ONLY) {
      *out = e;
    } else if (e.phys_block_num) {
      uint8_t need = 0;
      err = fs_make_phys_range_writable(s, offset, length, &e, xid, &need);
      if (!err && need)
        retry = true;
      else if (!err)
        *out = e;
    } else if (!xid) {
      retry = true;
    } else {
      int64_t sparse = 0;
      err = fs_fill_hole_for_write(s, offset, length, &e, out_flags, &sparse, xid);
      // Filling a hole changes the inode's count of sparse bytes, so the inode record is updated
      // in the same transaction, and the directory's size state gets the same amount with the
      // opposite sign.
      if (!err && sparse && s->inode) {
        update_sparse_bytes(sparse, s->inode);
        s->inode->kind = JK_UPDATE;
        err = update_jobj(velk, FS_TREE, s->inode, xid);
        refresh(s);
        update_dir_size_state(velk, s->inode, 0, -sparse, xid);
      }
      if (!err) *out = e;
    }
    fs_obj_id_release(velk, s->id);
    // A second retry cannot arise: both cases that ask for one need xid to be 0.
    if (!retry || err) break;
  }
  // The transaction is left on errors too, or its reservation would stay taken. The first error
  // wins over that of the leave.
  if (xid) {
    int l = fs_tx_leave(velk, FS_TX_CREATE, 1, 0, xid);
    if (!err) err = l;
  }
  if (err) memset(out, 0, sizeof *out);
  return err;
}

// Allocates for a write that grows the stream, then writes piece by piece, each within one extent.
// *out_written counts the bytes written even when an error is returned, so callers need to look at
// both.
int fs_write_stream(stream_ref* s, uint64_t offset, const void* buf, uint64_t count,
                    uint64_t* out_written) {
  velk_t* velk = s->velk;
  *out_written = 0;
  if (!s->ds) return ORV_EINVAL;
  if (count == 0) return 0;
  const uint64_t bs = fs_block_size(velk);
  // Compares count with the room left, so that offset + count cannot wrap around below.
  if (offset > J_FEXT_MAX_LEN || count > J_FEXT_MAX_LEN - offset) return ORV_EFBIG;
  // Taken before the allocation, which may change both; the clearing of the gap and the correction
  // of a short write need the old values.
  const uint64_t old_size = s->ds->size, old_alloced = s->ds->alloced_size;
  uint64_t new_size = old_size;
  int err = 0;
  if (offset + count > old_size) {
    err = alloc_space_for_write(s, 0, offset, count, &new_size, 0);
    if (err) {
      NXLOG_ERROR("could not alloc %zd bytes @ pos %lld for obj-id %lld (err %d)\n",
                  static_cast<size_t>(count), (ll)offset, (ll)s->id, err);
      return err;
    }
    new_size = std::max(new_size, offset + count);
    // The size is raised before the data is written; the end of the function takes it back if the
    // write stops early.
    s->ds->size = new_size;
  }
  // Bytes between the old size and the write read as zeros.
  std::vector<uint8_t> blk(bs);
  if (offset > old_size) {
    // Ends at the old allocated size, past which earlier writes took no blocks.
    err = clear_past_size(s, old_size, std::min(offset, old_alloced));
    if (err) return err;
  }
  const auto* src = static_cast<const uint8_t*>(buf);
  uint64_t pos = offset, done = 0;
  uint64_t hint = 0;
  // With 4096-byte blocks, 10000 bytes at 5000 go out in three kinds of piece: 3192 bytes merged
  // into the first block, one whole block at 8192, and 2712 bytes at the start of the block at
  // 12288.
  for (uint64_t steps = 0; done < count; steps++) {
    if (steps >= kWriteStepsMax) {
      err = ORV_EIO;
      break;
    }
    const uint64_t rem = count - done;
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(rem, 0x40000000));
    jobj_file_extent e{};
    err = fs_lookup_extent_for_write(s, pos, ask, 0x2, &hint, &e, nullptr);
    if (err) {
      NXLOG_ERROR("failed to lookup pos %lld in obj-id %lld err %d\n", (ll)pos, (ll)s->id, err);
      break;
    }
    // The block number below is computed from this extent, so a hole or an extent that does not
    // contain pos must stop the write.
    if (!e.phys_block_num || pos < e.logical_addr || pos >= e.logical_addr + e.length) {
      err = ORV_EIO;
      break;
    }
    const uint64_t ext_left = e.logical_addr + e.length - pos;
    const uint64_t pb = e.phys_block_num + (pos - e.logical_addr) / bs;
    uint64_t n = 0;
    size_t blkcount = 1;
    if (pos % bs) {
      n = std::min(rem, bs - pos % bs);
      err = fs_read_data_blocks(velk, pb, 1, blk.data(), e.crypto_id);
      if (!err) {
        memcpy(blk.data() + pos % bs, src + done, n);
        err = fs_write_blocks(velk, pb, 1, blk.data(), e.crypto_id);
      }
    } else if (rem >= bs && ext_left >= bs) {
      // Whole blocks go straight from the caller's buffer without a read, as many as the data, the
      // extent and the cap of 0x40000000 bytes allow.
      const uint64_t whole = std::min({rem / bs, ext_left / bs, uint64_t(0x40000000) / bs});
      blkcount = whole;
      n = whole * bs;
      err = fs_write_blocks(velk, pb, static_cast<uint32_t>(whole), src + done, e.crypto_id);
    } else {
      n = std::min(rem, bs);
      // A last piece that ends exactly at the stream's size has no bytes after it to keep, so the
      // rest of the block is zeroed instead of read. Ending earlier, it must be merged with what
      // the block holds.
      if (pos + n == new_size)
        memset(blk.data(), 0, bs);
      else
        err = fs_read_data_blocks(velk, pb, 1, blk.data(), e.crypto_id);
      if (!err) {
        memcpy(blk.data(), src + done, n);
        err = fs_write_blocks(velk, pb, 1, blk.data(), e.crypto_id);
      }
    }
    if (err) {
      NXLOG_INFO("got err %d writing at pos %lld in obj-id %lld (blkcount %zd, len %zd)\n", err,
                 (ll)pos, (ll)s->id, blkcount, static_cast<size_t>(n));
      break;
    }
    pos += n;
    done += n;
  }
  // The size falls back to what was reached, but not below the old size: growing from 1000 to 9000
  // and stopping at 4096 leaves 4096. Blocks allocated past that stay, which is what
  // clear_past_size deals with on a later write.
  if (new_size > old_size && pos != new_size) {
    NXLOG_ERROR("failed to finish writing to obj-id %lld (pos %lld / new_size %lld)\n", (ll)s->id,
                (ll)pos, (ll)new_size);
    s->ds->size = std::max(pos, old_size);
  }
  *out_written = done;
  return err;
}

// On return *in_out_count holds the bytes written, also beside an error; a refused call leaves 0
// there.
int fs_write_file(velk_t* velk, jobj_inode* inode, uint64_t offset, const void* buf,
                  uint64_t* in_out_count) {
  const uint64_t count = *in_out_count;
  *in_out_count = 0;
  if (velk->readonly || velk->nx->nx_readonly) return ORV_EROFS;
  if ((inode->mode & 0xF000) != 0x8000) return ORV_EINVAL;
  // The volume lock is taken before the inode lock and released after it. It is shared, so writes
  // to different files can run together, while the inode lock keeps writers of one file apart.
  pthread_rwlock_rdlock(&velk->global_lock);
  if (inode->locks_init) pthread_rwlock_wrlock(&inode->ino_lock);
  int err = 0;
  // A file without a data stream gets one in a transaction of its own, finished before the write
  // opens others.
  if (!inode_get_dstream(inode)) {
    // A failing transaction is returned to the caller rather than stopping the program.
    uint64_t xid = 0;
    err = tx_enter(velk->nx, &xid);
    if (err) {
      NXLOG_ERROR("tx_enter failed: %d\n", err);
    } else {
      int st = 0;
      if (!fs_create_dstream(velk, inode, xid, &st)) err = st ? st : ORV_ENOMEM;
      if (!err) {
        inode->kind = JK_UPDATE;
        err = update_jobj(velk, FS_TREE, inode, xid);
      }
      int l = tx_leave(velk->nx, xid, 0);
      if (l) NXLOG_ERROR("tx_leave failed: %d\n", l);
      if (!err) err = l;
    }
  }
  uint64_t written = 0;
  if (!err) err = clone_extents_if_needed(velk, inode, 0);
  if (!err) {
    inode->change_counter++;
    stream_ref s = stream_of_inode(velk, inode);
    err = fs_write_stream(&s, offset, buf, count, &written);
  }
  // Tests for bytes written rather than for success: after a partial write the inode record must
  // still be updated with the size reached and the times.
  if (written) {
    uint64_t xid = 0;
    int t = fs_tx_enter(velk, FS_TX_CREATE, 1, 0, &xid);
    if (!t) {
      const uint64_t now = time_now_ns();
      inode->mod_time = now;
      inode->access_time = now;
      if (dstream* ds = inode_get_dstream(inode)) ds->bytes_written += written;
      inode->kind = JK_UPDATE;
      t = update_jobj(velk, FS_TREE, inode, xid);
      int l = fs_tx_leave(velk, FS_TX_CREATE, 1, 0, xid);
      if (!t) t = l;
    }
    if (!err) err = t;
  }
  if (inode->locks_init) pthread_rwlock_unlock(&inode->ino_lock);
  pthread_rwlock_unlock(&velk->global_lock);
  *in_out_count = written;
  return err;
}

// Only grows a file: a size at or below the current one returns 0 and leaves the size alone. The
// work is split into two transactions, because the clearing between them opens its own.
int fs_extend_file(velk_t* velk, jobj_inode* inode, uint64_t size) {
  if (velk->readonly || velk->nx->nx_readonly) return ORV_EROFS;
  if ((inode->mode & 0xF000) != 0x8000) return ORV_EINVAL;
  if (size > J_FEXT_MAX_LEN) return ORV_EFBIG;
  uint64_t xid = 0;
  int err = fs_tx_enter(velk, FS_TX_CREATE, 4, 0, &xid);
  if (err) return err;
  if (!inode_get_dstream(inode)) {
    int st = 0;
    if (!fs_create_dstream(velk, inode, xid, &st)) err = st ? st : ORV_ENOMEM;
  }
  if (!err) err = clone_extents_if_needed(velk, inode, xid);
  int l = fs_tx_leave(velk, FS_TX_CREATE, 4, 0, xid);
  if (!err) err = l;
  dstream* ds = inode_get_dstream(inode);
  if (err || !ds || size <= ds->size) return err;
  const uint64_t old = ds->size;
  stream_ref s = stream_of_inode(velk, inode);
  // Growing from 5000 to 20000 with 8192 bytes allocated clears bytes 5000 to 8191, which would
  // otherwise become readable with whatever they hold.
  err = clear_past_size(&s, old, std::min(size, ds->alloced_size));
  if (err) return err;
  err = fs_tx_enter(velk, FS_TX_CREATE, 4, 0, &xid);
  if (err) return err;
  uint64_t result = 0;
  err = alloc_space_for_write(&s, 0, size, 0, &result, xid);
  // Fetched again because the allocation may have updated the inode. The size is set after the
  // allocation succeeded, so a failed growth keeps the old one.
  ds = inode_get_dstream(inode);
  if (!err && ds) {
    ds->size = size;
    inode->change_counter++;
    inode_touch(inode, 3);
    inode->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, inode, xid);
  }
  l = fs_tx_leave(velk, FS_TX_CREATE, 4, 0, xid);
  return err ? err : l;
}
