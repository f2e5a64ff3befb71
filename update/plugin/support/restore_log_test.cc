// The restore log's report (scrub rules, header, file, owner) and the own restore log's
// states. The own log's state and the daemon's log ring are process-wide: those tests run in
// forked children.
#include "update/plugin/support/restore_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/in_child.h"
#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/testing/log_ring.h"

namespace {

namespace fs = std::filesystem;

// Takes the text by value so that ScrubLog can overwrite this copy in place through data(), which
// is writable and NUL-terminated. The size is passed separately, so bytes after an embedded NUL
// are scrubbed too.
std::string Scrubbed(std::string text, const char* serial = nullptr) {
  EXPECT_TRUE(suvel::ScrubLog(text.data(), text.size(), serial));
  return text;
}

// A rule may not move any byte outside its match, so each row compares both the text and its size.
// In the first row the 37-character match takes a 31-character replacement, and six ">" fill the
// rest. In the ecid row the match includes the comma, so the comma is overwritten as well. In the
// 41-digit row the match stops after 40 digits and the trailing 9 survives.
TEST(ScrubRules, EachKeepsTheLengthAndHidesTheIdentifier) {
  const std::string hex40 = "0123456789abcdef0123456789ABCDEF01234567";
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  } cases[] = {
      {"37-character added line", "'abcdefghijklmnopqrst' has been added",
       "'<<File name>>' has been added >>>>>>"},
      {"40 hexadecimal digits", "id " + hex40 + " end",
       "id <<<<<<<<<<<<<<<<<<UDID>>>>>>>>>>>>>>>>>> end"},
      {"41 hexadecimal digits keep the last", "id " + hex40 + "9 end",
       "id <<<<<<<<<<<<<<<<<<UDID>>>>>>>>>>>>>>>>>>9 end"},
      {"4-digit ecid cut to the match", "x ecid=0x1a2b, y", "x ecid=0xXXXXX y"},
      {"18 characters at a word's end", "key: ABCDEFGHIJKLMNOPQR end",
       "keyXXXX>>>>>>>>>>>>>>>> end"},
      {"18 characters inside a longer word", "key: ABCDEFGHIJKLMNOPQRS end",
       "key: ABCDEFGHIJKLMNOPQRS end"},
      {"fifteen digits", "imei 123456789012345 z", "imei <<<<<IMEI>>>>>> z"},
      {"not on the list",
       "verify_callback: '/System/Library/x.dylib' did not verify and is not on the exception "
       "list.",
       "verify_callback: '<<File name>>' did not verify and is not on the exception list."
       ">>>>>>>>>>"},
      {"on the list", "'/usr/lib/libz.dylib' is on the exception list",
       "'<<File name>>' is on the exception list>>>>>>"},
      {"baseband serial to the line's end", "BbSNUM = 0x12\nnext", "\"BbSNUM\"} = 0\nnext"},
      {"non-printable bytes", std::string("a\x01\x7f\x80 \t\nb", 8), "a... \t\nb"},
  };
  // The label goes into each failure message, since all rows share the same two expectations.
  for (const Case& c : cases) {
    const std::string got = Scrubbed(c.in);
    EXPECT_EQ(got, c.out) << c.label;
    EXPECT_EQ(got.size(), c.in.size()) << c.label;
  }
}

// The twelve-character serial becomes twelve "X" in lower and upper case alike. The full stop
// after the second one stays, so only the serial itself is overwritten.
TEST(ScrubRules, SerialNumberInAnyCaseAndTextAfterANulByte) {
  EXPECT_EQ(Scrubbed("sn c39abc123xyz and C39ABC123XYZ.", "C39ABC123XYZ"),
            "sn XXXXXXXXXXXX and XXXXXXXXXXXX.");
  // A NUL byte inside the log does not end the scrubbing: it becomes "." like any other.
  const std::string in = std::string("a\0b ", 4) + "imei 123456789012345";
  EXPECT_EQ(Scrubbed(in), "a.b imei <<<<<IMEI>>>>>>");
}

// Calls the substitution directly, without the rule list, to pin down its three outcomes: a
// shorter replacement is filled up, a longer one is cut, and no match counts as success with the
// text untouched.
TEST(RegexSubstitution, EndOfWordBracketCompilesAndBadPatternFails) {
  // As the rule is written: the host library would refuse it (REG_ECTYPE).
  char text[] = "a- 0123456789abcdefgh b";
  // The match is "- " plus 18 characters, 20 in all, so "XXXX" is followed by sixteen ">". The
  // word must end right after the eighteenth character, which the space before "b" provides.
  EXPECT_EQ(_KxRRegexSubstitution(text, "[:-] [a-zA-Z0-9]{18}[[:>:]]", "XXXX"), 0);
  EXPECT_STREQ(text, "aXXXX>>>>>>>>>>>>>>>> b");
  char same[] = "no match here";
  EXPECT_EQ(_KxRRegexSubstitution(same, "[0-9]{15}", "N"), 0);
  EXPECT_STREQ(same, "no match here");
  char longer[] = "ab ab";
  // Both matches are two characters long, so "WXYZ" shrinks to "WX" each time. Two hits in one
  // text also show that matching goes on after the first.
  EXPECT_EQ(_KxRRegexSubstitution(longer, "ab", "WXYZ"), 0);  // cut to the match
  EXPECT_STREQ(longer, "WX WX");
  // Runs in a child because the failure is checked through the process-wide log ring. The distinct
  // exit values tell a wrong result (1) from a missing message (2).
  ASSERT_TRUE(orv::testing::finishes_in_child(
      [] {
        tolvar_set_syslog_flush_msgs(false);
        char t[] = "x";
        if (_KxRRegexSubstitution(t, "a[", "b") != -1) return 1;
        return suvel::testing::LogRing().find("unable to compile regex 'a[': ") != std::string::npos
                   ? 0
                   : 2;
      },
      std::chrono::seconds(60)));
}

// Gives each test its own root directory, onto which host() maps device paths. The parent lays out
// files before the child runs and may inspect them afterwards, since the file system is shared;
// log messages and the own log's state exist only in the child, so they must be checked there.
class RestoreLogTest : public orv::testing::TempRootTest {
 protected:
  RestoreLogTest() : TempRootTest("suvel_rlog") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // The report directory has to be there before a submit, and Reports() iterates it without
    // checking that it exists.
    fs::create_directories(host(kFaultlogs));
    Capabilities(
        "<key>SerialNumber</key><string>C39ABC123XYZ</string>"
        "<key>BuildVersion</key><string>15A100</string>");
    tolvar_set_syslog_flush_msgs(false);
  }
  // Replaces the whole capabilities file, so a test drops a key by calling this again without it.
  // The serial number and build version that end up in a report come from here.
  void Capabilities(const std::string& entries) const {
    write("/capabilities.plist", "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
  }
  static bool InChild(const std::function<int()>& fn) {
    return orv::testing::finishes_in_child(fn, std::chrono::seconds(60));
  }
  // Searches the ring of the calling process. Call it inside the child that produced the message;
  // the parent would not see it.
  static bool Logged(const std::string& text) {
    return suvel::testing::LogRing().find(text) != std::string::npos;
  }
  // The reports in the Faultlogs directory (host paths).
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(host(kFaultlogs))) out.push_back(e.path());
    return out;
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before a child reads them. An existing file is truncated.
  void WriteBytes(const std::string& device_path, const std::string& bytes) const {
    std::ofstream(host(device_path), std::ios::binary) << bytes;
  }
  // This is the data mount "/mnt1" followed by SUVEL_FAULTLOGS_DIRECTORY; the tests pass the same
  // "/mnt1" as data_mount, and the two must stay in step.
  static constexpr const char* kFaultlogs = "/mnt1/var/mobile/Library/Logs/Faultlogs";
  static constexpr const char* kLog = "/mnt1/restore.log";
};

// Follows one complete submit. The passwd entry uses 601 and 602, different from each other and
// from the 501 default, so the owner check proves that the user was looked up and that uid and gid
// are not swapped.
TEST_F(RestoreLogTest, ReportWithAnErrorHeaderBodyOwnerAndLogRemoved) {
  fs::create_directories(host("/etc"));
  write("/etc/passwd", "root:x:0:0::/:/bin/sh\nmobile:x:601:602::/var/mobile:/bin/sh\n");
  // One line for each scrubbing stage: the serial in lower case, a text that a rule matches, and a
  // control byte.
  WriteBytes(kLog, "line one c39abc123xyz\n'abcdefghijklmnopqrst' has been added\n\x01\n");
  ASSERT_TRUE(InChild([&] {
    auto target = orv::yk::str("15B200");
    YkErrorRef e = _create_error_internal(kYkErrorDomainZupkit, 3, nullptr, target.get(), "boom");
    const time_t before = time(nullptr);
    const int rc = submitRestoreLogFile(e, kLog, "/mnt1");
    // The test still holds its reference to the error after the submit, so it releases it here,
    // before any early return.
    YkRelease(e);
    if (rc != 0) return 1;
    auto r = Reports();
    if (r.size() != 1) return 2;
    const std::string name = fs::path(r[0]).filename();
    // "OTAUpdate-%F-%H-%M-%S.ips", local time of the call.
    struct tm tm;
    localtime_r(&before, &tm);
    char stamp[64];
    strftime(stamp, sizeof stamp, "OTAUpdate-%F-", &tm);
    // Only the date part is compared, because the clock may tick between the time taken above and
    // the one the report is named after.
    EXPECT_EQ(name.rfind(stamp, 0), 0u) << name;
    // Every field of the time stamp is zero-padded, so the name has the same length at any time
    // and a sample name can stand for it.
    EXPECT_EQ(name.size(), std::string("OTAUpdate-2017-03-01-14-05-09.ips").size()) << name;
    std::stringstream ss;
    ss << std::ifstream(r[0]).rdbuf();
    // Both version keys carry BuildVersion, the payload version is the error's target "15B200",
    // and restore_error is its code 3 as a string. The header is not scrubbed away and ends in a
    // newline before the log's own text.
    EXPECT_EQ(ss.str(),
              "{\"melodek_version\":\"15A100\",\"os_version\":\"15A100\","
              "\"restore_payload_version\":\"15B200\",\"restore_type\":\"OTAUpdate\","
              "\"name\":\"CorvelRestore\",\"bug_type\":\"183\",\"restore_error\":\"3\"}\n"
              "line one XXXXXXXXXXXX\n'<<File name>>' has been added >>>>>>\n.\n");
    struct stat st;
    if (stat(r[0].c_str(), &st) != 0) return 3;
    EXPECT_EQ(st.st_uid, 601u);
    EXPECT_EQ(st.st_gid, 602u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(host(kLog)));
    EXPECT_TRUE(
        Logged("Trying to write faultlogs log file /mnt1/var/mobile/Library/Logs/"
               "Faultlogs/OTAUpdate-"));
    // A failed EXPECT is recorded only in the child's copy of the test state, so it has to be
    // turned into a non-zero result for the parent to notice.
    return ::testing::Test::HasFailure() ? 4 : 0;
  }));
}

// Leaves out everything optional: no error, no BuildVersion, no passwd file. The serial number has
// to stay, because a submit fails without it.
TEST_F(RestoreLogTest, NoErrorGivesMinusOneAndUnknownAndMobileDefaults) {
  Capabilities("<key>SerialNumber</key><string>C39ABC123XYZ</string>");
  WriteBytes(kLog, "text\n");
  ASSERT_TRUE(InChild([&] {
    if (submitRestoreLogFile(nullptr, kLog, "/mnt1") != 0) return 1;
    auto r = Reports();
    if (r.size() != 1) return 2;
    std::stringstream ss;
    ss << std::ifstream(r[0]).rdbuf();
    EXPECT_EQ(ss.str(),
              "{\"melodek_version\":\"Unknown\",\"os_version\":\"Unknown\","
              "\"restore_payload_version\":\"Unknown\",\"restore_type\":\"OTAUpdate\","
              "\"name\":\"CorvelRestore\",\"bug_type\":\"183\",\"restore_error\":\"-1\"}\n"
              "text\n");
    struct stat st;
    stat(r[0].c_str(), &st);
    EXPECT_EQ(st.st_uid, 501u);  // no /etc/passwd: the device's own "mobile"
    return ::testing::Test::HasFailure() ? 3 : 0;
  }));
}

// Checks both sides of the boundary: exactly 1048576 bytes is accepted, one byte more is refused
// by the reader and therefore by the submit as well.
TEST_F(RestoreLogTest, SizeLimit) {
  struct Case {
    size_t size;
    int rc;
    bool report;
  } cases[] = {{1048576, 0, true}, {1048577, -1, false}};
  for (const Case& c : cases) {
    // Clears the first round's report, so that the count of zero in the second round means
    // something.
    for (const std::string& r : Reports()) fs::remove(r);
    // Text no rule matches: the size alone decides.
    std::string text(c.size, 'z');
    for (size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
    WriteBytes(kLog, text);
    ASSERT_TRUE(InChild([&] {
      char* b = nullptr;
      const int read_rc = checkForRestoreLogFile(kLog, &b);
      // strlen reaching the full size shows that the whole log was read and that the terminator
      // sits right behind it.
      if (read_rc == 0 && strlen(b) != c.size) return 1;
      free(b);
      if (read_rc != c.rc) return 2;
      if (submitRestoreLogFile(nullptr, kLog, "/mnt1") != c.rc) return 3;
      if (c.rc != 0 && !Logged("restore log is suspiciously large - ignoring\n")) return 4;
      return 0;
    })) << c.size;
    EXPECT_EQ(Reports().size(), c.report ? 1u : 0u) << c.size;
    EXPECT_EQ(fs::exists(host(kLog)), !c.report) << c.size;
    if (c.report) {
      // The header takes 175 bytes here, newline included, with "15A100" twice, "Unknown" as
      // payload version and "-1" as error. Scrubbing keeps the length, so the rest equals the
      // log's size. Changing a header key or value changes this number.
      EXPECT_EQ(fs::file_size(Reports()[0]), c.size + 175) << c.size;
    }
  }
}

// An empty dictionary gives no serial number. The submit then stops rather than write a log whose
// serial could not be removed, and the log stays in place.
TEST_F(RestoreLogTest, NoSerialAnswerEndsTheReport) {
  Capabilities("");
  WriteBytes(kLog, "text\n");
  ASSERT_TRUE(InChild([&] {
    if (submitRestoreLogFile(nullptr, kLog, "/mnt1") != -1) return 1;
    return Logged("failed to query device serial number\n") ? 0 : 2;
  }));
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(fs::exists(host(kLog)));
}

// Covers the input side first, then the output side. The log path is emptied between the steps,
// since each one creates a different kind of file there.
TEST_F(RestoreLogTest, LinksAndOtherFilesAreRefused) {
  // The log itself a link to a file the report would disclose, or a FIFO (a read would
  // wait for a writer for ever).
  write("/secret", "secret text\n");
  fs::create_symlink(host("/secret"), host(kLog));
  ASSERT_TRUE(InChild([&] {
    char* b = nullptr;
    if (checkForRestoreLogFile(kLog, &b) != -1) return 1;
    return submitRestoreLogFile(nullptr, kLog, "/mnt1") == -1 ? 0 : 2;
  }));
  fs::remove(host(kLog));
  // A hard link to it: the report would disclose it too.
  fs::create_hard_link(host("/secret"), host(kLog));
  ASSERT_TRUE(InChild([&] {
    char* b = nullptr;
    return checkForRestoreLogFile(kLog, &b) == -1 ? 0 : 1;
  }));
  fs::remove(host(kLog));
  ASSERT_EQ(mkfifo(host(kLog).c_str(), 0644), 0);
  ASSERT_TRUE(InChild([&] {
    char* b = nullptr;
    return checkForRestoreLogFile(kLog, &b) == -1 ? 0 : 1;
  }));
  fs::remove(host(kLog));
  // Has to come before the links are planted below, because Reports() would count those too.
  EXPECT_TRUE(Reports().empty());

  // Links planted at the report's names for the next seconds: never written through.
  WriteBytes(kLog, "text\n");
  const time_t now = time(nullptr);
  // The report is named after the second in which it is written, which the test cannot know in
  // advance. Ten consecutive names leave the child time to start and still hit a planted one.
  for (int i = 0; i < 10; i++) {
    const time_t t = now + i;
    struct tm tm;
    localtime_r(&t, &tm);
    char name[64];
    strftime(name, sizeof name, "/OTAUpdate-%F-%H-%M-%S.ips", &tm);
    // Symbolic links for the even seconds, hard links for the odd ones.
    const std::string at = host(std::string(kFaultlogs) + name);
    if (i % 2 == 0)
      fs::create_symlink(host("/secret"), at);
    else
      fs::create_hard_link(host("/secret"), at);
  }
  ASSERT_TRUE(InChild([&] {
    if (submitRestoreLogFile(nullptr, kLog, "/mnt1") != -1) return 1;
    return Logged("failed to create /mnt1/var/mobile/Library/Logs/Faultlogs/OTAUpdate-") ? 0 : 2;
  }));
  EXPECT_EQ(read("/secret"), "secret text\n");
  struct stat st;
  ASSERT_EQ(stat(host("/secret").c_str(), &st), 0);
  // The report's owner is set to "mobile" after opening. An unchanged owner on the target shows
  // that the refusal came before that step, not just before the write.
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(fs::exists(host(kLog)));  // kept for a later attempt
}

// The hook is set inside the child, so it ends with that process and cannot reach other tests. The
// missing "found restore log" message shows that the read stopped at the size query.
TEST_F(RestoreLogTest, FailedSizeQueryEndsTheRead) {
  WriteBytes(kLog, "text\n");
  ASSERT_TRUE(InChild([&] {
    suvel::FailRestoreLogStatForTest(true);
    char* b = nullptr;
    if (checkForRestoreLogFile(kLog, &b) != -1) return 1;
    if (Logged("found restore log")) return 2;
    return Logged("fstat on restore log failed: ") ? 0 : 3;
  }));
}

// Walks the state through -1, a descriptor, -2 and a descriptor again. The steps build on each
// other, so their order matters, and the child's exit value names the step that failed.
TEST_F(RestoreLogTest, OwnLogStates) {
  ASSERT_TRUE(InChild([&] {
    const std::string file = host("/private/var/Zupkit/restore.log");
    if (suvel::RestoreLogStateForTest() != -1 || isRestoreLogOpen()) return 1;
    const int fd = openRestoreLogFile(0);
    // A second open returns the same descriptor instead of opening the file again.
    if (fd < 0 || !isRestoreLogOpen() || openRestoreLogFile(0) != fd) return 2;
    struct stat st;
    if (stat(host("/private/var/Zupkit").c_str(), &st) != 0 || (st.st_mode & 0777) != 0755)
      return 3;
    if (stat(file.c_str(), &st) != 0 || (st.st_mode & 0777) != 0644) return 4;
    if (writeToRestoreLogFile("one\n", 4) != 4) return 5;
    if (closeRestoreLogFile() != -2 || isRestoreLogOpen()) return 6;
    if (closeRestoreLogFile() != -2) return 7;  // nothing open: the state value
    // The result is -1 although the state value is -2: callers get the plain failure value, not
    // the state.
    if (openRestoreLogFile(0) != -1) return 8;  // closed: only a forced open reopens
    if (openRestoreLogFile(1) < 0) return 9;
    if (writeToRestoreLogFile("two\n", 4) != 4) return 10;
    closeRestoreLogFile();
    // Both lines are present, so the forced reopen appended to the file and did not truncate it.
    return read("/private/var/Zupkit/restore.log") == "one\ntwo\n" ? 0 : 11;
  }));
}

// Needs a file that cannot be opened for writing but can be deleted. Deleting depends on the
// directory's permissions, not the file's, which makes that combination possible.
TEST_F(RestoreLogTest, OwnLogRefusedIsDeletedAndOpenedAgain) {
  fs::create_directories(host("/private/var/Zupkit"));
  write("/private/var/Zupkit/restore.log", "old\n");
  const std::string file = host("/private/var/Zupkit/restore.log");
  ASSERT_TRUE(InChild([&] {
    // Permission bits do not stop root, so a root child must first become an ordinary user.
    // Otherwise the open would succeed at once and the retry would go untested.
    if (geteuid() == 0) {
      // A user who may not write the file but may replace it in its directory.
      const uid_t nobody = 65534;
      // The unprivileged user needs search permission on every directory above the root, or the
      // path could not be reached at all.
      for (std::string p = root_; !p.empty() && p != "/"; p = fs::path(p).parent_path())
        chmod(p.c_str(), 0755);
      for (const char* d : {"/private", "/private/var", "/private/var/Zupkit"})
        if (chmod(host(d).c_str(), 0755) != 0) return 1;
      if (chown(host("/private/var/Zupkit").c_str(), nobody, nobody) != 0) return 2;
      // The group has to change first: after setuid the process no longer has the right to change
      // it.
      if (setgid(nobody) != 0 || setuid(nobody) != 0) return 3;
    } else if (chmod(file.c_str(), 0444) != 0) {
      return 4;
    }
    const int fd = openRestoreLogFile(0);
    if (fd < 0) return 5;
    if (writeToRestoreLogFile("new\n", 4) != 4) return 6;
    closeRestoreLogFile();
    // Only "new" is left. Had the old file been opened after all, append mode would have kept
    // "old" in front of it.
    return read("/private/var/Zupkit/restore.log") == "new\n" ? 0 : 7;
  }));
}

// A link is refused for a reason other than EACCES or EPERM, so the delete-and-retry path does not
// apply. The state becomes -2, which means later unforced opens fail without another attempt.
TEST_F(RestoreLogTest, OwnLogThroughALinkIsRefused) {
  fs::create_directories(host("/private/var/Zupkit"));
  write("/target", "kept\n");
  fs::create_symlink(host("/target"), host("/private/var/Zupkit/restore.log"));
  ASSERT_TRUE(InChild([&] {
    if (openRestoreLogFile(0) != -1) return 1;
    if (suvel::RestoreLogStateForTest() != -2) return 2;
    return Logged("Could not open '/private/var/Zupkit/restore.log': ") ? 0 : 3;
  }));
  // Checked in the parent after the child has ended: nothing was written through the link.
  EXPECT_EQ(read("/target"), "kept\n");
}

}  // namespace
