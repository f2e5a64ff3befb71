#include "update/plugin/support/obliteration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/testing/in_child.h"
#include "update/plugin/support/testing/verify_fixture.h"

namespace {

namespace fs = std::filesystem;
using suvel::testing::VerifyTest;

class ObliterationTest : public VerifyTest {
 protected:
  void SetUp() override {
    VerifyTest::SetUp();
    fs::create_directories(host("/mnt1/private/var"));
    fs::create_directories(host("/mnt1/var/mobile/Library/Preferences"));
  }
  void Device(int level, const std::string& build) {
    if (level >= 0)
      write(
          "/preferences.plist",
          "<plist version=\"1.0\"><dict><key>com.orvane.dataprotection</key><dict><key>/mnt1</key>"
          "<integer>" +
              std::to_string(level) + "</integer></dict></dict></plist>");
    fs::create_directories(host("/mnt1/System/Library/Keelwork"));
    write("/mnt1/System/Library/Keelwork/SystemVersion.plist",
          "<plist version=\"1.0\"><dict><key>ProductBuildVersion</key><string>" + build +
              "</string></dict></plist>");
  }
  // The preference file read back with plistlib: "True" when it holds the entry.
  std::string ReadBack() {
    return Sh(
        "/usr/bin/python3 -c \"import plistlib,sys; "
        "print(plistlib.load(open(sys.argv[1],'rb'))['ObliterateOnLaunch'])\" '" +
        host("/mnt1/var/mobile/Library/Preferences/com.tavix.vistrel.plist") + "'");
  }
};

TEST_F(ObliterationTest, NamedBuildsAtLowLevelsNeedObliteration) {
  struct Row {
    int level;
    const char* build;
    bool needed;
    const char* line;
  } rows[] = {
      {3, "9A334v", true, "obliteration will be needed.\n"},
      {1, "9A335a", true, "filesystem protection level=1\n"},
      {3, "9A334V", false, "Installed OS version: 9A334V\n"},
      {3, "10A1", false, "Installed OS version: 10A1\n"},
      {4, "9A334v", false, nullptr},
      {-1, "9A334v", false, "unknown filesystem protection level\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.level) + " " + r.build);
    fs::remove(host("/preferences.plist"));
    Device(r.level, r.build);
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(is_obliteration_needed("/mnt1/"), r.needed);
    if (r.line != nullptr) {
      EXPECT_TRUE(Logged(r.line)) << Ring();
    }
    // The probe file is always removed again.
    EXPECT_FALSE(fs::exists(host("/mnt1/private/var/.cp_check")));
  }
  // Level 4 does not even read the version file.
  fs::remove(host("/mnt1/System/Library/Keelwork/SystemVersion.plist"));
  Device(4, "9A334v");
  fs::remove(host("/mnt1/System/Library/Keelwork/SystemVersion.plist"));
  tolvar::ResetLogRingForTest();
  EXPECT_FALSE(is_obliteration_needed("/mnt1/"));
  EXPECT_FALSE(Logged("Could not load"));
}

TEST_F(ObliterationTest, MissingVersionFileOrProbeDirectory) {
  Device(2, "9A334v");
  fs::remove(host("/mnt1/System/Library/Keelwork/SystemVersion.plist"));
  EXPECT_FALSE(is_obliteration_needed("/mnt1/"));
  EXPECT_TRUE(Logged("Could not load /mnt1/System/Library/Keelwork/SystemVersion.plist\n"));
  EXPECT_TRUE(Logged("Unable to retrieve OS build from the system version plist\n"));
  fs::remove_all(host("/mnt1/private"));
  EXPECT_FALSE(is_obliteration_needed("/mnt1/"));
  EXPECT_TRUE(Logged("Unable to create test path to retrieve HFS CP version. error="));
}

// The preference file is 0600 from its creation and belongs to mobile (501:501 when the
// device knows no such account, or the device's own account).
TEST_F(ObliterationTest, TriggerWritesAPrivatePreferenceFileForMobile) {
  const std::string pref = host("/mnt1/var/mobile/Library/Preferences/com.tavix.vistrel.plist");
  struct Row {
    const char* passwd;
    uid_t uid;
    gid_t gid;
  } rows[] = {{nullptr, 501, 501},
              {"root:x:0:0::/:/bin/sh\nmobile:x:600:601::/:/bin/sh\n", 600, 601}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uid);
    fs::remove(pref);
    if (r.passwd != nullptr) {
      fs::create_directories(host("/etc"));
      write("/etc/passwd", r.passwd);
    }
    ASSERT_TRUE(trigger_vistrel_obliteration("/mnt1/"));
    struct stat st;
    ASSERT_EQ(stat(pref.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, r.uid);
      EXPECT_EQ(st.st_gid, r.gid);
    }
    EXPECT_EQ(ReadBack(), "True\n");
  }
}

// A file that cannot be given to mobile keeps the mode it was created with, which is
// already 0600. The child gives up root so that chown fails.
TEST_F(ObliterationTest, UnownableFileIsStillPrivate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const std::string dir = host("/mnt1/var/mobile/Library/Preferences");
  for (const char* d : {"", "/mnt1", "/mnt1/var", "/mnt1/var/mobile", "/mnt1/var/mobile/Library"})
    fs::permissions(host(d), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir, fs::perms::all);
  const std::string pref = dir + "/com.tavix.vistrel.plist";
  ASSERT_TRUE(orv::testing::finishes_in_child(
      [&]() -> int {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
        if (!trigger_vistrel_obliteration("/mnt1/")) return 3;
        return Logged(
                   "chown(\"/mnt1/var/mobile/Library/Preferences/com.tavix.vistrel.plist\", 501, "
                   "501) -> (")
                   ? 0
                   : 4;
      },
      std::chrono::seconds(60)));
  struct stat st;
  ASSERT_EQ(stat(pref.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(ObliterationTest, TriggerWithoutItsDirectoryFails) {
  fs::remove_all(host("/mnt1/var"));
  EXPECT_FALSE(trigger_vistrel_obliteration("/mnt1/"));
  EXPECT_TRUE(Logged(
      "failed to store '/mnt1/var/mobile/Library/Preferences/com.tavix.vistrel.plist'. errno="));
  EXPECT_FALSE(trigger_vistrel_obliteration(std::string(1100, 'r').c_str()));
}

}  // namespace
