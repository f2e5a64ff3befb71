/*
 * Exercises the whole-range read and write on a real temporary file that starts as the ten digits,
 * each test getting a fresh one.
 */
#include "platform/base/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A temporary file holding `text`, removed with the fixture.
class FileIo : public testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
    char name[] = "/tmp/fileio-XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    ASSERT_EQ(write(fd_, "0123456789", 10), 10);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  // Stays -1 if SetUp fails early; TearDown still runs then and must not close it.
  int fd_ = -1;
  std::string path_;
};

TEST_F(FileIo, ReadsAndWritesWholeRangesAndTellsWhereTheFileEnds) {
  char buf[4] = {};
  EXPECT_EQ(orv::pread_full(fd_, buf, 4, 3), ORV_OK);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(orv::pwrite_full(fd_, "ab", 2, 12), ORV_OK);  // beyond the end: a hole before it
  // Ten digits, a hole of two bytes and "ab" make 14.
  std::vector<char> all(14);
  EXPECT_EQ(orv::pread_full(fd_, all.data(), all.size(), 0), ORV_OK);
  EXPECT_EQ(std::string(all.data(), 10), "0123456789");
  EXPECT_EQ(all[10], '\0');
  EXPECT_EQ(std::string(all.data() + 12, 2), "ab");
  // The file ends before the range does: the caller's answer for that.
  EXPECT_EQ(orv::pread_full(fd_, all.data(), all.size(), 4), ORV_EIO);
  // Only 10 of the 14 bytes lie after offset 4, so the next read returns 0.
  EXPECT_EQ(orv::pread_full(fd_, all.data(), all.size(), 4, ORV_EILSEQ), ORV_EILSEQ);
  // A zero length succeeds without any read, even past the end.
  EXPECT_EQ(orv::pread_full(fd_, buf, 0, 100), ORV_OK);
}

TEST_F(FileIo, FailedCallsAnswerTheSystemsErrorNumber) {
  char buf[4];
  const int ro = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(orv::pwrite_full(ro, "x", 1, 0), ORV_EBADF);
  close(ro);
  EXPECT_EQ(orv::pread_full(-1, buf, sizeof buf, 0), ORV_EBADF);
}

}  // namespace
