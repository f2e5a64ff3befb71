/*
 * Checks the log client against lines from the real writer and against raw bytes appended by hand,
 * which can take shapes the writer does not produce. The remembered file position survives from
 * one fetch to the next, so the order of fetches inside a test matters: it decides whether a fetch
 * resumes or restarts from the top. The formatting test builds its record by hand and needs no log
 * file.
 */
#include "platform/syslog/syslog_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"
#include "platform/syslog/syslog.h"

namespace {

class SyslogClientTest : public orv::testing::TempRootTest {
 protected:
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next fetch.
  void Append(const std::string& bytes) {
    std::filesystem::create_directories(host("/var/log"));
    std::ofstream(host(ORV_SYSLOG_PATH), std::ios::app | std::ios::binary) << bytes;
  }
  // Every record from `first` on, fetched `max` at a time, formatted.
  std::vector<std::string> All(orv_syslog_client_t* c, uint64_t first, size_t max) {
    std::vector<std::string> out;
    std::vector<orv_syslog_record_t> r(max);
    for (;;) {
      size_t n = orv_syslog_client_fetch(c, first, max, r.data());
      if (n == 0) break;
      for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(r[i].id, first + i);
        // Copied into a string, because the next fetch invalidates the record's pointers.
        out.push_back(r[i].text);
      }
      // Continues after the last record received, whatever the batch size; the loop ends at the
      // first empty batch.
      first = r[n - 1].id + 1;
    }
    return out;
  }
};

TEST_F(SyslogClientTest, RecordsByNumberFromTheWritersLines) {
  orv_syslog_client_t* c = orv_syslog_client_open();
  ASSERT_NE(c, nullptr);
  orv_syslog_record_t r[4];
  EXPECT_EQ(orv_syslog_client_fetch(c, 0, 4, r), 0u);  // no log yet
  for (int i = 0; i < 10; i++) orv_syslog(ORV_LOG_ERR, "com.test", "line %d", i);
  // Skips records 0 to 2 and leaves the mark at record 7.
  ASSERT_EQ(orv_syslog_client_fetch(c, 3, 4, r), 4u);
  EXPECT_EQ(r[0].id, 3u);
  EXPECT_EQ(r[0].has_header, 1);
  EXPECT_STREQ(r[0].level, "error");
  EXPECT_STREQ(r[0].text, "com.test: line 3");
  EXPECT_EQ(r[0].pid, static_cast<int32_t>(getpid()));
  EXPECT_STREQ(r[3].text, "com.test: line 6");
  // Any start, forward or back, in batches of any size.
  std::vector<std::string> want;
  for (int i = 0; i < 10; i++) want.push_back("com.test: line " + std::to_string(i));
  // Record 0 lies before the mark, so this restarts at the top; the following batches resume where
  // the last one stopped.
  EXPECT_EQ(All(c, 0, 3), want);
  EXPECT_EQ(All(c, 8, 256), std::vector<std::string>(want.begin() + 8, want.end()));
  EXPECT_EQ(All(c, 0, 1), want);
  // Ten records are numbered 0 to 9, so 10 is just past the end and gives none yet.
  EXPECT_EQ(orv_syslog_client_fetch(c, 10, 4, r), 0u);
  orv_syslog_client_close(c);
}

TEST_F(SyslogClientTest, AHalfWrittenLineIsNoRecordUntilItsNewline) {
  orv_syslog_client_t* c = orv_syslog_client_open();
  ASSERT_NE(c, nullptr);
  Append("12.000001 a[1] info: first\n13.5 b[2] notice: sec");
  orv_syslog_record_t r[4];
  ASSERT_EQ(orv_syslog_client_fetch(c, 0, 4, r), 1u);
  // The bytes of the half line are read here and dropped, but the mark stays at its start. The
  // fetch after the newline arrives therefore sees "second" whole, not just "ond".
  EXPECT_EQ(orv_syslog_client_fetch(c, 1, 4, r), 0u);
  Append("ond\n");
  ASSERT_EQ(orv_syslog_client_fetch(c, 1, 4, r), 1u);
  EXPECT_EQ(r[0].id, 1u);
  EXPECT_STREQ(r[0].program, "b");
  EXPECT_EQ(r[0].seconds, 13);
  EXPECT_EQ(r[0].micros, 5);
  EXPECT_STREQ(r[0].text, "second");
  orv_syslog_client_close(c);
}

TEST_F(SyslogClientTest, OtherShapesAndLongLinesAreRecordsToo) {
  // Four lines: one without a header, an empty one, one of 13824 bytes and a short one. The last
  // shows that the cut line does not spill into a further record.
  Append("not a writer's line\n\n" + std::string(3 * ORV_SYSLOG_MAX_RECORD, 'x') + "\nlast\n");
  orv_syslog_client_t* c = orv_syslog_client_open();
  ASSERT_NE(c, nullptr);
  orv_syslog_record_t r[8];
  ASSERT_EQ(orv_syslog_client_fetch(c, 0, 8, r), 4u);
  EXPECT_EQ(r[0].has_header, 0);
  EXPECT_STREQ(r[0].text, "not a writer's line");
  EXPECT_STREQ(r[1].text, "");
  EXPECT_EQ(strlen(r[2].text), static_cast<size_t>(ORV_SYSLOG_MAX_RECORD));
  EXPECT_STREQ(r[3].text, "last");
  char buf[64];
  // 19 characters and the newline; no time, program or level is written.
  EXPECT_EQ(orv_syslog_format_record(&r[0], buf, sizeof buf), 20);
  EXPECT_STREQ(buf, "not a writer's line\n");
  orv_syslog_client_close(c);
}

TEST_F(SyslogClientTest, StandardFormatInLocalTimeWithSafeEncoding) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not read TZ again by itself, so the change is applied here.
  tzset();
  orv_syslog_record_t r{};
  r.has_header = 1;
  r.seconds = 86400 * 365 + 3661;  // 1971-01-01 01:01:01
  r.program = "prog";
  r.pid = 42;
  r.level = "warning";
  // The last two bytes are one UTF-8 character; they are encoded byte by byte as \303\251.
  r.text = "a\tb\\c\x01\xc3\xa9";
  char buf[128];
  const std::string want = "Jan  1 01:01:01 prog[42] <Warning>: a\\011b\\\\c\\001\\303\\251\n";
  EXPECT_EQ(orv_syslog_format_record(&r, buf, sizeof buf), static_cast<int>(want.size()));
  EXPECT_EQ(std::string(buf), want);
  // A short buffer gets the start, terminated; the result is the length needed.
  char small[8];
  EXPECT_EQ(orv_syslog_format_record(&r, small, sizeof small), static_cast<int>(want.size()));
  // Eight bytes hold seven characters, "Jan  1 ", and the terminator.
  EXPECT_EQ(std::string(small), want.substr(0, 7));
}

TEST(SyslogClientHost, NoClientOutsideADeviceDirectory) {
  unsetenv("ORVANE_ROOT");
  EXPECT_EQ(orv_syslog_client_open(), nullptr);
}

}  // namespace
