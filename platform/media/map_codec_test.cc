/*
 * Checks partition maps by writing them to a scratch disk and reading them back, then compares the
 * result with sgdisk and sfdisk where those are installed. In the round trips the library's own
 * checks come before the tool checks, so they still run on a machine without the tools. Cases that
 * damage single bytes or must show that nothing was written use an in-memory disk. The last tests
 * cover the type names and the parsing of device names on their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/media/device_node.h"
#include "platform/media/partition_map.h"
#include "platform/media/test_util.h"

namespace orv::media {
namespace {

using testing::HaveTool;
using testing::Shell;
using testing::TempFile;

constexpr uint64_t kDisk = 131072;  // 64 MiB

// The two partitions touch: "System" ends at 2048 + 40960 = 43008, where "Data" begins. Index 0 is
// "Data" until a write sorts the map, which the overlap test relies on.
PartitionMap TwoPartitions() {
  PartitionMap map = NewGptMap(kDisk);
  Partition a;
  a.type = "Tavix_HFS";
  a.name = "System";
  a.offset = 2048;
  a.size = 40960;
  Partition b;
  b.type = "MS-DOS";
  b.name = "Data";
  b.offset = 43008;
  b.size = 40960;
  map.partitions = {b, a};  // written in offset order whatever the given order
  return map;
}

TEST(Gpt, WrittenMapReadsBackAndPassesSgdisk) {
  TempFile f(kDisk * 512);
  MediumRef m;
  ASSERT_EQ(XwMediaCreateWithPath(f.path(), OpenOptions{true, false}, &m), ORV_OK);
  PartitionMap map = TwoPartitions();
  ASSERT_EQ(XwYkWriteMedia(*m, map), ORV_OK);
  PartitionMap back;
  ASSERT_EQ(XwYkReadMedia(*m, &back), ORV_OK);
  ASSERT_EQ(back.partitions.size(), 2u);
  EXPECT_EQ(back.scheme, "GPT");
  EXPECT_EQ(back.partitions[0].id, 1u);
  EXPECT_EQ(back.partitions[0].type, "Tavix_HFS");
  EXPECT_EQ(back.partitions[0].name, "System");
  // "MS-DOS" was written, but the disk holds just a type GUID shared by several names, so reading
  // gives the one name chosen for that GUID.
  EXPECT_EQ(back.partitions[1].type, "Microsoft Basic Data");
  EXPECT_EQ(back.partitions[1].offset, 43008u);
  EXPECT_EQ(back.partitions[1].size, 40960u);
  // The partitions had no GUID; the write created them in `map` itself, which is why the two can
  // be compared.
  EXPECT_EQ(back.partitions[0].guid, map.partitions[0].guid);
  if (!HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk (gdisk) not installed";
  std::string out;
  EXPECT_EQ(Shell("sgdisk -v " + f.path() + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  out.clear();
  Shell("sgdisk -i 2 " + f.path() + " 2>&1", &out);
  EXPECT_NE(out.find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << out;
}

// The map sgdisk made on `path`: two partitions, the first "Data" of 20 MiB at 1 MiB.
void ReadTwoWithDataFirst(const std::string& path, PartitionMap* map) {
  MediumRef m;
  ASSERT_EQ(XwMediaCreateWithPath(path, OpenOptions{}, &m), ORV_OK);
  ASSERT_EQ(XwYkReadMedia(*m, map), ORV_OK);
  ASSERT_EQ(map->partitions.size(), 2u);
  EXPECT_EQ(map->partitions[0].offset, 2048u);
  EXPECT_EQ(map->partitions[0].size, 40960u);
  EXPECT_EQ(map->partitions[0].name, "Data");
}

TEST(Gpt, ReadsAMapMadeBySgdisk) {
  if (!HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk (gdisk) not installed";
  TempFile f(kDisk * 512);
  // Partition 1 is 20 MiB, or 40960 sectors, from sector 2048. The zeros for partition 2 let
  // sgdisk pick the start and use the remaining space.
  ASSERT_EQ(Shell("sgdisk -n 1:2048:+20M -t 1:0700 -c 1:Data -n 2:0:0 -t "
                  "2:426F6F74-0000-11AA-AA11-00306543ECAC " +
                  f.path() + " >/dev/null 2>&1"),
            0);
  PartitionMap map;
  ReadTwoWithDataFirst(f.path(), &map);
  // A failed ASSERT in the helper returns from the helper alone, so the test must stop here itself
  // before it indexes partitions[1].
  if (HasFatalFailure()) return;
  EXPECT_EQ(map.partitions[1].type, "Tavix_Boot");
}

// A map written by sgdisk on a disk of 4096-byte sectors (a loop device made so) counts its
// addresses in 4096-byte blocks: it reads as the same partitions in 512-byte sectors.
TEST(Gpt, ReadsAMapOfFourKilobyteBlocks) {
  if (!HaveTool("sgdisk") || !HaveTool("losetup") || geteuid() != 0)
    GTEST_SKIP() << "needs root, losetup and sgdisk for a loop device of 4096-byte sectors";
  TempFile f(kDisk * 512);
  std::string loop;
  if (Shell("losetup -b 4096 --find --show " + f.path() + " 2>/dev/null", &loop) != 0)
    GTEST_SKIP() << "no loop device to be had";
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  // Detaches the loop device on every way out, a failed ASSERT included. Being declared after `f`,
  // it is destroyed first, so the device is gone before its backing file.
  struct Detach {
    std::string dev;
    ~Detach() { Shell("losetup -d " + dev); }
  } detach{loop};
  // Start 256 is counted in 4096-byte blocks: 256 * 8 = 2048 sectors, the same offset as in the
  // test above, so one helper serves both.
  ASSERT_EQ(Shell("sgdisk -n 1:256:+20M -t 1:0700 -c 1:Data -n 2:0:0 -t 2:AF0A -c 2:Container " +
                  loop + " >/dev/null 2>&1"),
            0);
  PartitionMap map;
  ReadTwoWithDataFirst(loop, &map);
  if (HasFatalFailure()) return;
  EXPECT_EQ(map.partitions[1].name, "Container");
  // A start on a block boundary must come out as a multiple of 8 sectors; other values would mean
  // the scaling was wrong.
  EXPECT_EQ(map.partitions[1].offset % 8, 0u);
  EXPECT_LE(map.partitions[1].offset + map.partitions[1].size, kDisk);
}

// Flips one bit per case on a freshly written disk. The entry-array byte lies in the first
// partition's name, 56 + 4 bytes into its entry, where the layout would still look valid, so the
// array CRC has to catch it. The count changes from 128 to 192 and fails the header CRC.
TEST(Gpt, DamageIsRefusedAndNothingIsInvented) {
  struct Case {
    const char* what;
    uint64_t byte;  // byte offset flipped
  } cases[] = {
      {"header CRC", 512 + 16},
      {"entry array", 1024 + 60},
      {"entry count", 512 + 80},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<testing::MemDisk>();
    d->bytes.assign(kDisk * 512, 0);
    MediumRef m = testing::MemMedium(d);
    PartitionMap map = TwoPartitions();
    ASSERT_EQ(XwYkWriteMedia(*m, map), ORV_OK);
    d->bytes[c.byte] ^= 0x40;
    PartitionMap back;
    EXPECT_EQ(XwYkReadMedia(*m, &back), kMapCorrupt) << c.what;
  }
}

TEST(Gpt, OverlapAndOutsideAreRefusedOnWrite) {
  auto d = std::make_shared<testing::MemDisk>();
  d->bytes.assign(kDisk * 512, 0);
  MediumRef m = testing::MemMedium(d);
  PartitionMap map = TwoPartitions();
  map.partitions[0].offset = 2048;  // now overlaps the other
  EXPECT_EQ(XwYkWriteMedia(*m, map), kNoRoom);
  map = TwoPartitions();
  // Starting at 43008, a size of 131072 sectors runs past the last usable sector, 131072 - 34 =
  // 131038.
  map.partitions[0].size = kDisk;
  EXPECT_EQ(XwYkWriteMedia(*m, map), kNoRoom);
  PartitionMap none;
  // The disk is still all zeros, so a stray protective MBR would show up here as kMapCorrupt.
  EXPECT_EQ(XwYkReadMedia(*m, &none), kNoMap);  // nothing was written
}

TEST(Mbr, RoundTripAndSfdiskAgree) {
  TempFile f(kDisk * 512);
  MediumRef m;
  ASSERT_EQ(XwMediaCreateWithPath(f.path(), OpenOptions{true, false}, &m), ORV_OK);
  PartitionMap map;
  map.scheme = "MBR";
  Partition p;
  p.type = "DOS_FAT_32";
  p.offset = 2048;
  p.size = 65536;
  map.partitions.push_back(p);
  ASSERT_EQ(XwYkWriteMedia(*m, map), ORV_OK);
  PartitionMap back;
  ASSERT_EQ(XwYkReadMedia(*m, &back), ORV_OK);
  EXPECT_EQ(back.scheme, "MBR");
  ASSERT_EQ(back.partitions.size(), 1u);
  EXPECT_EQ(back.partitions[0].type, "DOS_FAT_32");
  if (!HaveTool("sfdisk")) GTEST_SKIP();
  std::string out;
  ASSERT_EQ(Shell("sfdisk --json " + f.path() + " 2>&1", &out), 0) << out;
  // sfdisk prints the type in hex without a prefix; "c" is 0x0C, FAT32 with LBA addressing.
  EXPECT_NE(out.find("\"type\": \"c\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"size\": 65536"), std::string::npos) << out;
}

TEST(Types, BasicDataNamesShareOneGptTypeAndTheBootGuidIsFixed) {
  EXPECT_EQ(XwHumanToType(kSchemeGPT, "MS-DOS"), XwHumanToType(kSchemeGPT, "DOS_FAT_32"));
  EXPECT_EQ(XwHumanToType(kSchemeGPT, "Tavix_HFSX"), XwHumanToType(kSchemeGPT, "Tavix_HFS"));
  EXPECT_EQ(XwHumanToType(kSchemeGPT, "Tavix_Boot"), "426F6F74-0000-11AA-AA11-00306543ECAC");
  EXPECT_EQ(XwTypeToHuman(kSchemeGPT, XwHumanToType(kSchemeGPT, "Tavix_Velk")), "Tavix_Velk");
  // The writers depend on this empty answer to fall back to the partition's type_code.
  EXPECT_EQ(XwHumanToType(kSchemeGPT, "no such type"), "");
}

// The result is how many numbers were found: 2 for a slice, 1 for a whole disk, 0 for a name that
// does not parse in full, such as one with trailing characters. A /dev/ prefix and the raw "r"
// form are accepted.
TEST(DeviceNode, SliceNames) {
  int d = -1, s = -1;
  EXPECT_EQ(XwBSDSlice("disk2s3", &d, &s), 2);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(s, 3);
  EXPECT_EQ(XwBSDSlice("/dev/rdisk7", &d, &s), 1);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(XwBSDSlice("disk2s", &d, &s), 0);
  EXPECT_EQ(XwBSDSlice("disks1", &d, &s), 0);
  EXPECT_EQ(XwBSDSlice("disk2s1x", &d, &s), 0);
  EXPECT_EQ(BSDNameOfNode("/dev/rdisk2s1"), "disk2s1");
}

}  // namespace
}  // namespace orv::media
