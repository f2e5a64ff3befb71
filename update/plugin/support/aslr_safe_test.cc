#include "update/plugin/support/aslr_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "update/plugin/support/testing/verify_fixture.h"

namespace {

using suvel::testing::VerifyTest;

class AslrSafeTest : public VerifyTest {
 protected:
  void TearDown() override {
    unsetenv("ORVANE_CACHE_BYTES");
    VerifyTest::TearDown();
  }
  // "CRC SIZE" as cksum(1) prints it for the host file.
  std::string Cksum(const std::string& device_path) {
    std::string out = Sh("cksum < '" + host(device_path) + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string OurCksum(const std::string& device_path, int uncached) {
    uint32_t crc = 0;
    uint64_t size = 0;
    EXPECT_EQ(_aslr_safe_QitCRC32ForFile(device_path.c_str(), &crc, &size, uncached), 0);
    return std::to_string(crc) + " " + std::to_string(size);
  }
};

TEST_F(AslrSafeTest, ChunkIsSixtyFourPages) {
  EXPECT_EQ(aslr_safe_chunk_size(), 64u * static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

// A 300 KiB file read in 128 KiB pieces with 256 KiB chunks: the chunks at 0 and 256 KiB
// miss, the second piece and the end-of-file look-up inside the third read hit.
TEST_F(AslrSafeTest, ReaderTableOfThreeHundredKiB) {
  if (aslr_safe_chunk_size() != 262144) GTEST_SKIP() << "needs 4 KiB pages";
  MakeFile("/f", 300 * 1024);
  aslr_safe_file_t f = _aslr_safe_open("/f", O_RDONLY, 1);
  ASSERT_NE(f, SUVEL_ASLR_INVALID);
  std::vector<uint8_t> buf(131072), all;
  for (ssize_t w : {131072, 131072, 45056}) {
    const ssize_t n = _aslr_safe_read(f, buf.data(), 131072);
    ASSERT_EQ(n, w);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  aslr_safe_stats_t s;
  ASSERT_EQ(_aslr_safe_stats(f, &s), 0);
  EXPECT_EQ(s.misses, 2);
  EXPECT_EQ(s.hits, 2);
  EXPECT_EQ(s.hit_bytes, 131072);
  EXPECT_EQ(s.miss_bytes, 176128);
  EXPECT_EQ(s.cached_bytes, 2u * 262144);
  EXPECT_EQ(_aslr_safe_close(f), 0);
  EXPECT_TRUE(Logged("opened /f with F_NOCACHE\n"));
  EXPECT_TRUE(
      Logged("closed F_NOCACHE file. cache hits=2 (131072 bytes) cache misses=2 (176128 bytes)\n"))
      << Ring();
  EXPECT_EQ(std::string(all.begin(), all.end()), read("/f"));
}

TEST_F(AslrSafeTest, ReadAtTheLastBytesGivesThemThenNothing) {
  struct Row {
    int mode;
    size_t size;
  } rows[] = {{0, 1000}, {1, 1000}, {1, 262144 + 4}, {0, 262144 + 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " size " << r.size);
    MakeFile("/t", r.size, 3);
    aslr_safe_file_t f = _aslr_safe_open("/t", O_RDONLY, r.mode);
    ASSERT_NE(f, SUVEL_ASLR_INVALID);
    std::vector<uint8_t> buf(r.size);
    size_t got = 0;
    while (got < r.size - 4) {
      const ssize_t n =
          _aslr_safe_read(f, buf.data() + got, static_cast<uint32_t>(r.size - 4 - got));
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    uint8_t tail[10];
    EXPECT_EQ(_aslr_safe_read(f, tail, 10), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), 4), read("/t").substr(r.size - 4));
    EXPECT_EQ(_aslr_safe_read(f, tail, 10), 0);
    EXPECT_EQ(_aslr_safe_close(f), 0);
  }
}

// Open reports failure as -1 in place of a handle; read and close refuse it as they refuse
// NULL.
TEST_F(AslrSafeTest, NullAndFailedHandlesAreRefusedWithEbadf) {
  aslr_safe_file_t failed = _aslr_safe_open("/missing", O_RDONLY, 1);
  ASSERT_EQ(failed, SUVEL_ASLR_INVALID);
  EXPECT_TRUE(Logged("open: could not open /missing: "));
  for (aslr_safe_file_t h : {static_cast<aslr_safe_file_t>(nullptr), failed}) {
    uint8_t b[4];
    errno = 0;
    EXPECT_EQ(_aslr_safe_read(h, b, 4), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(_aslr_safe_close(h), -1);
    EXPECT_EQ(errno, EBADF);
  }
  EXPECT_TRUE(Logged("invalid aslr file descriptor\n"));
}

TEST_F(AslrSafeTest, ReadFailureIsLoggedWithItsOffset) {
  std::filesystem::create_directories(host("/d"));
  aslr_safe_file_t f = _aslr_safe_open("/d", O_RDONLY, 1);
  ASSERT_NE(f, SUVEL_ASLR_INVALID);
  uint8_t b[16];
  EXPECT_EQ(_aslr_safe_read(f, b, sizeof b), -1);
  EXPECT_TRUE(Logged("pread: could not read " + std::to_string(aslr_safe_chunk_size()) +
                     " bytes at offset 0 (err="))
      << Ring();
  EXPECT_EQ(_aslr_safe_close(f), 0);
}

// A budget below one chunk lets every chunk go as soon as it is released: each read misses
// and reads its chunk again, and the CRC stays the same.
TEST_F(AslrSafeTest, SmallBudgetForcesRereadsWithTheSameCrc) {
  MakeFile("/big", 1 << 20, 5);
  const std::string cached = OurCksum("/big", 0);
  setenv("ORVANE_CACHE_BYTES", std::to_string(aslr_safe_chunk_size() - 1).c_str(), 1);
  tolvar::ResetLogRingForTest();
  EXPECT_EQ(OurCksum("/big", 1), cached);
  const int reads = (1 << 20) / SUVEL_CRC_READ_SIZE;
  EXPECT_TRUE(
      Logged("cache hits=0 (0 bytes) cache misses=" + std::to_string(reads) + " (1048576 bytes)"))
      << Ring();
  // With the whole file in budget, each chunk is read once.
  unsetenv("ORVANE_CACHE_BYTES");
  tolvar::ResetLogRingForTest();
  EXPECT_EQ(OurCksum("/big", 1), cached);
  const size_t chunks = (1 << 20) / aslr_safe_chunk_size();
  EXPECT_TRUE(Logged("cache misses=" + std::to_string(chunks) + " (")) << Ring();
}

TEST_F(AslrSafeTest, CrcEqualsCksum) {
  const size_t sizes[] = {0, 1, 131071, 131072, 131073, 700001};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    MakeFile("/c", size, static_cast<unsigned>(size));
    const std::string want = Cksum("/c");
    EXPECT_EQ(OurCksum("/c", 0), want);
    EXPECT_EQ(OurCksum("/c", 1), want);
  }
}

TEST_F(AslrSafeTest, CrcOfOneGiBSparseFileEqualsCksum) {
  { std::ofstream f(host("/sparse"), std::ios::binary); }
  ASSERT_EQ(truncate(host("/sparse").c_str(), 1ll << 30), 0);
  {
    std::fstream f(host("/sparse"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((1ll << 30) - 3);
    f.write("end", 3);
  }
  EXPECT_EQ(OurCksum("/sparse", 1), Cksum("/sparse"));
}

TEST_F(AslrSafeTest, SharedCachePathsAreAlwaysReadPastTheCache) {
  struct Row {
    const char* path;
    bool shared;
  } rows[] = {
      {"/System/Library/Caches/com.tavix.lodk/lodk_shared_cache_arm64", true},
      {"/mnt1/System/Library/Caches/com.tavix.lodk/lodk_shared_cache_arm64e", true},
      {"/mnt1/System/Library/Caches/com.tavix.lodk/other", false},
      {"/mnt1/usr/lib/x", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(aslr_safe_is_shared_cache_path(r.path), r.shared);
    MakeFile(r.path, 5000);
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(OurCksum(r.path, 0), Cksum(r.path));
    EXPECT_EQ(Logged(std::string("opened ") + r.path + " with F_NOCACHE\n"), r.shared);
    // One chunk read, and the end-of-file look-up inside the same read.
    EXPECT_EQ(Logged("closed F_NOCACHE file. cache hits=1 (0 bytes) cache misses=1 (5000 bytes)\n"),
              r.shared)
        << Ring();
  }
}

TEST_F(AslrSafeTest, CrcOfMissingFileFails) {
  uint32_t crc = 7;
  EXPECT_EQ(_aslr_safe_QitCRC32ForFile("/nothing", &crc, nullptr, 0), 1);
  EXPECT_TRUE(Logged("Could not stat /nothing\n"));
}

}  // namespace
