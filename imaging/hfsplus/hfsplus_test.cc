// HFS Plus volumes made, checked, filled, shrunk and grown on memory media.
#include "imaging/hfsplus/hfsplus.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "imaging/hfsplus/volume.h"
#include "platform/base/bytes.h"
#include "platform/base/errors.h"

namespace orv::hfsplus {
namespace {

// Runs the volume code on a disk held in a byte vector and looks at what it left there. The
// medium's callbacks read and write the same `bytes` that the tests edit directly, so damage is a
// plain store and assigning a saved copy rewinds the disk. A typical test makes a volume, adds
// files, damages, cuts, rebuilds or resizes it, then asks Check for problems and reads contents
// back with ReadFile or CatalogOrder, which walk the catalog's leaves themselves. Setting
// `writes_left` makes writes fail from a chosen point on, and it has to go back to -1 before a
// repair or a retry can write.
struct MemDisk {
  std::vector<uint8_t> bytes;
  media::MediumRef m;
  int64_t writes_left = -1;  // >= 0: the power goes after that many more writes
  // The callbacks capture `this`, so a MemDisk has to stay where it was built: a copy's medium
  // would still work on the first object's bytes.
  explicit MemDisk(uint64_t sectors) : bytes(sectors * 512, 0) {
    media::MediumOps ops;
    ops.sector_count = sectors;
    ops.read = [this](uint64_t s, uint64_t n, void* buf) {
      memcpy(buf, bytes.data() + s * 512, n * 512);
      return 0;
    };
    ops.write = [this](uint64_t s, uint64_t n, const void* buf) {
      // A refused write copies nothing, so a cut falls between two writes and not inside one. The
      // count stays at 0, so later writes fail as well: with 2, two writes land and the third and
      // those after it return ORV_EIO.
      if (writes_left == 0) return int(ORV_EIO);
      if (writes_left > 0) writes_left--;
      memcpy(bytes.data() + s * 512, buf, n * 512);
      return 0;
    };
    EXPECT_EQ(media::XwMediaCreate(ops, &m), ORV_OK);
  }
  // A sub-range view of the first `sectors` sectors.
  media::MediumRef first(uint64_t sectors) {
    // The view goes through `m` to the same bytes, so a volume shrunk on the whole disk can be
    // opened as if the medium ended at its new end.
    media::MediumRef sub;
    EXPECT_EQ(media::XwMediaCreateWithSubRange(m, 0, sectors, &sub), ORV_OK);
    return sub;
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The product repeats every 256 bytes, so on its own it would make all 4 KiB blocks alike. The
  // shifted term adds one per 4096 bytes: byte 0 is `seed`, byte 4096 is `seed + 1`, so a block
  // that landed in its neighbour's place shows up in a comparison.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + seed + (i >> 12));
  return v;
}

// Checks without repair, so the disk stays as it is. Only the check's having run is expected here;
// whether the problems are right is for the caller to judge.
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
  // Goes through the leaves record by record instead of searching by key, because only the id is
  // known. That also lets it find files in a catalog whose keys are out of order, as after
  // MarkCaseSensitive.
  for (uint32_t n : leaves)
    for (uint16_t k = 0; k < NodeRecordCount(t, n); k++) {
      uint32_t off, len;
      if (!NodeRecord(t, n, k, &off, &len)) continue;
      const uint8_t* p = t.node(n) + off;
      // A record is a 2-byte key length, the key, then the data. The length does not count its own
      // two bytes, hence the extra 2.
      const uint8_t* d = p + 2 + be16(p);
      // The type has to be tested along with the id: 2 is a file record, with its id at byte 8,
      // while a thread record has its name length at that place.
      if (be16(d) != 2 || be32(d + 8) != id) continue;
      std::vector<uint8_t> out;
      // The data fork's description starts 88 bytes into a file record.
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
    // The block count is taken from the header just written, so the position below follows the
    // volume's own idea of its end.
    uint64_t total = be32(d.bytes.data() + 1024 + kHdrTotalBlocks);
    // The alternate header is in the second to last sector of the volume. For the first row that
    // is 8192 * 4096 - 1024 = 33553408.
    uint64_t alt = total * row.block - 1024;
    EXPECT_EQ(memcmp(d.bytes.data() + alt, d.bytes.data() + 1024, 512), 0);
  }
}

TEST(HfsPlusMake, RefusesTinyMediaAndBadBlockSizes) {
  MemDisk d(64);
  EXPECT_EQ(MakeVolume(*d.m, MakeOptions{}), ORV_ENOSPC);
  MemDisk e(65536);
  MakeOptions o;
  // 3000 lies between 512 and 65536 but is no power of two. The medium is big enough for a volume,
  // so the refusal is about the block size and not about room.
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
  // A fork description holds its size, clump size and block count in 16 bytes, then its extents,
  // so +16 is the first extent's start block. The volume begins at the medium's start, which makes
  // the product an offset into `bytes`.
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
  // `h` was read before any damage, so its free count is still the true one and the stored value
  // is wrong by exactly five blocks.
  put_be32(d.bytes.data() + 1024 + kHdrFreeBlocks, h.free_blocks - 5);
  ASSERT_EQ(CheckVolume(*d.m, true, &fixed, nullptr), ORV_OK);
  EXPECT_TRUE(fixed.repaired);

  // A file extent past the end of the volume: reported, not repaired, nothing written.
  d.bytes = good;
  // Shows that the restored image is whole and that the file reads back before its extent is
  // spoiled.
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
    // `t` is a copy in memory, so the damage goes to the disk bytes: the catalog's start, one node
    // to reach node 1, the record's offset, its key, then 88 for the data fork and 16 for its
    // first extent's start. The value, total + 10, is a block the volume does not have.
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
  // Record offsets are stored backwards from a node's end, two bytes each, so 4 bytes before the
  // end of node 1 is the offset of its second record. 0xFFF0 is 65520, beyond even the largest
  // node size of 32768.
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
  // On this volume of 50000 blocks, `b` takes 512 blocks from 49000 and `c` four blocks from
  // 25007. The shrink below leaves 12500 blocks, so both have to move.
  std::vector<uint8_t> a = Pattern(300000, 3), b = Pattern(2 << 20, 7), c = Pattern(12345, 9);
  ASSERT_EQ(AddFile(*d.m, "low", a, 0, &low), ORV_OK);
  ASSERT_EQ(AddFile(*d.m, "high", b, h.total - 1000, &high), ORV_OK);
  ASSERT_EQ(AddFile(*d.m, "mid", c, h.total / 2 + 7, &mid), ORV_OK);
  uint64_t in_use = 0;
  ASSERT_EQ(VolumeTidemark(*d.m, &in_use), ORV_OK);
  // The last used block is the end of "high", as the alternate header's block is not counted:
  // (50000 - 1000 + 512) * 8 = 396096 sectors. Adding 4095 rounds the size up to whole blocks.
  EXPECT_EQ(in_use, (uint64_t(h.total) - 1000 + (b.size() + 4095) / 4096) * 8);

  const uint64_t target = 100000;
  ASSERT_EQ(ResizeVolume(*d.m, target), ORV_OK);
  // The old bytes are still on the disk beyond the new end. Checking through a medium of only
  // `target` sectors shows that the shrunk volume no longer needs them.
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
  // The volume has 12500 blocks: "big" fills 7300 to 12419 and "big2" below it 2000 to 7119, 5120
  // blocks each.
  ASSERT_EQ(AddFile(*d.m, "big", Pattern(20 << 20, 1), h.total - 5200, &id), ORV_OK);
  ASSERT_EQ(AddFile(*d.m, "big2", Pattern(20 << 20, 2), 2000, &id), ORV_OK);
  std::vector<uint8_t> before = d.bytes;
  // 40 MiB of files do not fit in 30 MiB.
  EXPECT_EQ(ResizeVolume(*d.m, 61440), ORV_ENOSPC);
  // Comparing the whole image shows that room is settled before the first write; a move begun and
  // then given up would leave a difference.
  EXPECT_EQ(d.bytes, before);
  // A journal with transactions is not moved either.
  uint32_t jib = be32(h.raw + kHdrJournalInfo);
  // The journal info block holds 4 bytes of flags and a 32-byte device signature before the
  // journal's byte offset, hence 36. `h` is still current because the failed shrink wrote nothing.
  uint64_t jnl = be64(d.bytes.data() + uint64_t(jib) * 4096 + 36);
  // The journal header keeps its start at byte 8 and its end at byte 16, and equal values mean
  // empty. Moving the end alone makes the journal look as if it held transactions.
  put_be64(d.bytes.data() + jnl + 16, 8192);
  before = d.bytes;
  // At 11250 blocks "big" would not find room either: even with its own blocks given back, the run
  // from 7120 to the new end is 4130 blocks, short of 5120. ORV_EBUSY therefore shows that the
  // journal is looked at before room decides.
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
  // A hidden volume has both signature bytes inverted, 'H' 0x48 becoming 0xB7 and '+' 0x2B
  // becoming 0xD4. The tidemark accepts that form, while the resize at the end has to refuse it.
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
    // With 4096-byte blocks the volume goes from 256 to 1024 blocks, well within one bitmap block.
    // With 512-byte blocks it goes from 2048 to 8192, and a bitmap block covers 512 * 8 = 4096, so
    // the allocation file needs another.
    const uint32_t old_total = 2048 * 512 / row.block_size, new_total = 8192 * 512 / row.block_size;
    bool done = false;
    // `n` is the number of writes allowed to land. The loop ends at the first `n` that lets the
    // whole growth through, so the cuts before it cover each gap between writes; 64 only bounds
    // the loop, and the check after it fails if that was too few.
    for (int64_t n = 0; n < 64 && !done; n++) {
      SCOPED_TRACE("cut after write " + std::to_string(n));
      d.bytes = pristine;
      d.writes_left = n;
      done = ResizeVolume(*d.m, 8192) == ORV_OK;
      // Power comes back before the checks, since the repair further down has to write.
      d.writes_left = -1;
      Header h;
      ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
      EXPECT_TRUE(h.total == old_total || h.total == new_total) << h.total;
      CheckResult r = Check(*d.m);
      for (const std::string& p : r.problems) {
        // These two texts stand for blocks marked used that nothing claims. Any other problem,
        // such as a claimed block marked free, fails the test.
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
      // Read after the repair, so it covers the repair's writes as well as the cut growth.
      EXPECT_EQ(ReadFile(*d.m, id), Pattern(10000, 7));
    }
    EXPECT_TRUE(done);
  }
}

// The volume header says HFSX (binary compare) while its catalog keeps the order it was
// written in: what a case-sensitive restore of a case-insensitive image starts from.
void MarkCaseSensitive(media::Medium& m) {
  Header h;
  ASSERT_EQ(ReadHeader(m, &h, false, nullptr), ORV_OK);
  // The signature becomes "HX" and the version, a big-endian 16-bit number at byte 2, becomes 5,
  // the one that goes with HFSX.
  h.raw[0] = 'H';
  h.raw[1] = 'X';
  h.raw[3] = 5;
  ASSERT_EQ(WriteHeader(m, h), ORV_OK);
  uint64_t sector = uint64_t(be32(h.raw + kForkCatalog + 16)) * h.spb;
  uint8_t node[512];
  ASSERT_EQ(m.read(sector, 1, node), ORV_OK);
  // The tree's header node opens the catalog file: 14 bytes of node descriptor, then the header
  // record with the key compare type at byte 37. That is byte 51 of the node, so reading and
  // writing back one sector is enough.
  node[14 + 37] = 0xBC;
  ASSERT_EQ(m.write(sector, 1, node), ORV_OK);
}

// The catalog's leaf records in order: "parent/name" for files and folders, "#id>parent/name"
// for threads.
std::vector<std::string> CatalogOrder(media::Medium& m) {
  Header h;
  EXPECT_EQ(ReadHeader(m, &h, false, nullptr), ORV_OK);
  Tree t;
  EXPECT_EQ(LoadTree(m, h, kForkCatalog, &t), ORV_OK);
  std::vector<uint32_t> leaves;
  EXPECT_TRUE(LeafChain(t, &leaves));
  // Keeps the low byte of each UTF-16 unit, which is enough for the plain ASCII names used here.
  auto ascii = [](const uint8_t* p, uint16_t n) {
    std::string s;
    for (uint16_t i = 0; i < n; i++) s += char(be16(p + 2 * i));
    return s;
  };
  std::vector<std::string> out;
  for (uint32_t n : leaves)
    for (uint16_t k = 0; k < NodeRecordCount(t, n); k++) {
      uint32_t off, len;
      EXPECT_TRUE(NodeRecord(t, n, k, &off, &len));
      const uint8_t* p = t.node(n) + off;
      const uint8_t* d = p + 2 + be16(p);
      // In a catalog key the parent id is at byte 2, the name's length in units at 6 and the name
      // at 8.
      std::string key = std::to_string(be32(p + 2)) + "/" + ascii(p + 8, be16(p + 6));
      // Types 1 and 2 are folders and files, 3 and 4 their threads. A thread's key holds the
      // item's own id and an empty name, while its data names the parent at 4 and the name from 8,
      // so the root's thread prints as "#2>1/Vol".
      if (be16(d) >= 3)
        key = "#" + std::to_string(be32(p + 2)) + ">" + std::to_string(be32(d + 4)) + "/" +
              ascii(d + 10, be16(d + 8));
      out.push_back(key);
    }
  return out;
}

TEST(HfsPlusRebuild, ACaseSensitiveCatalogIsSortedBinaryAndTakesNamesDifferingByCase) {
  MemDisk d(65536);
  MakeOptions o;
  o.name = "Vol";
  o.journaled = false;
  ASSERT_EQ(MakeVolume(*d.m, o), ORV_OK);
  std::map<std::string, uint32_t> ids;
  for (const char* n : {"b", "A", "a2", "C"}) {
    uint32_t id = 0;
    ASSERT_EQ(AddFile(*d.m, n, Pattern(3000, uint8_t(n[0])), 0, &id), ORV_OK);
    ids[n] = id;
  }
  // Case-insensitive order as written: A, a2, b, C.
  std::vector<std::string> before = CatalogOrder(*d.m);
  MarkCaseSensitive(*d.m);
  CheckResult r = Check(*d.m);
  // Compared as binary, capitals sort before small letters, so the "C" that was written after "b"
  // is out of order.
  EXPECT_NE(Joined(r).find("Invalid catalog key order"), std::string::npos) << Joined(r);
  RebuildResult rb;
  ASSERT_EQ(RebuildCatalog(*d.m, nullptr, &rb), ORV_OK);
  EXPECT_EQ(rb.records, 10u);  // root, its thread, four files and their threads
  EXPECT_TRUE(rb.moved);
  r = Check(*d.m);
  EXPECT_TRUE(r.problems.empty()) << Joined(r);
  auto t = [&](const char* n) { return "#" + std::to_string(ids[n]) + ">2/" + n; };
  // The root's record has parent 1 and comes first. Its thread has key 2 with an empty name, ahead
  // of the names in folder 2, and the file threads follow because their ids are above 2.
  std::vector<std::string> want = {"1/Vol", "#2>1/Vol", "2/A",  "2/C",   "2/a2",
                                   "2/b",   t("b"),     t("A"), t("a2"), t("C")};
  std::sort(want.begin() + 6, want.end());  // threads by id: the order the files were added
  std::vector<std::string> got = CatalogOrder(*d.m);
  // Only the file threads after the first six entries are sorted, as text and in both lists, so
  // the comparison does not hang on which id each file got. Their order on the disk is covered by
  // the Check above.
  std::sort(got.begin() + 6, got.end());
  EXPECT_EQ(got, want);
  EXPECT_NE(before, CatalogOrder(*d.m));
  // A name that differs from one there only by case is a name of its own now.
  uint32_t id = 0;
  ASSERT_EQ(AddFile(*d.m, "c", Pattern(100, 9), 0, &id), ORV_OK);
  r = Check(*d.m);
  EXPECT_TRUE(r.problems.empty()) << Joined(r);
  EXPECT_EQ(ReadFile(*d.m, id), Pattern(100, 9));
  EXPECT_EQ(ReadFile(*d.m, ids["C"]), Pattern(3000, 'C'));
  EXPECT_EQ(ReadFile(*d.m, ids["a2"]), Pattern(3000, 'a'));
}

TEST(HfsPlusRebuild, ThreadsAreMadeAgainFromTheirRecordsAndACaseFoldingOrderIsKept) {
  MemDisk d(65536);
  MakeOptions o;
  o.name = "Vol";
  o.journaled = false;
  ASSERT_EQ(MakeVolume(*d.m, o), ORV_OK);
  uint32_t id = 0;
  for (const char* n : {"b", "A", "c"}) ASSERT_EQ(AddFile(*d.m, n, Pattern(10, 1), 0, &id), ORV_OK);
  std::vector<std::string> before = CatalogOrder(*d.m);
  // The last file's thread names another parent and name.
  Header h;
  ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
  Tree t;
  ASSERT_EQ(LoadTree(*d.m, h, kForkCatalog, &t), ORV_OK);
  uint32_t leaf = t.first_leaf, off = 0, len = 0;
  for (uint16_t k = 0; k < NodeRecordCount(t, leaf); k++) {
    ASSERT_TRUE(NodeRecord(t, leaf, k, &off, &len));
    const uint8_t* p = t.node(leaf) + off;
    // The files' own records have the root as parent, so only the thread has this id in its key.
    if (be32(p + 2) == id) break;
  }
  // A thread's key is 2 bytes of length, 4 of id and 2 of an empty name's length, so its data
  // starts 8 bytes in.
  uint8_t* d4 = t.node(leaf) + off + 8;
  ASSERT_EQ(be16(d4), 4);  // a file thread
  put_be32(d4 + 4, 77);
  // The name's length at byte 8 stays 1 and only its single unit changes, so the record keeps its
  // size and the node stays well formed.
  put_be16(d4 + 10, 'z');
  std::vector<Extent> list;
  ASSERT_EQ(FileExtents(h, kForkCatalog, kCnidCatalog, nullptr, &list), ORV_OK);
  ASSERT_EQ(WriteExtentList(*d.m, h, list, t.data), ORV_OK);
  EXPECT_NE(CatalogOrder(*d.m), before);
  RebuildResult rb;
  ASSERT_EQ(RebuildCatalog(*d.m, nullptr, &rb), ORV_OK);
  // The spoiled thread has its old parent and name again, which can only have come from the file
  // record's key.
  EXPECT_EQ(CatalogOrder(*d.m), before);  // case folding: A, b, c as they were
  CheckResult r = Check(*d.m);
  EXPECT_TRUE(r.problems.empty()) << Joined(r);
  EXPECT_EQ(t.data[14 + 37], 0xCF);
}

TEST(HfsPlusRebuild, TwoRecordsWithOneKeyWriteNothing) {
  MemDisk d(65536);
  MakeOptions o;
  o.journaled = false;
  o.block_size = 512;
  ASSERT_EQ(MakeVolume(*d.m, o), ORV_OK);
  uint32_t id = 0;
  ASSERT_EQ(AddFile(*d.m, "same", Pattern(10, 1), 0, &id), ORV_OK);
  ASSERT_EQ(AddFile(*d.m, "samf", Pattern(10, 2), 0, &id), ORV_OK);
  Header h;
  ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
  Tree t;
  ASSERT_EQ(LoadTree(*d.m, h, kForkCatalog, &t), ORV_OK);
  // "samf" becomes "same": two keys equal under any comparison.
  int renamed = 0;
  // Names are big-endian UTF-16, so "samf" is eight bytes and the byte at i + 7 is its last
  // letter.
  for (size_t i = 0; i + 8 <= t.data.size(); i++)
    if (memcmp(t.data.data() + i, "\0s\0a\0m\0f", 8) == 0) t.data[i + 7] = 'e', renamed++;
  ASSERT_EQ(renamed, 2);  // the file's key and its thread's name
  std::vector<Extent> list;
  ASSERT_EQ(FileExtents(h, kForkCatalog, kCnidCatalog, nullptr, &list), ORV_OK);
  ASSERT_EQ(WriteExtentList(*d.m, h, list, t.data), ORV_OK);
  // Has to follow the tree's write: `t.data` still carries the old key compare type in its header
  // node and would put it back.
  MarkCaseSensitive(*d.m);
  const std::vector<uint8_t> pristine = d.bytes;
  RebuildResult rb;
  EXPECT_EQ(RebuildCatalog(*d.m, nullptr, &rb), ORV_EEXIST);
  // Both files are in the root folder, so its id is the one reported.
  EXPECT_EQ(rb.duplicate_parent, kCnidRoot);
  EXPECT_TRUE(d.bytes == pristine);
}

TEST(HfsPlusRebuild, ACutAfterEachWriteLeavesTheOldOrTheNewCatalog) {
  MemDisk d(65536);
  MakeOptions o;
  o.name = "Cut";
  o.journaled = false;
  ASSERT_EQ(MakeVolume(*d.m, o), ORV_OK);
  // Maps each file's id to the seed of its pattern, so contents can be compared after each cut
  // whatever order the catalog is in.
  std::map<uint32_t, uint8_t> files;
  for (const char* n : {"b", "A", "a2", "C", "d"}) {
    uint32_t id = 0;
    ASSERT_EQ(AddFile(*d.m, n, Pattern(5000, uint8_t(n[0])), 0, &id), ORV_OK);
    files[id] = uint8_t(n[0]);
  }
  MarkCaseSensitive(*d.m);
  const std::vector<uint8_t> pristine = d.bytes;
  bool done = false;
  for (int64_t n = 0; n < 4096 && !done; n++) {
    SCOPED_TRACE("cut after write " + std::to_string(n));
    d.bytes = pristine;
    d.writes_left = n;
    RebuildResult rb;
    done = RebuildCatalog(*d.m, nullptr, &rb) == ORV_OK;
    d.writes_left = -1;
    CheckResult r = Check(*d.m);
    for (const std::string& p : r.problems) {
      if (p == "Invalid catalog key order") continue;  // the old catalog still in place
      EXPECT_TRUE(p == "Volume bitmap needs minor repair for orphaned blocks" ||
                  p == "Invalid volume free block count")
          << p;
    }
    if (done) {
      EXPECT_TRUE(r.problems.empty()) << Joined(r);
    }
    // Holds for either catalog: the old tree or the new one has to lead to the same file data.
    for (auto& [id, seed] : files) EXPECT_EQ(ReadFile(*d.m, id), Pattern(5000, seed));
    // A retry finishes the work.
    if (!done) {
      // The retry starts from whatever the cut left, perhaps with blocks of a half-written tree
      // still marked used, which the repair after it takes back.
      ASSERT_EQ(RebuildCatalog(*d.m, nullptr, &rb), ORV_OK);
      CheckResult fixed;
      ASSERT_EQ(CheckVolume(*d.m, true, &fixed, nullptr), ORV_OK);
      EXPECT_TRUE(fixed.problems.empty() || fixed.repaired) << Joined(fixed);
    }
  }
  EXPECT_TRUE(done);
}

TEST(HfsPlusRebuild, ACatalogThatNoLongerFitsItsFileGrowsIntoNewBlocks) {
  MemDisk d(65536);
  MakeOptions o;
  o.name = "Full";
  o.journaled = false;
  ASSERT_EQ(MakeVolume(*d.m, o), ORV_OK);
  std::map<uint32_t, int> files;
  auto fill = [&](const char* prefix) {
    // Ends when AddFile fails, which it does once the leaf has no room for another file. Both
    // calls add to `files`, so the second batch is checked along with the first.
    for (int i = 0;; i++) {
      uint32_t id = 0;
      std::string name = prefix + std::to_string(i);
      if (AddFile(*d.m, name, Pattern(600, uint8_t(i)), 0, &id) != ORV_OK) break;
      files[id] = i;
    }
  };
  fill("f");  // the root leaf full
  // The file threads dropped (an older volume may lack them): room for more files, whose
  // threads the rebuild then makes again, and the tree no longer fits in one leaf.
  Header h;
  ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
  Tree t;
  ASSERT_EQ(LoadTree(*d.m, h, kForkCatalog, &t), ORV_OK);
  ASSERT_EQ(t.depth, 1);
  uint8_t* leaf = t.node(t.root);
  std::vector<std::vector<uint8_t>> keep;
  for (uint16_t k = 0; k < NodeRecordCount(t, t.root); k++) {
    uint32_t off, len;
    ASSERT_TRUE(NodeRecord(t, t.root, k, &off, &len));
    const uint8_t* p = leaf + off;
    // Type 4 is a file's thread; the root folder's, type 3, stays. The kept records are copies
    // because the leaf they come from is cleared next.
    if (be16(p + 2 + be16(p)) != 4) keep.emplace_back(p, p + len);
  }
  // The first 10 bytes are the node's links, kind and height, which stay right. The record count,
  // the records and the offset table after them are built again.
  memset(leaf + 10, 0, t.node_size - 10);
  put_be16(leaf + 10, uint16_t(keep.size()));
  uint16_t at = 14;
  for (size_t k = 0; k < keep.size(); k++) {
    memcpy(leaf + at, keep[k].data(), keep[k].size());
    put_be16(leaf + t.node_size - 2 * (k + 1), at);
    at = uint16_t(at + keep[k].size());
  }
  // The table has one entry more than there are records: the start of the free space, which also
  // marks where the last record ends.
  put_be16(leaf + t.node_size - 2 * (keep.size() + 1), at);
  t.leaf_records = uint32_t(keep.size());
  StoreTreeHeader(&t);
  put_be32(t.data.data() + 14 + 22, 2);  // the file holds the header node and this leaf
  put_be32(t.data.data() + 14 + 26, 0);
  std::vector<Extent> list;
  ASSERT_EQ(FileExtents(h, kForkCatalog, kCnidCatalog, nullptr, &list), ORV_OK);
  ASSERT_EQ(WriteExtentList(*d.m, h, list, t.data), ORV_OK);
  // The catalog file cut to those two nodes, its other blocks free.
  {
    ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
    uint8_t* fork = h.raw + kForkCatalog;
    Extent e[8];
    ForkExtents(fork, e);
    // With a single extent, cutting the file means giving up the tail of that one run.
    ASSERT_EQ(e[1].count, 0u);
    const uint32_t keep_blocks = 2 * t.node_size / h.block_size;
    std::vector<uint8_t> bm;
    ASSERT_EQ(ReadBitmap(*d.m, h, &bm), ORV_OK);
    for (uint32_t b = e[0].start + keep_blocks; b < e[0].start + e[0].count; b++)
      BitSet(bm, b, false);
    ASSERT_EQ(WriteBitmap(*d.m, h, bm), ORV_OK);
    // Bitmap, free count, fork size, block count and extent all have to tell of the same cut, or
    // the check below would report more than missing threads.
    put_be32(h.raw + kHdrFreeBlocks, h.free_blocks + e[0].count - keep_blocks);
    put_be64(fork, 2 * t.node_size);
    put_be32(fork + 12, keep_blocks);
    PutForkExtent(fork, 0, Extent{e[0].start, keep_blocks});
    ASSERT_EQ(WriteHeader(*d.m, h), ORV_OK);
    // The alternate header, two sectors before the volume's end, gets the same contents as the
    // header.
    ASSERT_EQ(d.m->write(uint64_t(h.total) * h.spb - 2, 1, h.raw), ORV_OK);
    CheckResult r = Check(*d.m);
    for (const std::string& p : r.problems)
      EXPECT_EQ(p.rfind("Missing thread record", 0), 0u) << p;  // only the threads are missing
  }
  fill("g");
  const uint64_t old_bytes = be64(d.bytes.data() + 1024 + kForkCatalog);
  RebuildResult rb;
  ASSERT_EQ(RebuildCatalog(*d.m, nullptr, &rb), ORV_OK);
  EXPECT_TRUE(rb.moved);
  // The root folder and its thread make 2, and each file adds its record and a thread, so the
  // threads dropped above have to be back.
  EXPECT_EQ(rb.records, 2 + 2 * files.size());
  // Records that need more than one leaf need an index node above them, so the tree has at least
  // two levels.
  EXPECT_GE(rb.depth, 2);
  ASSERT_EQ(ReadHeader(*d.m, &h, false, nullptr), ORV_OK);
  ASSERT_EQ(LoadTree(*d.m, h, kForkCatalog, &t), ORV_OK);
  EXPECT_GE(uint64_t(t.total_nodes) * t.node_size, rb.nodes * uint64_t(t.node_size));
  EXPECT_GT(be64(h.raw + kForkCatalog), old_bytes);
  CheckResult r = Check(*d.m);
  EXPECT_TRUE(r.problems.empty()) << Joined(r);
  EXPECT_EQ(r.files, files.size());
  for (auto& [id, i] : files) EXPECT_EQ(ReadFile(*d.m, id), Pattern(600, uint8_t(i)));
}

}  // namespace
}  // namespace orv::hfsplus
