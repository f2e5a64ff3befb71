/*
 * Writes through the public log call and reads the device's log file back as text. The checks
 * cover the line's layout, the rule that one call makes one line, and appends from several threads
 * at once. Time, program and pid differ between runs, so the layout checks match from the level
 * onward.
 */
#include "platform/syslog/syslog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/temp_root.h"

namespace {

using SyslogTest = orv::testing::TempRootTest;

TEST_F(SyslogTest, LinesLandInTheDeviceDirectoryFile) {
  orv_syslog(ORV_LOG_ERR, "com.test", "value %d", 42);
  orv_syslog(ORV_LOG_INFO, "", "plain");
  std::string log = read(ORV_SYSLOG_PATH);
  EXPECT_NE(log.find(" error: com.test: value 42\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" info: plain\n"), std::string::npos) << log;
}

TEST_F(SyslogTest, OneCallIsOneLine) {
  // 8192 bytes, twice the limit, so the text is cut at 4096 and the whole line must stay below
  // 4608.
  std::string long_text(ORV_SYSLOG_MAX_LINE * 2, 'x');
  orv_syslog(ORV_LOG_WARNING, "s", "a\nb\rc %s", long_text.c_str());
  std::string log = read(ORV_SYSLOG_PATH);
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_EQ(lines, 1u);
  EXPECT_NE(log.find("a?b?c"), std::string::npos);
  EXPECT_LT(log.size(), static_cast<size_t>(ORV_SYSLOG_MAX_LINE + 512));
}

TEST_F(SyslogTest, ConcurrentWritersNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) orv_syslog(ORV_LOG_DEBUG, "t", "thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  std::string log = read(ORV_SYSLOG_PATH);
  size_t lines = 0, start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = log.substr(start, nl - start);
    // A line cut short or broken by another thread's write would not end this way.
    EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
    ++lines;
    start = nl + 1;
  }
  // 4 threads of 200 calls each; a lost line would lower the count.
  EXPECT_EQ(lines, 800u);
}

TEST(SyslogLevels, Names) {
  EXPECT_STREQ(orv_syslog_level_name(ORV_LOG_EMERG), "emergency");
  EXPECT_STREQ(orv_syslog_level_name(ORV_LOG_DEBUG), "debug");
  EXPECT_STREQ(orv_syslog_level_name(99), "unknown");
}

}  // namespace
