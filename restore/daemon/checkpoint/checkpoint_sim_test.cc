// The fault simulator through test step tables: results, skips with repeat counts,
// unsupported commands, re-arming for the next run, late NVRAM, and the commands that end
// the process (in death tests).
#include <signal.h>

#include <string>

#include "restore/daemon/checkpoint/checkpoint_test_util.h"

namespace {

using ckpt_test::CheckpointTest;
using ckpt_test::Table;

class CheckpointSimTest : public CheckpointTest {
 protected:
  // Runs a three-step table once on a new engine; returns the status and counts the runs
  // of each block.
  int Run(checkpoint_engine_t* e, YkErrorRef* err = nullptr) {
    int status = 0;
    Table t;
    for (int i = 0; i < 3; i++) {
      t.Add(0x310 + i, "closure_step_" + std::to_string(i + 1), [this, i, &status] {
        runs[i]++;
        entry_status.push_back(status);
      });
    }
    checkpoint_engine_perform(e, t.Build(), &status, err);
    return status;
  }
  int runs[3] = {};
  std::vector<int> entry_status;
};

TEST_F(CheckpointSimTest, CommandsOnAStep) {
  struct Case {
    const char* command;
    const char* repeat;
    int runs_of_step_2;  // over three runs of the table
    int first_status;
    std::vector<int> entry_status;  // of step 2's block in the first run
    const char* logged;
  } cases[] = {
      {"error", nullptr, 3, 181, {0}, "CHECKPOINT SIM_ERROR: closure_step_2\n"},
      {"_error", nullptr, 3, 181, {181}, nullptr},
      {"skip", "2", 1, 0, {}, "CHECKPOINT SIM_SKIP: closure_step_2\n"},
      {"pause",
       nullptr,
       3,
       0,
       {0},
       "CHECKPOINT_INTERNAL_ERROR(checkpoint_simulator_action): simulator PAUSE not supported\n"},
      {"RESUME", nullptr, 3, 0, {0}, "simulator RESUME not supported\n"},
      {"bogus", nullptr, 3, 0, {0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tolvar::ResetCheckpointForTest();
    std::map<std::string, std::string> nv = {{"ota-sim-command", c.command},
                                             {"ota-sim-step", "closure_step_2"}};
    if (c.repeat != nullptr) nv["ota-sim-repeat"] = c.repeat;
    SetNvram(nv);
    tolvar::ResetLogRingForTest();
    checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
    // The settings act once: they are gone from NVRAM after the first look.
    EXPECT_EQ(Var("ota-sim-command"), "<none>");
    runs[0] = runs[1] = runs[2] = 0;
    entry_status.clear();
    YkErrorRef err = nullptr;
    int status = Run(e, &err);
    EXPECT_EQ(status, c.first_status);
    if (c.first_status == 181) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(orv::yk::utf8(YkErrorGetDomain(err)), "CheckpointErrorDomain");
      EXPECT_EQ(YkErrorGetCode(err), 181);
      EXPECT_TRUE(
          Logged("CHECKPOINT FAILURE:(FAILURE:181) UNIT_TEST:[0x0311] closure_step_2 "
                 "[0]D(checkpoint simulator error)\n"));
      EXPECT_EQ(runs[2], 0);
    }
    YkRelease(err);
    if (!c.entry_status.empty()) {
      ASSERT_GE(entry_status.size(), 2u);
      EXPECT_EQ(entry_status[1], c.entry_status[0]);
    }
    Run(e);
    Run(e);
    EXPECT_EQ(runs[1], c.runs_of_step_2);
    EXPECT_EQ(runs[0], 3);  // other steps are untouched
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    checkpoint_engine_free(e);
  }
}

TEST_F(CheckpointSimTest, MissingStepNameTurnsTheSimulatorOff) {
  SetNvram({{"ota-sim-command", "error"}});
  checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
  EXPECT_EQ(Run(e), 0);
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_simulator_configure): simulator "
             "command without stepName\n"));
  checkpoint_engine_free(e);
}

TEST_F(CheckpointSimTest, RetryCommandIsArmedForTheNextRun) {
  SetNvram({{"ota-sim-retry-command", "exit"},
            {"ota-sim-retry-step", "closure_step_2"},
            {"ota-sim-retry-repeat", "1"}});
  checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
  EXPECT_EQ(Run(e), 0);  // nothing happens in this run
  EXPECT_EQ(runs[1], 1);
  checkpoint_engine_free(e);
  // Moved into the plain settings, in NVRAM, so that the next run sees them.
  EXPECT_EQ(Var("ota-sim-command"), "exit");
  EXPECT_EQ(Var("ota-sim-step"), "closure_step_2");
  EXPECT_EQ(Var("ota-sim-repeat"), "1");
  EXPECT_EQ(Var("ota-sim-retry-command"), "<none>");
  EXPECT_EQ(Var("ota-sim-retry-step"), "<none>");
}

TEST_F(CheckpointSimTest, LateNvramHoldsWritesUntilAStepDeclaresIt) {
  SetNvram({{"ota-sim-late-nvram", "true"}});
  ClearCalls();
  checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
  EXPECT_TRUE(Logged("NVRAM access is not currently available"));
  EXPECT_EQ(Run(e), 0);
  for (const std::string& call : Calls()) EXPECT_EQ(call.find('='), std::string::npos) << call;
  EXPECT_EQ(Var("ota-outcome"), "<none>");
  EXPECT_EQ(Var("ota-sim-late-nvram"), "<none>");  // consumed at the first look
  int status = 0;
  Table t;
  t.Add(0x320, "mount", [&] { checkpoint_closure_nvram_available(e); });
  checkpoint_engine_perform(e, t.Build(), &status, nullptr);
  EXPECT_TRUE(Logged("NVRAM access has become available"));
  // The outcome presumed while NVRAM was away moves on with the first availability.
  EXPECT_EQ(Var("ota-outcome"), "initial_engine");
  EXPECT_TRUE(Logged("PROGRESS: NVRAM_PREVIOUS (presumed_initial_engine) -> (initial_engine)"));
  checkpoint_engine_free(e);
}

// The commands that end the process, each in a fresh process of this test binary.
class CheckpointSimDeathTest : public CheckpointSimTest {
 protected:
  void Arm(const char* command) {
    SetNvram({{"ota-sim-command", command}, {"ota-sim-step", "closure_step_2"}});
  }
  void RunArmed() {
    checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_UNIT_TEST, 0);
    Run(e);
    exit(0);
  }
};

TEST_F(CheckpointSimDeathTest, ProcessEndingCommands) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Arm("exit");
  EXPECT_EXIT(RunArmed(), ::testing::ExitedWithCode(182), "");
  Arm("hard");
  EXPECT_EXIT(RunArmed(), ::testing::ExitedWithCode(183), "");
  Arm("abort");
  EXPECT_EXIT(RunArmed(), ::testing::KilledBySignal(SIGABRT), "");
  Arm("trap");
  EXPECT_EXIT(RunArmed(), ::testing::KilledBySignal(SIGTRAP), "");
  Arm("signal");
  EXPECT_EXIT(RunArmed(), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
