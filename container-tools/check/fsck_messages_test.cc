// Report messages: exact plain and GUI texts, XML that Python's plistlib reads message by
// message, the log copy, questions and the long-text path.
#include "container-tools/check/fsck_messages.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Shared by all contexts in this file. The constructor of Ctx empties it, so a test must build its
// context before it prints what it wants to find here.
std::string g_log;
void CaptureLog(msg_ctx*, const char* text) { g_log += text; }

// A context whose default writer prints into a temporary file.
struct Ctx {
  msg_ctx* ctx = msgCreate();
  FILE* out = tmpfile();
  explicit Ctx(int style, int answer = 0) {
    g_log.clear();
    // msgCreate loads the base rows only; the 2xx and 3xx numbers need this call.
    msgAddMessages(ctx, fsck_velk_messages);
    msgSetStream(ctx, out);
    msgSetLogWriter(ctx, CaptureLog);
    msgSetOutputStyle(ctx, style);
    msgSetAnswerMode(ctx, answer);
  }
  ~Ctx() {
    // The context still points to the stream, so it goes first.
    msgDestroy(ctx);
    fclose(out);
  }
  std::string Out() {
    // Moving from writing to reading on one stream needs a flush or a reposition in between.
    // Because of the rewind, each call returns everything printed so far, not just the newest
    // text.
    fflush(out);
    rewind(out);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
};

TEST(FsckMessages, PlainTextsGoToLogAndOutput) {
  struct Row {
    uint32_t number;
    const char* arg;
    const char* want;
  } rows[] = {
      {104, "/dev/disk0s1", "** The volume /dev/disk0s1 appears to be OK.\n"},
      {101, nullptr, "** Checking volume.\n"},
      {113, "/a/b", "   File/folder /a/b may be damaged.\n"},
      {118, "velkverify", "   Executing velkverify (version velkverify).\n"},
      {203, nullptr, "** Checking the object map.\n"},
      {310, nullptr, "   Space Verification failed.\n"},
  };
  for (const Row& r : rows) {
    Ctx c(fsckOutputPlain);
    // The argument is passed twice because 118 takes two strings, which is why "velkverify" also
    // appears as the version. Formats with fewer conversions ignore the surplus, including the
    // null pointers.
    ASSERT_EQ(fsckPrint(c.ctx, r.number, r.arg, r.arg), 0);
    EXPECT_EQ(c.Out(), r.want) << r.number;
    EXPECT_EQ(g_log, r.want) << r.number;
  }
}

TEST(FsckMessages, TypeOneGoesToLogOnlyAndProgressIsQuietInPlain) {
  Ctx c(fsckOutputPlain);
  EXPECT_EQ(fsckPrint(c.ctx, 99, "free form %d|%s", 7, "x"), 0);
  EXPECT_EQ(g_log, "free form 7|x");
  EXPECT_EQ(c.Out(), "");
  // Emptied so that the last check sees only what the progress message adds, which is nothing.
  g_log.clear();
  EXPECT_EQ(fsckPrint(c.ctx, 119, 50), 0);
  EXPECT_EQ(c.Out(), "");
  EXPECT_EQ(g_log, "");
}

TEST(FsckMessages, GuiLines) {
  Ctx c(fsckOutputGUI);
  fsckPrint(c.ctx, 104, "/dev/disk0s1");
  fsckPrint(c.ctx, 115, "vol", 3);
  // Leaves the single line "(50 %)" in the output and no trace in the log, so the log below has
  // three lines for four messages.
  fsckPrint(c.ctx, 119, 50);
  fsckPrint(c.ctx, 301);
  EXPECT_EQ(c.Out(),
            "(S,\"The volume %1$@ appears to be OK.\",1)\n/dev/disk0s1\n"
            "(E,\"The volume %1$@ could not be repaired after %2$@ attempts.\",2)\nvol\n3\n"
            "(50 %)\n"
            "(E,\"Container superblock is invalid.\",0)\n");
  // The log still gets the plain form.
  EXPECT_EQ(g_log,
            "** The volume /dev/disk0s1 appears to be OK.\n"
            "** The volume vol could not be repaired after 3 attempts.\n"
            "   Container superblock is invalid.\n");
}

// Compares the whole text, tabs and line ends included, so any change to the layout in PrintXml
// shows up here.
TEST(FsckMessages, XmlExactForm) {
  Ctx c(fsckOutputXML);
  fsckPrint(c.ctx, 104, "/dev/disk0s1");
  EXPECT_EQ(c.Out(),
            "<plist version=\"1.0\">\n"
            "\t<dict>\n"
            "\t\t<key>fsck_msg_type</key> <string>SUCCESS</string>\n"
            "\t\t<key>fsck_verbosity</key> <integer>0</integer>\n"
            "\t\t<key>fsck_msg_number</key> <integer>104</integer>\n"
            "\t\t<key>fsck_msg_string</key> <string>The volume %1$@ appears to be OK.</string>\n"
            "\t\t<key>parameters</key>\n"
            "\t\t<array>\n"
            "\t\t\t<dict><key>volumename</key> <string>/dev/disk0s1</string></dict>\n"
            "\t\t</array>\n"
            "\t</dict>\n"
            "</plist>\n");
}

// Writes several messages in XML style, including arguments with markup characters, and
// reads them back with plistlib, one property list per message.
TEST(FsckMessages, XmlParsesWithPlistlibMessageByMessage) {
  Ctx c(fsckOutputXML);
  // The markup characters sit in the arguments; unescaped, "a<b>&c" would not parse as XML.
  fsckPrint(c.ctx, 104, "/tmp/a<b>&c");
  fsckPrint(c.ctx, 115, "v&l", 3);
  fsckPrint(c.ctx, 118, "velk<verify>", "1&2");
  fsckPrint(c.ctx, 119, 42);
  fsckPrint(c.ctx, 116, "/lost+found");
  fsckPrint(c.ctx, 202);
  std::string xml = c.Out();
  char path[] = "/tmp/fsck_xml_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
  close(fd);
  std::string script =
      "import plistlib,sys,json\n"
      "data=open(sys.argv[1],'rb').read()\n"
      "parts=[p+b'</plist>\\n' for p in data.split(b'</plist>\\n') if p.strip()]\n"
      "out=[]\n"
      "for p in parts:\n"
      "  d=plistlib.loads(p)\n"
      "  out.append([d.get('fsck_msg_type'),d.get('fsck_msg_number'),d.get('fsck_verbosity'),"
      "d.get('fsck_msg_string'),d.get('parameters')])\n"
      "print(json.dumps(out))\n";
  // The quoted PYEOF keeps the shell from expanding anything in the script, so the backslash
  // sequences reach Python as written. The path after the closing quote becomes sys.argv[1].
  std::string cmd = "/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + script + "PYEOF\n)\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
  // A part that does not parse raises an exception in Python and makes the exit status nonzero.
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  // null stands for a key that is absent: progress has no number, verbosity or text, and 202 has
  // no parameters.
  EXPECT_EQ(got,
            "[[\"SUCCESS\", 104, 0, \"The volume %1$@ appears to be OK.\", "
            "[{\"volumename\": \"/tmp/a<b>&c\"}]], "
            "[\"FAIL\", 115, 0, \"The volume %1$@ could not be repaired after %2$@ attempts.\", "
            "[{\"volumename\": \"v&l\"}, 3]], "
            "[\"INFORMATION\", 118, 1, \"Executing %1$@ (version %2$@).\", "
            "[\"velk<verify>\", \"1&2\"]], "
            "[\"PROGRESS\", null, null, null, [42]], "
            "[\"REPAIR\", 116, 0, \"Look for missing items in %1$@ directory.\", "
            "[{\"directory\": \"/lost+found\"}]], "
            "[\"VERIFY\", 202, 0, \"Checking the space manager.\", null]]\n");
}

TEST(FsckMessages, SilentStylePrintsNothing) {
  Ctx c(fsckOutputSilent);
  EXPECT_EQ(fsckPrint(c.ctx, 104, "x"), 0);
  EXPECT_EQ(c.Out(), "");
}

TEST(FsckMessages, SilentAndUnknownStylesStillWriteTheLogCopy) {
  // 0 and 7 match no case in fsckPrint, so they must behave like the silent style.
  for (int style : {static_cast<int>(fsckOutputSilent), 0, 7}) {
    Ctx c(style);
    EXPECT_EQ(fsckPrint(c.ctx, 104, "/dev/disk0s1"), 0) << style;
    EXPECT_EQ(fsckPrint(c.ctx, 99, "free %d\n", 3), 0) << style;
    EXPECT_EQ(fsckPrint(c.ctx, 119, 50), 0) << style;
    EXPECT_EQ(c.Out(), "") << style;
    // The newline after "free 3" comes from the caller's own format, while the one after "OK." is
    // added by the plain printer. Progress adds nothing.
    EXPECT_EQ(g_log, "** The volume /dev/disk0s1 appears to be OK.\nfree 3\n") << style;
  }
}

TEST(FsckMessages, NoContext) {
  EXPECT_EQ(fsckPrint(nullptr, 104, "x"), -1);
  EXPECT_EQ(msgAskYesNo(nullptr, "q? "), -1);
  EXPECT_EQ(msgGetType(nullptr, 104), 0u);
  EXPECT_EQ(msgSetLogWriter(nullptr, nullptr), -1);
  EXPECT_EQ(msgGetOutputStyle(nullptr), -1);
}

TEST(FsckMessages, TypesAndTables) {
  Ctx c(fsckOutputPlain);
  EXPECT_EQ(msgGetType(c.ctx, 104), 4u);
  EXPECT_EQ(msgGetType(c.ctx, 310), 6u);
  EXPECT_EQ(msgGetType(c.ctx, 500), 0u);
  EXPECT_STREQ(msgTypeName(7), "DAMAGEINFO");
  EXPECT_STREQ(msgTypeName(42), "UNKNOWN");
  // Without the container rows the driver's numbers are unknown.
  msg_ctx* base = msgCreate();
  // This context comes straight from msgCreate, without the rows that Ctx adds.
  EXPECT_EQ(msgFind(base, 201), nullptr);
  EXPECT_NE(msgFind(base, 119), nullptr);
  msgDestroy(base);
}

TEST(FsckMessagesDeathTest, UnknownNumberStops) {
  Ctx c(fsckOutputPlain);
  // Either text is accepted, so the test holds with and without NDEBUG: the line on standard error
  // is printed before the assert.
  EXPECT_DEATH(fsckPrint(c.ctx, 4242), "msg != NULL|no message number");
}

TEST(FsckMessages, QuestionsByAnswerMode) {
  {
    Ctx c(fsckOutputPlain, fsckAnswerNo);
    EXPECT_EQ(msgAskYesNo(c.ctx, "Repair %s? ", "it"), 0);
    EXPECT_EQ(c.Out(), "Repair it? NO\n");
  }
  {
    Ctx c(fsckOutputPlain, fsckAnswerYes);
    EXPECT_EQ(msgAskYesNo(c.ctx, "Repair? "), 1);
    EXPECT_EQ(c.Out(), "Repair? YES\n");
  }
  for (int style : {fsckOutputGUI, fsckOutputXML}) {
    Ctx ask(style, fsckAnswerAsk), no(style, fsckAnswerNo), yes(style, fsckAnswerYes);
    EXPECT_EQ(msgAskYesNo(ask.ctx, "q? "), -1);
    EXPECT_EQ(msgAskYesNo(no.ctx, "q? "), 0);
    EXPECT_EQ(msgAskYesNo(yes.ctx, "q? "), 1);
    // In ask mode these styles neither write the question nor read standard input, so the test
    // can't block here.
    EXPECT_EQ(ask.Out(), "");
  }
}

// Asking reads standard input: swap it for a file with the given lines.
int AskWithInput(const std::string& input, std::string* out) {
  FILE* in = tmpfile();
  fputs(input.c_str(), in);
  rewind(in);
  FILE* saved = stdin;
  stdin = in;
  Ctx c(fsckOutputPlain, fsckAnswerAsk);
  int r = msgAskYesNo(c.ctx, "fix? ");
  *out = c.Out();
  // Put back before the file is closed, so that stdin never refers to a closed stream.
  stdin = saved;
  fclose(in);
  return r;
}

TEST(FsckMessages, QuestionsReadStandardInput) {
  std::string out;
  EXPECT_EQ(AskWithInput("yes\n", &out), 1);
  EXPECT_EQ(out, "fix? ");
  // "maybe" is no answer, so the question is written a second time before "N" is read.
  EXPECT_EQ(AskWithInput("maybe\nN\n", &out), 0);
  EXPECT_EQ(out, "fix? fix? ");
  // End of input: ten retries, then "no".
  EXPECT_EQ(AskWithInput("", &out), 0);
  std::string want;
  for (int i = 0; i < 11; i++) want += "fix? ";
  EXPECT_EQ(out, want + "\n");
}

// 991 characters of name make a line of exactly 1024 characters.
TEST(FsckMessages, LongTextsAreWrittenWhole) {
  Ctx c(fsckOutputPlain);
  // The fixed text around the name is 33 characters with the newline, so 990, 991 and 992 give
  // lines of 1023, 1024 and 1025 characters.
  for (size_t len : {1000u, 990u, 991u, 992u, 5000u}) {
    std::string name(len, 'v');
    c.Out();
    fflush(c.out);
    // One file serves all lengths. Without the truncation a shorter line, such as 990 after 1000,
    // would be followed by the tail of the previous one; the rewind makes writing start at the
    // beginning again.
    ftruncate(fileno(c.out), 0);
    rewind(c.out);
    g_log.clear();
    fsckPrint(c.ctx, 104, name.c_str());
    std::string want = "** The volume " + name + " appears to be OK.\n";
    EXPECT_EQ(c.Out(), want) << len;
    EXPECT_EQ(g_log, want) << len;
  }
}

}  // namespace
