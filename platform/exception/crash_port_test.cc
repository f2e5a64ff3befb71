/*
 * Checks crash ports and the microstackshot buffer against files in a temporary device directory,
 * which the fixture creates for each test and names in ORVANE_ROOT. Besides calling the API, the
 * tests write device files directly to set up states the API would not produce, such as an entry
 * with a wrong start time.
 */
#include "platform/exception/crash_port.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/errors.h"
#include "platform/exception/stackshot.h"

namespace orv::exc {
namespace {

namespace fs = std::filesystem;

class DeviceRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/crashportXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ORVANE_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "var/run");
    fs::create_directories(root_ / "var/db");
  }
  void TearDown() override {
    unsetenv("ORVANE_ROOT");
    fs::remove_all(root_);
  }
  // Creates no directories and does not report failure, so rel must lie in a directory that
  // SetUp() made.
  void write(const char* rel, const std::string& bytes) {
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  fs::path root_;
};

TEST_F(DeviceRoot, CrashPortIsPerProcessAndStaleEntriesNeverApply) {
  EXPECT_EQ(crash_port_of(getpid()), "");
  ASSERT_EQ(set_crash_port("com.tavix.faultscribe.SafetyNet"), ORV_OK);
  EXPECT_EQ(crash_port_of(getpid()), "com.tavix.faultscribe.SafetyNet");
  EXPECT_EQ(crash_port_of(getppid()), "");
  EXPECT_EQ(set_crash_port("../x"), ORV_EINVAL);
  // The refused name returned before the file was updated, so the earlier port stands.
  EXPECT_EQ(crash_port_of(getpid()), "com.tavix.faultscribe.SafetyNet");
  ASSERT_EQ(set_crash_port(""), ORV_OK);
  EXPECT_EQ(crash_port_of(getpid()), "");
  // An entry of an earlier process with this number (another start time) is not ours, and
  // is dropped at the next write; so is one whose service is no service name.
  write("var/run/crash-ports.plist",
        "<plist><dict><key>" + std::to_string(getpid()) +
            "</key><dict><key>service</key><string>a.b</string><key>start</key><integer>1"
            "</integer></dict><key>1</key><dict><key>service</key><string>../../x</string>"
            "<key>start</key><integer>1</integer></dict></dict></plist>");
  // The stored start of 1 differs from this process's real one.
  EXPECT_EQ(crash_port_of(getpid()), "");
  EXPECT_EQ(crash_port_of(1), "");
  ASSERT_EQ(set_crash_port("c.d"), ORV_OK);
  // The raw file is searched because crash_port_of() would hide a stale entry even if it were
  // still there.
  std::ifstream in(root_ / "var/run/crash-ports.plist");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("a.b"), std::string::npos) << all;
  EXPECT_EQ(all.find("../../x"), std::string::npos) << all;
  EXPECT_EQ(crash_port_of(getpid()), "c.d");
}

TEST_F(DeviceRoot, MicrostackshotBufferIsTheDeviceFile) {
  uint8_t buf[64] = {};
  EXPECT_EQ(orv_microstackshot(buf, sizeof buf, 0x10), -ORV_ENOENT);
  write("var/db/microstackshots.bin", std::string(100, 'x'));
  // 100 bytes do not fit in 64, and the call fails rather than give a part.
  EXPECT_EQ(orv_microstackshot(buf, sizeof buf, 0x10), -ORV_ENOSPC);
  EXPECT_EQ(buf[0], 0);  // nothing copied into a buffer that is too small
  write("var/db/microstackshots.bin", "abc");
  // A positive result is the number of bytes copied, while errors come back negated.
  EXPECT_EQ(orv_microstackshot(buf, sizeof buf, 0x10), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
}

}  // namespace
}  // namespace orv::exc
