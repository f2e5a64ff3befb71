#include "platform/media/fsinfo.h"

#include <gtest/gtest.h>
#include <string.h>

#include "platform/media/hfs_grow.h"
#include "platform/media/test_util.h"

namespace orv::media {
namespace {

using testing::HaveTool;
using testing::Shell;
using testing::TempFile;

TEST(FsInfo, FatRunsCoverTheFilesAndStopAtTheTidemark) {
  if (!HaveTool("mkfs.fat") || !HaveTool("mcopy")) GTEST_SKIP() << "dosfstools/mtools missing";
  TempFile vol(64ull << 20), payload(3 << 20);
  ASSERT_EQ(Shell("mkfs.fat -F 32 " + vol.path() + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(Shell("head -c 3145728 /dev/urandom > " + payload.path()), 0);
  ASSERT_EQ(Shell("mcopy -i " + vol.path() + " " + payload.path() + " ::/payload.bin"), 0);
  MediumRef m;
  ASSERT_EQ(XwMediaCreateWithPath(vol.path(), OpenOptions{}, &m), ORV_OK);
  EXPECT_EQ(XwFileSystemDetect(*m), FsKind::kFAT);
  FsInfo info;
  FsInfoOptions o;
  o.record_runs = true;
  ASSERT_EQ(XwYkCreateFSInfo(*m, o, &info), ORV_OK);
  EXPECT_EQ(info.filesystem, "FAT32");
  uint64_t used = 0;
  for (const media::Run& r : info.runs) used += r.length;
  EXPECT_GE(used, 6144u);              // at least the 3 MiB of the file
  EXPECT_LT(used, m->sector_count());  // free clusters are not listed
  EXPECT_EQ(info.runs.front().origin, 0u);
  EXPECT_EQ(info.runs.back().origin + info.runs.back().length - 1, info.tidemark);
}

TEST(FsInfo, UnknownAndHostileBootSectors) {
  auto d = std::make_shared<testing::MemDisk>();
  d->bytes.assign(1 << 20, 0);
  MediumRef m = testing::MemMedium(d);
  FsInfo info;
  EXPECT_EQ(XwYkCreateFSInfo(*m, FsInfoOptions{}, &info), kNotRecognised);
  // A FAT boot sector claiming more sectors than the medium holds is not taken.
  uint8_t* b = d->bytes.data();
  b[0] = 0xEB;
  b[11] = 0x00;
  b[12] = 0x02;  // 512 bytes a sector
  b[13] = 8;
  b[14] = 32;
  b[16] = 2;
  b[32] = 0xFF;
  b[33] = 0xFF;
  b[34] = 0xFF;
  b[35] = 0x7F;
  b[36] = 0x10;
  b[510] = 0x55;
  b[511] = 0xAA;
  EXPECT_EQ(XwYkCreateFSInfo(*m, FsInfoOptions{}, &info), kNotRecognised);
  // An HFS Plus header whose block count runs past the medium is corrupt.
  std::fill(d->bytes.begin(), d->bytes.begin() + 512, 0);
  uint8_t* h = b + 1024;
  h[0] = 0x48;
  h[1] = 0x2B;
  h[40] = 0;
  h[41] = 0;
  h[42] = 0x10;
  h[43] = 0;  // 4096-byte blocks
  h[44] = 0x7F;
  h[45] = 0xFF;
  h[46] = 0xFF;
  h[47] = 0xFF;
  EXPECT_EQ(XwYkCreateFSInfo(*m, FsInfoOptions{}, &info), ORV_EILSEQ);
}

}  // namespace
}  // namespace orv::media

namespace orv::media {
namespace {

// A minimal HFS Plus header: 4096-byte blocks, `total` blocks, bitmap in block 1.
void PutHeader(std::vector<uint8_t>& d, uint32_t total, uint32_t bitmap_start, uint32_t count) {
  uint8_t* h = d.data() + 1024;
  memset(h, 0, 512);
  h[0] = 0x48;
  h[1] = 0x2B;
  auto put32 = [](uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  };
  put32(h + 40, 4096);
  put32(h + 44, total);
  put32(h + 48, total - 3);
  put32(h + 112 + 4, 4);  // logical size
  put32(h + 112 + 12, count);
  put32(h + 112 + 16, bitmap_start);
  put32(h + 112 + 20, count);
  d[4096] = 0xC0;                                                   // blocks 0 and 1 used
  d[4096 + (total - 1) / 8] |= uint8_t(0x80 >> ((total - 1) % 8));  // the last block
}

TEST(FsInfo, HfsRunsEndWithTheAlternateHeaderSectorAlone) {
  // Volumes of 512- and 4096-byte blocks, blocks 0 to 3 and 10 to 19 used, and the blocks
  // of the volume's last 1,024 bytes (alternate header and reserved sector) marked used.
  for (uint32_t block : {512u, 4096u}) {
    SCOPED_TRACE(block);
    const uint32_t spb = block / 512, total = 4096 / spb * 8;  // 16 MiB
    auto d = std::make_shared<testing::MemDisk>();
    d->bytes.assign(size_t(total) * block, 0);
    uint8_t* h = d->bytes.data() + 1024;
    h[0] = 0x48;
    h[1] = 0x2B;
    auto put32 = [](uint8_t* p, uint32_t v) {
      p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    };
    const uint32_t bitmap_block = 4096 / block + 1, bitmap_blocks = (total / 8 + block - 1) / block;
    put32(h + 40, block);
    put32(h + 44, total);
    put32(h + 112 + 4, total / 8);
    put32(h + 112 + 12, bitmap_blocks);
    put32(h + 112 + 16, bitmap_block);
    put32(h + 112 + 20, bitmap_blocks);
    uint8_t* bm = d->bytes.data() + size_t(bitmap_block) * block;
    auto mark = [bm](uint32_t b) { bm[b / 8] |= uint8_t(0x80 >> (b % 8)); };
    for (uint32_t b = 0; b < 4; b++) mark(b);
    for (uint32_t b = 10; b < 20; b++) mark(b);
    for (uint32_t b = (total * spb - 2) / spb; b < total; b++) mark(b);
    MediumRef m = testing::MemMedium(d);
    FsInfo info;
    FsInfoOptions o;
    o.record_runs = true;
    ASSERT_EQ(XwYkCreateFSInfo(*m, o, &info), ORV_OK);
    const uint64_t vol = uint64_t(total) * spb;
    EXPECT_EQ(info.tidemark, 20ull * spb - 1);
    ASSERT_EQ(info.runs.size(), 3u);
    EXPECT_EQ(info.runs[0].origin, 0u);
    EXPECT_EQ(info.runs[0].length, 4ull * spb);
    EXPECT_EQ(info.runs[1].origin, 10ull * spb);
    EXPECT_EQ(info.runs[1].length, 10ull * spb);
    EXPECT_EQ(info.runs[2].origin, vol - 2);
    EXPECT_EQ(info.runs[2].length, 1u);
  }
}

TEST(HfsGrow, GrowsInPlaceAndRefusesWhatItCannotDo) {
  auto d = std::make_shared<testing::MemDisk>();
  d->bytes.assign(64 * 4096, 0);
  PutHeader(d->bytes, 16, 1, 1);
  MediumRef m = testing::MemMedium(d);
  ASSERT_EQ(HFSPlusGrowVolume(*m, 64 * 8), ORV_OK);
  FsInfo info;
  ASSERT_EQ(XwYkCreateFSInfo(*m, FsInfoOptions{}, &info), ORV_OK);
  EXPECT_EQ(info.volume_size, 64u * 8);
  EXPECT_EQ(d->bytes[1024 + 44 + 3], 64);       // total blocks
  EXPECT_EQ(d->bytes[1024 + 48 + 3], 13 + 48);  // free: 13 + 48 new
  EXPECT_EQ(d->bytes[4096 + 1], 0x00);          // old last block (15) freed
  EXPECT_EQ(d->bytes[4096 + 7], 0x01);          // new last block (63) used
  EXPECT_EQ(memcmp(d->bytes.data() + 1024, d->bytes.data() + (64 * 8 - 2) * 512, 512), 0);
  EXPECT_EQ(HFSPlusGrowVolume(*m, 64 * 8), ORV_OK);       // already fills it
  EXPECT_EQ(HFSPlusGrowVolume(*m, 32 * 8), ORV_ENOTSUP);  // shrinking
  PutHeader(d->bytes, 16, 1, 2);                          // fork says 2 blocks, extent 2
  d->bytes[1024 + 112 + 12 + 3] = 3;                      // ... but totalBlocks 3
  EXPECT_EQ(HFSPlusGrowVolume(*m, 64 * 8), ORV_ENOTSUP);
  PutHeader(d->bytes, 16, 15, 4);  // extent past the volume
  EXPECT_EQ(HFSPlusGrowVolume(*m, 64 * 8), ORV_EILSEQ);
  PutHeader(d->bytes, 16, 1, 1);
  memset(d->bytes.data() + 1024 + 112, 0, 80);  // an allocation file without blocks
  EXPECT_EQ(HFSPlusGrowVolume(*m, 64 * 8), ORV_EILSEQ);
  d->bytes[1024] = 0;
  EXPECT_EQ(HFSPlusGrowVolume(*m, 64 * 8), ORV_EFTYPE);
}

// A volume of 512-byte blocks whose allocation file already uses the header's eight
// extents (one block each: 16 MiB of bitmap), and a two-level extents tree (a root index
// node over two leaves holding records of files 20 and 30): a growth past 16 MiB puts the
// allocation file's new extent into a record of its own, which sorts before the others, so
// the index key above the first leaf is lowered to it.
TEST(HfsGrow, AllocationFileOverflowsIntoATwoLevelExtentsTree) {
  constexpr uint32_t bs = 512, ns = 512, total = 64;
  auto d = std::make_shared<testing::MemDisk>();
  d->bytes.assign(24ull << 20, 0);
  uint8_t* v = d->bytes.data();
  auto put16 = [](uint8_t* p, uint16_t x) { p[0] = uint8_t(x >> 8), p[1] = uint8_t(x); };
  auto put32 = [](uint8_t* p, uint32_t x) {
    p[0] = uint8_t(x >> 24), p[1] = uint8_t(x >> 16), p[2] = uint8_t(x >> 8), p[3] = uint8_t(x);
  };
  auto get32 = [](const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  std::vector<uint32_t> used = {0, 1, 2, 20, 21, 22, 23, 40, 41, 62, 63};
  uint8_t* h = v + 1024;
  h[0] = 0x48, h[1] = 0x2B, h[3] = 4;
  put32(h + 40, bs);
  put32(h + 44, total);
  put32(h + 112 + 4, 8 * bs);  // allocation file: 8 blocks, extents at 4, 6, ..., 18
  put32(h + 112 + 12, 8);
  for (uint32_t i = 0; i < 8; i++) {
    put32(h + 112 + 16 + 8 * i, 4 + 2 * i);
    put32(h + 112 + 20 + 8 * i, 1);
    used.push_back(4 + 2 * i);
  }
  put32(h + 192 + 4, 4 * ns);  // extents file: 4 nodes at blocks 20..23
  put32(h + 192 + 12, 4);
  put32(h + 192 + 16, 20);
  put32(h + 192 + 20, 4);
  put32(h + 48, total - uint32_t(used.size()));
  for (uint32_t b : used) v[4 * bs + b / 8] |= uint8_t(0x80 >> (b % 8));
  uint8_t* t = v + 20 * bs;
  auto node = [&](uint32_t n) { return t + n * ns; };
  auto offsets = [&](uint8_t* p, std::initializer_list<uint16_t> offs) {
    int k = 1;
    for (uint16_t o : offs) put16(p + ns - 2 * k++, o);
  };
  node(0)[8] = 1;  // header node
  put16(node(0) + 10, 3);
  uint8_t* hr = node(0) + 14;
  put16(hr, 2);  // depth
  put32(hr + 2, 1);
  put32(hr + 6, 2);
  put32(hr + 10, 2);
  put32(hr + 14, 3);
  put16(hr + 18, ns);
  put16(hr + 20, 10);
  put32(hr + 22, 4);
  put32(hr + 26, 0);
  offsets(node(0), {14, 120, 248, ns - 8});
  node(0)[248] = 0xF0;
  auto key = [&](uint8_t* p, uint32_t file, uint32_t start) {
    put16(p, 10);
    put32(p + 4, file);
    put32(p + 8, start);
  };
  node(1)[8] = 0;  // the root: an index node
  node(1)[9] = 2;
  put16(node(1) + 10, 2);
  key(node(1) + 14, 20, 8);
  put32(node(1) + 26, 2);
  key(node(1) + 30, 30, 8);
  put32(node(1) + 42, 3);
  offsets(node(1), {14, 30, 46});
  for (uint32_t n : {2u, 3u}) {
    uint8_t* p = node(n);
    p[8] = 0xFF;
    p[9] = 1;
    put32(p, n == 2 ? 3 : 0);      // forward link
    put32(p + 4, n == 3 ? 2 : 0);  // backward link
    put16(p + 10, 1);
    key(p + 14, n == 2 ? 20 : 30, 8);
    put32(p + 26, 38 + n);  // one extent of one block: 40 or 41
    put32(p + 30, 1);
    offsets(p, {14, 90});
  }
  memcpy(v + (uint64_t(total) * bs - 1024), h, 512);
  MediumRef m = testing::MemMedium(d);
  const uint32_t free_before = get32(h + 48);

  // 20 MiB: the bitmap needs 2 blocks more; 19 is free but 20 is not, so they go to the
  // first free run past the old end: 64..65.
  ASSERT_EQ(HFSPlusGrowVolume(*m, 40960), ORV_OK);
  const uint32_t n1 = 40960;
  EXPECT_EQ(get32(h + 44), n1);
  EXPECT_EQ(get32(h + 112 + 12), 10u);  // allocation file blocks
  EXPECT_EQ(get32(h + 112 + 4), 10u * bs);
  // Freed: the old alternate header's 2 blocks; taken: the new one's 2 and the bitmap's 2.
  EXPECT_EQ(get32(h + 48), free_before + (n1 - total) + 2 - 2 - 2);
  EXPECT_EQ(get32(node(1) + 14 + 4), 6u);  // the index key above leaf 2 lowered
  EXPECT_EQ(get32(node(1) + 14 + 8), 8u);
  EXPECT_EQ(get32(node(1) + 26), 2u);  // ... still pointing at it
  EXPECT_EQ(node(2)[11], 2);           // leaf 2: the new record first, then file 20's
  EXPECT_EQ(get32(node(2) + 14 + 4), 6u);
  EXPECT_EQ(get32(node(2) + 14 + 12), 64u);
  EXPECT_EQ(get32(node(2) + 14 + 16), 2u);
  EXPECT_EQ(get32(node(2) + 14 + 76 + 4), 20u);
  EXPECT_EQ(get32(hr + 6), 3u);           // leaf records
  EXPECT_EQ(v[4 * bs + 8] & 0xC0, 0xC0);  // blocks 64 and 65 in use
  EXPECT_EQ(v[4 * bs + 7] & 0x03, 0x00);  // the old alternate header's 62 and 63 free
  // The bitmap's part in the new blocks: the alternate header's blocks at the new end.
  const uint64_t last = n1 - 1, at = 64 * bs + (last / 8 - 8 * bs);
  EXPECT_EQ(v[at] & 0x03, 0x03);
  EXPECT_EQ(memcmp(h, v + (uint64_t(n1) * bs - 1024), 512), 0);

  // 24 MiB: two more bitmap blocks, right after the record's extent: it grows in place.
  ASSERT_EQ(HFSPlusGrowVolume(*m, 49152), ORV_OK);
  EXPECT_EQ(get32(node(2) + 14 + 16), 4u);
  EXPECT_EQ(get32(h + 112 + 12), 12u);
  EXPECT_EQ(get32(hr + 6), 3u);
}

}  // namespace
}  // namespace orv::media
