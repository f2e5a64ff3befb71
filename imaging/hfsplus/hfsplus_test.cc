// HFS Plus volumes made, checked, filled, shrunk and grown on memory media.
#include "imaging/hfsplus/hfsplus.h"

#include <gtest/gtest.h>
#include <string.h>

#include "imaging/hfsplus/volume.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"

namespace orv::hfsplus {
namespace {

struct MemDisk {
  std::vector<uint8_t> bytes;
  media::MediumRef m;
  int64_t writes_left = -1;  // >= 0: the power goes after that many more writes
  explicit MemDisk(uint64_t sectors) : bytes(sectors * 512, 0) {
    media::MediumOps ops;
    ops.sector_count = sectors;
    ops.read = [this](uint64_t s, uint64_t n, void* buf) {
      memcpy(buf, bytes.data() + s * 512, n * 512);
      return 0;
    };
    ops.write = [this](uint64_t s, uint64_t n, const void* buf) {
      if (writes_left == 0) return int(ORV_EIO);
      if (writes_left > 0) writes_left--;
      memcpy(bytes.data() + s * 512, buf, n * 512);
      return 0;
    };
    EXPECT_EQ(media::XwMediaCreate(ops, &m), ORV_OK);
  }
  // A sub-range view of the first `sectors` sectors.
  media::MediumRef first(uint64_t sectors) {
    media::MediumRef sub;
    EXPECT_EQ(media::XwMediaCreateWithSubRange(m, 0, sectors, &sub), ORV_OK);
    return sub;
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + seed + (i >> 12));
  return v;
}

CheckResult Check(media::Medium& m) {
  CheckResult r;
  EXPECT_EQ(CheckVolume(m, false, &r, nullptr), ORV_OK);
  return r;
}

std::string Joined(const CheckResult& r) {
  std::string s;
  for (const auto& p : r.problems) s += p + "; ";
  return s;
}

// The data fork extent of file `id` read back from the catalog through the file record.
std::vector<uint8_t> ReadFile(media::Medium& m, uint32_t id) {
  Header h;
  EXPECT_EQ(ReadHeader(m, &h, false, nullptr), ORV_OK);
  Tree t;
  EXPECT_EQ(LoadTree(m, h, kForkCatalog, &t), ORV_OK);
  std::vector<uint32_t> leaves;
  EXPECT_TRUE(LeafChain(t, &leaves));
  for (uint32_t n : leaves)
    for (uint16_t k = 0; k < NodeRecordCount(t, n); k++) {
      uint32_t off, len;
      if (!NodeRecord(t, n, k, &off, &len)) continue;
      const uint8_t* p = t.node(n) + off;
      const uint8_t* d = p + 2 + be16(p);
      if (be16(d) != 2 || be32(d + 8) != id) continue;
      std::vector<uint8_t> out;
      EXPECT_EQ(ReadForkData(m, h, d + 88, 1u << 30, &out), ORV_OK);
      return out;
    }
  ADD_FAILURE() << "no file " << id;
  return {};
}

TEST(HfsPlusMake, FreshVolumeChecksCleanWithNameJournalAndAlternateHeader) {
  struct Row {
    uint64_t sectors;
    uint32_t block;
    bool journaled, sensitive;
  } rows[] = {{65536, 4096, true, false}, {20000, 512, false, true}, {300000, 8192, true, true}};
  for (const Row& row : rows) {
    MemDisk d(row.sectors);
    MakeOptions o;
    o.name = "Data Vol";
    o.block_size = row.block;
    o.journaled = row.journaled;
    o.case_sensitive = row.sensitive;
    ASSERT_EQ(MakeVolume(*d.m, o), ORV_OK);
    CheckResult r = Check(*d.m);
    EXPECT_TRUE(r.problems.empty()) << Joined(r);
    EXPECT_EQ(r.volume_name, "Data Vol");
    EXPECT_EQ(r.journaled, row.journaled);
    EXPECT_EQ(be16(d.bytes.data() + 1024), row.sensitive ? kSigX : kSigPlus);
    uint64_t total = be32(d.bytes.data() + 1024 + kHdrTotalBlocks);
    uint64_t alt = total * row.block - 1024;
    EXPECT_EQ(memcmp(d.bytes.data() + alt, d.bytes.data() + 1024, 512), 0);
  }
}

TEST(HfsPlusMake, RefusesTinyMediaAndBadBlockSizes) {
  MemDisk d(64);
  EXPECT_EQ(MakeVolume(*d.m, MakeOptions{}), ORV_ENOSPC);
  MemDisk e(65536);
  MakeOptions o;
  o.block_size = 3000;
  EXPECT_EQ(MakeVolume(*e.m, o), ORV_EINVAL);
}

TEST(HfsPlusCheck, FindsBitmapCountAndExtentDamageAndRepairsOnlyWhatItCan) {
  MemDisk d(65536);
  ASSERT_EQ(MakeVolume(*d.m, MakeOptions{}), ORV_OK);
  uint32_t id = 0;
  ASSERT_EQ(AddFile(*d.m, "a.bin", Pattern(50000, 1), 0, &id), ORV_OK);
  std::vector<uint8_t> good = d.bytes;
  Header h;
  ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
  uint64_t bitmap_at = uint64_t(be32(h.raw + kForkAllocation + 16)) * h.block_size;

  // A used block marked free: found, and repaired with -y.
  d.bytes[bitmap_at] &= 0x7F;
  CheckResult r = Check(*d.m);
  EXPECT_FALSE(r.problems.empty());
  CheckResult fixed;
  ASSERT_EQ(CheckVolume(*d.m, true, &fixed, nullptr), ORV_OK);
  EXPECT_TRUE(fixed.repaired) << Joined(fixed);
  EXPECT_TRUE(Check(*d.m).problems.empty());

  // A wrong free count: repaired too.
  d.bytes = good;
  put_be32(d.bytes.data() + 1024 + kHdrFreeBlocks, h.free_blocks - 5);
  ASSERT_EQ(CheckVolume(*d.m, true, &fixed, nullptr), ORV_OK);
  EXPECT_TRUE(fixed.repaired);

  // A file extent past the end of the volume: reported, not repaired, nothing written.
  d.bytes = good;
  std::vector<uint8_t> f = ReadFile(*d.m, id);
  ASSERT_EQ(f, Pattern(50000, 1));
  Tree t;
  ASSERT_EQ(LoadTree(*d.m, h, kForkCatalog, &t), ORV_OK);
  uint64_t cat_at = uint64_t(be32(h.raw + kForkCatalog + 16)) * h.block_size;
  // Find the file record's first extent start in the leaf (node 1) and corrupt it.
  for (uint16_t k = 0; k < NodeRecordCount(t, 1); k++) {
    uint32_t off, len;
    ASSERT_TRUE(NodeRecord(t, 1, k, &off, &len));
    const uint8_t* p = t.node(1) + off;
    const uint8_t* rec = p + 2 + be16(p);
    if (be16(rec) == 2)
      put_be32(d.bytes.data() + cat_at + t.node_size + off + 2 + be16(p) + 88 + 16, h.total + 10);
  }
  std::vector<uint8_t> damaged = d.bytes;
  ASSERT_EQ(CheckVolume(*d.m, true, &fixed, nullptr), ORV_OK);
  EXPECT_FALSE(fixed.repaired);
  EXPECT_NE(Joined(fixed).find("Invalid extent entry"), std::string::npos) << Joined(fixed);
  EXPECT_EQ(d.bytes, damaged);

  // A record-offset table pointing outside its node is caught, never followed.
  d.bytes = good;
  put_be16(d.bytes.data() + cat_at + 2 * t.node_size - 4, 0xFFF0);
  r = Check(*d.m);
  EXPECT_FALSE(r.problems.empty());
}

TEST(HfsPlusResize, ShrinkMovesFilesBeyondTheNewEndAndKeepsTheirBytes) {
  const uint64_t sectors = 400000;  // about 195 MiB
  MemDisk d(sectors);
  ASSERT_EQ(MakeVolume(*d.m, MakeOptions{}), ORV_OK);
  Header h;
  ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
  uint32_t low = 0, high = 0, mid = 0;
  std::vector<uint8_t> a = Pattern(300000, 3), b = Pattern(2 << 20, 7), c = Pattern(12345, 9);
  ASSERT_EQ(AddFile(*d.m, "low", a, 0, &low), ORV_OK);
  ASSERT_EQ(AddFile(*d.m, "high", b, h.total - 1000, &high), ORV_OK);
  ASSERT_EQ(AddFile(*d.m, "mid", c, h.total / 2 + 7, &mid), ORV_OK);
  uint64_t in_use = 0;
  ASSERT_EQ(VolumeTidemark(*d.m, &in_use), ORV_OK);
  EXPECT_EQ(in_use, (uint64_t(h.total) - 1000 + (b.size() + 4095) / 4096) * 8);

  const uint64_t target = 100000;
  ASSERT_EQ(ResizeVolume(*d.m, target), ORV_OK);
  media::MediumRef small = d.first(target);
  CheckResult r = Check(*small);
  EXPECT_TRUE(r.problems.empty()) << Joined(r);
  EXPECT_EQ(ReadFile(*small, low), a);
  EXPECT_EQ(ReadFile(*small, high), b);
  EXPECT_EQ(ReadFile(*small, mid), c);
  ASSERT_EQ(VolumeTidemark(*small, &in_use), ORV_OK);
  EXPECT_LE(in_use, target);

  // Grown back to the full size: still sound, still the same bytes.
  ASSERT_EQ(ResizeVolume(*d.m, sectors), ORV_OK);
  r = Check(*d.m);
  EXPECT_TRUE(r.problems.empty()) << Joined(r);
  EXPECT_EQ(ReadFile(*d.m, high), b);
}

TEST(HfsPlusResize, ShrinkWithoutRoomFailsAndWritesNothing) {
  MemDisk d(100000);
  ASSERT_EQ(MakeVolume(*d.m, MakeOptions{}), ORV_OK);
  Header h;
  ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
  uint32_t id;
  ASSERT_EQ(AddFile(*d.m, "big", Pattern(20 << 20, 1), h.total - 5200, &id), ORV_OK);
  ASSERT_EQ(AddFile(*d.m, "big2", Pattern(20 << 20, 2), 2000, &id), ORV_OK);
  std::vector<uint8_t> before = d.bytes;
  // 40 MiB of files do not fit in 30 MiB.
  EXPECT_EQ(ResizeVolume(*d.m, 61440), ORV_ENOSPC);
  EXPECT_EQ(d.bytes, before);
  // A journal with transactions is not moved either.
  uint32_t jib = be32(h.raw + kHdrJournalInfo);
  uint64_t jnl = be64(d.bytes.data() + uint64_t(jib) * 4096 + 36);
  put_be64(d.bytes.data() + jnl + 16, 8192);
  before = d.bytes;
  EXPECT_EQ(ResizeVolume(*d.m, 90000), ORV_EBUSY);
  EXPECT_EQ(d.bytes, before);
}

TEST(HfsPlusResize, SameSizeIsANoOpAndHiddenVolumesGiveTheirTidemark) {
  MemDisk d(65536);
  ASSERT_EQ(MakeVolume(*d.m, MakeOptions{}), ORV_OK);
  std::vector<uint8_t> before = d.bytes;
  EXPECT_EQ(ResizeVolume(*d.m, 65536), ORV_OK);
  EXPECT_EQ(d.bytes, before);
  uint64_t in_use = 0, hidden_use = 0;
  ASSERT_EQ(VolumeTidemark(*d.m, &in_use), ORV_OK);
  d.bytes[1024] = uint8_t(~d.bytes[1024]);
  d.bytes[1025] = uint8_t(~d.bytes[1025]);
  ASSERT_EQ(VolumeTidemark(*d.m, &hidden_use), ORV_OK);
  EXPECT_EQ(in_use, hidden_use);
  EXPECT_EQ(ResizeVolume(*d.m, 30000), ORV_EFTYPE);
}

// The power goes after each write of a growth: the volume is then the old one, whole, or
// the new one, at worst with the old alternate header's blocks still marked (a leak the
// repair takes back); never a block in use marked free.
TEST(HfsPlusResize, GrowthCutAfterEachWriteLeavesTheOldOrTheNewVolume) {
  struct Row {
    const char* name;
    uint32_t block_size;
  } rows[] = {{"inside the allocation file", 4096}, {"past the allocation file", 512}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemDisk d(8192);  // 4 MiB, a 1 MiB volume at its start
    MakeOptions o;
    o.name = "Cut";
    o.journaled = false;
    o.block_size = row.block_size;
    o.sectors = 2048;
    ASSERT_EQ(MakeVolume(*d.m, o), ORV_OK);
    uint32_t id = 0;
    ASSERT_EQ(AddFile(*d.m, "f", Pattern(10000, 7), 0, &id), ORV_OK);
    const std::vector<uint8_t> pristine = d.bytes;
    const uint32_t old_total = 2048 * 512 / row.block_size, new_total = 8192 * 512 / row.block_size;
    bool done = false;
    for (int64_t n = 0; n < 64 && !done; n++) {
      SCOPED_TRACE("cut after write " + std::to_string(n));
      d.bytes = pristine;
      d.writes_left = n;
      done = ResizeVolume(*d.m, 8192) == ORV_OK;
      d.writes_left = -1;
      Header h;
      ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
      EXPECT_TRUE(h.total == old_total || h.total == new_total) << h.total;
      CheckResult r = Check(*d.m);
      for (const std::string& p : r.problems) {
        EXPECT_TRUE(p == "Volume bitmap needs minor repair for orphaned blocks" ||
                    p == "Invalid volume free block count")
            << p;
      }
      if (done) {
        EXPECT_TRUE(r.problems.empty()) << Joined(r);
      }
      if (!r.problems.empty()) {
        CheckResult fixed;
        ASSERT_EQ(CheckVolume(*d.m, true, &fixed, nullptr), ORV_OK);
        EXPECT_TRUE(fixed.repaired) << Joined(fixed);
      }
      EXPECT_EQ(ReadFile(*d.m, id), Pattern(10000, 7));
    }
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace orv::hfsplus
