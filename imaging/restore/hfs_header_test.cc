// The restore's HFS Plus header edits on memory media: the signature switch between HFS
// Plus and HFSX, and the resize of a plain or wrapped volume to what holds it.
#include <gtest/gtest.h>
#include <string.h>

#include "imaging/hfsplus/hfsplus.h"
#include "imaging/hfsplus/volume.h"
#include "imaging/restore/restore.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"

namespace orv::blockcast {
namespace {

struct Disk {
  std::vector<uint8_t> bytes;
  media::MediumRef m;
  explicit Disk(uint64_t sectors) : bytes(sectors * 512, 0) {
    media::MediumOps ops;
    ops.sector_count = sectors;
    ops.read = [this](uint64_t s, uint64_t n, void* buf) {
      memcpy(buf, bytes.data() + s * 512, n * 512);
      return 0;
    };
    ops.write = [this](uint64_t s, uint64_t n, const void* buf) {
      memcpy(bytes.data() + s * 512, buf, n * 512);
      return 0;
    };
    EXPECT_EQ(media::XwMediaCreate(ops, &m), ORV_OK);
  }
  media::MediumRef range(uint64_t start, uint64_t count) {
    media::MediumRef sub;
    EXPECT_EQ(media::XwMediaCreateWithSubRange(m, start, count, &sub), ORV_OK);
    return sub;
  }
};

uint8_t CatalogCompareType(const std::vector<uint8_t>& b, uint64_t at = 0) {
  const uint8_t* h = b.data() + at + 1024;
  return b[at + uint64_t(be32(h + 272 + 16)) * be32(h + 40) + 14 + 37];
}

TEST(VolumeSignature, SwitchesBetweenHfsPlusAndHfsxWithVersionAndKeyCompare) {
  Disk d(16384);
  hfsplus::MakeOptions o;
  o.journaled = false;
  ASSERT_EQ(hfsplus::MakeVolume(*d.m, o), ORV_OK);
  EXPECT_EQ(CatalogCompareType(d.bytes), 0xCF);
  ASSERT_EQ(ChangeVolumeSignature(*d.m, 0x482B, 0x4858), 0);
  EXPECT_EQ(memcmp(d.bytes.data() + 1024, "HX\0\5", 4), 0);
  EXPECT_EQ(CatalogCompareType(d.bytes), 0xBC);
  // The expected signature is checked, and only the two signatures are known.
  EXPECT_EQ(ChangeVolumeSignature(*d.m, 0x482B, 0x4858), -123);
  const std::vector<uint8_t> before = d.bytes;
  EXPECT_EQ(ChangeVolumeSignature(*d.m, 0x4858, 0x4244), -50);
  EXPECT_TRUE(d.bytes == before);
  ASSERT_EQ(ChangeVolumeSignature(*d.m, 0x4858, 0x482B), 0);
  EXPECT_EQ(memcmp(d.bytes.data() + 1024, "H+\0\4", 4), 0);
  EXPECT_EQ(CatalogCompareType(d.bytes), 0xCF);
}

// An HFS wrapper of `sectors` whose embedded extent (512-byte blocks from sector 16 on)
// starts at block 8 and holds `extent` sectors, with a volume of `inner` sectors in it.
void MakeWrapped(Disk& d, uint64_t sectors, uint16_t extent, uint64_t inner) {
  const uint16_t al_start = 16, start_block = 8;
  uint8_t* mdb = d.bytes.data() + 1024;
  hfsplus::put_be16(mdb, 0x4244);
  hfsplus::put_be16(mdb + 18, uint16_t(sectors - al_start - 2));
  put_be32(mdb + 20, 512);
  hfsplus::put_be16(mdb + 28, al_start);
  hfsplus::put_be16(mdb + 124, 0x482B);
  hfsplus::put_be16(mdb + 126, start_block);
  hfsplus::put_be16(mdb + 128, extent);
  hfsplus::MakeOptions o;
  o.journaled = false;
  o.block_size = 4096;
  o.sectors = inner;
  ASSERT_EQ(hfsplus::MakeVolume(*d.range(al_start + start_block, extent), o), ORV_OK);
}

TEST(RestoredVolumeResize, AWrappedVolumeGrowsToItsExtentAndAPlainOneToTheMedium) {
  {
    SCOPED_TRACE("wrapped");
    Disk d(40000);
    MakeWrapped(d, 40000, 24576, 8192);  // a 4 MiB volume in a 12 MiB extent
    std::vector<uint8_t> before = d.bytes;
    ASSERT_EQ(ResizeRestoredVolume(d.m), 0);
    const uint64_t first = 24 * 512;
    const uint8_t* h = d.bytes.data() + first + 1024;
    EXPECT_EQ(uint64_t(be32(h + 44)) * be32(h + 40), 24576u * 512);
    // The wrapper and everything outside the extent are as they were.
    EXPECT_EQ(memcmp(d.bytes.data(), before.data(), first), 0);
    const uint64_t end = first + 24576ull * 512;
    EXPECT_EQ(memcmp(d.bytes.data() + end, before.data() + end, d.bytes.size() - end), 0);
    EXPECT_EQ(memcmp(d.bytes.data() + end - 1024, h, 512), 0);  // its alternate header
    hfsplus::CheckResult r;
    ASSERT_EQ(hfsplus::CheckVolume(*d.range(24, 24576), false, &r, nullptr), ORV_OK);
    EXPECT_TRUE(r.problems.empty()) << (r.problems.empty() ? "" : r.problems[0]);
    // The header edits reach the embedded volume as well.
    uint32_t offset = 0;
    uint64_t size = 0;
    uint8_t header[512];
    ASSERT_EQ(ReadVolumeHeader(*d.m, header, &offset, &size), 0);
    EXPECT_EQ(offset, 24u);
    EXPECT_EQ(size, 24576u);
  }
  {
    SCOPED_TRACE("plain");
    Disk d(32768);
    hfsplus::MakeOptions o;
    o.journaled = false;
    o.sectors = 8192;
    ASSERT_EQ(hfsplus::MakeVolume(*d.m, o), ORV_OK);
    ASSERT_EQ(ResizeRestoredVolume(d.m), 0);
    const uint8_t* h = d.bytes.data() + 1024;
    EXPECT_EQ(uint64_t(be32(h + 44)) * be32(h + 40), 32768u * 512);
  }
  {
    SCOPED_TRACE("a wrapper whose block size is no multiple of 512");
    Disk d(40000);
    MakeWrapped(d, 40000, 24576, 8192);
    put_be32(d.bytes.data() + 1024 + 20, 700);
    std::vector<uint8_t> before = d.bytes;
    EXPECT_EQ(ResizeRestoredVolume(d.m), -123);
    EXPECT_TRUE(d.bytes == before);
  }
}

}  // namespace
}  // namespace orv::blockcast
