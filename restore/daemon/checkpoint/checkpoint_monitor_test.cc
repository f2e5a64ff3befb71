// The monitor side: how the child ended, the success decision, the final zone event and
// the variables it leaves.
#include <string>

#include "restore/daemon/checkpoint/checkpoint_test_util.h"

namespace {

using ckpt_test::CheckpointTest;
namespace fs = std::filesystem;

class CheckpointMonitorTest : public CheckpointTest {};

TEST_F(CheckpointMonitorTest, CallsBeforeInitAreRefused) {
  checkpoint_monitor_step(1, "x", 0, nullptr);
  EXPECT_EQ(checkpoint_monitor_success(), 0);
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_monitor_step): monitor context not "
             "initialized\n"));
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_monitor_success): monitor context not "
             "initialized\n"));
  checkpoint_monitor_init(OTA);
  checkpoint_monitor_init(OTA);
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_monitor_init): "
             "additional_init_of_monitor\n"));
}

TEST_F(CheckpointMonitorTest, SuccessDecidesShutdownFromPerformShutdown) {
  struct Case {
    std::map<std::string, std::string> nvram;
    int result;
  } cases[] = {{{{"ota-perform-shutdown", "SHUTDOWN"}, {"auto-boot", "true"}}, 1},
               {{{"auto-boot", "true"}}, 0}};
  for (const Case& c : cases) {
    tolvar::ResetCheckpointForTest();
    SetNvram({});
    checkpoint_monitor_init(OTA);
    checkpoint_monitor_step(0x206, "monitoring_child", 0, nullptr);
    SetNvram(c.nvram);  // what the child left
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(checkpoint_monitor_success(), c.result);
    EXPECT_EQ(Var("ota-outcome"), "success");
    checkpoint_monitor_final_result();
    EXPECT_TRUE(Logged(c.result ? "CHECKPOINT FINAL-MONITOR:(SUCCESS)  ... shutdown\n"
                                : "CHECKPOINT FINAL-MONITOR:(SUCCESS)  ... reboot\n"));
  }
}

TEST_F(CheckpointMonitorTest, SuccessCleansBootControlAndSetsAutoBoot) {
  checkpoint_monitor_init(OTA);
  SetNvram({{"boot-command", "upgrade"},
            {"upgrade-retry", "true"},
            {"ota-reboot-retry-zone", "true"},
            {"ota-outcome", "initial_engine_success"}});
  EXPECT_EQ(checkpoint_monitor_success(), 0);
  EXPECT_TRUE(
      Logged("[monitor_success](outcome=initial_engine_success)"
             "success_when_still_in_retry_zone"));
  EXPECT_TRUE(Logged("[monitor_success]boot_command=upgrade(success_when_boot_command_set)"));
  EXPECT_TRUE(Logged("[monitor_success]upgrade_retry=true(success_when_upgrade_retry_set)"));
  EXPECT_TRUE(Logged("[monitor_success]success_when_no_auto_boot"));
  for (const char* v : {"boot-command", "upgrade-retry", "ota-reboot-retry-zone"}) {
    EXPECT_EQ(Var(v), "<none>") << v;
  }
  EXPECT_EQ(Var("auto-boot"), "true");
}

TEST_F(CheckpointMonitorTest, FinalZoneEventOfAFailedChild) {
  struct Case {
    const char* name;
    checkpoint_purpose_t purpose;
    std::map<std::string, std::string> left;  // what the child left in NVRAM
    const char* outcome;
    const char* anomaly;
  } cases[] = {
      {"before the point of no return",
       OTA,
       {{"ota-outcome", "initial_engine"}},
       "back_to_original_os",
       nullptr},
      {"armed reboot retry",
       OTA,
       {{"ota-outcome", "initial_engine_no_return"},
        {"auto-boot", "true"},
        {"boot-command", "upgrade"},
        {"upgrade-retry", "true"},
        {"ota-reboot-retry-zone", "true"},
        {"ota-retry-enabled", "true"}},
       "initial_monitor_reboot_no_return",
       nullptr},
      {"past the point of no return without retry",
       OTA,
       {{"ota-outcome", "initial_engine_no_return"}},
       "recovery_mode",
       nullptr},
      {"half-armed retry",
       OTA,
       {{"ota-outcome", "initial_engine_no_return"},
        {"boot-command", "upgrade"},
        {"ota-retry-enabled", "true"}},
       "recovery_mode",
       "[monitor_final](auto_boot=)(boot_command=upgrade)(upgrade_retry=)(reboot_retry_zone=)"
       "(reboot_retry_enabled=true)"},
      {"other purpose", UNKNOWN, {{"ota-outcome", "initial_engine"}}, "recovery_mode", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolvar::ResetCheckpointForTest();
    SetNvram({});
    checkpoint_monitor_init(c.purpose);
    SetNvram(c.left);
    tolvar::ResetLogRingForTest();
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_EXIT, 1);
    EXPECT_EQ(Var("ota-outcome"), c.outcome);
    EXPECT_EQ(Var("ota-child-failures"), "{initial:EXIT(1)[REBOOT]}");
    if (c.anomaly != nullptr) {
      EXPECT_TRUE(Logged(std::string("CHECKPOINT ANOMALY: ") + c.anomaly + "\n"));
      EXPECT_EQ(Var("boot-command"), "<none>");
    }
    // A second failure changes nothing.
    checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_SIGNAL, 9);
    EXPECT_EQ(Var("ota-child-failures"), "{initial:EXIT(1)[REBOOT]}");
  }
}

TEST_F(CheckpointMonitorTest, RetryBootAddsTheRetryFailure) {
  SetNvram({{"ota-outcome", "initial_monitor_reboot_no_return"},
            {"ota-reboot-retry-zone", "true"},
            {"ota-retry-enabled", "true"},
            {"ota-child-failures", "{initial:SIGNAL(9)[REBOOT]}"}});
  checkpoint_monitor_init(OTA);
  EXPECT_EQ(Var("ota-outcome"), "retry_monitor_no_return");
  SetNvram({{"ota-outcome", "retry_engine_no_return"},
            {"ota-reboot-retry-zone", "true"},
            {"ota-retry-enabled", "true"},
            {"ota-child-failures", "{initial:SIGNAL(9)[REBOOT]}"}});
  checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_EXIT, 1);
  EXPECT_EQ(Var("ota-child-failures"), "{initial:SIGNAL(9)[REBOOT];retry:EXIT(1)[REBOOT]}");
  EXPECT_EQ(Var("ota-outcome"), "recovery_mode_on_reboot_retry");
}

TEST_F(CheckpointMonitorTest, QuietSetsNothingAndWritesNoFile) {
  checkpoint_monitor_init(QUIET);
  checkpoint_monitor_recorder_path("/mnt5");
  checkpoint_monitor_step(0x204, "boot_stage", 0, nullptr);
  checkpoint_monitor_engine_failure(CHECKPOINT_MONITOR_EXIT, 1);
  checkpoint_monitor_final_result();
  for (const std::string& call : Calls()) EXPECT_EQ(call.find('='), std::string::npos) << call;
  EXPECT_FALSE(fs::exists(root_ / "mnt5/checkpoint"));
}

TEST_F(CheckpointMonitorTest, RestoreSuccessDeletesWhatTheRunLeft) {
  checkpoint_monitor_init(RESTORE);
  SetNvram({{"restore-outcome", "initial_engine_success"},
            {"restore-child-failures", "{}"},
            {"auto-boot", "true"},
            {"ota-uuid", "AAAA"}});
  EXPECT_EQ(checkpoint_monitor_success(), 0);
  EXPECT_EQ(Var("restore-outcome"), "<none>");
  EXPECT_EQ(Var("restore-child-failures"), "<none>");
  EXPECT_EQ(Var("ota-uuid"), "AAAA");
  EXPECT_EQ(Var("auto-boot"), "true");
}

TEST_F(CheckpointMonitorTest, RecoveredClearKeepsOnlyBootControl) {
  SetNvram({{"ota-outcome", "recovery_mode"},
            {"ota-child-failures", "{initial:EXIT(1)[REBOOT]}"},
            {"ota-reboot-retry-zone", "true"},
            {"auto-boot", "true"},
            {"boot-command", "upgrade"},
            {"upgrade-retry", "true"},
            {"ota-uuid", "AAAA"},
            {"restore-outcome", "success"}});
  checkpoint_recovered_clear(OTA);
  for (const char* gone : {"ota-outcome", "ota-child-failures", "ota-reboot-retry-zone"}) {
    EXPECT_EQ(Var(gone), "<none>") << gone;
  }
  EXPECT_EQ(Var("auto-boot"), "true");
  EXPECT_EQ(Var("boot-command"), "upgrade");
  EXPECT_EQ(Var("upgrade-retry"), "true");
  EXPECT_EQ(Var("ota-uuid"), "AAAA");
  EXPECT_EQ(Var("restore-outcome"), "success");  // the other purpose's names stay
}

}  // namespace
