// Offline resize of an HFS Plus volume, and its tidemark.
#include <string.h>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/hfsplus/volume.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"
#include "platform/media/hfs_grow.h"

namespace orv::hfsplus {
namespace {

constexpr uint64_t kCopyBytes = 1u << 20;

// Tells Shrink which buffer records an extent and so must be patched after a move. Header forks
// need both pos and index, the two trees need pos alone, and the two journal kinds need neither.
enum class Where { kHeaderFork, kCatalog, kExtents, kJournalInfo, kJournal };

struct Item {
  Extent e;
  Where where;
  uint64_t pos = 0;  // header offset of the fork, or byte offset of the extent in a tree
  int index = 0;     // extent index within a header fork
  // The destination. A count of 0 means the extent stays put, which the copy and bitmap passes
  // test for.
  Extent to;
};

void TreeItems(Tree& t, Where where, bool catalog, std::vector<Item>* items) {
  std::vector<uint32_t> leaves;
  if (!LeafChain(t, &leaves)) return;
  for (uint32_t n : leaves)
    for (uint16_t k = 0; k < NodeRecordCount(t, n); k++) {
      uint32_t off, len;
      if (!NodeRecord(t, n, k, &off, &len)) continue;
      const uint8_t* p = t.node(n) + off;
      uint64_t base = uint64_t(n) * t.node_size + off;
      if (catalog) {
        if (len < 8) continue;
        uint32_t key_len = be16(p);
        if (2 + key_len + 248 > len) continue;
        const uint8_t* d = p + 2 + key_len;
        if (be16(d) != 2) continue;
        // A file record holds its data fork at 88 and its resource fork at 168, 80 bytes each, so
        // 248 bytes cover both. The extents begin 16 bytes into a fork: extent 1 of the data fork
        // lies at 88 + 16 + 8 = 112.
        for (int fork : {88, 168})
          for (int i = 0; i < 8; i++) {
            uint64_t at = base + 2 + key_len + fork + 16 + 8 * i;
            Extent e{be32(t.data.data() + at), be32(t.data.data() + at + 4)};
            if (e.count) items->push_back(Item{e, where, at, 0, {}});
          }
      } else {
        // A 12-byte key, its length field included, and eight extents of 8 bytes make 76.
        if (len < 76) continue;
        for (int i = 0; i < 8; i++) {
          uint64_t at = base + 12 + 8 * i;
          Extent e{be32(t.data.data() + at), be32(t.data.data() + at + 4)};
          if (e.count) items->push_back(Item{e, where, at, 0, {}});
        }
      }
    }
}

// Works in three stages: collect every known extent, plan a new place for those that reach past
// limit, then copy and rewrite the metadata. Each refusal for lack of room comes before the first
// write, so the volume is then unchanged. The header goes out after the moved data, the trees and
// the bitmap.
int Shrink(media::Medium& m, Header& h, uint32_t n) {
  uint64_t limit = AltHeaderBlock(h, n);
  uint64_t old_alt = AltHeaderBlock(h, h.total);
  if (n * h.spb > m.sector_count() || limit < 16) return ORV_EINVAL;
  std::vector<uint8_t> bm;
  int rc = ReadBitmap(m, h, &bm);
  if (rc != ORV_OK) return rc;

  std::vector<Item> items;
  for (int off : {kForkAllocation, kForkExtents, kForkCatalog, kForkAttributes, kForkStartup}) {
    Extent e[8];
    ForkExtents(h.raw + off, e);
    for (int i = 0; i < 8; i++)
      if (e[i].count) items.push_back(Item{e[i], Where::kHeaderFork, uint64_t(off), i, {}});
  }
  Tree cat, ext;
  bool have_ext = be64(h.raw + kForkExtents) != 0;
  if ((rc = LoadTree(m, h, kForkCatalog, &cat)) != ORV_OK) return rc;
  if (have_ext && (rc = LoadTree(m, h, kForkExtents, &ext)) != ORV_OK) return rc;
  TreeItems(cat, Where::kCatalog, true, &items);
  if (have_ext) TreeItems(ext, Where::kExtents, false, &items);
  std::vector<uint8_t> jib;
  bool journaled = be32(h.raw + kHdrAttributes) & kAttrJournaled;
  if (journaled) {
    uint32_t jb = be32(h.raw + kHdrJournalInfo);
    if (jb == 0 || jb >= h.total) return ORV_EILSEQ;
    jib.resize(h.block_size);
    if ((rc = ReadBlocks(m, h, jb, 1, jib.data())) != ORV_OK) return rc;
    items.push_back(Item{Extent{jb, 1}, Where::kJournalInfo, 0, 0, {}});
    if (be32(jib.data()) & 1) {
      uint64_t off = be64(jib.data() + 36), size = be64(jib.data() + 44);
      // Dividing before adding keeps the sum from wrapping when the two 64-bit values are huge.
      if (off % h.block_size || size % h.block_size ||
          off / h.block_size + size / h.block_size > h.total)
        return ORV_EILSEQ;
      std::vector<uint8_t> jh(h.block_size);
      if ((rc = ReadBlocks(m, h, off / h.block_size, 1, jh.data())) != ORV_OK) return rc;
      // The journal header may be in either byte order; how its magic reads decides which reader
      // fetches the start and end offsets.
      bool big = be32(jh.data()) == kJournalMagic;
      uint64_t s = big ? be64(jh.data() + 8) : rd64(jh.data() + 8);
      uint64_t e = big ? be64(jh.data() + 16) : rd64(jh.data() + 16);
      if (s != e) return ORV_EBUSY;  // a journal with transactions must be replayed first
      items.push_back(Item{Extent{uint32_t(off / h.block_size), uint32_t(size / h.block_size)},
                           Where::kJournal,
                           0,
                           0,
                           {}});
    }
  }
  // Every block in use past the new end must belong to something that can move.
  std::vector<uint8_t> owned(bm.size(), 0), moving(bm.size(), 0);
  for (const Item& it : items) {
    if (uint64_t(it.e.start) + it.e.count > h.total) return ORV_EILSEQ;
    // An extent that merely crosses limit moves whole. With limit 999, blocks 990 to 998 stay, but
    // an extent of 10 blocks from 990 ends at 1000 and moves.
    bool moves = uint64_t(it.e.start) + it.e.count > limit;
    for (uint64_t b = it.e.start; b < uint64_t(it.e.start) + it.e.count; b++) {
      if (moves && BitGet(moving, b)) return ORV_ENOSPC;  // shared blocks are not moved
      BitSet(owned, b, true);
      if (moves) BitSet(moving, b, true);
    }
  }
  // Blocks from old_alt on are exempt, since the old alternate header there is not moved but
  // written anew at the new end.
  for (uint64_t b = limit; b < h.total; b++)
    if (BitGet(bm, b) && !BitGet(owned, b) && b < old_alt) return ORV_ENOSPC;
  // Plan every move before anything is written.
  std::vector<uint8_t> plan = bm;
  for (uint64_t b = limit; b < plan.size() * 8; b++) BitSet(plan, b, b < h.total);
  uint64_t cursor = 0;
  for (Item& it : items) {
    if (uint64_t(it.e.start) + it.e.count <= limit) continue;
    uint64_t run = 0, at = 0;
    bool found = false;
    // First fit for one unbroken run, because an extent is never split and its record has no room
    // for a second piece. The blocks being vacated stay marked in plan, so they are not offered as
    // destinations.
    for (uint64_t b = cursor; b < limit; b++) {
      if (BitGet(plan, b)) {
        run = 0;
        continue;
      }
      if (run == 0) at = b;
      if (++run == it.e.count) {
        found = true;
        break;
      }
    }
    if (!found) return ORV_ENOSPC;
    it.to = Extent{uint32_t(at), it.e.count};
    for (uint64_t b = at; b < at + it.e.count; b++) BitSet(plan, b, true);
    while (cursor < limit && BitGet(plan, cursor)) cursor++;
  }
  // Copy the data, then point every record at its new place.
  uint64_t chunk = std::max<uint64_t>(1, kCopyBytes / h.block_size);
  std::vector<uint8_t> buf(chunk * h.block_size);
  for (Item& it : items) {
    if (it.to.count == 0) continue;
    // Copies up to 1 MiB at a time: 256 blocks of 4096 bytes, so 600 blocks go as 256, 256 and 88.
    for (uint64_t done = 0; done < it.e.count; done += chunk) {
      uint64_t k = std::min<uint64_t>(chunk, it.e.count - done);
      if ((rc = ReadBlocks(m, h, it.e.start + done, k, buf.data())) != ORV_OK) return rc;
      if ((rc = WriteBlocks(m, h, it.to.start + done, k, buf.data())) != ORV_OK) return rc;
    }
    switch (it.where) {
      case Where::kHeaderFork:
        PutForkExtent(h.raw + it.pos, it.index, it.to);
        break;
      case Where::kCatalog:
        // The length does not change in a move, so only the start block is rewritten. This edit is
        // in memory until the trees are written below.
        put_be32(cat.data.data() + it.pos, it.to.start);
        break;
      case Where::kExtents:
        put_be32(ext.data.data() + it.pos, it.to.start);
        break;
      case Where::kJournalInfo:
        put_be32(h.raw + kHdrJournalInfo, it.to.start);
        break;
      case Where::kJournal:
        put_be64(jib.data() + 36, uint64_t(it.to.start) * h.block_size);
        break;
    }
  }
  std::vector<uint8_t> nb = bm;
  for (const Item& it : items) {
    if (it.to.count == 0) continue;
    for (uint64_t b = it.e.start; b < uint64_t(it.e.start) + it.e.count; b++) BitSet(nb, b, false);
    for (uint64_t b = it.to.start; b < uint64_t(it.to.start) + it.to.count; b++)
      BitSet(nb, b, true);
  }
  // Blocks from limit up to n hold the new alternate header and the reserved end, so they count as
  // used; bits from n on are cleared.
  for (uint64_t b = limit; b < nb.size() * 8; b++) BitSet(nb, b, b < n);
  uint32_t used = 0;
  for (uint64_t b = 0; b < n; b++) used += BitGet(nb, b);
  // The header forks in h.raw already name the new places, so a moved tree is written over its
  // fresh copy, now with the patched extents. This has to follow the copy loop, which would
  // otherwise bring the old records back.
  if ((rc = WriteForkData(m, h, h.raw + kForkCatalog, cat.data)) != ORV_OK) return rc;
  if (have_ext && (rc = WriteForkData(m, h, h.raw + kForkExtents, ext.data)) != ORV_OK) return rc;
  if (journaled && (rc = WriteBlocks(m, h, be32(h.raw + kHdrJournalInfo), 1, jib.data())) != ORV_OK)
    return rc;
  // The bitmap is written through the header's (possibly moved) allocation extents, with
  // the volume's new size, so nothing past the new end is touched.
  Header nh = h;
  nh.total = n;
  put_be32(nh.raw + kHdrTotalBlocks, n);
  put_be32(nh.raw + kHdrFreeBlocks, n - used);
  if (be32(nh.raw + kHdrNextAlloc) >= limit) put_be32(nh.raw + kHdrNextAlloc, 0);
  std::vector<Extent> alloc;
  // Uses the patched overflow tree and checks the extents against the new total, so a bitmap
  // extent still past the new end gives ORV_EILSEQ.
  if ((rc = AllocationExtents(nh, have_ext ? &ext : nullptr, &alloc)) != ORV_OK) return rc;
  if ((rc = WriteExtentList(m, nh, alloc, nb)) != ORV_OK) return rc;
  if ((rc = WriteHeader(m, nh)) != ORV_OK) return rc;
  uint8_t z[512] = {};
  // For 1000 blocks of 8 sectors the alternate header goes to sector 7998 and zeros to 7999.
  if ((rc = m.write(uint64_t(n) * h.spb - 2, 1, nh.raw)) != ORV_OK) return rc;
  if ((rc = m.write(uint64_t(n) * h.spb - 1, 1, z)) != ORV_OK) return rc;
  return m.flush();
}

}  // namespace

int ResizeVolume(media::Medium& m, uint64_t sectors) {
  Header h;
  int rc = ReadHeader(m, &h, false, nullptr);
  if (rc != ORV_OK) return rc;
  if (sectors > m.sector_count()) return ORV_EINVAL;
  // A partial block at the end is dropped: 8007 sectors at 8 per block give 1000 blocks. If that
  // equals the present total, nothing is written.
  uint64_t n = sectors / h.spb;
  if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  if (n == h.total) return ORV_OK;
  if (n > h.total) return media::HFSPlusGrowVolume(m, sectors);
  return Shrink(m, h, uint32_t(n));
}

int VolumeTidemark(media::Medium& m, uint64_t* sectors_in_use) {
  Header h;
  int rc = ReadHeader(m, &h, true, nullptr);
  if (rc != ORV_OK) return rc;
  std::vector<uint8_t> bm;
  if ((rc = ReadBitmap(m, h, &bm)) != ORV_OK) return rc;
  // The alternate header's own block is left out of the search, or the result would always be the
  // volume's end. If block 700 is the highest in use at 8 sectors per block, the answer is 701 * 8
  // = 5608.
  uint64_t alt = AltHeaderBlock(h, h.total), last = 0;
  for (uint64_t b = 0; b < alt; b++)
    if (BitGet(bm, b)) last = b;
  *sectors_in_use = (last + 1) * h.spb;
  return ORV_OK;
}

}  // namespace orv::hfsplus
