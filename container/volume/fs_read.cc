// Stream reads, private blocks and the extent listing. See fs_data.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/core/nxlog.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_tx.h"
#include "container/volume/phys_ext.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

}  // namespace

// Walks the stream one piece at a time: finds the extent covering pos, then zeroes, copies or
// reads directly, and advances by what was handled. At or past size it returns 0 with nothing
// read. On failure out_read still holds the bytes completed before the failing piece, so a caller
// can tell a short read from none.
int fs_read_stream(velk_t* velk, uint64_t dstream_id, uint64_t size, uint64_t offset, void* buf,
                   uint32_t count_in, uint32_t* out_read) {
  *out_read = 0;
  if (offset >= size) return 0;
  // Clipped to the stream size: size 10000, offset 8192 and count_in 4096 give 1808 bytes. The
  // result fits 32 bits because count_in does, which is why the casts to out_read lose nothing.
  const uint64_t count = std::min<uint64_t>(count_in, size - offset);
  if (count == 0) return 0;
  const uint64_t bs = fs_block_size(velk);
  auto* dst = static_cast<uint8_t*>(buf);
  std::vector<uint8_t> blk;
  uint64_t done = 0, pos = offset, hint = 0;
  while (done < count) {
    jobj* j = nullptr;
    int err = lookup_file_extent(velk, dstream_id, pos, &hint, &j);
    if (err == ORV_ENOENT) {
      // Past the stream's last extent the size may still go on (a size set beyond the
      // allocated space, or written so by another tool): that tail is a hole and reads as
      // zeros. A position inside the extents that no record covers stays an error.
      uint64_t end = 0;
      int e2 = file_extents_end(velk, dstream_id, &end);
      if (e2 == 0 && pos >= end) {
        memset(dst + done, 0, count - done);
        done = count;
        break;
      }
    }
    if (err) {
      NXLOG_ERROR("failed to lookup pos %lld in obj_id %lld\n", (ll)pos, (ll)dstream_id);
      *out_read = static_cast<uint32_t>(done);
      return err;
    }
    const jobj_file_extent e = *static_cast<jobj_file_extent*>(j);
    jobj_free(j);
    const uint64_t ext_end = e.logical_addr + e.length;
    uint64_t n = std::min(count - done, ext_end - pos);
    // Physical block 0 marks a hole inside an extent, so it reads as zeros without touching the
    // device.
    if (e.phys_block_num == 0) {
      memset(dst + done, 0, n);
    } else {
      const uint64_t pb = e.phys_block_num + (pos - e.logical_addr) / bs;
      size_t blkcount = 1;
      // An unaligned start or a tail shorter than a block goes through blk, one block at a time.
      // With 4096-byte blocks, pos 5000 and n 8000, this pass copies 3192 bytes from offset 904,
      // and the next pass starts aligned.
      if (pos % bs || n < bs) {
        if (blk.empty()) blk.resize(bs);
        n = std::min(n, bs - pos % bs);
        err = fs_read_blocks(velk, pb, 1, blk.data(), e.crypto_id, READ_METADATA);
        if (!err) memcpy(dst + done, blk.data() + pos % bs, n);
      } else {
        // Whole blocks go straight into the caller's buffer. The cap keeps whole * bs within 32
        // bits; a partial block left over is picked up by a later pass.
        const uint64_t whole = std::min<uint64_t>(n / bs, 0xffffffffu / bs);
        blkcount = whole;
        n = whole * bs;
        err = fs_read_blocks(velk, pb, static_cast<uint32_t>(whole), dst + done, e.crypto_id,
                             READ_METADATA);
      }
      if (err) {
        NXLOG_INFO("got err %d reading at pos %lld in obj-id %lld (blkcount %zd, len %zd)\n", err,
                   (ll)pos, (ll)dstream_id, blkcount, static_cast<size_t>(n));
        *out_read = static_cast<uint32_t>(done);
        return err;
      }
    }
    // Without progress the loop would spin forever, for example on an extent of zero length, so it
    // ends as an I/O error.
    if (n == 0) {
      *out_read = static_cast<uint32_t>(done);
      return ORV_EIO;
    }
    pos += n;
    done += n;
  }
  *out_read = static_cast<uint32_t>(done);
  return 0;
}

// Sums the blocks of the stream whose physical records have an owner and a reference count of 1. A
// volume with read_xid set, a missing stream record, or a stream record whose refcnt is not 1
// gives 0 with success. On error the partial total is dropped and out_blocks stays 0.
int fs_dstream_private_blocks(velk_t* velk, uint64_t dstream_id, uint64_t* out_blocks) {
  *out_blocks = 0;
  if (velk->read_xid != 0) return 0;
  jobj key{J_DSTREAM_ID, JK_ANY, sizeof(jobj), dstream_id & J_OBJ_ID_MASK};
  jobj* rec = nullptr;
  int err = lookup_jobj(velk, FS_TREE, nullptr, &key, &rec);
  if (err == ORV_ENOENT) return 0;
  if (err) return err;
  const uint32_t refs = static_cast<jobj_dstream_id*>(rec)->refcnt;
  jobj_free(rec);
  if (refs != 1) return 0;
  std::vector<jobj_file_extent*> list;
  err = fs_collect_extents(velk, dstream_id, &list);
  const uint64_t bs = fs_block_size(velk);
  uint64_t total = 0;
  for (jobj_file_extent* f : list) {
    // Catches a failure of the collection as well as one from the inner loop of the previous
    // extent, which must first pass phys_range_unlock.
    if (err) break;
    const uint64_t n = f->length / bs, p = f->phys_block_num;
    if (!p || n == 0) continue;
    const int slot = phys_range_lock(velk, p, p + n - 1, PHYS_LOCK_WAIT, -1);
    if (slot < 0) {
      err = ORV_EBUSY;
      break;
    }
    // The records overlapping [p, p + n), one look-up per record.
    for (uint64_t b = p; b < p + n;) {
      phys_ext pe{};
      int e = lookup_phys_extent(velk, EXTENTREF_TREE, b, &pe);
      if (e == ORV_ENOENT) {
        b++;
        continue;
      }
      if (e) {
        err = e;
        break;
      }
      // Clips the record to the extent. For p = 100, n = 10 and a record covering 96 to 103, end
      // is 104, so 4 blocks count and the scan goes on at 104.
      const uint64_t end = std::min(pe.start + pe.len, p + n);
      if (pe.owner != PHYS_OWNER_NONE && pe.owner != PHYS_OWNER_NONE_60 && pe.refcnt == 1)
        total += end - b;
      b = end;
    }
    phys_range_unlock(velk, slot);
  }
  // The list holds raw records, so they are freed here on success and on error alike.
  for (jobj_file_extent* f : list) jobj_free(f);
  if (!err) *out_blocks = total;
  return err;
}

void dump_extents_of_file(velk_t* velk, uint64_t dstream_id) {
  std::vector<jobj_file_extent*> list;
  fs_collect_extents(velk, dstream_id, &list);
  int i = 0;
  for (jobj_file_extent* f : list) {
    NXLOG_INFO("   %3d: %lld:%lld (crypto-id %lld, hash ref count %x) %lld\n", i++,
               (ll)f->logical_addr, (ll)f->length, (ll)f->crypto_id,
               static_cast<unsigned>(crypto_hash_refcount(velk, f->crypto_id)),
               (ll)f->phys_block_num);
    jobj_free(f);
  }
}
