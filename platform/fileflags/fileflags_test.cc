#include "platform/fileflags/fileflags.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/base/testing/temp_root.h"

namespace {

class FileFlags : public orv::testing::TempRootTest {};

TEST_F(FileFlags, StoredPerFileAndRemovedAtZero) {
  write("/a", "x");
  write("/b", "y");
  uint32_t f = 123;
  ASSERT_EQ(orv_getflags("/a", &f), 0);
  EXPECT_EQ(f, 0u);
  ASSERT_EQ(orv_chflags("/a", ORV_UF_COMPRESSED | ORV_UF_HIDDEN), 0);
  ASSERT_EQ(orv_getflags("/a", &f), 0);
  EXPECT_EQ(f, 0x8020u);
  ASSERT_EQ(orv_getflags("/b", &f), 0);
  EXPECT_EQ(f, 0u);
  // The word is 4 little-endian bytes in the attribute.
  uint8_t raw[8];
  ASSERT_EQ(getxattr(host("/a").c_str(), ORV_FILEFLAGS_XATTR, raw, sizeof raw), 4);
  EXPECT_EQ(raw[0], 0x20);
  EXPECT_EQ(raw[1], 0x80);
  ASSERT_EQ(orv_chflags("/a", 0), 0);
  EXPECT_LT(getxattr(host("/a").c_str(), ORV_FILEFLAGS_XATTR, raw, sizeof raw), 0);
  ASSERT_EQ(orv_chflags("/a", 0), 0);  // already clear
}

TEST_F(FileFlags, DescriptorCallsSeeTheSameWord) {
  write("/c", "z");
  int fd = open(host("/c").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(orv_fchflags(fd, ORV_UF_COMPRESSED), 0);
  uint32_t f = 0;
  ASSERT_EQ(orv_getflags("/c", &f), 0);
  EXPECT_EQ(f, 0x20u);
  ASSERT_EQ(orv_fgetflags(fd, &f), 0);
  EXPECT_EQ(f, 0x20u);
  close(fd);
}

TEST_F(FileFlags, LinksAreNeverFollowed) {
  write("/target", "t");
  ASSERT_EQ(symlink(host("/target").c_str(), host("/link").c_str()), 0);
  ASSERT_EQ(orv_chflags("/target", ORV_UF_COMPRESSED), 0);
  uint32_t f = 1;
  ASSERT_EQ(orv_getflags("/link", &f), 0);
  EXPECT_EQ(f, 0u);
  errno = 0;
  EXPECT_EQ(orv_chflags("/link", ORV_UF_HIDDEN), -1);
  EXPECT_EQ(errno, ENOTSUP);
  ASSERT_EQ(orv_getflags("/target", &f), 0);
  EXPECT_EQ(f, 0x20u);
}

TEST_F(FileFlags, MissingFileAndMalformedWord) {
  uint32_t f;
  EXPECT_EQ(orv_getflags("/nothing", &f), -1);
  EXPECT_EQ(errno, ENOENT);
  write("/m", "m");
  ASSERT_EQ(setxattr(host("/m").c_str(), ORV_FILEFLAGS_XATTR, "abcdef", 6, 0), 0);
  EXPECT_EQ(orv_getflags("/m", &f), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(FileFlags, StaticContentAndProtectionClassAreNoOps) {
  int fd = orv_open_dprotected("/p", O_CREAT | O_WRONLY | O_TRUNC, 4, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(orv_set_static_content(fd, 1), 0);
  EXPECT_EQ(orv_set_protection_class(fd, 4), 0);
  close(fd);
  EXPECT_EQ(orv_set_static_content(fd, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(access(host("/p").c_str(), F_OK), 0);
}

}  // namespace
