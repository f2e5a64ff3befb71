// orv_copyfile over real files: data, owner, mode, times and attributes compared with the
// C calls and with getfattr, and the failures that leave the target untouched.
#include "platform/filecopy/filecopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fileflags/fileflags.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// getfattr's dump of every namespace, without the file name line.
std::string Getfattr(const fs::path& p) {
  std::string cmd = "getfattr --absolute-names -d -m - -e hex '" + p.string() + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  while (fgets(buf, sizeof buf, f)) {
    if (strncmp(buf, "# file:", 7) != 0) out += buf;
  }
  pclose(f);
  return out;
}

bool Leftovers(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".copy") != std::string::npos) return true;
  return false;
}

class FileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filecopyXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    unsetenv("ORVANE_ROOT");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileCopyTest, KeepsDataOwnerModeTimesAndAttributes) {
  fs::path src = dir_ / "fstab", dst = dir_ / "copy";
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + 7);
  Write(src, data);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(src.c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(chmod(src.c_str(), root ? 04751 : 0751), 0);
  ASSERT_EQ(setxattr(src.c_str(), "user.note", "hello", 5, 0), 0);
  ASSERT_EQ(setxattr(src.c_str(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(orv_chflags(src.c_str(), ORV_UF_COMPRESSED | ORV_UF_HIDDEN), 0);
  if (root) {
    ASSERT_EQ(setxattr(src.c_str(), "trusted.kept", "\x01\x02", 2, 0), 0);
  }
  struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  Write(dst, "old contents");

  ASSERT_EQ(orv_copyfile(src.c_str(), dst.c_str(), ORV_COPYFILE_ALL), 0);
  // Stat before reading: a read may move the access time.
  struct stat a, b;
  ASSERT_EQ(stat(src.c_str(), &a), 0);
  ASSERT_EQ(stat(dst.c_str(), &b), 0);
  EXPECT_EQ(Read(dst), data);
  EXPECT_EQ(b.st_uid, a.st_uid);
  EXPECT_EQ(b.st_gid, a.st_gid);
  EXPECT_EQ(b.st_mode, a.st_mode);
  EXPECT_EQ(b.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(b.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(b.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(b.st_atim.tv_nsec, 123456789);
  uint32_t flags = 0;
  ASSERT_EQ(orv_getflags(dst.c_str(), &flags), 0);
  EXPECT_EQ(flags, uint32_t{ORV_UF_COMPRESSED | ORV_UF_HIDDEN});
  std::string attrs = Getfattr(src);
  EXPECT_NE(attrs.find("user.note=0x68656c6c6f"), std::string::npos) << attrs;
  EXPECT_EQ(Getfattr(dst), attrs);
  EXPECT_FALSE(Leftovers(dir_));
}

TEST_F(FileCopyTest, DataOnlyTakesNoAttributes) {
  fs::path src = dir_ / "a", dst = dir_ / "b";
  Write(src, "abc");
  ASSERT_EQ(setxattr(src.c_str(), "user.note", "x", 1, 0), 0);
  ASSERT_EQ(orv_copyfile(src.c_str(), dst.c_str(), ORV_COPYFILE_DATA), 0);
  EXPECT_EQ(Read(dst), "abc");
  EXPECT_EQ(getxattr(dst.c_str(), "user.note", nullptr, 0), -1);
}

TEST_F(FileCopyTest, FailuresLeaveTheTargetAsItWas) {
  fs::create_directory(dir_ / "sub");
  Write(dir_ / "target", "kept");
  Write(dir_ / "file", "x");
  struct Case {
    fs::path from, to;
    int error;
  } cases[] = {
      {dir_ / "missing", dir_ / "target", ENOENT},
      {dir_ / "sub", dir_ / "target", EINVAL},
      {dir_ / "file", dir_ / "sub", EISDIR},
      {dir_ / "file", dir_ / "nodir" / "target", ENOENT},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(orv_copyfile(c.from.c_str(), c.to.c_str(), ORV_COPYFILE_ALL), -1) << c.from;
    EXPECT_EQ(errno, c.error) << c.from;
  }
  EXPECT_EQ(Read(dir_ / "target"), "kept");
  EXPECT_FALSE(Leftovers(dir_));
  EXPECT_FALSE(Leftovers(dir_ / "sub"));
  errno = 0;
  EXPECT_EQ(orv_copyfile(nullptr, "x", ORV_COPYFILE_ALL), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileCopyTest, DevicePathsResolveInsideTheDeviceDirectory) {
  fs::create_directories(dir_ / "mnt1/private/etc");
  fs::create_directories(dir_ / "mnt2");
  Write(dir_ / "mnt1/private/etc/fstab", "/dev/disk0s1s1 / velk ro 0 1\n");
  setenv("ORVANE_ROOT", dir_.c_str(), 1);
  EXPECT_EQ(orv_copyfile("/mnt1/private/etc/fstab", "/mnt2/fstab", ORV_COPYFILE_ALL), 0);
  unsetenv("ORVANE_ROOT");
  EXPECT_EQ(Read(dir_ / "mnt2/fstab"), "/dev/disk0s1s1 / velk ro 0 1\n");
}

}  // namespace
