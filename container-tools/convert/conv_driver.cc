// The conversion driver, the raw volume manager, block placement (the nx_format hooks, the
// address mapping and freeing) and the journal check. See velkmigrate.h.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "container-tools/convert/conv_records.h"
#include "container-tools/convert/conv_validate.h"
#include "container-tools/convert/velkmigrate.h"
#include "container-tools/velkfs/holder.h"
#include "container-tools/velkfs/velkfs.h"
#include "container/core/nx.h"
#include "container/core/nx_conversion.h"
#include "container/core/nx_superblock_check.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/layout/spaceman_phys.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/space/glue/space_glue.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace {

// conv_run sets this before the first step, because conv_dev_open gets only a device name and has
// no other way to reach the context. One context per process follows from it: a second conversion
// running at the same time would take over the first one's device.
conv_ctx* g_ctx = nullptr;

// The text lives in one static buffer, so the next call overwrites it. ctime_r ends its text with
// a newline after 24 characters, which is why the callers print it with "%.24s".
const char* now_text() {
  static char buf[32];
  const time_t t = time(nullptr);
  ctime_r(&t, buf);
  return buf;
}

// Device transfers at byte granularity: whole sectors go straight to the seam, others
// through an aligned bounce buffer.
int dev_xfer(conv_ctx* c, bool wr, void* buf, size_t len, uint64_t off) {
  // An empty transfer is an error here, as it is in mapped_io::xfer. The range test on the next
  // line compares `off` first, so the subtraction in its second half cannot wrap below zero.
  if (!len) return -1;
  if (off > c->device_size || len > c->device_size - off) return ORV_EBADRANGE;
  const uint32_t ss = c->sector_size;
  // Container blocks the device layer still holds in these bytes go out first.
  if (int e = conv_cache_sync(c, off / ss * ss, (off % ss + len + ss - 1) / ss * ss)) return e;
  if (off % ss == 0 && len % ss == 0) {
    const ssize_t n = wr ? c->disk->pwrite(c->plain_fd, buf, len, off)
                         : c->disk->pread(c->plain_fd, buf, len, off);
    if (n < 0) {
      // errno is copied first because fprintf may change it before it is turned into a return
      // code.
      const int e = errno;
      fprintf(stderr, "hfs_vol_%s: Error %d from p%s(fd=%d, size=0x%zx, offset=0x%llx\n",
              wr ? "write" : "read", e, wr ? "write" : "read", c->plain_fd, len,
              static_cast<unsigned long long>(off));
      // The suffix ends up at the close of the verbose failure line that conv_fatal prints, so a
      // bad descriptor can be told from other device errors there.
      if (e == EBADF) {
        char tmp[64];
        snprintf(tmp, sizeof tmp, " hfs_fd=%d", c->plain_fd);
        c->suffix += tmp;
      }
      return orv_from_errno(e);
    }
    // A short transfer is not continued; it counts as an I/O error.
    return static_cast<size_t>(n) == len ? 0 : ORV_EIO;
  }
  // The unaligned case works on the surrounding whole sectors. For 512-byte sectors, off 1000 and
  // len 100 give a = 512 and end = 1536, so tmp holds 1024 bytes and the caller's data sits at
  // index 488. step_read_geometry rounds device_size down to whole sectors, so the rounded end
  // stays within the device.
  const uint64_t a = off / ss * ss;
  const uint64_t end = (off + len + ss - 1) / ss * ss;
  std::vector<uint8_t> tmp(end - a);
  ssize_t n = c->disk->pread(c->plain_fd, tmp.data(), tmp.size(), a);
  if (n < 0) return orv_errno();
  if (static_cast<size_t>(n) != tmp.size()) return ORV_EIO;
  if (!wr) {
    memcpy(buf, tmp.data() + (off - a), len);
    return 0;
  }
  // A write reaches this point only after the sectors were read, so the bytes around the caller's
  // range go back unchanged. Skipping the read would fill the neighbours with zeros from the fresh
  // buffer.
  memcpy(tmp.data() + (off - a), buf, len);
  n = c->disk->pwrite(c->plain_fd, tmp.data(), tmp.size(), a);
  if (n < 0) return orv_errno();
  return static_cast<size_t>(n) == tmp.size() ? 0 : ORV_EIO;
}

// Slice I/O: slice offsets go through the volume manager's mapping, piece by piece.
struct mapped_io : hfs_io {
  conv_ctx* c;
  explicit mapped_io(conv_ctx* ctx) : c(ctx) {}
  // Each pass asks the manager where the rest of the range lies, moves the part that maps
  // contiguously, and advances buffer, offset and remaining length together. An error partway
  // leaves the earlier pieces already transferred, so a failed write may have changed some of its
  // range.
  int xfer(uint32_t slice, bool wr, uint8_t* buf, size_t len, uint64_t off) {
    if (!len) return -1;
    while (len) {
      uint64_t doff = 0, dlen = 0;
      if (int e = c->manager->hfs_to_phys(slice, off, len, &doff, &dlen)) return e;
      // A mapping of length zero would make no progress and keep this loop running forever, so it
      // is turned into a range error.
      if (!dlen) return ORV_EBADRANGE;
      dlen = std::min<uint64_t>(dlen, len);
      if (int e = dev_xfer(c, wr, buf, static_cast<size_t>(dlen), doff)) return e;
      buf += dlen, off += dlen, len -= static_cast<size_t>(dlen);
    }
    return 0;
  }
  int read(uint32_t slice, void* buf, size_t len, uint64_t off) override {
    return xfer(slice, false, static_cast<uint8_t*>(buf), len, off);
  }
  int write(uint32_t slice, const void* buf, size_t len, uint64_t off) override {
    // Dropping the const is allowed because dev_xfer with `wr` set only reads from the buffer,
    // both in the direct pwrite and in the copy into the bounce buffer.
    return xfer(slice, true, static_cast<uint8_t*>(const_cast<void*>(buf)), len, off);
  }
};

// The raw manager: the device is one HFS Plus volume; slice offsets are device offsets.
struct raw_manager : conv_manager {
  // The rest of the driver tests the kind against 1. With 2, the crypto view, the temporary mount
  // directory and the locker removal are skipped, and step_finalize itself overwrites the
  // alternate volume header.
  raw_manager() { kind = 2; }
  int hfs_to_phys(uint32_t slice, uint64_t off, uint64_t len, uint64_t* dev_off,
                  uint64_t* dev_len) override {
    if (slice != 0) return ORV_EINVAL;
    *dev_off = off;
    *dev_len = len;
    return 0;
  }
  int physical_to_logical(uint64_t dev_off, uint64_t len, int32_t* slice, int64_t* slice_off,
                          uint64_t* out_len) override {
    *slice = 0;
    *slice_off = static_cast<int64_t>(dev_off);
    *out_len = len;
    return 0;
  }
  uint32_t slice_count() override { return 1; }
  // Zero means "not known here": step_open_slices then uses the size of the whole device as the
  // slice size.
  uint64_t slice_size(uint32_t) override { return 0; }
  uint64_t free_bytes() override { return 0; }
  int prepare(conv_ctx*) override { return 0; }
  int finish(conv_ctx*) override { return 0; }
};

// ---- block placement ----------------------------------------------------------------------

// The first run of `need` clear bits of the slice's allocation file at or after `from`,
// read in 128 KiB windows; 0 and *run, 2 when there is none, or a read error.
int find_clear_run(hfs_slice& s, uint64_t from, uint64_t need, uint64_t* run) {
  const size_t window = 128 * 1024;
  std::vector<uint8_t> buf(window);
  // The open run is kept outside the window loop, so a run that starts near the end of one window
  // and goes on in the next is still found as one.
  uint64_t run_start = from, run_len = 0;
  // Reading starts on a byte boundary of the bitmap, at or below `from`. For from = 13 the base is
  // 8, and bits 8 to 12 are stepped over by the test against `from`.
  for (uint64_t base = from / 8 * 8; base < s.total_blocks;) {
    const uint64_t byte0 = base / 8;
    const uint64_t bytes_left = (uint64_t(s.total_blocks) + 7) / 8 - byte0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(window, bytes_left));
    if (int e = hfs_stream_read(s.allocation, buf.data(), n, byte0)) return e;
    // The last bitmap byte can hold bits beyond the volume's last block; the second condition
    // keeps those padding bits from counting as free blocks.
    for (uint64_t i = 0; i < uint64_t(n) * 8 && base + i < s.total_blocks; i++) {
      const uint64_t blk = base + i;
      if (blk < from) continue;
      // Bit 7 of a byte is its first block. With base 0, block 10 is in byte 1 at shift 7 - 2 = 5.
      if ((buf[i / 8] >> (7 - i % 8)) & 1) {
        run_len = 0;
        continue;
      }
      if (!run_len) run_start = blk;
      if (++run_len == need) {
        *run = run_start;
        return 0;
      }
    }
    base += uint64_t(n) * 8;
  }
  return ORV_ENOENT;
}

// The free-block search: first the volume manager's free space, then the first run of clear
// bits of the slices' allocation files, from each slice's hint on. A run that the mapping
// splits (a chunk boundary of a Vomo medium) is not used; the search goes on after the part
// that maps contiguously.
int find_free_blocks(void* vctx, uint64_t wanted, uint64_t* out) {
  auto* c = static_cast<conv_ctx*>(vctx);
  const uint64_t bytes = wanted * c->block_size;
  if (c->opt.verbose & 0x200)
    printf("hfs_find_free_blocks: wanted=%lld blocks (%llu bytes)\n",
           static_cast<long long>(wanted), static_cast<unsigned long long>(bytes));
  // The extents are changed in place: what is handed out is cut off their front, so the next call
  // starts behind it.
  for (auto& e : c->manager->free_extents) {
    // Extents are container-relative; only whole blocks are used.
    const uint64_t a = (e.first + c->block_size - 1) / c->block_size * c->block_size;
    // `lost` is the part skipped to reach a block boundary. With 4096-byte blocks, an extent
    // (1000, 20000) and wanted = 2, a is 4096, lost is 3096 and 8192 bytes are taken: the result
    // is block 1, and the extent becomes (12288, 8712), still ending at 21000.
    const uint64_t lost = a - e.first;
    if (e.second < lost + bytes) continue;
    *out = a / c->block_size;
    e.first = a + bytes;
    e.second -= lost + bytes;
    if (c->opt.verbose & 0x200)
      printf("find_free_blocks_in_free_extents: found_start=%lld\n", static_cast<long long>(*out));
    return 0;
  }
  for (hfs_slice& s : c->slices) {
    // Set before searching so that a failure in the mapping or the bitmap read is reported with
    // the slice it happened in.
    c->failed_slice = static_cast<int32_t>(s.index);
    // The container's block may be smaller than this slice's, since step_open_slices takes the
    // smallest of all slices. With 8192-byte allocation blocks, 4096-byte container blocks and
    // wanted = 3, r is 2 and need is 2, so whole allocation blocks are taken and one container
    // block is left over.
    const uint32_t r = s.block_size / c->block_size;
    const uint64_t need = (wanted + r - 1) / r;
    uint64_t from = s.alloc_hint;
    for (;;) {
      uint64_t run = 0;
      const int e = find_clear_run(s, from, need, &run);
      // Having no run in this slice only moves the search on to the next slice; other errors end
      // it.
      if (e == ORV_ENOENT) break;
      if (e) return e;
      uint64_t voff = 0, vlen = 0;
      if (int m = hfs_to_velk(c, s.index, run * s.block_size, need * s.block_size, &voff, &vlen))
        return m;
      if (vlen < bytes) {
        // The search resumes after the part that maps contiguously. If a run of 50 blocks at 100
        // maps only its first 20 together, the next search starts at 120. The minimum of 1
        // guarantees progress when the first part is shorter than one block.
        from = run + std::max<uint64_t>(1, vlen / s.block_size);
        continue;
      }
      *out = voff / c->block_size;
      // Nothing here marks the run as used in the slice's allocation file. Moving the hint past it
      // is what stops the next search from returning the same blocks again.
      s.alloc_hint = static_cast<uint32_t>(run + need);
      if (c->opt.verbose & 0x200)
        printf("hfs_find_free_blocks: found_start=%lld\n", static_cast<long long>(*out));
      return 0;
    }
  }
  fprintf(stderr, "hfs_find_free_blocks: no run of %llu free blocks\n",
          static_cast<unsigned long long>(wanted));
  return conv_fatal(c, 97, -11, "no free blocks");
}

// The bitmap reader: the initial allocation state of container blocks [first, first +
// count). A block inside a slice takes the bit of its allocation block (HFS Plus counts from
// the most significant bit; blocks past the volume's end are free); a block in no slice is
// free, except what the manager keeps untouched in a dry run.
int read_bitmap(void* vctx, uint64_t first, uint64_t count, uint8_t* bits) {
  auto* c = static_cast<conv_ctx*>(vctx);
  const uint64_t bs = c->block_size;
  // `first` counts container blocks, while the manager is asked in device bytes, so the
  // container's offset is added here and taken off again when the output index is computed.
  uint64_t pos = c->container_offset + first * bs;
  const uint64_t end = pos + count * bs;
  std::vector<uint8_t> buf;
  while (pos < end) {
    int32_t slice = -1;
    int64_t soff = -1;
    uint64_t plen = 0;
    if (int e = c->manager->physical_to_logical(pos, end - pos, &slice, &soff, &plen)) {
      fprintf(stderr, "vomo_physical_to_logical: %d\n", e);
      return conv_fatal(c, 99, e, "physical_to_logical");
    }
    plen = std::min(plen, end - pos);
    if (plen < bs) plen = bs;  // pieces are whole container blocks
    if (slice >= 0 && soff >= 0 && static_cast<uint32_t>(slice) < c->slices.size()) {
      hfs_slice& s = c->slices[static_cast<uint32_t>(slice)];
      // a0 to a1 are the allocation blocks the piece touches, and a1 is cut at the volume's end.
      // For soff 40960, plen 16384 and 8192-byte allocation blocks they are 5 and 7, and only
      // bitmap byte 0 is read. With 4096-byte container blocks, k = 0 to 3 then look at allocation
      // blocks 5, 5, 6 and 6.
      const uint64_t a0 = static_cast<uint64_t>(soff) / s.block_size;
      const uint64_t a1 = std::min<uint64_t>(
          (static_cast<uint64_t>(soff) + plen + s.block_size - 1) / s.block_size, s.total_blocks);
      if (a0 < a1) {
        const uint64_t b0 = a0 / 8, b1 = (a1 + 7) / 8;
        buf.assign(b1 - b0, 0);
        if (int e = hfs_stream_read(s.allocation, buf.data(), buf.size(), b0)) {
          fprintf(stderr, "hfs_read(bitmap): %d\n", e);
          return conv_fatal(c, c->manager->kind == 1 ? 100 : 98, e, "bitmap");
        }
        for (uint64_t k = 0; k < plen / bs; k++) {
          const uint64_t ab = (static_cast<uint64_t>(soff) + k * bs) / s.block_size;
          if (ab >= a1) break;
          const uint64_t bit = ab - b0 * 8;
          if (!((buf[bit / 8] >> (7 - bit % 8)) & 1)) continue;
          const uint64_t i = (pos - c->container_offset) / bs + k - first;
          // The two bitmaps number their bits in opposite directions: the source from the top bit,
          // the output from the lowest, so output index 10 is mask 0x04 of byte 1. This loop only
          // sets bits; the bit of a free block stays as the caller passed it.
          bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
        }
      }
    }
    pos += plen;
  }
  c->manager->keep_blocks(c, first, count, bits);
  return 0;
}

nx_t* nx_of(conv_ctx* c) { return static_cast<nx_t*>(c->container); }

// The count is copied out before the object is released, since the buffer belongs to that object.
// If the space manager cannot be reached the result is 0, which convert_slice would turn into a
// reserve of 0.
uint64_t free_bytes(conv_ctx* c) {
  spaceman_handle_t* h = nullptr;
  if (spaceman_get(nx_of(c), &h)) return 0;
  obj_t* o = spaceman_handle_obj(h);
  const auto* p = static_cast<const spaceman_phys*>(o->o_buf);
  const uint64_t f = p->sm_dev[0].sm_free_count * p->sm_block_size;
  obj_release(o);
  return f;
}

// Frees an HFS Plus extent in the container.
int hfs_free_extent(conv_ctx* c, hfs_slice& s, uint64_t start, uint64_t count, uint64_t xid) {
  // The extent is given in the slice's allocation blocks and freed in container blocks, one
  // contiguous piece per pass. The caller must be inside the transaction `xid`. An error leaves
  // the pieces before it already freed in that transaction.
  uint64_t off = start * s.block_size, left = count * s.block_size;
  while (left) {
    uint64_t voff = 0, vlen = 0;
    if (int e = hfs_to_velk(c, s.index, off, left, &voff, &vlen)) {
      fprintf(stderr, "logical_to_physical: error %d\n", e);
      return e;
    }
    vlen = std::min(vlen, left);
    uint64_t b = voff / c->block_size, n = vlen / c->block_size;
    // Only the count passed to spaceman_free shrinks; the walk still advances by the full piece. A
    // piece of 16384 bytes at offset 0 with 4096-byte blocks therefore frees blocks 1 to 3 and
    // goes on at byte 16384.
    if (b == 0 && n) b++, n--;  // block 0 is the container superblock
    if (n) {
      if (int e = spaceman_free(&nx_of(c)->nx_obj, b, n, xid)) {
        fprintf(stderr, "Error %d freeing extent [start=%lu, count=%lu]\n", e,
                static_cast<unsigned long>(b), static_cast<unsigned long>(n));
        return e;
      }
    }
    off += vlen, left -= vlen;
  }
  return 0;
}

// Frees the stream extent by extent inside the caller's transaction and stops at the first error.
int free_stream(conv_ctx* c, hfs_slice& s, const hfs_stream& st, uint64_t xid) {
  for (const hfs_extent& e : st.extents)
    if (int err = hfs_free_extent(c, s, e.start, e.count, xid)) return err;
  return 0;
}

// A transaction that cannot be entered ends the process, so this returns only with a usable xid
// and the callers ignore its result. Each tx_in needs a tx_out on all paths, error returns
// included.
int tx_in(nx_t* nx, uint64_t* xid) {
  *xid = 0;
  int e = tx_enter(nx, xid);
  if (e) {
    fprintf(stderr, "tx_enter failed: %d\n", e);
    abort();
  }
  return 0;
}
void tx_out(nx_t* nx, uint64_t xid) {
  if (int e = tx_leave(nx, xid, 0)) {
    fprintf(stderr, "tx_leave failed: %d\n", e);
    abort();
  }
}

// ---- a partition map instead of a volume ---------------------------------------------------

// The device starts with a partition map of the older kind (what `xorriso -as mkisofs
// -hfsplus` writes around its volume): say so, and name the partition to convert.
void explain_partition_map(const std::string& dev, const hfs_slice::map_partition& p) {
  fprintf(stderr,
          "%s: this is a partition map (blocks signed \"PM\", signature 0x504d), not an HFS "
          "Plus volume.\n",
          dev.c_str());
  // The map was recognised, but there is no partition whose offset and size could be printed, so
  // the losetup hint is left out.
  if (!p.found) {
    fprintf(stderr, "%s: none of the map's partitions holds an HFS Plus volume.\n", dev.c_str());
    return;
  }
  fprintf(stderr,
          "%s: partition %u (name \"%s\", type \"%s\") holds an HFS Plus volume at byte "
          "offset %llu, %llu bytes long. Convert that partition, for example through a loop "
          "device:\n  losetup -f --show -o %llu --sizelimit %llu %s\n",
          dev.c_str(), p.number, p.name.c_str(), p.type.c_str(),
          static_cast<unsigned long long>(p.offset), static_cast<unsigned long long>(p.bytes),
          static_cast<unsigned long long>(p.offset), static_cast<unsigned long long>(p.bytes),
          dev.c_str());
}

// ---- journal ------------------------------------------------------------------------------

// The journal check of one journaled slice: each refusal is fatal at its own location, with
// the negative code of its rule or the error of the transfer that failed.
int check_journal(conv_ctx* c, hfs_slice& s, bool* keep) {
  *keep = false;
  // An unjournaled volume passes with *keep false, and nothing is written to it.
  if (!(s.vol_attributes & (1u << 13))) {
    fprintf(stderr, "Volume is not journaled!\n");
    return 0;
  }
  auto refuse = [c](int location, int err, const char* what) {
    fprintf(stderr, "%s\n", what);
    return conv_fatal(c, location, err, what);
  };
  auto failed = [c](int location, int err, const char* what) {
    fprintf(stderr, "%s: %s\n", what, orv_strerror(err));
    return conv_fatal(c, location, err, what);
  };
  char msg[160];
  if (!s.has_jib) return refuse(37, -109, "Journal info block is missing!");
  if (!s.has_journal) return refuse(38, -110, "Journal file is missing!");
  uint64_t joff = 0;
  if (!hfs_stream_contiguous(s.jib, &joff))
    return refuse(39, -111, "Journal info block is not contiguous");
  // The block's place is known twice, from the volume header and from the extents of the file
  // itself. Both must agree, because the block is rewritten at this place further down.
  if (joff != s.jib_offset) {
    snprintf(msg, sizeof msg,
             "Journal info block location is inconsistent (header=0x%llx, file=0x%llx)",
             static_cast<unsigned long long>(s.jib_offset), static_cast<unsigned long long>(joff));
    return refuse(40, -112, msg);
  }
  if (s.jib.extents[0].count != 1) {
    snprintf(msg, sizeof msg, "Journal info block length is unexpected (%u allocation blocks)",
             s.jib.extents[0].count);
    return refuse(41, -113, msg);
  }
  // The same 180 bytes are written back below with only the flags word changed, so the other
  // fields of the block keep their contents.
  uint8_t jib[180];
  if (int e = s.io->read(s.index, jib, sizeof jib, joff))
    return failed(42, e, "Reading journal info block");
  const uint32_t flags = be32(jib);
  // 5 is 1 with the value 4 added, which is what this function itself writes at its end. A device
  // on which an earlier run got that far is therefore accepted again, and the journal header is
  // then not looked at.
  if (flags != 1 && flags != 5) {
    snprintf(msg, sizeof msg, "Journal flags are unexpected (0x%x)", flags);
    return refuse(43, -114, msg);
  }
  uint64_t jstart = 0;
  if (!hfs_stream_contiguous(s.journal, &jstart))
    return refuse(44, -115, "Journal is not contiguous");
  // The info block holds big-endian 64-bit values for the journal's start at byte 36 and its size
  // at byte 44. Both are compared with the journal file's own extents and size, so the blocks
  // freed later are those the info block describes.
  if (jstart != be64(jib + 36)) {
    snprintf(msg, sizeof msg, "Journal location is inconsistent (file=0x%llx, jib=0x%llx)",
             static_cast<unsigned long long>(jstart),
             static_cast<unsigned long long>(be64(jib + 36)));
    return refuse(45, -116, msg);
  }
  if (s.journal.logical_size != be64(jib + 44)) {
    snprintf(msg, sizeof msg, "Journal size is inconsistent (file=0x%llx, jib=0x%llx)",
             static_cast<unsigned long long>(s.journal.logical_size),
             static_cast<unsigned long long>(be64(jib + 44)));
    return refuse(46, -117, msg);
  }
  if (!(flags & 4)) {
    uint8_t h[48];
    if (int e = s.io->read(s.index, h, sizeof h, jstart))
      return failed(47, e, "Reading journal header");
    uint32_t magic, endian;
    uint64_t st, en;
    // Unlike the info block, the journal header is taken in the machine's own byte order. A header
    // written in the opposite order shows the endian word as 0x78563412 and is refused.
    memcpy(&magic, h, 4);
    memcpy(&endian, h + 4, 4);
    memcpy(&st, h + 8, 8);
    memcpy(&en, h + 16, 8);
    if (magic != 0x4A4E4C78 || endian != 0x12345678) {
      snprintf(msg, sizeof msg,
               "Journal header magic or endian is wrong (magic=0x%08x, endian=0x%08x)", magic,
               endian);
      return refuse(48, -118, msg);
    }
    // Equal start and end mean an empty journal. If they differ, changes may still exist only in
    // the journal and be absent from the B-trees this program reads, so only the force option goes
    // on.
    if (st != en) {
      if (c->opt.force) {
        fprintf(stderr, "Journal is not empty!  Continuing (but not freeing journal).\n");
        *keep = true;
        // Leaving here skips the write below, so the info block stays as it was, and *keep tells
        // free_metadata to leave the journal's blocks allocated.
        return 0;
      }
      return refuse(49, -119, "Journal is not empty!  Cannot convert.");
    }
  }
  if (c->opt.verbose)
    printf("    Freeing journal (offset=0x%llx, size=0x%llx)\n",
           static_cast<unsigned long long>(jstart),
           static_cast<unsigned long long>(s.journal.logical_size));
  put_be32(jib, flags | 4);
  if (int e = s.io->write(s.index, jib, sizeof jib, joff))
    return failed(50, e, "Writing journal info block");
  // A device that does not support the barrier does not stop the conversion; other errors do.
  if (int e = conv_barrier(c, false); e && e != ORV_ENOTSUP)
    return failed(116, e, "dev_barrier after writing JIB");
  return 0;
}

// Frees the blocks that the slice's allocation file lists as used but that no record or
// header claims (`claimed`, from the source check): space that HFS Plus kept for nothing it
// describes (room behind the volume header in small allocation blocks, the blocks of another
// file system sharing the volume) would stay allocated to no object in the container. The
// bitmap is read in pieces of 1 MiB.
int free_unclaimed(conv_ctx* c, hfs_slice& s, uint64_t xid) {
  if (!s.claims_known) return 0;  // without the source check every block would look unclaimed
  constexpr uint64_t kPiece = 1u << 20;  // bitmap bytes read at once
  const uint64_t total = s.total_blocks;
  std::vector<uint8_t> bits;
  // This index only moves forward. It relies on the claimed runs being sorted by start block and
  // on flush being called with ascending runs, as the scan below does; out of order, a claimed
  // block could be freed.
  size_t next_claim = 0;  // the first claimed run that does not end before the position
  uint64_t run_start = 0, run_len = 0;
  // Frees [first, first + count) less the claimed runs in it.
  auto flush = [&](uint64_t first, uint64_t count) -> int {
    // Walks the used run and cuts the claims out of it. For the run 10 to 19 with claims (12, 3)
    // and (18, 5), blocks 10 and 11 are freed, 12 to 14 skipped, 15 to 17 freed, and the last
    // claim takes the position to the end, 20.
    const uint64_t end = first + count;
    while (first < end) {
      while (next_claim < s.claimed.size() &&
             s.claimed[next_claim].first + s.claimed[next_claim].second <= first)
        next_claim++;
      uint64_t stop = end;
      if (next_claim < s.claimed.size()) {
        const auto& k = s.claimed[next_claim];
        if (k.first <= first) {
          first = std::min(end, k.first + k.second);
          continue;
        }
        stop = std::min(end, k.first);
      }
      if (int e = hfs_free_extent(c, s, first, stop - first, xid)) return e;
      first = stop;
    }
    return 0;
  };
  // One piece of bitmap covers 8,388,608 blocks. The open run is kept across pieces, so a run that
  // crosses their border is flushed once and whole.
  for (uint64_t byte0 = 0; byte0 * 8 < total; byte0 += kPiece) {
    bits.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, (total + 7) / 8 - byte0)));
    if (int e = hfs_stream_read(s.allocation, bits.data(), bits.size(), byte0)) return e;
    for (uint64_t i = 0; i < uint64_t(bits.size()) * 8; i++) {
      const uint64_t b = byte0 * 8 + i;
      if (b >= total) break;
      // The shortcut applies only while no run is open. With an open run, the zero byte must be
      // looked at bit by bit so that its first clear bit closes and flushes the run. The loop's
      // own increment adds the eighth step.
      if (i % 8 == 0 && bits[i / 8] == 0 && !run_len) {
        i += 7;  // eight free blocks at once
        continue;
      }
      if ((bits[i / 8] >> (7 - i % 8)) & 1) {
        if (!run_len) run_start = b;
        run_len++;
        continue;
      }
      if (run_len) {
        if (int e = flush(run_start, run_len)) return e;
        run_len = 0;
      }
    }
  }
  // A run that reaches the volume's last block meets no clear bit that would close it, so it is
  // flushed here.
  return run_len ? flush(run_start, run_len) : 0;
}

// Everything is freed in one transaction, which is left on the error paths too. This must come
// after the slice's records are converted and its symbolic links scanned, since both read the
// trees that are given up here.
int free_metadata(conv_ctx* c, hfs_slice& s, bool keep_journal) {
  nx_t* nx = nx_of(c);
  uint64_t xid;
  tx_in(nx, &xid);
  int err = 0;
  if (c->manager->kind == 1) {
    // The allocation block holding the volume header, unless it is the container's block 0.
    uint64_t voff = 0, vlen = 0;
    err = hfs_to_velk(c, s.index, 0, s.block_size, &voff, &vlen);
    if (err)
      fprintf(
          stderr,
          "hfs_free_metadata: hfs_to_velk returned error %d for volume header address mapping\n",
          err);
    else if (voff != 0 && (err = hfs_free_extent(c, s, 0, 1, xid)))
      fprintf(stderr, "hfs_free_metadata: hfs_free_extent returned error %d for volume header\n",
              err);
    if (err) {
      tx_out(nx, xid);
      return err;
    }
  }
  // The alternate header lies in the last 1024 bytes of the volume. With 512-byte blocks these are
  // two blocks, with larger ones they fit in the last block. step_finalize overwrites the same
  // range on a raw volume.
  const uint32_t alt = s.block_size == 512 ? 2 : 1;
  err = hfs_free_extent(c, s, s.total_blocks - alt, alt, xid);
  if (err)
    fprintf(stderr,
            "hfs_free_metadata: hfs_free_extent returned error %d for freeing blocks of alternate "
            "volume header\n",
            err);
  struct {
    bool present;
    const hfs_stream* st;
    const char* what;
  } parts[] = {{s.has_journal && !keep_journal, &s.journal, "journal"},
               {s.has_jib, &s.jib, "journal info block"},
               {true, &s.allocation, "volume bitmap"},
               {true, &s.catalog.stream, "Catalog B-tree"},
               {true, &s.attributes.stream, "Attributes B-tree"},
               {s.has_hotfiles, &s.hotfiles, "Hot Files B-tree"},
               {true, &s.extents.stream, "Extents B-tree"}};
  // An error from the alternate header is still in `err` here and ends the loop at once. A part
  // marked as not present is skipped, which is how a kept journal stays allocated.
  for (const auto& p : parts) {
    if (err) break;
    if (!p.present) continue;
    err = free_stream(c, s, *p.st, xid);
    if (err) fprintf(stderr, "Error %d freeing blocks for %s\n", err, p.what);
  }
  if (!err && (err = free_unclaimed(c, s, xid)))
    fprintf(stderr, "Error %d freeing blocks for allocated space no record claims\n", err);
  tx_out(nx, xid);
  return err;
}

// Carries the conversion's objects through the single void pointer of hfs_btree_scan.
// convert_slice uses one of these for three trees and only changes `fn` between the scans.
struct scan_ctx {
  conv_ctx* c;
  hfs_slice* s;
  velk_t* v;
  int (*fn)(conv_ctx*, hfs_slice*, velk_t*, const hfs_record&);
};
int scan_thunk(void* vctx, const hfs_record& r, bool*) {
  auto* sc = static_cast<scan_ctx*>(vctx);
  // The stop request is polled at each record, so a long tree scan can be ended between two
  // records. In that case the call does not return.
  conv_check_stop(sc->c);
  return sc->fn(sc->c, sc->s, sc->v, r);
}

// Symbolic links keep their targets in an attribute: their forks' blocks are freed.
int free_symlink_record(conv_ctx* c, hfs_slice* s, velk_t*, const hfs_record& r) {
  // The length is tested before anything else is read: two fork descriptions of 80 bytes start at
  // byte 88, so the last byte needed is 247. Records that are not symbolic link files return 0 and
  // the scan goes on.
  if (r.data_size < 248 || be16(r.data) != 2) return 0;
  if (be32(r.data + 48) != 0x736C6E6B || be32(r.data + 52) != 0x72686170) return 0;
  if ((be16(r.data + 42) & 0xF000) != 0xA000) return 0;
  nx_t* nx = nx_of(c);
  uint64_t xid;
  // Each link gets its own transaction, holding both its forks: fork 0 is parsed at byte 88 and
  // fork 1 at byte 168.
  tx_in(nx, &xid);
  int err = 0;
  for (int fork = 0; fork < 2 && !err; fork++) {
    hfs_stream st;
    err = hfs_stream_create(s, hfs_fork_parse(r.data + 88 + 80 * fork), be32(r.data + 8),
                            fork ? 0xFF : 0, &st);
    if (!err) err = free_stream(c, *s, st, xid);
  }
  tx_out(nx, xid);
  return err;
}

// Looks for children of the directory that holds directory hard links. The lookup with an empty
// name places the iterator at the start of that parent's records; not finding an exact key is
// fine, since the walk then starts from the neighbouring position.
int dir_link_check(hfs_slice& s) {
  if (!s.dir_link_dir) return 0;
  std::vector<uint8_t> key;
  hfs_catalog_key(s.dir_link_dir, "", &key);
  hfs_iterator it;
  it.tree = &s.catalog;
  int e = hfs_lookup(&it, key.data());
  if (e && e != ORV_ENOENT) return e;
  hfs_record r;
  while ((e = hfs_next(&it, &r)) == 0) {
    // Catalog records are ordered by parent ID, so the first record with another parent ends the
    // search. Thread records (types 3 and 4) are skipped, because the directory's own thread has
    // the same parent ID and an empty name; any other record is a child and refuses the volume.
    if (be32(r.key + 2) != s.dir_link_dir) break;
    if (r.data_size >= 2 && (be16(r.data) == 3 || be16(r.data) == 4)) continue;
    fprintf(stderr, "Cannot convert HFS volumes with directory hard links.\n");
    return ORV_ENOTSUP;
  }
  // Running off the end of the tree is reported as ORV_ENOENT and means that no child was found.
  return e == ORV_ENOENT ? 0 : e;
}

int fatal(conv_ctx* c, int location, int err, const char* what) {
  return conv_fatal(c, location, err, what);
}

// The block size in which the container tools read the device when it is an image file: the
// block size of the file system holding it (as the container library's device layer takes
// it). 1 for anything else (block devices report their sectors, test devices in memory).
uint32_t image_reader_block_size(conv_ctx* c) {
  struct stat st {};
  // The value 1 is neutral: step_check_block_size takes a remainder by it, and any block size
  // leaves none.
  if (c->disk->in_memory() || fstat(c->plain_fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  struct statfs fs {};
  if (fstatfs(c->plain_fd, &fs) == 0 && fs.f_bsize > 0) return static_cast<uint32_t>(fs.f_bsize);
  return st.st_blksize > 0 ? static_cast<uint32_t>(st.st_blksize) : 1;
}

}  // namespace

// Polled by conv_check_stop only. Setting it interrupts nothing by itself; the run ends at the
// next poll.
std::atomic<bool> g_conv_stop{false};

// A location of -1 means that nothing has failed yet. If hfs_to_velk fails at location 113 with
// -125 during nx_format, the later call from step_create_container at location 69 changes nothing
// and returns -125. Zero becomes -1, so a caller that tests for nonzero cannot mistake the failure
// for success.
int conv_fatal(conv_ctx* c, int location, int err, const char* what) {
  if (err == 0) err = -1;
  // The first fatal failure is the one reported; callers up the chain pass its error on.
  if (c->location != -1) return c->result;
  c->location = location;
  c->result = err;
  if (c->opt.verbose)
    fprintf(stderr, "Conversion failed!  %s:%d slice=%d phase=%d location=%d error=%d%s\n",
            "conv_driver.cc", location, c->failed_slice, c->phase, location, err,
            c->suffix.c_str());
  if (what && *what) c->last_error = what;
  if (c->manager) c->manager->abort_op(err, c->opt.finalize);
  return err;
}

void conv_check_stop(conv_ctx* c) {
  // step_finalize sets phase 13. From there a stop is ignored, so the run is not cut off between
  // writing the superblock and finishing the volume manager's layout.
  if (!g_conv_stop.load() || c->phase >= 13) return;
  fprintf(stderr, "Conversion is taking too long!\n");
  c->result = -2;
  fflush(nullptr);
  // The process ends here without unwinding the callers, so open transactions are not left and
  // local objects are not destroyed.
  exit(2);  // the exit handlers write the statistics
}

namespace {

// The library opens the converter's device by any name: the context is the handle.
int conv_dev_open(const char*, int, dev_handle_t** out) {
  if (!g_ctx) {
    *out = nullptr;
    return ORV_ENODEV;
  }
  // The handle lies inside the context, so it stays valid only as long as the context does.
  g_ctx->head.dh_fd = g_ctx->plain_fd;
  g_ctx->head.dh_fd2 = g_ctx->crypto_fd;
  g_ctx->head.dh_cache = nullptr;
  g_ctx->head.dh_ops = &kConvDevOps;
  // Size and count are set in sectors here, replacing the block size chosen in step_open_slices.
  // That step's value is copied into the format options before nx_format is called.
  g_ctx->block_size = g_ctx->sector_size;
  g_ctx->block_count = g_ctx->sector_count;
  conv_cache_init(g_ctx);
  *out = &g_ctx->head;
  return 0;
}

const dev_opener kConvOpener = {conv_dev_open};

}  // namespace

void conv_dev_register() { dev_opener_register(&kConvOpener); }

// Maps a slice range to the device and from there to container-relative bytes. The returned length
// covers only the first contiguous piece and may be shorter or longer than `len`, so callers loop
// over the rest, clamp it, or reject the range. An address outside the container is fatal at once.
int hfs_to_velk(conv_ctx* c, uint32_t slice, uint64_t off, uint64_t len, uint64_t* out_off,
                uint64_t* out_len) {
  uint64_t doff = 0, dlen = 0;
  if (int e = c->manager->hfs_to_phys(slice, off, len, &doff, &dlen)) return e;
  if (doff < c->container_offset || doff >= c->container_offset + c->container_size) {
    fprintf(stderr, "hfs_to_velk: hfs_offset=%lld is outside the Velk space\n",
            static_cast<long long>(off));
    return conv_fatal(c, 113, -125, "outside the container");
  }
  *out_off = doff - c->container_offset;
  *out_len = std::min(dlen, c->container_offset + c->container_size - doff);
  return 0;
}

std::string conv_grouped(uint64_t v) {
  std::string d = std::to_string(v), out;
  for (size_t i = 0; i < d.size(); i++) {
    // A comma goes in front of a digit when the digits left are a multiple of three: 1234567 gets
    // one at i = 1 (six left) and at i = 4 (three left), giving 1,234,567. The argument is
    // unsigned, so a value that may be negative must be negated or clamped by the caller.
    if (i && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

namespace {

// Converts one slice into its own volume (the steps from the directory-hard-link check to
// the volume superblock). The volume stays mounted for the freeing phase.
int convert_slice(conv_ctx* c, hfs_slice& s, velk_t** out, bool* keep_journal) {
  const int verbose = c->opt.verbose;
  nx_t* nx = nx_of(c);
  const time_t slice_start = time(nullptr);
  c->failed_slice = static_cast<int32_t>(s.index);
  // The phase is what conv_fatal prints and what conv_check_stop tests, so it has to be set before
  // the work it describes.
  c->phase = 2;
  conv_check_stop(c);
  if (verbose) printf("%.24s: Converting slice #%u\n", now_text(), s.index);
  c->phase = 3;
  if (verbose) printf("%.24s: Checking for directory hard links\n", now_text());
  int err = dir_link_check(s);
  if (err) return fatal(c, 56, err, "directory hard links");
  c->phase = 4;
  conv_check_stop(c);
  uint64_t alloc = 0, used = 0;
  // Both sums stay 0 unless an estimate or verbose output was asked for. `alloc` counts whole
  // allocation blocks given to the metadata files, while `used` counts the bytes in use within
  // them.
  if (c->opt.estimate || verbose) {
    alloc = uint64_t(s.allocation.total_blocks) + s.extents.stream.total_blocks +
            s.catalog.stream.total_blocks + s.attributes.stream.total_blocks +
            (s.has_journal ? s.journal.total_blocks : 0) + (s.has_jib ? s.jib.total_blocks : 0) +
            (s.has_hotfiles ? s.hotfiles.total_blocks : 0);
    alloc *= s.block_size;
    used = 2ull * s.block_size + s.allocation.logical_size + s.extents.in_use_bytes() +
           s.catalog.in_use_bytes() + s.attributes.in_use_bytes() +
           (s.has_journal ? s.journal.logical_size : 0) + (s.has_jib ? s.jib.logical_size : 0) +
           (s.has_hotfiles ? s.hotfiles.logical_size : 0);
    if (c->opt.estimate)
      printf("%.24s: Estimated %s bytes of metadata\n", now_text(), conv_grouped(alloc).c_str());
  }
  velk_format_options vfo;
  velk_format_options_parse(nullptr, &vfo);
  memcpy(vfo.uuid, s.uuid, 16);
  snprintf(vfo.name, sizeof vfo.name, "%s",
           s.volume_name.empty() ? "untitled" : s.volume_name.c_str());
  vfo.index = s.index;
  if (verbose)
    printf("%.24s: Creating empty velk file system\n    Volume name: %s\n", now_text(), vfo.name);
  if (s.vol_attributes & (1u << 30)) {
    // Content protection: an encrypted volume, announced to the crypto view.
    vfo.flags |= 1;
    char uuid[40];
    snprintf(uuid, sizeof uuid,
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", s.uuid[0],
             s.uuid[1], s.uuid[2], s.uuid[3], s.uuid[4], s.uuid[5], s.uuid[6], s.uuid[7], s.uuid[8],
             s.uuid[9], s.uuid[10], s.uuid[11], s.uuid[12], s.uuid[13], s.uuid[14], s.uuid[15]);
    if (verbose) printf("    velk_encrypted = true\n    uuid = %s\n", uuid);
    if (!c->mount_path.empty()) {
      // Record layout: container UUID at byte 0, slice UUID at 16, container offset at 32, key
      // locker start at 40, its block count at 48, and the finalize flag at 56. The remaining four
      // bytes stay zero.
      uint8_t rec[64] = {};
      memcpy(rec, nx->nx_sb->nx_uuid, 16);
      memcpy(rec + 16, s.uuid, 16);
      memcpy(rec + 32, &c->container_offset, 8);
      prange& kl = nx->nx_sb->nx_keylocker;
      // Noted before the allocation below changes it. The key locker belongs to the container, so
      // one block is allocated for the first encrypted slice and later slices find it there.
      const bool existed = kl.pr_block_count != 0;
      if (c->opt.finalize && !existed) {
        uint64_t xid = 0, start = 0, got = 0;
        tx_in(nx, &xid);
        err = spaceman_alloc(&nx->nx_obj, 0, 1, xid, &start, &got);
        if (!err) {
          // The superblock is written from memory at the transaction's checkpoint.
          kl.pr_start_paddr = start;
          kl.pr_block_count = 1;
        }
        tx_out(nx, xid);
        if (err) {
          fprintf(stderr, "allocate_keylocker_space: %s\n", strerror(err));
          return fatal(c, 122, err, "keylocker");
        }
      }
      memcpy(rec + 40, &kl.pr_start_paddr, 8);
      memcpy(rec + 48, &kl.pr_block_count, 8);
      const uint32_t fin = c->opt.finalize ? 1 : 0;
      memcpy(rec + 56, &fin, 4);
      if (verbose)
        printf("    Preparing encryption: offset=%llu (0x%llx)\n",
               static_cast<unsigned long long>(c->container_offset),
               static_cast<unsigned long long>(c->container_offset));
      if (existed) tx_barrier(nx, 16);
      // The call reports a plain errno value, so it is printed with strerror and converted only
      // for the return code.
      if ((err = c->disk->set_conv_ctx(c->crypto_fd, rec))) {
        fprintf(stderr, "VELKIOC_SET_CONV_CTX: %s\n", strerror(err));
        return fatal(c, 57, orv_from_errno(err), "VELKIOC_SET_CONV_CTX");
      }
    }
  }
  // Bit i of the mask stands for slice i; 0x5 selects slices 0 and 2.
  if (c->opt.fixed_mask & (1u << s.index)) {
    // The quota is the slice; the guarantee is what the container still has free (the
    // slice's own data is already allocated and counts against the quota as it is added).
    vfo.quota = s.size;
    // With a slice of 100 GiB and 60 GiB free in the container, the quota is 100 GiB and the
    // reserve 30 GiB. The minimum keeps the reserve from exceeding the quota.
    vfo.reserve = std::min<uint64_t>(s.size, free_bytes(c) / 2);
    if (verbose)
      printf("    Fixed size: %llu (0x%llx) bytes\n", static_cast<unsigned long long>(s.size),
             static_cast<unsigned long long>(s.size));
  }
  if (c->opt.allow_ci && s.catalog.compare == hfs_cmp_catalog_fold) vfo.flags |= 4;
  velk_t* v = nullptr;
  err = velk_newfs(nx, &vfo, &v);
  if (err) {
    fprintf(stderr, "velk_newfs failed\n");
    return fatal(c, 58, err, "velk_newfs");
  }
  *out = v;
  // The caller holds the volume from here on. Errors below return without unmounting it, and
  // step_convert_slices does that for all volumes made so far.
  c->phase = 5;
  // This comes before the tree scans, because a journal that still holds changes means the trees
  // on the device may be out of date.
  if ((err = check_journal(c, s, keep_journal))) return err;
  c->first_link.clear();
  c->phase = 7;
  if (verbose) printf("%.24s: Converting catalog B-tree\n", now_text());
  scan_ctx sc{c, &s, v, conv_catalog_record};
  c->symlinks.clear();
  err = hfs_btree_scan(s.catalog, scan_thunk, &sc);
  if (err) fprintf(stderr, "hfs_catalog_iter_b() failed: %d\n", err);
  // Runs only after a complete catalog scan. The list is then emptied and its memory given back
  // before the attributes are read.
  if (!err && (err = conv_flush_symlinks(c, &s, v)))
    fprintf(stderr, "Error %d from hfs_flush_symlinks\n", err);
  c->symlinks.clear();
  c->symlinks.shrink_to_fit();
  // The catalog goes first because attribute and extent overflow records name their files only by
  // ID, and the catalog is what defines those files. The first error skips the trees that are
  // left.
  if (!err) {
    c->phase = 8;
    if (verbose) printf("%.24s: Converting attributes B-tree\n", now_text());
    sc.fn = conv_attribute_record;
    err = hfs_btree_scan(s.attributes, scan_thunk, &sc);
    if (err) fprintf(stderr, "velkmigrate_attributes_tree:hfs_btree_scan_b() failed: %d\n", err);
  }
  if (!err) {
    c->phase = 9;
    if (verbose) printf("%.24s: Converting extents B-tree\n", now_text());
    sc.fn = conv_extent_record;
    err = hfs_btree_scan(s.extents, scan_thunk, &sc);
    if (err) fprintf(stderr, "hfs_extents_iter_b() failed: %d\n", err);
  }
  if (err) return err;
  c->phase = 11;
  {
    uint64_t xid = 0;
    if ((err = fs_tx_enter(v, 1, 1, 0, &xid))) {
      fprintf(stderr, "tx_enter failed: %d\n", err);
      abort();
    }
    char id[64];
    snprintf(id, sizeof id, "velkmigrate (%s)", kConvVersion);
    // The field has a fixed size: it is cleared first and the text cut to fit, so a short text is
    // padded with zeros and one that fills the field has no terminator.
    memset(v->sb->velk_formatted_by.id, 0, sizeof v->sb->velk_formatted_by.id);
    memcpy(v->sb->velk_formatted_by.id, id,
           std::min(strlen(id), sizeof v->sb->velk_formatted_by.id));
    v->sb->velk_formatted_by.timestamp = time_now_ns();
    v->sb->velk_formatted_by.last_xid = xid;
    v->sb->velk_total_blocks_freed = 0;
    velk_dirty(v, xid);
    if ((err = fs_tx_leave(v, 1, 1, 0, xid))) {
      fprintf(stderr, "tx_leave failed: %d\n", err);
      abort();
    }
  }
  if (verbose) {
    printf("%.24s: Done converting slice #%u\n", now_text(), s.index);
    const hfs_counters& k = s.counts;
    printf(
        "    %9s files\n    %9s folders\n    %9s symlinks\n    %9s hard link inodes\n"
        "    %9s hard links\n    %9s inline EAs\n    %9s extent-based EAs\n"
        "    %9s extent-based EA overflow records\n    %9s crypto state records\n",
        conv_grouped(k.files).c_str(), conv_grouped(k.folders).c_str(),
        conv_grouped(k.symlinks).c_str(), conv_grouped(k.hard_link_inodes).c_str(),
        conv_grouped(k.hard_links).c_str(), conv_grouped(k.inline_eas - k.crypto_states).c_str(),
        conv_grouped(k.fork_eas).c_str(), conv_grouped(k.overflow_records).c_str(),
        conv_grouped(k.crypto_states).c_str());
    static const char* kClass = "0ABCDEF";
    for (int i = 0; i < 7; i++)
      printf("        %9s class %c\n", conv_grouped(k.classes[i]).c_str(), kClass[i]);
    printf("    Conversion took %ld seconds\n", static_cast<long>(time(nullptr) - slice_start));
  }
  c->hfs_allocated += alloc;
  c->hfs_used += used;
  c->phase = 2;
  conv_check_stop(c);
  if (verbose) printf("%.24s: Flushing transactions\n", now_text());
  if ((err = tx_finish(nx, 1))) {
    fprintf(stderr, "tx_finish: %d\n", err);
    return fatal(c, 71, err, "tx_finish");
  }
  if (verbose) {
    const uint64_t f = free_bytes(c);
    printf("    %s bytes free (%llu%%)\n", conv_grouped(f).c_str(),
           static_cast<unsigned long long>(f * 100 / std::max<uint64_t>(c->device_size, 1)));
    c->metadata_used = c->free_before - static_cast<int64_t>(f);
  }
  return 0;
}

// A locker that does not exist is the normal case and prints nothing; other failures are reported
// but do not stop the conversion.
void report_locker(const char* tag, const char* what) {
  const int r = conv_remove_locker(tag);
  if (r == 0)
    printf("Removed %s keylocker\n", what);
  else if (r != ORV_ENOENT)
    printf("Could not remove %s keylocker\n", what);
}

// The temporary mount directory lies in a world-writable directory: it is made with mode
// 0700, and an existing entry of that name is used only when it is a real directory of ours.
int make_mount_dir(conv_ctx* c) {
  char buf[64];
  snprintf(buf, sizeof buf, "/tmp/velkmigrate.%d", static_cast<int>(getpid()));
  c->mount_path = buf;
  const std::string host = orv::path(buf);
  if (mkdir(host.c_str(), 0700) == 0) {
    // Only a directory made here is marked, so conv_cleanup leaves one that existed before in
    // place.
    c->mount_dir_created = true;
    return 0;
  }
  int e = errno;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link of this name fails the directory test even if
  // it points to a directory.
  if (e == EEXIST && lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
    return 0;
  if (e == EEXIST) e = ENOTDIR;
  fprintf(stderr, "mkdir for fake mount: %s\n", strerror(e));
  return fatal(c, 59, orv_from_errno(e), "mount directory");
}

}  // namespace

// May be called more than once and after a partial start: closed descriptors become -1 and the
// mount path is cleared. The first test avoids closing one descriptor twice when both fields hold
// the same number. Descriptors go before the unmount, since an open file on a view would keep it
// busy, and the directory can be removed only after that.
void conv_cleanup(conv_ctx* c) {
  if (c->crypto_fd >= 0 && c->crypto_fd != c->plain_fd && close(c->crypto_fd) != 0)
    perror("close(crypto_fd)");
  c->crypto_fd = -1;
  if (c->plain_fd >= 0 && close(c->plain_fd) != 0) perror("close(plain_fd)");
  c->plain_fd = -1;
  if (c->mount_path.empty() || !c->manager || c->manager->kind != 1) return;
  if (c->view_mounted) {
    if (c->opt.verbose) printf("Unmounting Velk conversion mount\n");
    if (int e = orv_unmount(c->mount_path.c_str())) fprintf(stderr, "unmount: %s\n", strerror(e));
    c->view_mounted = false;
  }
  if (c->mount_dir_created && rmdir(orv::path(c->mount_path.c_str()).c_str()) != 0) perror("rmdir");
  c->mount_dir_created = false;
  c->mount_path.clear();
}

namespace {

// What the conversion steps share while `conv_run` takes them in turn. A step that finds
// the device already converted sets `finished`: the run stops there with success.
struct conv_run_state {
  conv_run_state(conv_ctx* ctx, bool* skip) : c(ctx), skipped(skip) {}
  conv_ctx* c;
  bool* skipped;
  bool finished = false;
  uint32_t nslices = 0;
  nx_t* nx = nullptr;
  std::vector<velk_t*> vols;  // the volume made of each slice, mounted until the freeing ends
  std::vector<char> keep;     // per slice: its journal is kept

  void unmount_all() {
    // Pointers are cleared as the volumes go, so a second call, or step_unmount_volumes after it,
    // does not unmount a volume twice.
    for (velk_t*& v : vols)
      if (v) velk_unmount(v), v = nullptr;
  }
};

using conv_step_fn = int (*)(conv_run_state&);

struct conv_step {
  const char* name;
  conv_step_fn run;
};

// The device holds a container already: nothing is converted.
int skip_converted(conv_run_state& st) {
  conv_ctx* c = st.c;
  printf("%.24s: %s appears to be Velk.  Skipping conversion.\n", now_text(),
         c->operand.empty() ? c->device_path.c_str() : c->operand.c_str());
  *st.skipped = true;
  st.finished = true;
  return 0;
}

void print_free(conv_ctx* c, uint64_t f) {
  printf("    %s bytes free (%llu%%)\n", conv_grouped(f).c_str(),
         static_cast<unsigned long long>(f * 100 / std::max<uint64_t>(c->device_size, 1)));
}

int step_open_device(conv_run_state& st) {
  conv_ctx* c = st.c;
  // A context that comes with an open descriptor keeps it, and the lock and the duplicate below
  // are not made for it.
  if (c->plain_fd >= 0) return 0;
  // Paths are those of the device directory; a raw node "/dev/rdiskN..." without an entry
  // of its own is the block node "/dev/diskN...".
  c->plain_fd = orv_open(c->device_path.c_str(), O_RDWR | O_CLOEXEC);
  // The prefix is ten characters long, so "/dev/rdisk4s1" leaves "4s1" and "/dev/disk4s1" is
  // tried. Only a missing entry leads to this second attempt.
  if (c->plain_fd < 0 && errno == ENOENT && c->device_path.rfind("/dev/rdisk", 0) == 0)
    c->plain_fd = orv_open(("/dev/disk" + c->device_path.substr(10)).c_str(), O_RDWR | O_CLOEXEC);
  if (c->plain_fd < 0) {
    const int e = errno;
    fprintf(stderr, "%s: Cannot open device: %s\n", c->device_path.c_str(), strerror(e));
    return fatal(c, 7, orv_from_errno(e), "open");
  }
  // A device that takes no writes (a loop device attached read-only) is refused before
  // anything is read or written, rather than when the first write fails.
  if (orv_fd_read_only(c->plain_fd)) {
    fprintf(stderr, "%s: Cannot convert: the device is read-only\n", c->device_path.c_str());
    return fatal(c, 7, ORV_EROFS, "open");
  }
  // The lock is exclusive and does not wait. It belongs to the open file, which the duplicate
  // below shares, so it is released only when both descriptors are closed.
  if (flock(c->plain_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    fprintf(stderr, "%s: Cannot open device: %s\n", c->device_path.c_str(), strerror(e));
    const std::string holder = velkfs_mount_holding(c->device_path);
    if (!holder.empty())
      fprintf(stderr, "%s: in use by the volume mounted at %s\n", c->device_path.c_str(),
              holder.c_str());
    return fatal(c, 7, orv_from_errno(e), "lock");
  }
  c->crypto_fd = dup(c->plain_fd);
  return 0;
}

// Block devices report their geometry; an image file has 512-byte sectors.
int step_read_geometry(conv_run_state& st) {
  conv_ctx* c = st.c;
  struct stat st_dev {};
  if (fstat(c->plain_fd, &st_dev) != 0) return fatal(c, 8, orv_errno(), "stat");
  if (S_ISBLK(st_dev.st_mode)) {
    int ss = 0;
    uint64_t bytes = 0;
    if (ioctl(c->plain_fd, BLKSSZGET, &ss) != 0) {
      const int e = errno;
      fprintf(stderr, "%s: Cannot determine sector size: %s\n", c->device_path.c_str(),
              strerror(e));
      return fatal(c, 8, orv_from_errno(e), "sector size");
    }
    if (ioctl(c->plain_fd, BLKGETSIZE64, &bytes) != 0) {
      const int e = errno;
      fprintf(stderr, "%s: Cannot determine number of sectors: %s\n", c->device_path.c_str(),
              strerror(e));
      return fatal(c, 9, orv_from_errno(e), "sector count");
    }
    c->sector_size = static_cast<uint32_t>(ss);
    c->device_size = bytes;
  }
  // Values that the context already holds are kept; the defaults fill in only what is still zero.
  if (!c->sector_size) c->sector_size = 512;
  if (!c->device_size) c->device_size = static_cast<uint64_t>(st_dev.st_size);
  c->sector_count = c->device_size / c->sector_size;
  // A trailing part of a sector is dropped: an image of 1,000,000 bytes has 1953 sectors of 512
  // bytes and counts as 999,936 bytes.
  c->device_size = c->sector_count * c->sector_size;
  c->container_size = c->device_size;
  if (c->device_size > (1ull << 41)) {
    fprintf(stderr, "%s: Device too large (%llu bytes)\n", c->device_path.c_str(),
            static_cast<unsigned long long>(c->device_size));
    return fatal(c, 9, ORV_EFBIG, "size");
  }
  return 0;
}

// Already a container? By its partition map, then by block 0.
int step_check_already_converted(conv_run_state& st) {
  conv_ctx* c = st.c;
  int gerr = 0;
  bool is_velk = conv_gpt_has_container(c, &gerr);
  if (gerr) {
    fprintf(stderr, "XwYkReadMedia: error %d\n", gerr);
    return fatal(c, 55, gerr, "partition map");
  }
  // The buffer is at least 4096 bytes and at least one sector, so the read is a whole sector on
  // devices with larger ones too.
  std::vector<uint8_t> b0(std::max<uint32_t>(c->sector_size, 4096));
  const ssize_t n = c->disk->pread(c->plain_fd, b0.data(), b0.size(), 0);
  if (n < 0) {
    const int e = errno;
    fprintf(stderr, "is_VELK: error %d reading superblock\n", e);
    return fatal(c, 52, orv_from_errno(e), "is_VELK");
  }
  if (static_cast<size_t>(n) != b0.size()) {
    fprintf(stderr, "is_VELK: expected %zu bytes, got %zd\n", b0.size(), n);
    return fatal(c, 53, -6, "is_VELK");
  }
  if (!is_velk && nx_superblock_sanity_check(b0.data(), b0.size(), false) == 0) is_velk = true;
  return is_velk ? skip_converted(st) : 0;
}

int step_probe_volume_manager(conv_run_state& st) {
  conv_ctx* c = st.c;
  int perr = 0;
  // The context owns the manager, and one left from an earlier probe is dropped first. A null
  // result without an error means that no volume manager was recognised, and the device is then
  // treated as one raw volume.
  delete c->manager;
  c->manager = conv_probe_vomo(c, &perr);
  if (perr) return perr;
  if (!c->manager) c->manager = new raw_manager();
  return 0;
}

// The crypto view of the container, through which encrypted data goes.
int step_attach_crypto_view(conv_run_state& st) {
  conv_ctx* c = st.c;
  if (c->manager->kind != 1) return 0;
  int err = 0;
  if (c->mount_path.empty() && (err = make_mount_dir(c))) return err;
  // Until here crypto_fd is the duplicate made when the device was opened. It is closed first, so
  // that attaching the view starts from -1.
  if (c->crypto_fd >= 0 && c->crypto_fd != c->plain_fd) close(c->crypto_fd);
  c->crypto_fd = -1;
  return c->disk->attach_crypto_view(c);
}

int step_open_slices(conv_run_state& st) {
  conv_ctx* c = st.c;
  // The slices keep a plain pointer to this object and use it in later steps, so it must outlive
  // this one. It is replaced on the next run, when the slices are rebuilt as well.
  static mapped_io* io = nullptr;
  delete io;
  io = new mapped_io(c);
  st.nslices = c->manager->slice_count();
  c->slices.clear();
  // The vector gets its full size before a slice is opened. Later code holds pointers to its
  // elements, and growing it would move them.
  c->slices.resize(st.nslices);
  for (uint32_t i = 0; i < st.nslices; i++) {
    hfs_slice& s = c->slices[i];
    c->failed_slice = static_cast<int32_t>(i);
    s.io = io;
    s.index = i;
    s.size = c->manager->slice_size(i);
    if (!s.size) s.size = c->device_size;
    s.force = c->opt.force;
    s.gather_attributes = c->opt.stats;
    const int err = hfs_slice_open(&s);
    if (err) {
      fprintf(stderr, "%s: hfs_init: %s\n", c->device_path.c_str(), s.error.c_str());
      if (s.in_map.is_map) explain_partition_map(c->device_path, s.in_map);
      fprintf(stderr, "hfs_volume_init() failed for volume %u (error %d)\n", i, err);
      return fatal(c,
                   err == HFS_EINCONSISTENT ? 90
                   : err == HFS_EUNCLEAN    ? 91
                   : err == HFS_ENOTHFS     ? 89
                                            : 92,
                   err, s.error.c_str());
    }
    c->records_total += s.extents.leaf_records + s.catalog.leaf_records + s.attributes.leaf_records;
    // The smallest allocation block size wins, so each slice's data can be addressed in container
    // blocks. Slices of 8192 and 4096 bytes give 4096, and find_free_blocks then counts two
    // container blocks per block of the first.
    if (!c->block_size || s.block_size < c->block_size) {
      c->block_size = s.block_size;
      if (c->opt.verbose) printf("Velk filesystem block size is set to %u\n", c->block_size);
    }
  }
  return 0;
}

// Each slice becomes a volume named by the slice's UUID; one container cannot hold two
// volumes of the same UUID, so such slices are refused before anything is written.
int step_check_volume_uuids(conv_run_state& st) {
  conv_ctx* c = st.c;
  for (uint32_t i = 0; i < st.nslices; i++)
    for (uint32_t j = i + 1; j < st.nslices; j++)
      if (memcmp(c->slices[i].uuid, c->slices[j].uuid, sizeof c->slices[i].uuid) == 0) {
        fprintf(stderr, "%s: HFS Plus volumes %u and %u have the same UUID; cannot convert.\n",
                c->device_path.c_str(), i, j);
        c->failed_slice = static_cast<int32_t>(j);
        return fatal(c, 84, -10, "duplicate volume UUID");
      }
  return 0;
}

// The container block size is the allocation block size (file data stays where it is), so
// it must be one the container format and its readers take.
int step_check_block_size(conv_run_state& st) {
  conv_ctx* c = st.c;
  if (c->block_size < NX_MINIMUM_BLOCK_SIZE) {
    fprintf(stderr,
            "%s: HFS Plus allocation block size %u is below the container minimum of %u; cannot "
            "convert.\n",
            c->device_path.c_str(), c->block_size, NX_MINIMUM_BLOCK_SIZE);
    return fatal(c, 84, -10, "allocation block size");
  }
  // The block size must be a multiple of the reader's: 8192 on a 4096-byte file system passes,
  // while 1024 on 4096 leaves a remainder and is refused.
  if (uint32_t reader = image_reader_block_size(c); c->block_size % reader) {
    // An image file is read by the container tools in blocks of its file system's block
    // size; a container of smaller blocks could be written but never mounted or checked.
    fprintf(stderr,
            "%s: HFS Plus allocation block size %u is below %u, the block size in which an image "
            "file on this file system is read; cannot convert (convert it on a device with sectors "
            "of %u bytes or less).\n",
            c->device_path.c_str(), c->block_size, reader, c->block_size);
    return fatal(c, 84, -10, "allocation block size");
  }
  if (c->block_size < c->sector_size || c->block_size % c->sector_size) {
    fprintf(stderr, "Can't set block size to %u (not a multiple of %u)\n", c->block_size,
            c->sector_size);
    return fatal(c, 84, -10, "block size");
  }
  return 0;
}

// Every slice is checked as a whole before the first write: a damaged source is refused
// while the device is still as it was.
int step_validate_slices(conv_run_state& st) {
  conv_ctx* c = st.c;
  for (uint32_t i = 0; i < st.nslices; i++) {
    c->failed_slice = static_cast<int32_t>(i);
    if (int e = conv_validate_slice(c, c->slices[i])) return e;
  }
  return 0;
}

int step_prepare_manager(conv_run_state& st) { return st.c->manager->prepare(st.c); }

// A finished container whose partition map was not yet written: complete it.
int step_complete_finished_container(conv_run_state& st) {
  conv_ctx* c = st.c;
  conv_manager* mgr = c->manager;
  if (mgr->kind != 1) return 0;
  std::vector<uint8_t> b0(c->block_size);
  const ssize_t n = c->disk->pread(c->plain_fd, b0.data(), b0.size(), c->container_offset);
  // A failed or short read, or a block that is no container superblock, is no error here: it means
  // there is nothing to complete, and the conversion goes on.
  if (n != static_cast<ssize_t>(b0.size()) ||
      nx_superblock_sanity_check(b0.data(), b0.size(), false) != 0)
    return 0;
  if (c->opt.finalize) {
    if (c->opt.verbose)
      printf("%.24s: Completing the partition map of a converted container\n", now_text());
    if (int err = mgr->finish(c)) {
      fprintf(stderr, "conversion finish_finalize() failed: %d\n", err);
      return fatal(c, 123, err, "finish");
    }
    report_locker("velk", "Velk");
    report_locker("Vomo", "Vomo");
  }
  return skip_converted(st);
}

int step_pre_conversion_stats(conv_run_state& st) {
  conv_ctx* c = st.c;
  // This sum is the base for all later figures: metadata_used and conversion_used are what is
  // missing from it when the container's free space is read again.
  c->free_before = static_cast<int64_t>(c->manager->free_bytes());
  for (const hfs_slice& s : c->slices)
    c->free_before += int64_t(uint64_t(s.free_blocks) * s.block_size);
  if (c->opt.verbose)
    printf("    %s bytes\n    %s free (%llu%%) before conversion\n",
           conv_grouped(c->device_size).c_str(), conv_grouped(c->free_before).c_str(),
           static_cast<unsigned long long>(c->free_before * 100 /
                                           std::max<uint64_t>(c->device_size, 1)));
  if (c->stats_file || c->msg) {
    if (c->opt.verbose) printf("%.24s: Gathering pre-conversion statistics\n", now_text());
    if (c->stats_file)
      conv_write_pre_stats(c, c->stats_file);
    else
      conv_print_pre_stats(c);
    c->pre_stats_written = true;
  }
  return 0;
}

int step_create_container(conv_run_state& st) {
  conv_ctx* c = st.c;
  c->phase = 2;
  // The container belongs to no slice, so a failure here is reported with -1 unless one of the
  // placement hooks sets the slice it was working on.
  c->failed_slice = -1;
  conv_check_stop(c);
  if (c->opt.verbose) printf("%.24s: Creating Velk container\n", now_text());
  nx_format_options nfo;
  nx_format_options_parse(nullptr, &nfo);
  nfo.block_size = c->block_size;
  // Static, so the pointer given to nx_format stays valid after this step returns. The context
  // placed in it is what both hooks receive as their first argument.
  static nx_conversion_hooks hooks;
  hooks = {c, find_free_blocks, read_bitmap};
  nx_t* nx = nullptr;
  if (int err = nx_format(c->device_path.c_str(), &nfo, &hooks, &nx)) {
    fprintf(stderr, "nx_format failed\n");
    return fatal(c, 69, err, "nx_format");
  }
  c->container = nx;
  st.nx = nx;
  tx_finish(nx, 1);
  if (c->opt.verbose) {
    const uint64_t f = free_bytes(c);
    print_free(c, f);
    c->metadata_used = c->free_before - static_cast<int64_t>(f);
  }
  if (c->opt.finalize && c->manager->kind == 1) report_locker("velk", "Velk");
  return 0;
}

// Each slice becomes a volume.
int step_convert_slices(conv_run_state& st) {
  conv_ctx* c = st.c;
  // All entries start as null, so if a slice fails, unmount_all touches only the volumes that were
  // really made.
  st.vols.assign(st.nslices, nullptr);
  st.keep.assign(st.nslices, 0);
  for (uint32_t i = 0; i < st.nslices; i++) {
    bool kj = false;
    const int err = convert_slice(c, c->slices[i], &st.vols[i], &kj);
    st.keep[i] = kj;
    if (err) {
      st.unmount_all();
      return err;
    }
  }
  c->records_done_time = time(nullptr);
  return 0;
}

int step_flush_transactions(conv_run_state& st) {
  conv_ctx* c = st.c;
  c->phase = 2;
  if (c->opt.verbose) printf("%.24s: Flushing transactions\n", now_text());
  if (int err = tx_finish(st.nx, 1))
    fprintf(stderr, "tx_finish() returned %d, tx still active?\n", err);
  if (c->opt.verbose) {
    const uint64_t f = free_bytes(c);
    c->metadata_used = c->free_before - static_cast<int64_t>(f);
    printf(
        "    %s bytes free (%llu%%)\n    %s bytes used by Velk\n    %s bytes used by HFS\n"
        "    %s bytes allocated by HFS\n",
        conv_grouped(f).c_str(),
        static_cast<unsigned long long>(f * 100 / std::max<uint64_t>(c->device_size, 1)),
        conv_grouped(static_cast<uint64_t>(std::max<int64_t>(c->metadata_used, 0))).c_str(),
        conv_grouped(c->hfs_used).c_str(), conv_grouped(c->hfs_allocated).c_str());
  }
  return 0;
}

int step_free_hfs_metadata(conv_run_state& st) {
  conv_ctx* c = st.c;
  c->phase = 12;
  conv_check_stop(c);
  if (c->opt.verbose) printf("%.24s: Freeing HFS metadata\n", now_text());
  for (uint32_t i = 0; i < st.nslices; i++) {
    hfs_slice& s = c->slices[i];
    c->failed_slice = static_cast<int32_t>(i);
    // The symbolic links are looked up in the catalog, so this scan has to come before
    // free_metadata gives up the catalog's blocks. The step as a whole runs only after all slices
    // are converted; a failure in one of them leaves the old metadata allocated.
    scan_ctx sc{c, &s, st.vols[i], free_symlink_record};
    int err = hfs_btree_scan(s.catalog, scan_thunk, &sc);
    if (!err) err = free_metadata(c, s, st.keep[i]);
    if (err) {
      st.unmount_all();
      return err;
    }
  }
  return 0;
}

int step_unmount_volumes(conv_run_state& st) {
  conv_ctx* c = st.c;
  c->phase = 2;
  conv_check_stop(c);
  if (c->opt.verbose) printf("%.24s: Unmounting Velk volumes\n", now_text());
  for (uint32_t i = 0; i < st.nslices; i++) {
    c->failed_slice = static_cast<int32_t>(i);
    if (st.vols[i]) velk_unmount(st.vols[i]), st.vols[i] = nullptr;
  }
  if (c->opt.verbose) printf("Flushing transactions\n");
  if (int err = tx_finish(st.nx, 1))
    fprintf(stderr, "tx_finish() returned %d, tx still active?\n", err);
  dev_barrier(st.nx->nx_dev, 1);
  const uint64_t f = free_bytes(c);
  c->free_after = static_cast<int64_t>(f);
  // Negative when freeing the old metadata gave back more than the conversion took; the output
  // then says "freed" and prints the negated value.
  c->conversion_used = c->free_before - c->free_after;
  if (c->opt.verbose) {
    print_free(c, f);
    if (c->conversion_used >= 0)
      printf("    %s bytes used by conversion\n", conv_grouped(c->conversion_used).c_str());
    else
      printf("    %s bytes freed by conversion\n", conv_grouped(-c->conversion_used).c_str());
  }
  return 0;
}

// Finalizing: the container's superblock, the old volume's alternate header and the volume
// manager's layout.
int step_finalize(conv_run_state& st) {
  conv_ctx* c = st.c;
  // Without this option the alternate header and the volume manager's layout are left alone, and
  // the run goes straight on to closing the container.
  if (!c->opt.finalize) return 0;
  c->phase = 13;
  if (c->opt.verbose) printf("%.24s: Writing superblock\n", now_text());
  int err = nx_conversion_complete(st.nx);
  if (err) {
    fprintf(stderr, "nx_conversion_complete() failed: %d\n", err);
    return fatal(c, 76, err, "nx_conversion_complete");
  }
  // The completed superblock must reach the device before the old alternate header is overwritten.
  // Otherwise an interruption could leave a device with neither a finished container nor the
  // header of the old volume.
  dev_barrier(st.nx->nx_dev, 1);
  if (c->opt.verbose)
    printf("%.24s: Wiping VM metadata and overwriting HFS alternate volume header\n", now_text());
  if (c->manager->kind != 1) {
    hfs_slice& s0 = c->slices[0];
    const uint32_t len = s0.block_size == 512 ? 1024 : s0.block_size;
    // The wiped range ends with the volume's last allocation block. For 1000 blocks of 4096 bytes
    // it is 4096 bytes at offset 4,091,904; for 512-byte blocks it is the last two.
    const uint64_t off = uint64_t(s0.total_blocks) * s0.block_size - len;
    std::vector<uint8_t> zero(len, 0);
    if ((err = s0.io->write(0, zero.data(), len, off))) {
      fprintf(stderr, "Error %d trying to overwrite alternate volume header\n", err);
      return fatal(c, 51, err, "alternate header");
    }
  }
  if ((err = c->manager->finish(c))) {
    fprintf(stderr, "conversion finish_finalize() failed: %d\n", err);
    return fatal(c, 123, err, "finish");
  }
  dev_barrier(st.nx->nx_dev, 1);
  return 0;
}

int step_close_container(conv_run_state& st) {
  conv_ctx* c = st.c;
  c->phase = 2;
  // The container is unmounted while the device descriptors are still open; conv_cleanup closes
  // them only afterwards.
  nx_unmount(st.nx);
  st.nx = nullptr;
  c->container = nullptr;
  if (c->opt.finalize && c->manager->kind == 1) report_locker("Vomo", "Vomo");
  conv_cleanup(c);
  return 0;
}

// Opening the device read-write makes the system look at its new layout.
int step_trigger_reprobe(conv_run_state& st) {
  conv_ctx* c = st.c;
  if (!c->opt.finalize || c->disk->in_memory()) return 0;
  if (c->opt.verbose) printf("Opening %s read/write to trigger re-probe\n", c->device_path.c_str());
  int fd = orv_open(c->device_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && c->device_path.rfind("/dev/rdisk", 0) == 0)
    fd = orv_open(("/dev/disk" + c->device_path.substr(10)).c_str(), O_RDWR | O_CLOEXEC);
  // This lock conflicts with the one taken in step_open_device, even within the same process, so
  // the step works only after conv_cleanup has closed those descriptors. A failure is only
  // reported, because the conversion itself is complete.
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
    fprintf(stderr, "re-open/re-probe %s: %s\n", c->device_path.c_str(), strerror(errno));
  if (fd >= 0) close(fd);
  return 0;
}

int step_report_done(conv_run_state& st) {
  conv_ctx* c = st.c;
  if (!c->opt.verbose) return 0;
  printf("%.24s: Done\n", now_text());
  printf("\nConversion took %ld seconds\n", static_cast<long>(time(nullptr) - c->start_time));
  if (c->disk->writes)
    printf("    %s device writes, mean %s bytes\n", conv_grouped(c->disk->writes).c_str(),
           conv_grouped(c->disk->write_bytes / c->disk->writes).c_str());
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) == 0)
    printf("%s max resident set size\n",
           conv_grouped(static_cast<uint64_t>(ru.ru_maxrss) * 1024).c_str());
  return 0;
}

// The conversion in its order: everything up to the container's creation only reads and
// checks, so that a refused device is left as it was.
const conv_step kConvSteps[] = {
    {"open_device", step_open_device},
    {"read_geometry", step_read_geometry},
    {"check_already_converted", step_check_already_converted},
    {"probe_volume_manager", step_probe_volume_manager},
    {"attach_crypto_view", step_attach_crypto_view},
    {"open_slices", step_open_slices},
    {"check_volume_uuids", step_check_volume_uuids},
    {"check_block_size", step_check_block_size},
    {"validate_slices", step_validate_slices},
    {"prepare_manager", step_prepare_manager},
    {"complete_finished_container", step_complete_finished_container},
    {"pre_conversion_stats", step_pre_conversion_stats},
    {"create_container", step_create_container},
    {"convert_slices", step_convert_slices},
    {"flush_transactions", step_flush_transactions},
    {"free_hfs_metadata", step_free_hfs_metadata},
    {"unmount_volumes", step_unmount_volumes},
    {"finalize", step_finalize},
    {"close_container", step_close_container},
    {"trigger_reprobe", step_trigger_reprobe},
    {"report_done", step_report_done},
};

}  // namespace

// Runs the steps in table order and returns the first error as it is. Nothing is cleaned up on
// that path: descriptors, the mount directory and the view stay in the context until conv_cleanup
// is called. The result is set to 0 only after the last step has run.
int conv_run(conv_ctx* c, bool* skipped) {
  *skipped = false;
  g_ctx = c;
  // Static because the context keeps a pointer to it after this function returns. A disk that the
  // context brings along is used instead.
  static conv_disk default_disk;
  if (!c->disk) c->disk = &default_disk;
  if (c->opt.verbose)
    printf("%.24s: Converting device at %s\n", now_text(), c->device_path.c_str());
  c->phase = 1;
  conv_run_state st(c, skipped);
  for (const conv_step& step : kConvSteps) {
    if (int err = step.run(st)) return err;
    if (st.finished) return 0;
  }
  c->result = 0;
  return 0;
}
