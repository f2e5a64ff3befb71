// Making a fresh HFS Plus volume.
#include <string.h>
#include <sys/random.h>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/hfsplus/volume.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"

namespace orv::hfsplus {
namespace {

// UTF-8 to UTF-16 units (invalid bytes become U+FFFD); HFS Plus stores names decomposed,
// which plain ASCII names already are.
std::vector<uint16_t> Utf16(const std::string& s) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp = 0xFFFD;
    // The lead byte gives the length: 110xxxxx 2, 1110xxxx 3, 11110xxx 4. Any other byte from 0x80
    // up counts as a single one and stays U+FFFD.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n == 1 && c < 0x80)
      cp = c;
    else if (n > 1 && i + n <= s.size()) {
      // Keeps the payload bits of the lead byte, then adds six from each following byte: C3 A9
      // gives 3 << 6 | 0x29 = 0xE9.
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; k++) cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
    }
    // A sequence cut off by the end of the string yields one U+FFFD and ends the loop.
    i += n;
    if (cp == ':') cp = '/';  // the catalog keeps the path separator swapped
    // Above 16 bits a pair is needed: 0x1F600 leaves 0xF600, giving D800 + 0x3D = D83D and DC00 +
    // 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(uint16_t(0xD800 + (cp >> 10)));
      out.push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(uint16_t(cp));
    }
  }
  return out;
}

// Rounds up: 8193 bytes in 4096-byte blocks take 3.
uint32_t BlocksFor(uint64_t bytes, uint32_t bs) { return uint32_t((bytes + bs - 1) / bs); }

// The range isn't checked, so the caller must keep it inside the bitmap.
void MarkRange(std::vector<uint8_t>& bm, uint64_t start, uint64_t count) {
  for (uint64_t b = start; b < start + count; b++) BitSet(bm, b, true);
}

}  // namespace

std::vector<uint16_t> NameUnits(const std::string& s) { return Utf16(s); }

// Needs 8 + 2 * name.size() bytes at p and returns that number. The length field doesn't count its
// own two bytes: a one-unit name stores 8 and takes 10.
size_t PutCatalogKey(uint8_t* p, uint32_t parent, const std::vector<uint16_t>& name) {
  put_be16(p, uint16_t(6 + 2 * name.size()));
  put_be32(p + 2, parent);
  put_be16(p + 6, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); i++) put_be16(p + 8 + 2 * i, name[i]);
  return 8 + 2 * name.size();
}

// Plans the whole layout first, builds each structure in memory, and only then writes. Bad options
// and a lack of space are thus refused with the medium untouched.
int MakeVolume(media::Medium& m, const MakeOptions& o) {
  uint32_t bs = o.block_size;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, 5000 & 4999 is not.
  if (bs < 512 || bs > 65536 || (bs & (bs - 1))) return ORV_EINVAL;
  uint64_t sectors = o.sectors ? o.sectors : m.sector_count();
  if (sectors > m.sector_count() || !m.writable()) return ORV_EINVAL;
  uint64_t spb = bs / 512;
  // Sectors that don't fill a block at the end are left out of the volume, and block numbers must
  // fit in 32 bits.
  uint64_t total64 = sectors / spb;
  if (total64 > 0xFFFFFFFFull) total64 = 0xFFFFFFFFull;
  uint32_t total = uint32_t(total64);
  std::vector<uint16_t> name = Utf16(o.name.empty() ? "untitled" : o.name);
  // The limit is in UTF-16 units, so a character beyond 16 bits counts as two.
  if (name.size() > 255) return ORV_EINVAL;

  // Sizes: the trees and the journal scale a little with the volume.
  uint64_t vol_bytes = uint64_t(total) * bs;
  const uint32_t cat_ns = 8192, ext_ns = 4096, attr_ns = 8192;
  // From 1 GiB up the catalog gets 4 MiB, below that 512 KiB; the other two trees get a quarter of
  // it, 1 MiB or 128 KiB.
  uint64_t tree_bytes = vol_bytes >= (1ull << 30) ? (4ull << 20) : (512ull << 10);
  uint64_t journal_bytes = 0;
  if (o.journaled)
    journal_bytes = vol_bytes >= (4ull << 30)     ? (8ull << 20)
                    : vol_bytes >= (256ull << 20) ? (4ull << 20)
                                                  : (512ull << 10);
  uint64_t bitmap_bytes = (uint64_t(total) + 7) / 8;
  uint32_t bitmap_blocks = BlocksFor(bitmap_bytes, bs);
  uint32_t ext_blocks = BlocksFor(tree_bytes / 4, bs), cat_blocks = BlocksFor(tree_bytes, bs),
           attr_blocks = BlocksFor(tree_bytes / 4, bs);
  // Tree files hold whole nodes.
  auto whole = [&](uint32_t blocks, uint32_t ns) {
    uint64_t bytes = uint64_t(blocks) * bs;
    // Rounds up to a multiple of the node size. The tree sizes above are already multiples of 64
    // KiB, so this changes nothing until one of them is given another value.
    bytes = (bytes + ns - 1) / ns * ns;
    return BlocksFor(bytes, bs);
  };
  ext_blocks = whole(ext_blocks, ext_ns);
  cat_blocks = whole(cat_blocks, cat_ns);
  attr_blocks = whole(attr_blocks, attr_ns);
  uint32_t jib_blocks = o.journaled ? 1 : 0, jnl_blocks = BlocksFor(journal_bytes, bs);
  // Comes to 3 for 512-byte blocks, 2 for 1024 and 1 for larger ones, the same area CheckVolume
  // claims for the header.
  uint64_t first = 1024 / bs + 1;  // block 0 (and 1 for 512-byte blocks) hold the header
  if (bs > 1024) first = 1;
  // The 2 extra blocks allow for the area at the end of the volume, and the 8 below leave some
  // room for files.
  uint64_t need =
      first + bitmap_blocks + jib_blocks + jnl_blocks + ext_blocks + cat_blocks + attr_blocks + 2;
  if (total < need + 8) return ORV_ENOSPC;

  // The structures lie back to back in this order. `next` ends as the first free block and is
  // stored as the place to start allocating.
  uint32_t next = uint32_t(first);
  uint32_t bitmap_start = next;
  next += bitmap_blocks;
  uint32_t jib_start = next;
  next += jib_blocks;
  uint32_t jnl_start = next;
  next += jnl_blocks;
  uint32_t ext_start = next;
  next += ext_blocks;
  uint32_t cat_start = next;
  next += cat_blocks;
  uint32_t attr_start = next;
  next += attr_blocks;

  // Fills whole blocks, so there can be more bits than the volume has blocks; the surplus stays
  // zero.
  std::vector<uint8_t> bm(uint64_t(bitmap_blocks) * bs, 0);
  MarkRange(bm, 0, next);
  Header h{};
  h.block_size = bs;
  h.total = total;
  h.spb = spb;
  uint64_t alt = AltHeaderBlock(h, total);
  MarkRange(bm, alt, total - alt);
  // Counted from the bitmap itself, so the free count written to the header agrees with it.
  uint32_t used = 0;
  for (uint64_t b = 0; b < total; b++) used += BitGet(bm, b);

  uint8_t* r = h.raw;
  memset(r, 0, 512);
  uint32_t now = NowHfs();
  // Signature and version go together: the case-sensitive form has version 5, the plain one 4.
  put_be16(r, o.case_sensitive ? kSigX : kSigPlus);
  put_be16(r + 2, o.case_sensitive ? 5 : 4);
  put_be32(r + kHdrAttributes, kAttrUnmounted | (o.journaled ? kAttrJournaled : 0));
  memcpy(r + kHdrLastMounted, o.journaled ? "HFSJ" : "10.0", 4);
  put_be32(r + kHdrJournalInfo, o.journaled ? jib_start : 0);
  // Creation, modification and check dates; the backup date at 24 stays zero, meaning never.
  put_be32(r + 16, now);
  put_be32(r + 20, now);
  put_be32(r + 28, now);
  put_be32(r + kHdrBlockSize, bs);
  put_be32(r + kHdrTotalBlocks, total);
  put_be32(r + kHdrFreeBlocks, total - used);
  put_be32(r + kHdrNextAlloc, next);
  put_be32(r + 56, bs * 16);
  put_be32(r + 60, bs * 16);
  put_be32(r + kHdrNextCnid, kCnidFirstUser);
  put_be32(r + kHdrWriteCount, 1);
  put_be64(r + 72, 1);  // encodings: MacRoman
  uint8_t id[8];
  // If random bytes can't be had, a fixed pattern serves as the volume's id rather than failing
  // the format.
  if (getrandom(id, sizeof id, 0) != ssize_t(sizeof id)) memset(id, 0x5A, sizeof id);
  memcpy(r + 104, id, 8);
  auto fork = [&](int off, uint64_t logical, uint32_t start, uint32_t blocks) {
    put_be64(r + off, logical);
    put_be32(r + off + 8, blocks * bs);
    put_be32(r + off + 12, blocks);
    // Each special file is one contiguous extent, so the extents overflow tree can start empty.
    PutForkExtent(r + off, 0, Extent{start, blocks});
  };
  fork(kForkAllocation, uint64_t(bitmap_blocks) * bs, bitmap_start, bitmap_blocks);
  fork(kForkExtents, uint64_t(ext_blocks) * bs, ext_start, ext_blocks);
  fork(kForkCatalog, uint64_t(cat_blocks) * bs, cat_start, cat_blocks);
  fork(kForkAttributes, uint64_t(attr_blocks) * bs, attr_start, attr_blocks);

  // Catalog: header node, one leaf with the root folder and its thread; a journaled
  // volume's root also holds the journal and its info block as invisible files, so readers
  // that look them up by name find them where the header and the info block say.
  uint32_t cat_nodes = uint32_t(uint64_t(cat_blocks) * bs / cat_ns);
  // The longest key is 6 bytes plus 255 units, 6 + 510 = 516. The compare byte, 0xBC for binary,
  // is the one CheckVolume reads to decide whether to check the order of names.
  std::vector<uint8_t> cat =
      EmptyTree(cat_ns, cat_nodes, 516, 6, o.case_sensitive ? 0xBC : 0xCF, cat_blocks * bs);
  std::vector<std::vector<uint8_t>> recs;
  auto key = [](uint32_t parent, const std::vector<uint16_t>& units) {
    std::vector<uint8_t> k(8 + 2 * units.size());
    PutCatalogKey(k.data(), parent, units);
    return k;
  };
  {
    // Records must be appended in key order, as nothing sorts them later: the root folder is keyed
    // by its parent's id, which is lower than the root's own id in the thread's key.
    std::vector<uint8_t> rec = key(kCnidRootParent, name);
    std::vector<uint8_t> f(88, 0);  // the root folder
    put_be16(f.data(), 1);
    // The valence counts the two journal files added below, and must change with them.
    put_be32(f.data() + 4, o.journaled ? 2 : 0);  // valence
    put_be32(f.data() + 8, kCnidRoot);
    for (int k = 0; k < 5; k++) put_be32(f.data() + 12 + 4 * k, now);
    put_be16(f.data() + 32 + 10, 040755);
    rec.insert(rec.end(), f.begin(), f.end());
    recs.push_back(std::move(rec));
    rec = key(kCnidRoot, {});
    std::vector<uint8_t> t(10 + 2 * name.size(), 0);  // its thread
    put_be16(t.data(), 3);
    put_be32(t.data() + 4, kCnidRootParent);
    put_be16(t.data() + 8, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); i++) put_be16(t.data() + 10 + 2 * i, name[i]);
    rec.insert(rec.end(), t.begin(), t.end());
    recs.push_back(std::move(rec));
  }
  uint32_t next_cnid = kCnidFirstUser, files = 0;
  if (o.journaled) {
    // This order is also the catalog's: ".journal" is a prefix of ".journal_info_block" and so
    // sorts first.
    struct Special {
      const char* name;
      uint32_t start, blocks;
    } specials[] = {{".journal", jnl_start, jnl_blocks}, {".journal_info_block", jib_start, 1}};
    // Threads are keyed by the files' own ids, which are higher than the root's, so they wait
    // until both file records are in.
    std::vector<std::vector<uint8_t>> threads;
    for (const Special& sp : specials) {
      uint32_t cnid = next_cnid++;
      files++;
      std::vector<uint16_t> units = Utf16(sp.name);
      std::vector<uint8_t> rec = key(kCnidRoot, units);
      std::vector<uint8_t> f(248, 0);
      put_be16(f.data(), 2);
      put_be16(f.data() + 2, 0x0003);  // locked, thread record present
      put_be32(f.data() + 8, cnid);
      for (int k = 0; k < 5; k++) put_be32(f.data() + 12 + 4 * k, now);
      put_be16(f.data() + 32 + 10, 0100400);
      memcpy(f.data() + 48, "jrnlhfs+", 8);  // type, creator
      put_be16(f.data() + 56, 0x5000);       // invisible, name locked
      put_be64(f.data() + 88, uint64_t(sp.blocks) * bs);
      put_be32(f.data() + 88 + 12, sp.blocks);
      PutForkExtent(f.data() + 88, 0, Extent{sp.start, sp.blocks});
      rec.insert(rec.end(), f.begin(), f.end());
      recs.push_back(std::move(rec));
      std::vector<uint8_t> tr = key(cnid, {});
      std::vector<uint8_t> t(10 + 2 * units.size(), 0);
      put_be16(t.data(), 4);
      put_be32(t.data() + 4, kCnidRoot);
      put_be16(t.data() + 8, uint16_t(units.size()));
      for (size_t i = 0; i < units.size(); i++) put_be16(t.data() + 10 + 2 * i, units[i]);
      tr.insert(tr.end(), t.begin(), t.end());
      threads.push_back(std::move(tr));
    }
    for (auto& t : threads) recs.push_back(std::move(t));
  }
  // Written again here because the journal files have used up ids since the header was filled in.
  put_be32(r + kHdrFileCount, files);
  put_be32(r + kHdrNextCnid, next_cnid);
  {
    // Turns the empty tree into one of depth 1: node 1 is the root and both the first and the last
    // leaf, and two nodes, this header and the leaf, are no longer free.
    uint8_t* hr = cat.data() + 14;
    put_be16(hr, 1);
    put_be32(hr + 2, 1);
    put_be32(hr + 6, uint32_t(recs.size()));
    put_be32(hr + 10, 1);
    put_be32(hr + 14, 1);
    put_be32(hr + 26, cat_nodes - 2);
    // The node map follows the 14-byte descriptor, the 106-byte header record and 128 reserved
    // bytes: 14 + 106 + 128 = 248. 0xC0 marks nodes 0 and 1 used.
    cat[248] = 0xC0;
    uint8_t* leaf = cat.data() + cat_ns;
    leaf[8] = 0xFF;
    leaf[9] = 1;
    put_be16(leaf + 10, uint16_t(recs.size()));
    // No size check is needed: even with a 255-unit name and a journal, the six records,
    // descriptor and offsets take 1818 of the 8192 bytes.
    size_t pos = 14;
    for (size_t i = 0; i < recs.size(); i++) {
      put_be16(leaf + cat_ns - 2 * (i + 1), uint16_t(pos));
      memcpy(leaf + pos, recs[i].data(), recs[i].size());
      pos += recs[i].size();
    }
    put_be16(leaf + cat_ns - 2 * (recs.size() + 1), uint16_t(pos));
  }
  std::vector<uint8_t> ext =
      EmptyTree(ext_ns, uint32_t(uint64_t(ext_blocks) * bs / ext_ns), 10, 2, 0, ext_blocks * bs);
  std::vector<uint8_t> attr = EmptyTree(attr_ns, uint32_t(uint64_t(attr_blocks) * bs / attr_ns),
                                        266, 6, 0, attr_blocks * bs);

  // Write: clear the first blocks and the end, then each structure.
  std::vector<uint8_t> zero(bs, 0);
  int rc = ORV_OK;
  // Clears the old header first, while the new one is written after all the structures it points
  // to, so a format that stops early leaves no header for a half-made volume. From here on the
  // first failure skips each later write.
  for (uint64_t b = 0; b < first && rc == ORV_OK; b++) rc = WriteBlocks(m, h, b, 1, zero.data());
  if (rc == ORV_OK) rc = WriteForkData(m, h, r + kForkAllocation, bm);
  if (rc == ORV_OK) rc = WriteForkData(m, h, r + kForkExtents, ext);
  if (rc == ORV_OK) rc = WriteForkData(m, h, r + kForkCatalog, cat);
  if (rc == ORV_OK) rc = WriteForkData(m, h, r + kForkAttributes, attr);
  if (rc == ORV_OK && o.journaled) {
    std::vector<uint8_t> jib(bs, 0);
    put_be32(jib.data(), 1);  // the journal lies in this volume
    put_be64(jib.data() + 36, uint64_t(jnl_start) * bs);
    put_be64(jib.data() + 44, uint64_t(jnl_blocks) * bs);
    rc = WriteBlocks(m, h, jib_start, 1, jib.data());
    // The journal header is kept in the byte order of the machine that writes it.
    std::vector<uint8_t> jh(bs, 0);
    auto put32 = [&](size_t at, uint32_t v) { memcpy(jh.data() + at, &v, 4); };
    auto put64 = [&](size_t at, uint64_t v) { memcpy(jh.data() + at, &v, 8); };
    put32(0, kJournalMagic);
    put32(4, kJournalEndian);
    // Both offsets point just past the journal header, the state CheckVolume accepts as nothing
    // left to replay.
    put64(8, kJournalHeaderBytes);  // start == end: empty
    put64(16, kJournalHeaderBytes);
    put64(24, uint64_t(jnl_blocks) * bs);
    put32(32, kJournalHeaderBytes);  // block list header size
    put32(40, kJournalHeaderBytes);  // journal header size
    // Must come after the other fields. The sum covers the first 44 bytes, including its own field
    // at 36, which is still zero at this point.
    put32(36, JournalChecksum(jh.data(), 44));
    if (rc == ORV_OK) rc = WriteBlocks(m, h, jnl_start, 1, jh.data());
    // Only one block after the header is cleared; with start equal to end, the rest holds no
    // transactions and is left as it is.
    for (uint32_t b = 1; b < jnl_blocks && b < 2 && rc == ORV_OK; b++)
      rc = WriteBlocks(m, h, uint64_t(jnl_start) + b, 1, zero.data());
  }
  if (rc == ORV_OK) rc = WriteHeader(m, h);
  // The alternate header, 1,024 bytes before the end of the volume, and the last sector.
  uint8_t z[512] = {};
  // Measured from whole blocks, not from the medium: 100,005 sectors with 4096-byte blocks give
  // 12,500 blocks, so 100,000 sectors, and the alternate header goes to sector 99,998.
  uint64_t vol_sectors = uint64_t(total) * spb;
  if (rc == ORV_OK) rc = m.write(vol_sectors - 2, 1, r);
  if (rc == ORV_OK) rc = m.write(vol_sectors - 1, 1, z);
  if (rc == ORV_OK) rc = m.flush();
  return rc;
}

}  // namespace orv::hfsplus
