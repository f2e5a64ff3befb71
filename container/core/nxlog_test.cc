#include "container/core/nxlog.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(NxLog, QuietThreadDropsInfoAndNoticeOnly) {
  EXPECT_EQ(nxlog_set_thread_quiet(1), 0);
  testing::internal::CaptureStderr();
  nxlog_info("f", 1, "info\n");
  nxlog_notice("f", 2, "notice\n");
  nxlog_warning("f", 3, "warning\n");
  nxlog_error("f", 4, "error\n");
  nxlog_fault("f", 5, "fault\n");
  // Another thread is not quiet.
  std::thread([] { nxlog_info("g", 6, "other\n"); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "f:3: warning\nf:4: error\nf:5: fault\ng:6: other\n");
  EXPECT_EQ(nxlog_set_thread_quiet(0), 1);
  testing::internal::CaptureStderr();
  nxlog_info("f", 7, "back\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "f:7: back\n");
}

}  // namespace
