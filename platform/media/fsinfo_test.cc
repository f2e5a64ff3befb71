#include "platform/media/fsinfo.h"

#include <gtest/gtest.h>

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
  EXPECT_GE(used, 6144u);               // at least the 3 MiB of the file
  EXPECT_LT(used, m->sector_count());   // free clusters are not listed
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
  b[11] = 0x00; b[12] = 0x02;  // 512 bytes a sector
  b[13] = 8;
  b[14] = 32;
  b[16] = 2;
  b[32] = 0xFF; b[33] = 0xFF; b[34] = 0xFF; b[35] = 0x7F;
  b[36] = 0x10;
  b[510] = 0x55; b[511] = 0xAA;
  EXPECT_EQ(XwYkCreateFSInfo(*m, FsInfoOptions{}, &info), kNotRecognised);
  // An HFS Plus header whose block count runs past the medium is corrupt.
  std::fill(d->bytes.begin(), d->bytes.begin() + 512, 0);
  uint8_t* h = b + 1024;
  h[0] = 0x48; h[1] = 0x2B;
  h[40] = 0; h[41] = 0; h[42] = 0x10; h[43] = 0;  // 4096-byte blocks
  h[44] = 0x7F; h[45] = 0xFF; h[46] = 0xFF; h[47] = 0xFF;
  EXPECT_EQ(XwYkCreateFSInfo(*m, FsInfoOptions{}, &info), ORV_EILSEQ);
}

}  // namespace
}  // namespace orv::media
