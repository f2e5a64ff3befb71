#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/plist/yk.h"
#include "restore/daemon/checkpoint.h"
#include "restore/daemon/log.h"

namespace {

std::string Ring() {
  char* p = tolvar_copy_log_buffer();
  std::string s = p != nullptr ? p : "";
  free(p);
  return s;
}

// The event words of the history lines logged since the last reset, in order.
std::vector<std::string> Events() {
  std::vector<std::string> out;
  std::string r = Ring();
  size_t pos = 0;
  while ((pos = r.find(" CHECKPOINT ", pos)) != std::string::npos) {
    pos += 12;
    size_t end = r.find(':', pos);
    out.push_back(r.substr(pos, end - pos));
  }
  return out;
}

class TolvarEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolvar_set_syslog_flush_msgs(false);
    engine_ = checkpoint_engine_init(UNKNOWN, CHECKPOINT_ENGINE_UNIT_TEST, 0);
    ASSERT_NE(engine_, nullptr);
    tolvar::ResetLogRingForTest();
  }
  void TearDown() override { checkpoint_engine_free(engine_); }
  checkpoint_engine_t* engine_ = nullptr;
};

TEST_F(TolvarEngineTest, SecondRowWithoutNameRunsOneStep) {
  int runs = 0;
  tolvar::StepBlock b([&] { runs++; });
  checkpoint_step_t steps[] = {{0x10, "one", &b, 1, 0, {0, 0}}, {0x11, nullptr, &b, 1, 0, {0, 0}}};
  int status = 0;
  YkErrorRef err = nullptr;
  checkpoint_engine_perform(engine_, steps, &status, &err);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"BEGIN", "END"}));
  EXPECT_NE(Ring().find("CHECKPOINT BEGIN: UNIT_TEST:[0x0010] one\n"), std::string::npos);
}

TEST_F(TolvarEngineTest, RetriesThenFailureRestoresStatusBetweenAttempts) {
  int status = 7;  // the value on entry comes back before each retry
  std::vector<int> seen;
  YkErrorRef err = nullptr;
  tolvar::StepBlock b([&] {
    seen.push_back(status);
    status = 5;
    if (err == nullptr) err = YkErrorCreate(kYkAllocatorDefault, YKSTR("TestDomain"), 1, nullptr);
  });
  checkpoint_step_t steps[] = {{0x20, "flaky", &b, 1, 2, {0, 0}},
                               {0, nullptr, nullptr, 0, 0, {0, 0}}};
  checkpoint_engine_perform(engine_, steps, &status, &err);
  ASSERT_NE(err, nullptr);  // the engine neither clears nor releases the slot
  YkRelease(err);
  EXPECT_EQ(seen, (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(status, 5);
  EXPECT_EQ(Events(), (std::vector<std::string>{"BEGIN", "IMMED_RETRY", "BEGIN", "IMMED_RETRY",
                                                "BEGIN", "FAILURE"}));
  EXPECT_NE(Ring().find("CHECKPOINT FAILURE:(FAILURE:5) UNIT_TEST:[0x0020] flaky The "
                        "operation couldn't be completed. (TestDomain error 1.)"),
            std::string::npos);
}

TEST_F(TolvarEngineTest, TerminateEndsTableWithOrWithoutFailure) {
  struct Case {
    int fail_with;
    std::vector<std::string> events;
  } cases[] = {{0, {"BEGIN", "END", "TERMINATED"}}, {3, {"BEGIN", "FAILURE", "TERMINATED"}}};
  for (const auto& c : cases) {
    tolvar::ResetLogRingForTest();
    int status = 0;
    int after = 0;
    tolvar::StepBlock stop([&] {
      checkpoint_closure_terminate(engine_);
      status = c.fail_with;
    });
    tolvar::StepBlock next([&] { after++; });
    checkpoint_step_t steps[] = {{1, "stop", &stop, 1, 3, {0, 0}},
                                 {2, "next", &next, 1, 0, {0, 0}},
                                 {0, nullptr, nullptr, 0, 0, {0, 0}}};
    checkpoint_engine_perform(engine_, steps, &status, nullptr);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(status, c.fail_with);
    EXPECT_EQ(Events(), c.events);
  }
}

TEST_F(TolvarEngineTest, ClosureCallsOutsideAndInsideStep) {
  checkpoint_closure_terminate(engine_);
  EXPECT_NE(Ring().find("CHECKPOINT_INTERNAL_ERROR(checkpoint_closure_terminate): checkpoint "
                        "engine not within step\n"),
            std::string::npos);
  int status = 0;
  tolvar::StepBlock b([&] {
    EXPECT_EQ(checkpoint_closure_get_step_desc(engine_)->id, 0x30u);
    checkpoint_closure_info(engine_, "first %d", 1);
    checkpoint_closure_info(engine_, "second");
    checkpoint_engine_perform(engine_, nullptr, &status, nullptr);  // refused: inside a step
  });
  checkpoint_step_t steps[] = {{0x30, "s", &b, 1, 0, {0, 0}}, {0, nullptr, nullptr, 0, 0, {0, 0}}};
  checkpoint_engine_perform(engine_, steps, &status, nullptr);
  std::string r = Ring();
  EXPECT_NE(r.find("CHECKPOINT INFO: UNIT_TEST:[0x0030] s first 1\n"), std::string::npos);
  EXPECT_NE(r.find("ignoring additional step info"), std::string::npos);
  EXPECT_NE(r.find("checkpoint engine within step"), std::string::npos);
  EXPECT_EQ(status, 0);
}

}  // namespace
