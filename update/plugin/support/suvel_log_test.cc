#include "update/plugin/support/suvel_log.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk.h"
#include "restore/daemon/base/log.h"
#include "update/plugin/support/testing/log_ring.h"

namespace {

class SuvelLogTest : public orv::testing::TempRootTest {
 protected:
  SuvelLogTest() : TempRootTest("suvel_log") {}
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(host("/mnt2"));
    write("/sysctl.plist",
          "<plist version=\"1.0\"><dict><key>kern.boottime</key><integer>1700000123</integer>"
          "</dict></plist>");
    tolvar_set_syslog_flush_msgs(false);
    tolvar::ResetLogRingForTest();
    suvel::ResetLogStreamForTest();
  }
  void TearDown() override {
    suvel_log_stop_log_stream();
    TempRootTest::TearDown();
  }
  static std::string Ring() { return suvel::testing::LogRing(); }
};

TEST_F(SuvelLogTest, PrefixAndObjects) {
  suvel_log_msg("%s(%d): value %@\n", "f", 7, YKSTR("obj"));
  EXPECT_EQ(Ring(), "suvel: f(7): value obj\n");
}

TEST_F(SuvelLogTest, PlainAndObjectFormatsAgree) {
  // Plain directives, an object directive with a width, and bytes that are not UTF-8 (which
  // the object formatter replaces): each gives the object formatter's text.
  suvel_log_msg("%d|%5.2f|%x|%s|%%\n", -3, 2.5, 255u, "t");
  suvel_log_msg("[%-5@]\n", YKSTR("ab"));
  suvel_log_msg("<%s>\n", "\xff");
  EXPECT_EQ(Ring(), "suvel: -3| 2.50|ff|t|%\nsuvel: [ab   ]\nsuvel: <\xef\xbf\xbd>\n");
}

void PartitionLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  wex_partition_logger(format, ap);
  va_end(ap);
}

TEST_F(SuvelLogTest, PartitionLibraryHooks) {
  PartitionLog("resized %s to %d MiB", "disk0s1s1", 3072);
  PartitionLog(nullptr);
  EXPECT_EQ(Ring(), "suvel: resized disk0s1s1 to 3072 MiB\n");
  // Command output goes to standard error with a line break, not to the restore log.
  fflush(stderr);
  int saved = dup(2);
  FILE* tmp = tmpfile();
  dup2(fileno(tmp), 2);
  wex_partition_execution_logger("newfs: done\nextra", 11);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  rewind(tmp);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, tmp);
  fclose(tmp);
  EXPECT_EQ(std::string(buf, n), "newfs: done\n");
  EXPECT_EQ(Ring(), "suvel: resized disk0s1s1 to 3072 MiB\n");
}

TEST_F(SuvelLogTest, LongMessageIsLoggedWhole) {
  const std::string big(3000, 'q');  // the ring keeps lines of up to 4095 bytes
  suvel_log_msg("%s|\n", big.c_str());
  EXPECT_NE(Ring().find("suvel: " + big + "|\n"), std::string::npos);
  // Just below and just above the 1024-byte buffer.
  tolvar::ResetLogRingForTest();
  const std::string edge(1100, 'e');
  logfunction(nullptr, 1, "%s", edge.c_str());
  EXPECT_EQ(Ring(), "suvel: " + edge);
}

TEST_F(SuvelLogTest, LiveLogStartsWithBufferedLogStopsAndRestartsTruncated) {
  suvel_log_msg("before the live log\n");
  suvel_log_start_log_stream();
  const std::string path = "/mnt2/suvel-1700000123.log";
  EXPECT_EQ(suvel_log_stream_path(), path);
  ASSERT_GE(suvel_log_stream_fd(), 0);
  suvel_log_msg("while live\n");
  std::string text = read(path);
  EXPECT_EQ(text.rfind("suvel: before the live log\n", 0), 0u);  // the daemon's buffer first
  EXPECT_NE(text.find("Live suvel log successfully started\n"), std::string::npos);
  EXPECT_NE(text.find("suvel: while live\n"), std::string::npos);
  suvel_log_stop_log_stream();
  EXPECT_EQ(suvel_log_stream_fd(), -1);
  suvel_log_msg("after the stop\n");
  text = read(path);
  EXPECT_NE(text.find("Live suvel log stopped\n"), std::string::npos);
  EXPECT_EQ(text.find("Closed live suvel log"), std::string::npos);
  EXPECT_EQ(text.find("after the stop"), std::string::npos);
  suvel_log_stop_log_stream();  // a second stop does nothing
  // A restart truncates: the file begins again with the (whole) buffered log.
  tolvar::ResetLogRingForTest();
  suvel_log_msg("second start\n");
  suvel_log_start_log_stream();
  text = read(path);
  EXPECT_EQ(text.rfind("suvel: second start\n", 0), 0u);
  EXPECT_EQ(text.find("while live"), std::string::npos);
}

TEST_F(SuvelLogTest, UnreadableBootTimeGivesTenZeros) {
  std::filesystem::remove(host("/sysctl.plist"));
  suvel_log_start_log_stream();
  EXPECT_STREQ(suvel_log_stream_path(), "/mnt2/suvel-0000000000.log");
  EXPECT_TRUE(std::filesystem::exists(host("/mnt2/suvel-0000000000.log")));
  EXPECT_NE(Ring().find("Could not determine boot time\n"), std::string::npos);
}

TEST_F(SuvelLogTest, UnwritablePathOrLinkIsLoggedAndSkipped) {
  // A symbolic link planted at the log's name is not followed.
  std::filesystem::create_symlink(host("/victim"), host("/mnt2/suvel-1700000123.log"));
  suvel_log_start_log_stream();
  EXPECT_EQ(suvel_log_stream_fd(), -1);
  EXPECT_FALSE(std::filesystem::exists(host("/victim")));
  EXPECT_NE(Ring().find("attempting to create live suvel log\n"), std::string::npos);
  // No update partition mounted at all.
  std::filesystem::remove_all(host("/mnt2"));
  suvel_log_start_log_stream();
  EXPECT_EQ(suvel_log_stream_fd(), -1);
  suvel_log_msg("still logging\n");
  EXPECT_NE(Ring().find("suvel: still logging\n"), std::string::npos);
}

}  // namespace
