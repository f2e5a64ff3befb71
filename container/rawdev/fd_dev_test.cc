// The raw device layer on real files, directories and loop devices.
#include "container/rawdev/fd_dev.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "container/core/acct_mem.h"
#include "platform/base/errors.h"
#include "platform/base/testing/temp_dir.h"

namespace {

[[maybe_unused]] const bool g_raw_devices = (fd_dev_register(), true);

int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed ^ (i * 13) ^ (i >> 9));
  return v;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct TempDir : orv::testing::TempDir {
  std::string file(const std::string& name, off_t size) const {
    std::string p = path + "/" + name;
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);  // sparse
    close(fd);
    return p;
  }
};

std::vector<uint8_t> read_file(const std::string& p, off_t off, size_t len) {
  std::vector<uint8_t> v(len);
  int fd = open(p.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, v.data(), len, off), (ssize_t)len);
  close(fd);
  return v;
}

// Whole-block transfers and range checks on an open device of `count` blocks of `bs` bytes.
void check_transfers(dev_handle_t* d, uint32_t bs, uint64_t count) {
  auto data = pattern(4 * bs, 7);
  std::vector<uint8_t> back(4 * bs);
  ASSERT_EQ(dev_write(d, 3, 4, data.data(), nullptr), 0);
  ASSERT_EQ(dev_read(d, 3, 4, back.data(), nullptr), 0);
  EXPECT_EQ(back, data);
  // Ends exactly at the last block, then one block further.
  ASSERT_EQ(dev_write(d, count - 4, 4, data.data(), nullptr), 0);
  ASSERT_EQ(dev_read(d, count - 4, 4, back.data(), nullptr), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(dev_read(d, count - 3, 4, back.data(), nullptr), 6);
  EXPECT_EQ(dev_write(d, count - 3, 4, data.data(), nullptr), 6);
  // At the block count; count 0 at the last address.
  EXPECT_EQ(dev_read(d, count, 1, back.data(), nullptr), 6);
  EXPECT_EQ(dev_read(d, count, 0, back.data(), nullptr), 6);
  EXPECT_EQ(dev_read(d, count - 1, 0, back.data(), nullptr), 0);
  // Address + count beyond 2^64 is rejected, never wrapped.
  EXPECT_EQ(dev_read(d, UINT64_MAX, 2, back.data(), nullptr), 6);
  EXPECT_EQ(dev_write(d, UINT64_MAX - 1, 4, data.data(), nullptr), 6);
  EXPECT_EQ(dev_read(d, count - 1, UINT32_MAX, back.data(), nullptr), 6);
}

TEST(FdDev, SparseImageFileGeometryAndTransfers) {
  TempDir t;
  struct statfs sfs;
  ASSERT_EQ(statfs(t.path.c_str(), &sfs), 0);
  if (sfs.f_bsize != 4096) GTEST_SKIP() << "temporary file system block size " << sfs.f_bsize;
  std::string img = t.file("img", 10 << 20);
  uint64_t bytes_before = acct_allocated_bytes();
  dev_handle_t* d = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_EQ(dev_init(img.c_str(), O_RDWR, &d), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // not a disk: no log line
  EXPECT_EQ(dev_block_size(d), 4096u);
  EXPECT_EQ(dev_phys_block_size(d), 4096u);
  EXPECT_EQ(dev_block_count(d), 2560u);
  uint32_t f = 9, w = 9, e = 9;
  EXPECT_EQ(dev_get_features(d, &f, &w, &e), 0);
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(dev_get_features(d, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(dev_is_writable(d), 1u);
  EXPECT_EQ(dev_is_external(d), 0u);
  EXPECT_EQ(dev_reserved_op(d), 0u);
  EXPECT_EQ(dev_trim(d, 0, 4096), 0);
  EXPECT_EQ(dev_trim_flush(d), 0);
  check_transfers(d, 4096, 2560);
  // The bytes sit at address x block size in the file.
  auto written = pattern(4 * 4096, 7);
  written.resize(4096);
  EXPECT_EQ(read_file(img, 3 * 4096, 4096), written);
  // Both barrier kinds fall back to a full sync on a file (no ordering-barrier bit).
  EXPECT_EQ(dev_barrier(d, 0), 0);
  EXPECT_EQ(dev_barrier(d, 1), 0);
  // Switching to a larger logical block size.
  EXPECT_EQ(dev_set_block_size(d, 8192), 0);
  EXPECT_EQ(dev_block_count(d), 1280u);
  EXPECT_EQ(dev_block_size(d), 8192u);
  EXPECT_EQ(dev_phys_block_size(d), 4096u);
  check_transfers(d, 8192, 1280);
  EXPECT_EQ(dev_close(d), 0);
  EXPECT_EQ(acct_allocated_bytes(), bytes_before);
}

TEST(FdDev, SetBlockSizeOnLargeDevice) {
  TempDir t;
  std::string img = t.file("img", 1048576ll * 512);
  dev_handle_t* d = nullptr;
  ASSERT_EQ(dev_init(img.c_str(), O_RDONLY, &d), 0);
  ASSERT_EQ(dev_set_block_size(d, 512), 0);
  EXPECT_EQ(dev_block_count(d), 1048576u);
  ASSERT_EQ(dev_set_block_size(d, 4096), 0);
  EXPECT_EQ(dev_block_count(d), 131072u);
  EXPECT_EQ(dev_set_block_size(d, 0), 22);
  EXPECT_EQ(dev_block_count(d), 131072u);
  dev_close(d);
}

TEST(FdDev, ReadOnlyOpenRefusesWritesAndShortReadIs5) {
  TempDir t;
  std::string img = t.file("img", 64 * 4096);
  dev_handle_t* d = nullptr;
  ASSERT_EQ(dev_init(img.c_str(), O_RDONLY, &d), 0);
  EXPECT_EQ(dev_is_writable(d), 0u);
  uint32_t bs = dev_block_size(d);
  std::vector<uint8_t> buf(2 * bs);
  EXPECT_EQ(dev_write(d, 0, 1, buf.data(), nullptr), 9);  // descriptor not open for writing
  // The file shrinks under the handle: a read past its new end is short.
  ASSERT_EQ(truncate(img.c_str(), bs), 0);
  EXPECT_EQ(dev_read(d, 0, 1, buf.data(), nullptr), 0);
  EXPECT_EQ(dev_read(d, 0, 2, buf.data(), nullptr), 5);
  EXPECT_EQ(dev_read(d, 5, 1, buf.data(), nullptr), 5);
  dev_close(d);
}

TEST(FdDev, BlockSizeOfBadDescriptorAssumes512) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(rg_get_device_block_size(-1), 512u);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(": can't get the device block size (Bad file descriptor). assuming 512\n"),
            std::string::npos)
      << log;
}

TEST(FdDev, MissingPathLeavesNothingOpen) {
  int fds = open_fd_count();
  uint64_t bytes = acct_allocated_bytes();
  dev_handle_t* d = reinterpret_cast<dev_handle_t*>(8);
  EXPECT_EQ(dev_init("/nonexistent/velk-image", O_RDONLY, &d), 2);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(acct_allocated_bytes(), bytes);
}

TEST(FdDev, PathResolvedInsideDeviceDirectory) {
  TempDir root;
  mkdir((root.path + "/dev").c_str(), 0755);
  root.file("dev/disk0s1", 16 * 4096);
  setenv("ORVANE_ROOT", root.path.c_str(), 1);
  dev_handle_t* d = nullptr;
  int err = dev_init("/dev/disk0s1", O_RDWR, &d);
  unsetenv("ORVANE_ROOT");
  ASSERT_EQ(err, 0);
  auto data = pattern(dev_block_size(d), 3);
  ASSERT_EQ(dev_write(d, 1, 1, data.data(), nullptr), 0);
  EXPECT_EQ(read_file(root.path + "/dev/disk0s1", dev_block_size(d), data.size()), data);
  dev_close(d);
}

TEST(FdDev, DirectoryWithVelkAndNx) {
  for (int oflags : {O_RDONLY, O_RDWR}) {
    TempDir t;
    std::string nx = t.file("nx", 32 * 4096);
    std::string velk = t.file("velk", 32 * 4096);
    int fds = open_fd_count();
    dev_handle_t* d = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(dev_init(t.path.c_str(), oflags, &d), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(": Using " + velk + " and " + nx + " for device-io.\n"), std::string::npos)
        << log;
    EXPECT_EQ(open_fd_count(), fds + 2);
    uint32_t bs = dev_block_size(d);
    EXPECT_EQ(dev_block_count(d), 32u * 4096 / bs);
    EXPECT_EQ(dev_is_writable(d), oflags == O_RDWR ? 1u : 0u);
    if (oflags == O_RDWR) {
      auto plain = pattern(bs, 1), secret = pattern(bs, 2);
      auto keep = secret;
      auto* ctx = reinterpret_cast<crypto_hash_entry*>(0x10);
      ASSERT_EQ(dev_write(d, 2, 1, plain.data(), nullptr), 0);
      ASSERT_EQ(dev_write(d, 3, 1, secret.data(), ctx), 0);
      EXPECT_EQ(secret, keep);  // the caller's buffer is unchanged
      EXPECT_EQ(read_file(nx, 2 * bs, bs), plain);
      EXPECT_EQ(read_file(velk, 3 * bs, bs), secret);
      EXPECT_EQ(read_file(nx, 3 * bs, bs), std::vector<uint8_t>(bs, 0));
      std::vector<uint8_t> back(bs);
      ASSERT_EQ(dev_read(d, 3, 1, back.data(), ctx), 0);
      EXPECT_EQ(back, secret);
      ASSERT_EQ(dev_read(d, 3, 1, back.data(), nullptr), 0);
      EXPECT_EQ(back, std::vector<uint8_t>(bs, 0));
      EXPECT_EQ(dev_barrier(d, 0), 0);
      check_transfers(d, bs, 32u * 4096 / bs);
    }
    EXPECT_EQ(dev_close(d), 0);
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST(FdDev, DirectoryWithoutEntriesFailsWithFirstError) {
  TempDir t;
  t.file("nx", 4096);  // velk is missing
  int fds = open_fd_count();
  dev_handle_t* d = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dev_init(t.path.c_str(), O_RDONLY, &d), 2);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(log.find(": failed to open velk/nx special devices (" + t.path + "/velk/" + t.path +
                     "/nx).  err 2 (No such file or directory)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(FdDev, OverlongDirectoryPathIsAnError) {
  TempDir t;
  std::string p = t.path;
  while (p.size() < 1030) {
    p += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  }
  int fds = open_fd_count();
  dev_handle_t* d = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dev_init(p.c_str(), O_RDONLY, &d), 63);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(": failed to open velk/nx special devices (" + p + "/velk/" + p +
                     "/nx).  err 63 (File name too long)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(open_fd_count(), fds);
}

// A loop device over a sparse image, detached when the test ends.
struct LoopDevice {
  std::string dev;
  LoopDevice(const std::string& img, int sector) {
    dev = run("losetup --sector-size " + std::to_string(sector) + " -f --show '" + img +
              "' 2>/dev/null");
  }
  ~LoopDevice() {
    if (!dev.empty()) (void)system(("losetup -d " + dev).c_str());
  }
};

class FdDevLoop : public testing::TestWithParam<int> {};

TEST_P(FdDevLoop, BlockDeviceGeometryAndTransfers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
  if (system("losetup --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no losetup";
  int sector = GetParam();
  TempDir t;
  std::string img = t.file("img", 8 << 20);
  LoopDevice loop(img, sector);
  if (loop.dev.empty()) GTEST_SKIP() << "no loop device available";
  dev_handle_t* d = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_EQ(dev_init(loop.dev.c_str(), O_RDWR, &d), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  EXPECT_EQ(dev_block_size(d), (uint32_t)sector);
  EXPECT_EQ(dev_phys_block_size(d), (uint32_t)sector);
  EXPECT_EQ(dev_block_count(d), (uint64_t)(8 << 20) / sector);
  uint32_t f = 0, w = 0, e = 9;
  EXPECT_EQ(dev_get_features(d, &f, &w, &e), 0);
  EXPECT_TRUE(f & DEV_FEATURE_BARRIER);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(e, 0u);  // a loop device is not removable
  check_transfers(d, sector, (8 << 20) / sector);
  EXPECT_EQ(dev_barrier(d, 0), 0);
  EXPECT_EQ(dev_barrier(d, 1), 0);
  EXPECT_EQ(dev_set_block_size(d, 8192), 0);
  EXPECT_EQ(dev_block_count(d), (uint64_t)(8 << 20) / 8192);
  auto data = pattern(8192, 5);
  ASSERT_EQ(dev_write(d, 10, 1, data.data(), nullptr), 0);
  EXPECT_EQ(dev_barrier(d, 1), 0);
  EXPECT_EQ(dev_close(d), 0);
  // The data reached the image file through the loop device.
  EXPECT_EQ(read_file(img, 10 * 8192, 8192), data);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, FdDevLoop, testing::Values(512, 4096));

}  // namespace

// A GPT disk laid out by sgdisk inside a device directory: partition 1 at sector 2048 with
// 2 MiB, partition 2 after it with 3 MiB.
class FdDevPartition : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("sgdisk --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sgdisk";
    mkdir((root_.path + "/dev").c_str(), 0755);
    disk_ = root_.file("dev/disk0", 8 << 20);
    ASSERT_EQ(system(("sgdisk -n 1:2048:+2M -n 2:0:+3M '" + disk_ + "' >/dev/null").c_str()), 0);
    setenv("ORVANE_ROOT", root_.path.c_str(), 1);
  }
  void TearDown() override { unsetenv("ORVANE_ROOT"); }
  // Byte offset of partition n, as sgdisk reports it.
  off_t start_of(int n) {
    std::string s = run("sgdisk -i " + std::to_string(n) + " '" + disk_ +
                        "' | sed -n 's/^First sector: \\([0-9]*\\).*/\\1/p'");
    return off_t(atoll(s.c_str())) * 512;
  }
  TempDir root_;
  std::string disk_;
};

TEST_F(FdDevPartition, PartitionNodeIsItsRangeOfTheDisk) {
  const off_t p1 = start_of(1), p2 = start_of(2);
  ASSERT_EQ(p1, 2048 * 512);
  ASSERT_EQ(p2, p1 + (2 << 20));
  for (const char* node : {"/dev/disk0s2", "/dev/rdisk0s2"}) {
    SCOPED_TRACE(node);
    dev_handle_t* d = nullptr;
    ASSERT_EQ(dev_init(node, O_RDWR, &d), 0);
    const uint32_t bs = dev_block_size(d);
    EXPECT_EQ(dev_block_count(d), (3u << 20) / bs);
    check_transfers(d, bs, dev_block_count(d));
    // Block 0 of the partition is the partition's first bytes in the disk.
    auto data = pattern(bs, 21);
    ASSERT_EQ(dev_write(d, 0, 1, data.data(), nullptr), 0);
    dev_close(d);
    EXPECT_EQ(read_file(disk_, p2, bs), data);
  }
  // Nothing was written outside partition 2: the end of partition 1 and the bytes after
  // partition 2 are still zero.
  EXPECT_EQ(read_file(disk_, p2 - 4096, 4096), std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(read_file(disk_, p2 + (3 << 20), 4096), std::vector<uint8_t>(4096, 0));
}

TEST_F(FdDevPartition, NodesThatAreNoPartitionOfAMap) {
  // A disk without a map: its "s" names are volume slots of a container, not partitions.
  root_.file("dev/disk1", 4 << 20);
  // A node with an entry of its own is that entry.
  std::string own = root_.file("dev/disk0s1", 16 * 4096);
  const int fds = open_fd_count();
  struct Row {
    const char* node;
    int err;
  } rows[] = {{"/dev/disk0s3", ORV_ENOENT}, {"/dev/disk1s1", ORV_ENOENT},
              {"/dev/disk2s1", ORV_ENOENT}, {"/dev/disk0s2s1", ORV_ENOENT},
              {"/dev/disk0s0", ORV_ENOENT}, {"/dev/disk0s1", 0}};
  for (const Row& r : rows) {
    dev_handle_t* d = reinterpret_cast<dev_handle_t*>(8);
    EXPECT_EQ(dev_init(r.node, O_RDONLY, &d), r.err) << r.node;
    if (r.err == 0) {
      EXPECT_EQ(dev_block_count(d) * dev_block_size(d), 16u * 4096) << r.node;
      dev_close(d);
    } else {
      EXPECT_EQ(d, nullptr) << r.node;
    }
  }
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(FdDevPartition, DamagedMapOpensNothing) {
  // Break the primary header's CRC: the map is refused, not guessed from the backup.
  int fd = open(disk_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "\xff\xff\xff\xff", 4, 512 + 16), 4);
  close(fd);
  const int fds = open_fd_count();
  dev_handle_t* d = reinterpret_cast<dev_handle_t*>(8);
  EXPECT_NE(dev_init("/dev/disk0s2", O_RDWR, &d), 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(open_fd_count(), fds);
}
