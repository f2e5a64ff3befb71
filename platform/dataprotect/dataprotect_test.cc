#include "platform/dataprotect/dataprotect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/base/testing/temp_root.h"

namespace {

class DataProtectTest : public orv::testing::TempRootTest {
 protected:
  DataProtectTest() : TempRootTest("dataprotect") {}
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(host("/mnt1/private/var"));
    std::filesystem::create_directories(host("/mnt2"));
  }
  void Settings(const std::string& entries) {
    write("/preferences.plist",
          "<plist version=\"1.0\"><dict><key>com.orvane.dataprotection</key><dict>" + entries +
              "</dict></dict></plist>");
  }
  int LevelOf(const std::string& device_path) {
    const int fd = orv_open(device_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    const int level = orv_fs_protection_level(fd);
    close(fd);
    return level;
  }
};

TEST_F(DataProtectTest, TheNearestSettingAnswers) {
  EXPECT_EQ(LevelOf("/mnt1/private/var/.p"), -1);  // no settings file
  Settings("<key>/mnt1</key><integer>3</integer><key>/mnt1/private/var</key><integer>5</integer>");
  struct Row {
    const char* path;
    int level;
  } rows[] = {
      {"/mnt1/private/var/.p", 5}, {"/mnt1/private/.p", 3}, {"/mnt1/.p", 3}, {"/mnt2/.p", -1}};
  for (const Row& r : rows) EXPECT_EQ(LevelOf(r.path), r.level) << r.path;
  Settings("<key>/</key><integer>4</integer><key>/mnt1</key><string>3</string>");
  EXPECT_EQ(LevelOf("/mnt1/.p"), 4);  // a value that is not a number is no setting
  EXPECT_EQ(orv_fs_protection_level(-1), -1);
}

TEST_F(DataProtectTest, FilesOutsideTheDeviceAreUnknown) {
  Settings("<key>/</key><integer>2</integer>");
  const int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(orv_fs_protection_level(fd), -1);
  close(fd);
}

}  // namespace
