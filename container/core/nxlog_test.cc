#include "container/core/nxlog.h"

#include <gtest/gtest.h>

namespace {

using LogFn = int (*)(const char*, uint32_t, const char*, ...);

TEST(NxLog, EveryLevelWritesPrefixThenTextOnly) {
  const LogFn levels[] = {nxlog_info, nxlog_notice, nxlog_warning, nxlog_error, nxlog_fault};
  for (LogFn fn : levels) {
    testing::internal::CaptureStderr();
    fn("some_function", 7, "word\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "some_function:7: word\n");
  }
}

TEST(NxLog, FormatsArgumentsAndAddsNoNewline) {
  testing::internal::CaptureStderr();
  nxlog_error("f", 4294967295u, "x=%d s=%s", -3, "abc");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "f:4294967295: x=-3 s=abc");
}

TEST(NxLog, MacroPassesCallerAndLine) {
  testing::internal::CaptureStderr();
  int line = __LINE__ + 1;
  NXLOG_WARNING("m\n");
  std::string want = std::string(__func__) + ":" + std::to_string(line) + ": m\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
}

}  // namespace
