/*
 * Checks the path mapping by comparing strings, and the open calls by creating a real file under
 * the fixture's directory. The mapping tests overwrite ORVANE_ROOT with names that need not exist,
 * as path() never looks at the disk; the fixture still removes its own directory, whose name it
 * keeps in root_.
 */
#include "platform/base/sysroot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/testing/temp_root.h"

namespace {

// Each test starts with ORVANE_ROOT at a fresh directory (some point it elsewhere).
class Sysroot : public orv::testing::TempRootTest {
 protected:
  Sysroot() : TempRootTest("orvroot") {}
};

TEST_F(Sysroot, ResolvesAbsolutePathsInsideTheRoot) {
  setenv("ORVANE_ROOT", "/tmp/dev1/", 1);
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"/mnt1", "/tmp/dev1/mnt1"},
      {"/var/log/velkverify.log", "/tmp/dev1/var/log/velkverify.log"},
      {"//dev///disk0s1s1", "/tmp/dev1/dev/disk0s1s1"},
      {"/", "/tmp/dev1"},
      {"/usr/libexec/tolvar/plugins/", "/tmp/dev1/usr/libexec/tolvar/plugins/"},
      {"/a/./b/../c", "/tmp/dev1/a/c"},
      {"/../../etc/passwd", "/tmp/dev1/etc/passwd"},  // never above the root
      {"/mnt1/../../..", "/tmp/dev1"},
      {"relative/path", "relative/path"},  // relative paths are the caller's
  };
  for (const auto& r : rows) EXPECT_EQ(orv::path(r.in), r.out) << r.in;
}

TEST_F(Sysroot, UnchangedWithoutRoot) {
  unsetenv("ORVANE_ROOT");
  EXPECT_EQ(orv_sysroot(), nullptr);
  // Without a root even ".." stays, because the path is returned before any folding.
  EXPECT_EQ(orv::path("/dev/../x"), "/dev/../x");
  setenv("ORVANE_ROOT", "", 1);
  EXPECT_EQ(orv_sysroot(), nullptr);
  EXPECT_EQ(orv::path("/mnt1"), "/mnt1");
}

TEST_F(Sysroot, BufferFormIsBoundedNeverTruncated) {
  setenv("ORVANE_ROOT", "/r", 1);
  // Eight bytes hold "/r/abcd" and its NUL exactly; "/r/abcde" needs nine.
  char buf[8];
  EXPECT_EQ(orv_path_buf("/abcd", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/r/abcd");
  EXPECT_EQ(orv_path_buf("/abcde", buf, sizeof buf), ORV_ENAMETOOLONG);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(orv_path_buf(nullptr, buf, sizeof buf), ORV_EINVAL);
}

TEST_F(Sysroot, OpenCreatesInsideTheRoot) {
  int fd = orv_open("/f.txt", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  // host() bypasses the mapping under test, so this proves where the file really landed.
  EXPECT_EQ(access(host("/f.txt").c_str(), F_OK), 0);
  // Folds to "/f.txt", the file just created.
  FILE* f = orv_fopen("/../f.txt", "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
}

}  // namespace
