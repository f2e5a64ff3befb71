/*
 * Checks the JSON text, the body writer, the saving of report files and the settings readers. The
 * BodyWriter tests run dictionaries through an in-memory stream and compare the exact bytes,
 * separators included. The file tests use a temporary device root from their fixture, where host()
 * turns a device path into a real one.
 */
#include "platform/report/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/testing/temp_root.h"
#include "platform/report/json.h"
#include "platform/report/settings.h"

namespace orv::report {
namespace {

std::string body_of(const std::vector<Dict>& dicts) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  BodyWriter w(f);
  w.begin();
  for (const auto& d : dicts) w.write(d);
  w.finish();
  // open_memstream() settles buf and len on flush or close, so the stream is closed before they
  // are read. The buffer then belongs to the caller, hence the free().
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(BodyWriter, NestsOpenedObjectsAndWritesMarks) {
  Dict a;
  a.set("incident", Value("X"));
  Dict open;
  open.set(Key::number(kOpenObject), Value("processByPid"));
  Dict p1;
  p1.set("12", Value(Dict().set("pid", Value(12))));
  p1.set(Key::number(kMark), Value(1));
  Dict p2;
  p2.set("40", Value(Dict().set("pid", Value(40))));
  // The marks 1 and 0 come from separate dictionaries but end up in one table, because both
  // entries land in the same open object.
  p2.set(Key::number(kMark), Value(0));
  Dict close;
  close.set(Key::number(kCloseObject), Value(""));
  Dict tail;
  tail.set("binaryImages", Value(Array{}));
  std::string s = body_of({a, open, p1, p2, close, tail});
  EXPECT_EQ(s,
            "{\"incident\":\"X\",\n\"processByPid\":{\"12\":{\"pid\":12},\n\"40\":{\"pid\":40},\n"
            "\"@marks\":{\"12\":1,\"40\":0}},\n\"binaryImages\":[]}\n");
}

TEST(BodyWriter, UnclosedObjectsCloseAtFinishAndStrayClosesAreIgnored) {
  Dict close;
  close.set(Key::number(kCloseObject), Value(""));
  Dict open;
  open.set(Key::number(kOpenObject), Value("a"));
  Dict v;
  v.set("k", Value(true));
  // The leading close meets the top level and is dropped. Nothing closes "a", so finish() supplies
  // both braces.
  EXPECT_EQ(body_of({close, open, v}), "{\"a\":{\"k\":true}}\n");
}

TEST(Json, EscapesControlAndInvalidUtf8AndKeepsRealsReal) {
  // The explicit length covers a, quote, backslash, line feed, 01 and FF. FF cannot start a UTF-8
  // sequence, so U+FFFD takes its place.
  EXPECT_EQ(to_json(Value(std::string("a\"\\\n\x01\xff", 6))),
            "\"a\\\"\\\\\\n\\u0001\xEF\xBF\xBD\"");
  EXPECT_EQ(to_json(Value(0.125)), "0.125");
  // One digit already reads back exactly as "2", so the ".0" has to be added.
  EXPECT_EQ(to_json(Value(2.0)), "2.0");
  EXPECT_EQ(to_json(Value(18446744073709551615ull)), "18446744073709551615");
}

// A minimal report with a text body. Its prefix holds slashes, which must become underscores for
// the file to land in the requested directory.
class TextReport : public TavixErrorReport {
 public:
  std::string problemType() const override { return kWqProblemTypeCrash; }
  std::string reportNamePrefix() const override { return "demo/../x"; }
  bool hasTextBody() const override { return true; }
  int streamContentAtLevel(unsigned, const BytesBlock& b) override { return b("hello\n"); }
};

class ReportFiles : public orv::testing::TempRootTest {};

TEST_F(ReportFiles, SaveWritesHeaderLineAndBodyWithoutFollowingLinks) {
  TextReport r;
  // Fixes the time stamp, so the test can work out the file name before saving.
  r.setCaptureTime(0);
  std::string name = "/r/demo_.._x-" + WqDateString(0, 3) + ".ips";
  mkdir(host("/r").c_str(), 0755);
  // A planted link at the first name is never written through.
  ASSERT_EQ(symlink("/tmp/should-not-exist-orvane", host(name).c_str()), 0);
  ASSERT_TRUE(r.saveToDir("/r"));
  // O_EXCL treats the link as a taken name, so the save moves on to "-1".
  EXPECT_EQ(r.logfile(), "/r/demo_.._x-" + WqDateString(0, 3) + "-1.ips");
  EXPECT_NE(access("/tmp/should-not-exist-orvane", F_OK), 0);
  std::string text = read(r.logfile());
  EXPECT_EQ(text.substr(0, 13), "{\"incident\":\"");
  EXPECT_NE(text.find("\"problem_type\":\"crash\",\"name\":\"demo_.._x\""), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "hello\n");
  struct stat st;
  ASSERT_EQ(stat(host(r.logfile()).c_str(), &st), 0);
  // The umask applies to open() too, so this holds under one such as 022 that clears none of the
  // 0640 bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ReportFiles, DefaultDirectoryAndSettings) {
  write("/preferences.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>d</key><dict>"
        "<key>b</key><true/><key>n</key><integer>7</integer></dict></dict></plist>");
  write("/tasking.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>t</key><dict>"
        "<key>kernel</key><false/></dict></dict></plist>");
  bool found = false;
  EXPECT_TRUE(DilytPreferencesGetBoolValue("b", "d", &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(DilytPreferencesGetIntegerValue("n", "d", &found), 7);
  // The return value alone cannot tell a missing key from a stored false, so found is what counts.
  DilytPreferencesGetBoolValue("missing", "d", &found);
  EXPECT_FALSE(found);
  ASSERT_TRUE(DilytPreferencesSetValue("day", Value(19000), "com.x"));
  EXPECT_EQ(DilytPreferencesGetIntegerValue("day", "com.x", &found), 19000);
  Value t = DilytGetDATaskingValue("t");
  ASSERT_TRUE(t.is_dict());
  EXPECT_FALSE(t.as_dict().get("kernel")->as_bool());
  EXPECT_TRUE(DilytGetDATaskingValue("none").is_null());

  TextReport r;
  ASSERT_TRUE(r.saveToDir(nullptr));
  // rfind() with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.logfile().rfind(std::string(kDefaultReportDir) + "/", 0), 0u);
}

}  // namespace
}  // namespace orv::report
