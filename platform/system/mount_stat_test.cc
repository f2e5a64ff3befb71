// Status and resize of recorded HFS Plus mounts, answered from the volume on the mounted node
// (an hfsfixture volume in a partition larger than the volume), with sleuthkit reading the
// volume after each change; and the host's answer for other paths.
#include "platform/system/mount_stat.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/testing/temp_root.h"
#include "platform/system/mount_table.h"

namespace {

using orv::system::FsStat;

class MountStatTest : public orv::testing::TempRootTest {
 protected:
  MountStatTest() : TempRootTest("mount_stat_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    mkdir(host("/dev").c_str(), 0755);
    mkdir(host("/mnt1").c_str(), 0755);
    // An 8 MiB journaled volume with a 3 MiB file, in a 16 MiB node.
    const std::string script =
        "import sys; sys.path.insert(0, '" ORVANE_SOURCE_DIR_PATH
        "/tests/support/hfsfixture')\n"
        "import hfsfixture as hf\n"
        "v = hf.Volume(block_size=4096, size=8 << 20, journal=True, name='System')\n"
        "v.file(v.root, 'kept.bin', bytes(range(256)) * 12288)\n"
        "v.write('" +
        host("/dev/disk1") +
        "')\n"
        "open('" +
        host("/dev/disk1") + "', 'r+b').truncate(16 << 20)\n";
    write("/mk.py", script);
    ASSERT_EQ(system(("/usr/bin/python3 " + host("/mk.py")).c_str()), 0);
    orv::system::MountEntry e;
    e.device = "/dev/disk1";
    e.path = "/mnt1";
    e.type = "hfs";
    ASSERT_EQ(orv::system::AddMount(e), ORV_OK);
  }
  FsStat Stat(const std::string& p = "/mnt1/some/where") {
    FsStat s;
    EXPECT_EQ(orv::system::StatFs(p, &s), ORV_OK);
    return s;
  }
  int Resize(uint64_t bytes) {
    return orv::system::FsControl("/mnt1", orv::system::kHFSResizeVolume, &bytes);
  }
  // The block count sleuthkit reads, or -1.
  long SleuthBlocks() {
    std::string cmd =
        "fsstat -f hfs " + host("/dev/disk1") + " 2>/dev/null | grep -o 'Block Range: 0 - [0-9]*'";
    FILE* f = popen(cmd.c_str(), "r");
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    pclose(f);
    std::string s(buf, n);
    const size_t at = s.rfind(' ');
    return at == std::string::npos || s.empty() ? -1 : atol(s.c_str() + at + 1) + 1;
  }
  std::string FileSha() {
    std::string cmd = "icat -f hfs " + host("/dev/disk1") + " 16 | sha256sum";
    FILE* f = popen(cmd.c_str(), "r");
    char buf[65] = {};
    size_t n = fread(buf, 1, 64, f);
    pclose(f);
    return std::string(buf, n);
  }
};

TEST_F(MountStatTest, StatAnswersFromTheVolumeAndFollowsResizes) {
  FsStat s = Stat();
  EXPECT_EQ(s.type, "hfs");
  EXPECT_EQ(s.from, "/dev/disk1");
  EXPECT_EQ(s.on, "/mnt1");
  EXPECT_EQ(s.block_size, 4096u);
  EXPECT_EQ(s.blocks, 2048u);
  EXPECT_LT(s.free_blocks, 2048u - 768u);
  EXPECT_TRUE(s.journaled);
  const uint64_t used = s.blocks - s.free_blocks;
  const std::string sha = FileSha();
  struct Row {
    uint64_t bytes;
    int result;
    uint64_t blocks;  // afterwards
  } rows[] = {
      {16ull << 20, ORV_OK, 4096},               // grow to the node's end
      {(16ull << 20) + 4096, ORV_EINVAL, 4096},  // past the node
      {10ull << 20, ORV_OK, 2560},               // shrink: only free blocks go
      {1ull << 20, ORV_ENOSPC, 2560},            // the file lies past 1 MiB
      {12ull << 20, ORV_OK, 3072},               // grow again
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Resize(r.bytes), r.result) << r.bytes;
    s = Stat();
    EXPECT_EQ(s.blocks, r.blocks) << r.bytes;
    EXPECT_EQ(s.blocks - s.free_blocks, used) << r.bytes;
    EXPECT_EQ(SleuthBlocks(), long(r.blocks)) << r.bytes;
    EXPECT_EQ(FileSha(), sha) << r.bytes;
  }
}

TEST_F(MountStatTest, GrowthPastWhatTheAllocationFileCovers) {
  // The volume's bitmap block covers 128 MiB of 4 KiB blocks: larger sizes need the
  // allocation file to grow first (sparse nodes).
  const FsStat before = Stat();
  const uint64_t used = before.blocks - before.free_blocks;
  const std::string sha = FileSha();
  for (uint64_t mib : {256ull, 2048ull}) {
    ASSERT_EQ(truncate(host("/dev/disk1").c_str(), off_t(mib << 20)), 0);
    EXPECT_EQ(Resize(mib << 20), ORV_OK) << mib;
    const FsStat s = Stat();
    const uint64_t blocks = (mib << 20) / 4096;
    EXPECT_EQ(s.blocks, blocks) << mib;
    // The allocation file's new blocks are the only ones taken.
    const uint64_t bitmap_blocks_added = ((blocks + 7) / 8 + 4095) / 4096 - 1;
    EXPECT_EQ(s.blocks - s.free_blocks, used + bitmap_blocks_added) << mib;
    EXPECT_EQ(SleuthBlocks(), long(blocks)) << mib;
    EXPECT_EQ(FileSha(), sha) << mib;
  }
}

TEST_F(MountStatTest, JournaledFlagOfTheRecordAndOtherPaths) {
  // The journaling tool's record wins over the volume header.
  write("/mount-table.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>mounts</key><array><dict>"
        "<key>device</key><string>/dev/disk1</string><key>path</key><string>/mnt1</string>"
        "<key>type</key><string>hfs</string><key>journaled</key><false/></dict></array>"
        "</dict></plist>");
  EXPECT_FALSE(Stat("/mnt1").journaled);
  // A path on no mount: the host's answer for the directory.
  FsStat s = Stat("/dev");
  EXPECT_EQ(s.type, "");
  EXPECT_GT(s.blocks, 0u);
  // No mount at the path, and requests an HFS Plus mount does not take.
  uint64_t size = 1 << 20;
  EXPECT_EQ(orv::system::FsControl("/mnt2", orv::system::kHFSResizeVolume, &size), ORV_EINVAL);
  EXPECT_EQ(orv::system::FsControl("/mnt1", 0x1234, &size), ORV_ENOTTY);
  FsStat missing;
  EXPECT_NE(orv::system::StatFs("/no/such/dir", &missing), ORV_OK);
}

}  // namespace
