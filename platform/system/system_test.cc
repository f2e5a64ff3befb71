#include "platform/system/system.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"

namespace {

namespace yk = orv::yk;

class SystemTest : public orv::testing::TempRootTest {
 protected:
  SystemTest() : TempRootTest("system_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    write("/sysctl.plist", R"(<plist><dict>
      <key>kern.bootargs</key><string>tolvar_debug=1 -v</string>
      <key>hw.model</key><string>N27aAP</string>
      <key>kern.boottime</key><integer>1766354400</integer>
      <key>vm.shared_region_trace_level</key><integer>1</integer>
      <key>big</key><integer>8589934592</integer>
      <key>flag</key><true/>
    </dict></plist>)");
    write("/capabilities.plist", R"(<plist><dict>
      <key>UniqueDeviceID</key><string>0123abcd</string>
      <key>VessaSupported</key><true/>
      <key>DeviceClassNumber</key><integer>6</integer>
      <key>main-screen-scale</key><real>2.0</real>
    </dict></plist>)");
  }
};

TEST_F(SystemTest, SysctlReadsStringsIntegersAndBootTime) {
  char buf[256] = {0};
  size_t len = sizeof buf;
  ASSERT_EQ(orv_sysctlbyname("kern.bootargs", buf, &len, nullptr, 0), 0);
  EXPECT_STREQ(buf, "tolvar_debug=1 -v");
  EXPECT_EQ(len, 18u);
  char small[4];
  len = sizeof small;
  EXPECT_EQ(orv_sysctlbyname("hw.model", small, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(memcmp(small, "N27a", 4), 0);
  len = 0;
  ASSERT_EQ(orv_sysctlbyname("hw.model", nullptr, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 7u);

  timeval tv = {};
  len = sizeof tv;
  ASSERT_EQ(orv_sysctlbyname("kern.boottime", &tv, &len, nullptr, 0), 0);
  EXPECT_EQ(tv.tv_sec, 1766354400);
  int32_t i32 = 0;
  len = 4;
  ASSERT_EQ(orv_sysctlbyname("flag", &i32, &len, nullptr, 0), 0);
  EXPECT_EQ(i32, 1);
  int64_t i64 = 0;
  len = 8;
  ASSERT_EQ(orv_sysctlbyname("big", &i64, &len, nullptr, 0), 0);
  EXPECT_EQ(i64, 8589934592);
  len = sizeof buf;
  EXPECT_EQ(orv_sysctlbyname("kern.nope", buf, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SystemTest, SysctlSetsExistingNamesOnly) {
  int32_t zero = 0;
  ASSERT_EQ(orv_sysctlbyname("vm.shared_region_trace_level", nullptr, nullptr, &zero, 4), 0);
  int32_t back = 5;
  size_t len = 4;
  ASSERT_EQ(orv_sysctlbyname("vm.shared_region_trace_level", &back, &len, nullptr, 0), 0);
  EXPECT_EQ(back, 0);
  EXPECT_NE(read("/sysctl.plist").find("<key>vm.shared_region_trace_level</key>\n\t<integer>0<"),
            std::string::npos);
  EXPECT_EQ(orv_sysctlbyname("vm.absent", nullptr, nullptr, &zero, 4), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(orv_sysctlbyname("vm.shared_region_trace_level", nullptr, nullptr, &zero, 3), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SystemTest, LogicalCpuIsTheDevicesElseTheHosts) {
  int32_t n = 0;
  size_t len = 4;
  ASSERT_EQ(orv_sysctlbyname("hw.logicalcpu", &n, &len, nullptr, 0), 0);
  EXPECT_EQ(n, static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  write("/sysctl.plist",
        "<plist><dict><key>hw.logicalcpu</key><integer>3</integer></dict></plist>");
  len = 4;
  ASSERT_EQ(orv_sysctlbyname("hw.logicalcpu", &n, &len, nullptr, 0), 0);
  EXPECT_EQ(n, 3);
  // The device's value is unreadable: the call fails instead of guessing.
  write("/sysctl.plist", "not a property list");
  len = 4;
  EXPECT_EQ(orv_sysctlbyname("hw.logicalcpu", &n, &len, nullptr, 0), -1);
}

TEST_F(SystemTest, CapabilityAnswers) {
  EXPECT_EQ(yk::utf8(yk::adopt(QuerilCopyAnswer(YKSTR("UniqueDeviceID"), nullptr))), "0123abcd");
  EXPECT_TRUE(QuerilGetBoolAnswer(YKSTR("VessaSupported")));
  EXPECT_FALSE(QuerilGetBoolAnswer(YKSTR("Absent")));
  EXPECT_EQ(QuerilGetSInt32Answer(YKSTR("DeviceClassNumber"), -1), 6);
  EXPECT_EQ(QuerilGetSInt32Answer(YKSTR("Absent"), -1), -1);
  EXPECT_FLOAT_EQ(QuerilGetFloatAnswer(YKSTR("main-screen-scale"), 1.0f), 2.0f);
  EXPECT_EQ(QuerilCopyAnswer(YKSTR("Absent"), nullptr), nullptr);
}

TEST_F(SystemTest, PowerRequestsAreRecordedNotPerformed) {
  const char* args[] = {"-q"};
  EXPECT_EQ(orv_power_request("halt", args, 1), 0);
  // The programs, started by path as the daemon does.
  char self[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = std::string(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.find_last_of('/'));
  EXPECT_EQ(system((dir + "/reboot").c_str()), 0);
  EXPECT_EQ(read("/power-requests.log"), "halt -q\nreboot\n");
}

}  // namespace
