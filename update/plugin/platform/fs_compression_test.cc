// File-system compression stand-in: the bytes stay, the compressed flag is set.
#include "update/plugin/platform/fs_compression.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/testing/temp_root.h"
#include "platform/fileflags/fileflags.h"

namespace {

class FsCompression : public orv::testing::TempRootTest {};

TEST_F(FsCompression, CompressFileKeepsBytesAndSetsTheFlag) {
  write("/f", "hello world");
  ASSERT_EQ(orv_chflags("/f", ORV_UF_HIDDEN), 0);
  CompressionQueueRef q = CreateCompressionQueue(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(CompressFile(q, "/f", nullptr), 1);
  EXPECT_EQ(CompressFile(q, "/missing", nullptr), 0);
  ASSERT_EQ(mkdir(host("/d").c_str(), 0755), 0);
  EXPECT_EQ(CompressFile(q, "/d", nullptr), 0);
  FinishCompressionAndCleanUp(q);
  EXPECT_EQ(read("/f"), "hello world");
  uint32_t flags = 0;
  ASSERT_EQ(orv_getflags("/f", &flags), 0);
  EXPECT_EQ(flags, uint32_t(ORV_UF_HIDDEN | ORV_UF_COMPRESSED));
}

TEST_F(FsCompression, StreamCompressorWritesPlainly) {
  StreamCompressorQueueRef q = CreateStreamCompressorQueueWithOptions(nullptr);
  ASSERT_NE(q, nullptr);
  int fd = open(host("/out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CreateStreamCompressor(-1, "/out", 10, q), nullptr);
  StreamCompressorRef c = CreateStreamCompressor(fd, "/out", 10, q);
  ASSERT_NE(c, nullptr);
  const char* data = "0123456789";
  uint64_t done = 0;
  while (done < 10) {
    const int64_t n = WriteToStreamCompressor(c, data + done, 10 - done);
    ASSERT_GT(n, 0);
    done += static_cast<uint64_t>(n);
  }
  EXPECT_TRUE(CloseStreamCompressor(c));
  EXPECT_EQ(DrainStreamCompressorQueue(q), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // the caller's descriptor stays open
  close(fd);
  EXPECT_EQ(FinishStreamCompressorQueue(q), 0);
  EXPECT_EQ(read("/out"), "0123456789");
  uint32_t flags = 0;
  ASSERT_EQ(orv_getflags("/out", &flags), 0);
  EXPECT_EQ(flags, uint32_t(ORV_UF_COMPRESSED));
  EXPECT_EQ(FinishStreamCompressorQueue(nullptr), -1);
}

}  // namespace
