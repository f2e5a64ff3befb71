// The clean-up rows, the update log and the RESIZE_FAILURE report on a device directory with
// the device's nvram program. The daemon's log, NVRAM shadow and checkpoint chassis are
// process-wide: every case runs in a forked child.
#include "update/plugin/flow/cleanup_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/system/system.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "update/plugin/flow/context.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/testing/log_ring.h"
#include "update/plugin/support/testing/suvel_device.h"

namespace {

namespace fs = std::filesystem;
using suvel::testing::LogRing;

class CleanupTest : public suvel::testing::SuvelDeviceTest {
 protected:
  void SetUp() override {
    SuvelDeviceTest::SetUp();
    fs::create_directories(host("/mnt1/private/var/Zupkit"));
    fs::create_directories(host("/mnt1/var/mobile/Library/Logs/Faultlogs"));
    write("/capabilities.plist",
          "<plist version=\"1.0\"><dict><key>SerialNumber</key><string>C39ABC123XYZ</string>"
          "<key>VessaSupported</key><false/></dict></plist>");
    Darkboot(1);
    strcpy(suvel::system_device_node_path, "/dev/disk0s1s1");
  }
  void Darkboot(int value) const {
    write("/sysctl.plist",
          "<plist version=\"1.0\"><dict><key>kern.boottime</key><integer>1700000000</integer>"
          "<key>kern.darkboot</key><integer>" +
              std::to_string(value) + "</integer></dict></plist>");
  }
  static int ReadDarkboot() {
    int32_t v = -1;
    size_t n = sizeof v;
    return orv_sysctlbyname("kern.darkboot", &v, &n, nullptr, 0) == 0 ? v : -100;
  }
  // The device's nvram program fails every change that names `variable`.
  void NvramFails(const std::string& variable) const {
    fs::remove(host("/usr/sbin/nvram"));
    write("/usr/sbin/nvram", "#!/bin/sh\nfor a in \"$@\"; do\n  case \"$a\" in\n    " + variable +
                                 "|" + variable +
                                 "=*) echo \"nvram: error\" >&2; exit 1;;\n"
                                 "  esac\ndone\nexec " SUVEL_TEST_NVRAM_TOOL " \"$@\"\n");
    fs::permissions(host("/usr/sbin/nvram"), fs::perms::owner_all);
  }
  void MountSystemFrom(const std::string& node) const {
    write("/mount-table.plist",
          "<plist version=\"1.0\"><dict><key>mounts</key><array><dict><key>device</key>"
          "<string>" +
              node +
              "</string><key>path</key><string>/mnt1</string><key>type</key><string>velk"
              "</string></dict></array></dict></plist>");
  }
  size_t Reports() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(host("/mnt1/var/mobile/Library/Logs/Faultlogs"))) {
      (void)e;
      n++;
    }
    return n;
  }
  static bool Logged(const std::string& text) { return LogRing().find(text) != std::string::npos; }
};

TEST_F(CleanupTest, AutoBootThatCannotBeSetIsDeferredAndDarkbootStillSet) {
  NvramFails("auto-boot");
  write("/mnt2/.suvel-dirty", "");
  ASSERT_TRUE(InChild([&] {
    suvel::RunState rs;
    rs.ctx = suvel::CreateUpdateContext();
    rs.autoboot_reenable = true;
    rs.result = 1;
    rs.rv = 0;
    suvel::step_cleanup_reenable_autoboot(rs);
    EXPECT_EQ(rs.cleanup_status, 0);  // the rows after it still run
    EXPECT_EQ(rs.cleanup_deferred_status, 1069);
    EXPECT_EQ(rs.rv, -1);
    EXPECT_EQ(rs.result, 2);
    EXPECT_NE(rs.error, nullptr);
    EXPECT_EQ(rs.error != nullptr ? YkErrorGetCode(rs.error) : 0, 1069);
    EXPECT_EQ(Nvram("ota-result"), "WEX 1069");
    EXPECT_EQ(ReadDarkboot(), 2);
    EXPECT_TRUE(Logged("kern.darkboot = 1\n"));
    EXPECT_TRUE(Logged("darkboot re-enabled for post-update reboot\n"));
    suvel::step_cleanup_unmount_all_filesystems(rs);
    EXPECT_EQ(rs.cleanup_status, 1069);  // reported at the last row
    EXPECT_FALSE(fs::exists(host("/mnt2/.suvel-dirty")));
    EXPECT_TRUE(Logged("Unlinking dirty exit file\n"));
    EXPECT_TRUE(Logged("Recording trace point 26\n"));
    if (rs.error != nullptr) YkRelease(rs.error);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(CleanupTest, AutoBootAndDarkbootCases) {
  struct Case {
    const char* label;
    bool marked;
    int darkboot;
    const char* auto_boot;  // NVRAM afterwards
    int darkboot_after;
  } cases[] = {
      {"marked, darkboot 1", true, 1, "true", 2},
      {"marked, darkboot 0", true, 0, "true", 0},
      {"not marked: both left alone", false, 1, "", 1},
  };
  for (const Case& c : cases) {
    Darkboot(c.darkboot);
    write("/nvram.plist", "<plist version=\"1.0\"><dict/></plist>");
    ASSERT_TRUE(InChild([&] {
      suvel::RunState rs;
      rs.ctx = suvel::CreateUpdateContext();
      rs.autoboot_reenable = c.marked;
      rs.result = 1;
      suvel::step_cleanup_reenable_autoboot(rs);
      EXPECT_EQ(Nvram("auto-boot"), c.auto_boot) << c.label;
      EXPECT_EQ(ReadDarkboot(), c.darkboot_after) << c.label;
      EXPECT_EQ(rs.result, 1) << c.label;
      EXPECT_EQ(rs.cleanup_deferred_status, 0) << c.label;
      EXPECT_EQ(Logged("Recording trace point 24\n"), c.marked) << c.label;
      return ::testing::Test::HasFailure() ? 1 : 0;
    })) << c.label;
  }
}

TEST_F(CleanupTest, DisplayVariablesAndReleasedObjects) {
  ASSERT_TRUE(InChild([&] {
    for (const char* n : {"tolvar-display-width", "tolvar-display-height", "tolvar-display-rate"})
      SetNvram(n, "1");
    suvel::RunState rs;
    rs.update_options = YkDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    rs.error = _create_error_internal(kYkErrorDomainZupkit, 3, nullptr, nullptr, "x");
    rs.target_build_version = YKSTR("15A100");
    YkRetain(rs.target_build_version);
    suvel::step_cleanup_release_resources(rs);
    EXPECT_EQ(rs.update_options, nullptr);
    EXPECT_EQ(rs.error, nullptr);
    EXPECT_EQ(rs.target_build_version, nullptr);
    suvel::step_cleanup_nvram_display(rs);
    for (const char* n : {"tolvar-display-width", "tolvar-display-height", "tolvar-display-rate"}) {
      EXPECT_EQ(Nvram(n), "") << n;
      EXPECT_TRUE(Logged(std::string("nvram variable '") + n + "' cleared.\n")) << n;
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(CleanupTest, UpdateLogIsTheOldLogThenTheDaemonsBuffer) {
  write("/mnt1/private/var/Zupkit/restore.log", "old restore log\n");
  write("/mnt1/restore.log", "stale text that is replaced\n");
  ASSERT_TRUE(InChild([&] {
    tolvar::ResetLogRingForTest();
    tolvar_log_msg("daemon line\n");
    suvel::write_update_log();
    const std::string got = read("/mnt1/restore.log");
    EXPECT_EQ(got.rfind("old restore log\ndaemon line\n", 0), 0u) << got;
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
  // Without an old log the buffer is appended to what the file held.
  fs::remove(host("/mnt1/private/var/Zupkit/restore.log"));
  write("/mnt1/restore.log", "kept\n");
  ASSERT_TRUE(InChild([&] {
    tolvar::ResetLogRingForTest();
    tolvar_log_msg("second run\n");
    suvel::write_update_log();
    EXPECT_EQ(read("/mnt1/restore.log").rfind("kept\nsecond run\n", 0), 0u);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(CleanupTest, LogsSubmittedOnlyAfterAFailureWithSystemFromItsOwnNode) {
  struct Case {
    const char* label;
    int32_t rv;
    const char* node;  // the system volume's node in the mount table
    bool submitted;
  } cases[] = {
      {"failed run, own node", -1, "/dev/disk0s1s1", true},
      {"failed run, another node", -1, "/dev/disk0s1s2", false},
      {"complete run", 0, "/dev/disk0s1s1", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(host("/mnt1/var/mobile/Library/Logs/Faultlogs"));
    fs::create_directories(host("/mnt1/var/mobile/Library/Logs/Faultlogs"));
    fs::remove(host("/mnt1/restore.log"));
    MountSystemFrom(c.node);
    ASSERT_TRUE(InChild([&] {
      tolvar::ResetLogRingForTest();
      tolvar_log_msg("the run's serial c39abc123xyz\n");
      suvel::RunState rs;
      rs.ctx = suvel::CreateUpdateContext();
      rs.ctx->error = _create_error_internal(kYkErrorDomainZupkit, 3, nullptr, nullptr, "x");
      rs.rv = c.rv;
      suvel::step_cleanup_submit_logs(rs);
      EXPECT_EQ(Logged("attempting to dump update log\n"), c.submitted) << c.label;
      EXPECT_EQ(Reports(), c.submitted ? 1u : 0u) << c.label;
      if (c.submitted) {
        EXPECT_TRUE(Logged("Successfully copied restore log into Faultlogs folder\n"));
      }
      EXPECT_FALSE(fs::exists(host("/mnt1/restore.log"))) << c.label;
      return ::testing::Test::HasFailure() ? 1 : 0;
    })) << c.label;
    if (!c.submitted) continue;
    for (const auto& e : fs::directory_iterator(host("/mnt1/var/mobile/Library/Logs/Faultlogs"))) {
      struct stat st;
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 501u);
      const std::string text = read(fs::path("/") / fs::relative(e.path(), root_));
      EXPECT_NE(text.find("\"restore_error\":\"3\"}\n"), std::string::npos);
      EXPECT_NE(text.find("the run's serial XXXXXXXXXXXX\n"), std::string::npos);
      EXPECT_EQ(text.find("c39abc123xyz"), std::string::npos);
    }
  }
}

TEST_F(CleanupTest, ResizeFailureReportRecordsSixWarnsAndSubmits) {
  ASSERT_TRUE(InChild([&] {
    tolvar::ResetCheckpointForTest();
    tolvar::ResetLogRingForTest();
    suvel::RunState rs;
    rs.ctx = suvel::CreateUpdateContext();
    rs.resize_failures_total = 1;
    suvel::run_resize_failure_report(rs);
    EXPECT_EQ(rs.status, 0);
    EXPECT_EQ(rs.engine, nullptr);  // the outer engine is back
    const std::string log = LogRing();
    for (const char* row :
         {"assert_perrorinfo", "mount_all_filesystems", "write_update_log", "submit_restore_log"})
      EXPECT_NE(log.find(std::string("] ") + row), std::string::npos) << row;
    EXPECT_NE(log.find("1 Unexpected Resize Failures"), std::string::npos);
    EXPECT_NE(log.find("Unexpected Resize Failures."), std::string::npos);
    EXPECT_NE(log.find("attempting to dump update log for resize failure\n"), std::string::npos);
    EXPECT_NE(log.find("Recording trace point 25\n"), std::string::npos);
    EXPECT_EQ(Nvram("ota-result"), "WEX 6");
    EXPECT_EQ(Reports(), 1u);
    EXPECT_FALSE(fs::exists(host("/mnt1/restore.log")));
    tolvar::ResetCheckpointForTest();
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

}  // namespace
