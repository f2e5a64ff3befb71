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
  d->bytes[1024] = 0;
  EXPECT_EQ(HFSPlusGrowVolume(*m, 64 * 8), ORV_EFTYPE);
}

}  // namespace
}  // namespace orv::media
