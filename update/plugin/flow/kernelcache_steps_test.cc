// The fstab write-back's own routine: the old table stays whole until the new one is
// renamed over it.
#include "update/plugin/flow/kernelcache_steps.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/testing/temp_dir.h"

namespace {

using orv::testing::TempDir;

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

YkDataRef Data(const std::string& text) {
  return YkDataCreate(kYkAllocatorDefault, reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<YkIndex>(text.size()));
}

// Names in the directory other than the table itself (temporary files left behind).
int Others(const std::string& dir) {
  int n = 0;
  std::string out;
  FILE* p = popen(("ls -A '" + dir + "'").c_str(), "r");
  char line[512];
  while (p != nullptr && fgets(line, sizeof line, p) != nullptr)
    if (std::string(line) != "fstab\n") n++;
  if (p != nullptr) pclose(p);
  return n;
}

const char kOld[] = "/dev/disk0s1s1 / velk ro 0 1\n/dev/disk0s1s2 /private/var velk rw 0 2\n";
const char kNew[] = "/dev/disk0s1s1 / velk rw 0 1\n";

TEST(WriteFstab, ReplacesTheTableKeepingModeAndLeavesNoTemporary) {
  TempDir d;
  const std::string fstab = d.path + "/fstab";
  Write(fstab, kOld);
  chmod(fstab.c_str(), 0600);
  YkDataRef data = Data(kNew);
  EXPECT_TRUE(suvel::write_fstab(fstab.c_str(), data));
  YkRelease(data);
  EXPECT_EQ(Read(fstab), kNew);
  struct stat st;
  ASSERT_EQ(stat(fstab.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Others(d.path), 0);
  // Without an old table the new one is made 0644.
  unlink(fstab.c_str());
  data = Data(kNew);
  EXPECT_TRUE(suvel::write_fstab(fstab.c_str(), data));
  YkRelease(data);
  ASSERT_EQ(stat(fstab.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Read(fstab), kNew);
}

TEST(WriteFstab, CutBeforeTheWriteLeavesTheOldTableWhole) {
  TempDir d;
  const std::string fstab = d.path + "/fstab";
  Write(fstab, kOld);
  // The process ends (as a power cut would) once the new file exists and nothing is written
  // into it yet: the truncating form leaves an empty table here.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    suvel::SetFstabWriteHookForTest([](int) { _exit(7); });
    YkDataRef data = Data(kNew);
    suvel::write_fstab(fstab.c_str(), data);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);  // the cut came
  EXPECT_EQ(Read(fstab), kOld);
  // The next attempt replaces it whole.
  YkDataRef data = Data(kNew);
  EXPECT_TRUE(suvel::write_fstab(fstab.c_str(), data));
  YkRelease(data);
  EXPECT_EQ(Read(fstab), kNew);
}

TEST(WriteFstab, RefusalsKeepTheOldTable) {
  TempDir d;
  YkDataRef data = Data(kNew);
  // No directory for the table.
  EXPECT_FALSE(suvel::write_fstab((d.path + "/none/fstab").c_str(), data));
  // A directory that cannot be written (root may write anywhere: only checked as a user).
  if (geteuid() != 0) {
    const std::string fstab = d.path + "/fstab";
    Write(fstab, kOld);
    chmod(d.path.c_str(), 0500);
    EXPECT_FALSE(suvel::write_fstab(fstab.c_str(), data));
    chmod(d.path.c_str(), 0700);
    EXPECT_EQ(Read(fstab), kOld);
    EXPECT_EQ(Others(d.path), 0);
  }
  YkRelease(data);
}

}  // namespace
