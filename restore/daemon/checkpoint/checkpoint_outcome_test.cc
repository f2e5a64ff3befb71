// The outcome machine: the transition table row by row, presumed outcomes, and the first
// availability of NVRAM through the engine (first attempt, point of no return, reboot
// retry, stale variables, inconsistent NVRAM).
#include <string>

#include "restore/daemon/checkpoint/checkpoint_test_util.h"

namespace {

using ckpt_test::CheckpointTest;
using ckpt_test::Table;

// The transition table: for each current outcome with entries, the new outcome for the
// zone events 2..10 (-1: the outcome stays).
struct Row {
  int current;
  int next[9];
};
constexpr int _ = -1;
const Row kTable[] = {
    {1, {5, 6, _, 22, 23, 13, 26, 27, 24}},   {2, {6, 6, _, 22, 22, 26, 26, 26, 26}},
    {3, {7, 8, 8, 9, 9, 17, 8, 17, 10}},      {4, {8, 8, 8, 9, 9, 8, 8, 8, 11}},
    {5, {15, 15, _, 22, 23, 13, 26, 27, 24}}, {6, {_, _, _, 22, 22, 26, 26, 26, 26}},
    {7, {_, _, 8, 9, 19, 8, 8, 17, 10}},      {8, {_, _, _, 9, 19, 11, 11, 17, 11}},
    {15, {_, _, _, 23, 23, 27, 27, 27, 27}},  {17, {_, _, _, 19, 19, _, _, _, 21}},
};

int Expected(int current, int zone) {
  if (zone < 2 || zone > 10) return _;
  for (const Row& r : kTable) {
    if (r.current == current) return r.next[zone - 2];
  }
  return _;
}

struct LocalChassis {
  LocalChassis(CheckpointProvider provider, checkpoint_purpose_t purpose) {
    checkpoint_init_alloc_context(&c);
    c.provider = provider;
    c.purpose = purpose;
  }
  checkpoint_chassis_t c;
};

TEST(CheckpointTransitionTest, EveryCellOfTheTable) {
  for (int current = 0; current < 28; current++) {
    for (int zone = 0; zone <= 11; zone++) {
      SCOPED_TRACE(std::string(checkpoint_outcome_name(current)) + " + " +
                   checkpoint_zone_name(zone));
      int want = Expected(current, zone);
      EXPECT_EQ(checkpoint_outcome_next(current, zone), want);
      LocalChassis l(kCheckpointProviderEngine, OTA);
      l.c.outcome = current;
      tolvar::ResetLogRingForTest();
      checkpoint_outcome_transition(&l.c, zone);
      auto stored = checkpoint_nvram_format(&l.c, kVarOutcome);
      if (want == _) {
        EXPECT_EQ(l.c.outcome, current);
        EXPECT_FALSE(stored.has_value());
        EXPECT_EQ(CheckpointTest::Ring().find("CHECKPOINT PROGRESS"), std::string::npos);
      } else {
        EXPECT_EQ(l.c.outcome, want);
        EXPECT_EQ(l.c.previous_outcome, current);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, checkpoint_outcome_name(want));
        std::string line = std::string("CHECKPOINT PROGRESS: ") + checkpoint_zone_name(zone) +
                           " (" + checkpoint_outcome_name(current) + ") -> (" +
                           checkpoint_outcome_name(want) + ")\n";
        EXPECT_NE(CheckpointTest::Ring().find(line), std::string::npos) << line;
      }
    }
  }
}

// The outcome attributes, every row: name, owner, no-return, retry, retry-possible, success.
struct AttrRow {
  const char* name;
  int owner;
  bool no_return, retry, retry_possible, success;
};
const AttrRow kAttrs[] = {
    {"unknown", 0, 0, 0, 0, 0},
    {"presumed_initial_monitor", 1, 1, 0, 0, 0},
    {"presumed_initial_monitor_no_return", 1, 0, 0, 0, 0},
    {"presumed_initial_engine", 2, 0, 0, 1, 0},
    {"presumed_initial_engine_no_return", 2, 1, 0, 0, 0},
    {"initial_monitor", 1, 0, 0, 0, 0},
    {"initial_monitor_no_return", 1, 1, 0, 0, 0},
    {"initial_engine", 2, 0, 0, 1, 0},
    {"initial_engine_no_return", 2, 1, 0, 1, 0},
    {"initial_engine_success", 2, 0, 0, 0, 1},
    {"initial_engine_failure", 2, 0, 0, 0, 0},
    {"initial_engine_failure_no_return", 2, 1, 0, 1, 0},
    {"initial_monitor_reboot", 1, 0, 0, 0, 0},
    {"initial_monitor_reboot_no_return", 1, 1, 1, 0, 0},
    {"retry_monitor", 1, 1, 1, 0, 0},
    {"retry_monitor_no_return", 1, 1, 1, 0, 0},
    {"retry_engine", 2, 1, 1, 0, 0},
    {"retry_engine_no_return", 2, 1, 1, 0, 0},
    {"retry_engine_again_no_return", 2, 1, 1, 0, 0},
    {"retry_engine_success", 2, 1, 1, 0, 1},
    {"retry_engine_failure", 2, 1, 1, 0, 0},
    {"retry_engine_failure_no_return", 2, 1, 1, 0, 0},
    {"success", 1, 0, 0, 0, 1},
    {"success_on_reboot_retry", 1, 1, 1, 0, 1},
    {"back_to_original_os", 1, 0, 0, 0, 0},
    {"back_to_original_os_on_reboot_retry", 1, 1, 1, 0, 0},
    {"recovery_mode", 1, 0, 0, 0, 0},
    {"recovery_mode_on_reboot_retry", 1, 1, 1, 0, 0},
};

TEST(CheckpointTransitionTest, EveryRowOfTheAttributeTable) {
  ASSERT_EQ(sizeof(kAttrs) / sizeof(kAttrs[0]), 28u);
  for (int v = 0; v < 28; v++) {
    const AttrRow& r = kAttrs[v];
    SCOPED_TRACE(std::to_string(v) + " " + r.name);
    EXPECT_STREQ(checkpoint_outcome_name(v), r.name);
    if (v > 0) {
      EXPECT_EQ(checkpoint_outcome_from_name(r.name), v);
    }
    CheckpointOutcomeAttrs a = checkpoint_get_outcome_attributes(v);
    EXPECT_EQ(a.owner, r.owner);
    EXPECT_EQ(a.no_return, r.no_return);
    EXPECT_EQ(a.retry, r.retry);
    EXPECT_EQ(a.retry_possible, r.retry_possible);
    EXPECT_EQ(a.success, r.success);
  }
}

TEST(CheckpointTransitionTest, NamesAndAttributes) {
  EXPECT_EQ(checkpoint_outcome_from_name("initial_engine_no_return"), 8);
  EXPECT_EQ(checkpoint_outcome_from_name("recovery_mode_on_reboot_retry"), 27);
  EXPECT_EQ(checkpoint_outcome_from_name("not_an_outcome"), 0);
  CheckpointOutcomeAttrs a = checkpoint_get_outcome_attributes(8);
  EXPECT_EQ(a.owner, 2);
  EXPECT_TRUE(a.no_return);
  EXPECT_TRUE(a.retry_possible);
  EXPECT_FALSE(a.retry);
  a = checkpoint_get_outcome_attributes(23);
  EXPECT_EQ(a.owner, 1);
  EXPECT_TRUE(a.retry && a.success);
  tolvar::ResetLogRingForTest();
  a = checkpoint_get_outcome_attributes(28);
  EXPECT_EQ(a.owner, 0);
  EXPECT_NE(CheckpointTest::Ring().find("CHECKPOINT_INTERNAL_ERROR("
                                        "checkpoint_get_outcome_attributes): invalid outcome=28\n"),
            std::string::npos);
  EXPECT_STREQ(checkpoint_zone_name(11), "UNKNOWN");
  EXPECT_STREQ(checkpoint_outcome_name(28), "unknown");
}

TEST(CheckpointTransitionTest, PresumedOutcomes) {
  struct Case {
    CheckpointProvider provider;
    checkpoint_purpose_t purpose;
    bool available, retry, crossed;
    const char* outcome;
  } cases[] = {
      {kCheckpointProviderMonitor, OTA, false, false, false, "presumed_initial_monitor"},
      {kCheckpointProviderMonitor, UNKNOWN, false, false, false,
       "presumed_initial_monitor_no_return"},
      {kCheckpointProviderMonitor, OTA, true, true, true, "retry_monitor_no_return"},
      {kCheckpointProviderMonitor, OTA, true, false, true, "initial_monitor_no_return"},
      {kCheckpointProviderMonitor, OTA, true, false, false, "initial_monitor"},
      {kCheckpointProviderEngine, OTA, false, false, false, "presumed_initial_engine"},
      {kCheckpointProviderEngine, RESTORE, false, false, true, "presumed_initial_engine_no_return"},
      {kCheckpointProviderEngine, OTA, true, true, true, "retry_engine_no_return"},
      {kCheckpointProviderEngine, RESTORE, true, false, true, "initial_engine_no_return"},
      {kCheckpointProviderEngine, OTA, true, false, false, "initial_engine"},
  };
  for (const Case& c : cases) {
    LocalChassis l(c.provider, c.purpose);
    l.c.reboot_retry = c.retry;
    l.c.no_return_crossed = c.crossed;
    tolvar::ResetLogRingForTest();
    checkpoint_presume_outcome(&l.c, c.available);
    EXPECT_STREQ(checkpoint_outcome_name(l.c.outcome), c.outcome);
    EXPECT_NE(CheckpointTest::Ring().find(std::string("PROGRESS: START (unknown) -> (") +
                                          c.outcome + ")"),
              std::string::npos);
  }
}

class CheckpointRetryTest : public CheckpointTest {
 protected:
  // Runs a table whose step 2 crosses the point of no return; records what the steps saw.
  int RunUpdate(checkpoint_purpose_t purpose, int fail_at = 0) {
    checkpoint_engine_t* e = checkpoint_engine_init(purpose, CHECKPOINT_ENGINE_SUVEL, 0);
    int status = 0;
    Table t;
    t.Add(0x501, "prepare", [&] { retry_seen.push_back(checkpoint_closure_is_reboot_retry(e)); });
    t.Add(0x502, "cross", [&] {
      retry_seen.push_back(checkpoint_closure_is_reboot_retry(e));
      checkpoint_closure_point_of_no_return(e);
    });
    t.Add(0x503, "apply", [&] {
      retry_seen.push_back(checkpoint_closure_is_reboot_retry(e));
      if (fail_at == 3) status = 9;
    });
    checkpoint_engine_perform(e, t.Build(), &status, nullptr);
    checkpoint_engine_free(e);
    return status;
  }
  std::vector<bool> retry_seen;
};

TEST_F(CheckpointRetryTest, FirstAttemptWithRetryEnabledArmsTheRebootRetry) {
  SetNvram({{"ota-retry-enabled", "true"}});
  EXPECT_EQ(RunUpdate(OTA), 0);
  EXPECT_TRUE(Logged("CHECKPOINT PROGRESS: START (unknown) -> (initial_engine)\n"));
  EXPECT_TRUE(
      Logged("CHECKPOINT PROGRESS: REBOOT_RETRY (initial_engine) -> "
             "(initial_engine_no_return)\n"));
  EXPECT_EQ(Var("ota-reboot-retry-zone"), "true");
  EXPECT_EQ(Var("upgrade-retry"), "true");
  EXPECT_EQ(Var("boot-command"), "upgrade");
  EXPECT_EQ(Var("auto-boot"), "true");
  EXPECT_EQ(Var("ota-outcome"), "initial_engine_no_return");
  EXPECT_TRUE(Logged("[sync=true] (point-of-no-return)"));
  // Auto-boot goes last in the flush, with the sync.
  std::vector<std::string> calls = Calls();
  auto at = [&](const std::string& s) {
    return std::find(calls.begin(), calls.end(), s) - calls.begin();
  };
  EXPECT_LT(at("ota-outcome=initial_engine_no_return"), at("-s auto-boot=true"));
  EXPECT_EQ(retry_seen, (std::vector<bool>{false, false, false}));
}

TEST_F(CheckpointRetryTest, FirstAttemptWithoutRetryEnabledWritesNoBootControl) {
  EXPECT_EQ(RunUpdate(OTA), 0);
  EXPECT_TRUE(
      Logged("CHECKPOINT PROGRESS: NO_REBOOT_RETRY (initial_engine) -> "
             "(initial_engine_no_return)\n"));
  for (const char* v : {"ota-reboot-retry-zone", "upgrade-retry", "boot-command", "auto-boot"}) {
    EXPECT_EQ(Var(v), "<none>") << v;
  }
  checkpoint_engine_finished_result(0);
  EXPECT_EQ(Var("ota-outcome"), "initial_engine_success");
  // Success after the point of no return leaves auto-boot set.
  EXPECT_EQ(Var("auto-boot"), "true");
}

struct RetryBootCase {
  const char* name;
  int finished_status;
  const char* outcome;
};

TEST_F(CheckpointRetryTest, NextBootTakesTheRetryPath) {
  const RetryBootCase cases[] = {{"retry succeeds", 0, "retry_engine_success"},
                                 {"retry fails", 1, "retry_engine_failure_no_return"}};
  for (const RetryBootCase& c : cases) {
    SCOPED_TRACE(c.name);
    tolvar::ResetCheckpointForTest();
    retry_seen.clear();
    SetNvram({{"ota-outcome", "initial_engine_no_return"},
              {"ota-reboot-retry-zone", "true"},
              {"ota-retry-enabled", "true"},
              {"auto-boot", "true"},
              {"boot-command", "upgrade"},
              {"upgrade-retry", "true"},
              {"ota-result", "exited"},
              {"ota-failure-reason", "182"},
              {"ota-child-failures", "{initial:EXIT(182)[REBOOT]}"}});
    tolvar::ResetLogRingForTest();
    RunUpdate(OTA);
    EXPECT_TRUE(Logged("Attempting to persist nvram from previous run\n"));
    EXPECT_EQ(Var("ota-initial-result"), "exited");
    EXPECT_EQ(Var("ota-initial-failure-reason"), "182");
    EXPECT_TRUE(Logged("CHECKPOINT PROGRESS: START (unknown) -> (retry_engine_no_return)\n"));
    EXPECT_EQ(retry_seen, (std::vector<bool>{true, true, true}));
    // The crossing in the retry is the expected one.
    EXPECT_TRUE(Logged("[sync=true] (point-of-no-return)"));
    EXPECT_FALSE(Logged("crossing_PoNR_initial_attempt_rebootRetry"));
    // No stale cleaning in a retry: the child failures of the first attempt stay.
    EXPECT_EQ(Var("ota-child-failures"), "{initial:EXIT(182)[REBOOT]}");
    checkpoint_engine_finished_result(c.finished_status);
    EXPECT_EQ(Var("ota-outcome"), c.outcome);
    if (c.finished_status == 0) {
      EXPECT_EQ(Var("boot-command"), "<none>");
      EXPECT_EQ(Var("upgrade-retry"), "<none>");
      EXPECT_EQ(Var("ota-reboot-retry-zone"), "<none>");
      EXPECT_EQ(Var("auto-boot"), "true");
    } else {
      EXPECT_EQ(Var("boot-command"), "upgrade");
    }
  }
}

TEST_F(CheckpointRetryTest, StaleVariablesAreClearedOnAFirstAttempt) {
  SetNvram({{"ota-outcome", "success"},
            {"ota-step-results", "{x}"},
            {"restore-step-ids", "{y}"},
            {"boot-breadcrumbs", "b"},
            {"ota-perform-shutdown", "SHUTDOWN"},
            {"ota-uuid", "AAAA"}});
  RunUpdate(OTA);
  EXPECT_TRUE(Logged("void clear_stale_ota_nvram()\n"));
  EXPECT_EQ(Var("ota-step-results"), "<none>");
  EXPECT_EQ(Var("restore-step-ids"), "<none>");
  EXPECT_EQ(Var("boot-breadcrumbs"), "<none>");
  EXPECT_EQ(Var("ota-perform-shutdown"), "<none>");
  EXPECT_EQ(Var("ota-uuid"), "AAAA");  // not a stale variable
  EXPECT_EQ(Var("ota-outcome"), "initial_engine_no_return");
}

TEST_F(CheckpointRetryTest, InconsistentNvramIsAnAnomalyAndNoRetry) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> nvram;
    const char* anomaly;
  } cases[] = {
      {"outcome not in the table counts as unknown",
       {{"ota-outcome", "bogus"}, {"ota-reboot-retry-zone", "true"}},
       "[chassis_aware]pre-existing NVRAM implied reboot-retry but values were inconsistent"},
      {"retry outcome without zone",
       {{"ota-outcome", "initial_engine_no_return"}, {"ota-retry-enabled", "true"}},
       "[chassis_aware]outcome=initial_engine_no_return(pre_existing_reboot_retry_not_in_zone)"},
      {"retry disabled",
       {{"ota-outcome", "initial_engine_no_return"}, {"ota-reboot-retry-zone", "true"}},
       "[reboot_retry_chassis]outcome=initial_engine_no_return(pre_existing_reboot_retry_"
       "disabled)"},
      {"unexpected variable",
       {{"ota-perform-shutdown", "SHUTDOWN"}},
       "[check_collection]ota-perform-shutdown=SHUTDOWN(exists_when_not_expected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolvar::ResetCheckpointForTest();
    retry_seen.clear();
    SetNvram(c.nvram);
    tolvar::ResetLogRingForTest();
    RunUpdate(OTA);
    EXPECT_TRUE(Logged(std::string("CHECKPOINT ANOMALY: ") + c.anomaly + "\n")) << c.anomaly;
    EXPECT_EQ(retry_seen, (std::vector<bool>{false, false, false}));
    // The anomalies variable keeps it (its text form may be too long for the list).
    bool kept = false;
    for (auto& p : Chassis()->slots[kVarAnomalies].pairs) kept |= p.s && *p.s == c.anomaly;
    EXPECT_TRUE(kept);
  }
}

TEST_F(CheckpointRetryTest, RestoreAndQuietPurposes) {
  RunUpdate(RESTORE);
  // The point of no return counts as crossed from the start of a restore.
  EXPECT_EQ(Var("restore-outcome"), "initial_engine_no_return");
  EXPECT_TRUE(Logged("[step_access]already_crossed_PoNR_not_rebootRetry"));
  EXPECT_EQ(Var("ota-outcome"), "<none>");

  tolvar::ResetCheckpointForTest();
  SetNvram({{"ota-perform-shutdown", "SHUTDOWN"}});
  ClearCalls();
  RunUpdate(QUIET);
  checkpoint_engine_finished_result(0);
  // No variable is set; the access check's deletions still happen.
  for (const std::string& call : Calls()) EXPECT_EQ(call.find('='), std::string::npos) << call;
  EXPECT_EQ(Var("ota-perform-shutdown"), "<none>");
}

TEST_F(CheckpointRetryTest, IsAfterNvramInit) {
  EXPECT_EQ(checkpoint_is_after_nvram_init(), 0);
  checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_SUVEL, 0);
  EXPECT_EQ(checkpoint_is_after_nvram_init(), 1);
  checkpoint_engine_free(e);
}

// Whatever NVRAM holds, the run goes on: long values, bad numbers, unknown names.
TEST_F(CheckpointRetryTest, HostileNvramValues) {
  std::map<std::string, std::string> nv;
  std::string big(5000, 'x');
  for (uint32_t id = 1; id < kVarSimLateNvram; id++) {  // late NVRAM would hold all writes
    nv[kCheckpointVars[id].update_name] = big + ";:}{";
  }
  nv["ota-sim-repeat"] = "not a number";
  nv["ota-sim-command"] = big;
  SetNvram(nv);
  EXPECT_EQ(RunUpdate(OTA), 0);
  checkpoint_engine_finished_result(0);
  EXPECT_EQ(Var("ota-outcome"), "initial_engine_success");
  // The long outcome name counted as unknown; the stale values were cleared.
  EXPECT_EQ(Var("ota-step-results"), "<none>");
  EXPECT_TRUE(Logged("void clear_stale_ota_nvram()"));
}

}  // namespace
