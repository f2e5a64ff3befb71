#include "platform/devfile/devfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/base/testing/temp_root.h"

namespace orv::devfile {
namespace {

class DevfileTest : public orv::testing::TempRootTest {
 protected:
  DevfileTest() : TempRootTest("devfile_test") {}
};

int64_t counter(YkDictionaryRef d) {
  int64_t v = 0;
  YkNumberGetValue(yk::get_number(d, "n"), kYkNumberSInt64Type, &v);
  return v;
}

TEST_F(DevfileTest, AbsentFileIsEmptyUnlessRequired) {
  yk::Ref<YkDictionaryRef> d;
  EXPECT_EQ(load("/state.plist", &d), ORV_OK);
  EXPECT_EQ(YkDictionaryGetCount(d), 0);
  EXPECT_EQ(load("/state.plist", &d, true), ORV_ENOENT);
}

// A file that holds secrets is made owner-only and stays so through later rewrites by
// writers that do not ask for it (the effaceable storage's erase rewrites the lockers).
TEST_F(DevfileTest, ARewriteKeepsTheFilesPermissions) {
  auto bump = [](YkMutableDictionaryRef m) {
    auto one = yk::adopt(YkNumberCreateInt64(1));
    YkDictionarySetValue(m, yk::str("n").get(), one.get());
    return ORV_OK;
  };
  ASSERT_EQ(update("/secret.plist", bump, Flush::kDurable, 0600), ORV_OK);
  struct stat st {};
  ASSERT_EQ(stat(orv::path("/secret.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(update("/secret.plist", bump), ORV_OK);
  ASSERT_EQ(stat(orv::path("/secret.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file made without asking stays as before (0644 under the usual umask).
  const mode_t old = umask(022);
  ASSERT_EQ(update("/plain.plist", bump), ORV_OK);
  umask(old);
  ASSERT_EQ(stat(orv::path("/plain.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DevfileTest, ConcurrentWritersLoseNothing) {
  constexpr int kProcs = 4, kEach = 25;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; i++) {
        int e = update("/state.plist", [](YkMutableDictionaryRef m) {
          int64_t v = counter(m) + 1;
          YkDictionarySetValue(m, YKSTR("n"), yk::adopt(YkNumberCreateInt64(v)).get());
          return ORV_OK;
        });
        if (e != ORV_OK) _exit(1);
      }
      _exit(0);
    }
  }
  for (int p = 0; p < kProcs; p++) {
    int st;
    wait(&st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  yk::Ref<YkDictionaryRef> d;
  ASSERT_EQ(load("/state.plist", &d), ORV_OK);
  EXPECT_EQ(counter(d), kProcs * kEach);
}

TEST_F(DevfileTest, DamagedFileIsNeverOverwritten) {
  write("/state.plist", "<plist><dict><key>a</key>");
  yk::Ref<YkDictionaryRef> d;
  EXPECT_EQ(load("/state.plist", &d), ORV_EILSEQ);
  int calls = 0;
  EXPECT_EQ(update("/state.plist",
                   [&](YkMutableDictionaryRef) {
                     calls++;
                     return ORV_OK;
                   }),
            ORV_EILSEQ);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read("/state.plist"), "<plist><dict><key>a</key>");
  // A failing change writes nothing either.
  EXPECT_EQ(update("/other.plist", [](YkMutableDictionaryRef) { return ORV_EIO; }), ORV_EIO);
  EXPECT_NE(access(host("/other.plist").c_str(), F_OK), 0);
}

// A FIFO or a directory where a device file belongs is refused at once (a FIFO with no
// writer must not block the reader) and is left as it is.
TEST_F(DevfileTest, NonRegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(host("/fifo.plist").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(host("/dir.plist").c_str(), 0755), 0);
  for (const char* p : {"/fifo.plist", "/dir.plist"}) {
    SCOPED_TRACE(p);
    yk::Ref<YkDictionaryRef> d;
    EXPECT_EQ(load(p, &d), ORV_EFTYPE);
    EXPECT_EQ(load(p, &d, true), ORV_EFTYPE);
    int calls = 0;
    EXPECT_EQ(update(p,
                     [&](YkMutableDictionaryRef) {
                       calls++;
                       return ORV_OK;
                     }),
              ORV_EFTYPE);
    EXPECT_EQ(calls, 0);
  }
  struct stat st;
  ASSERT_EQ(stat(host("/fifo.plist").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(stat(host("/dir.plist").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DevfileTest, DirectoryFlushReportsItsErrors) {
  EXPECT_EQ(sync_dir("/state.plist"), ORV_OK);  // the root exists, the file need not
  EXPECT_EQ(sync_dir("/no/such/dir/state.plist"), ORV_ENOENT);
  EXPECT_EQ(sync_dir(nullptr), ORV_EINVAL);
}

}  // namespace
}  // namespace orv::devfile
