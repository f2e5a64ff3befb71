// Parsers and helpers of the command line and the property-list utilities.
#include "imaging/restore/cmdline.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "imaging/restore/messages.h"
#include "imaging/restore/plist_utils.h"
#include "imaging/restore/restore.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {
namespace {

TEST(CommandLine, SizesScaleAndRefuseOverflow) {
  struct Case {
    const char* text;
    bool ok;
    int64_t bytes;
  } cases[] = {
      {"10b", true, 5120},
      {"4096", true, 4096},
      {"1g", true, 1073741824},
      {"12abc", true, 12},
      {"3G", true, 3221225472LL},
      {"8k", true, 8192},
      {"", false, 0},
      {"99999999999g", false, 0},
      {"x", true, 0},
      {"5000000000", true, 5000000000LL},
  };
  for (const auto& c : cases) {
    int64_t b = -1;
    EXPECT_EQ(ParseSizeArgument(c.text, &b), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(b, c.bytes) << c.text;
    }
  }
  EXPECT_EQ(ParseFormatName("hfs+"), 1);
  EXPECT_EQ(ParseFormatName("HFSX"), 2);
  EXPECT_EQ(ParseFormatName("FAT"), -1);
}

TEST(CommandLine, TableHasEveryRowOnce) {
  int verbs = 0;
  for (int i = 0; i < kOptionCount; i++) {
    for (int j = i + 1; j < kOptionCount; j++)
      EXPECT_STRNE(kOptionTable[i].long_name, kOptionTable[j].long_name);
    if (kOptionTable[i].verb_row) verbs++;
  }
  EXPECT_EQ(verbs, 14);
}

TEST(CommandLine, FreezeOptionBecomesTheTarget) {
  pid_t pid = fork();
  if (pid == 0) {  // the parser ends the process on errors: run it in a child
    const char* argv[] = {"blockcast", "--freeze", "/dev/disk2", "--testsize", "1g", nullptr};
    Options o;
    int verb = ParseCommandLine(5, const_cast<char**>(argv), &o);
    bool ok = verb == kVerbFreeze && o.count("target") && !o.count("freeze") &&
              o["target"].url.path == "/dev/disk2" && o["testsize"].number == 1073741824;
    _exit(ok ? 0 : 3);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(PlistUtils, UrlsAndPaths) {
  Url u;
  ASSERT_TRUE(CreateURLFromCString("blockcast://10.0.0.1/", &u));
  EXPECT_EQ(u.scheme, "blockcast");
  EXPECT_EQ(CopyURLPathOrString(u), "blockcast://10.0.0.1/");
  ASSERT_TRUE(CreateURLFromCString("/dev/disk2", &u));
  EXPECT_EQ(u.scheme, "file");
  EXPECT_EQ(CopyURLPathOrString(u), "/dev/disk2");
  ASSERT_TRUE(CreateURLFromCString("/a/b:c://d", &u));  // first ":" after a "/": a path
  EXPECT_EQ(CopyURLPathOrString(u), "/a/b:c://d");
  EXPECT_FALSE(CreateURLFromCString("", &u));
}

TEST(PlistUtils, BooleansAndEmbeddedPropertyLists) {
  bool f = false;
  EXPECT_TRUE(ParseBooleanValue(yk::str("yes").get(), &f));
  EXPECT_TRUE(f);
  f = true;
  EXPECT_TRUE(ParseBooleanValue(yk::str("0").get(), &f));
  EXPECT_FALSE(f);
  EXPECT_FALSE(ParseBooleanValue(yk::str("maybe").get(), &f));
  double half = 0.5;
  auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberFloat64Type, &half));
  EXPECT_TRUE(ParseBooleanValue(n.get(), &f));
  EXPECT_TRUE(f);
  std::string text =
      "log line\n<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"
      "<integer>7</integer></dict></plist>\ntrailer";
  auto p = CreatePropertyListFromData(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  int64_t v = 0;
  ASSERT_TRUE(media::pl::get_i64(yk::as_dict(p.get()), "a", &v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(CreatePropertyListFromData(reinterpret_cast<const uint8_t*>("<?xml"), 5));
}

std::string Captured(const std::function<void()>& fn) {
  fflush(stdout);
  char path[] = "/tmp/orv-bc-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(Utilities, MountPointsFromLabelsStayInTheMountRoot) {
  EXPECT_EQ(MountPointForLabel("Data"), "/Volumes/Data");
  EXPECT_EQ(MountPointForLabel("../../etc"), "/Volumes/..:..:etc");
  EXPECT_EQ(MountPointForLabel(".."), "/Volumes/Untitled");
  EXPECT_EQ(MountPointForLabel(""), "/Volumes/Untitled");
  EXPECT_EQ(MountPointForLabel(std::string(300, 'a')).size(), 9u + 255u);
}

TEST(Messages, ProgressMarksEveryTwoPercent) {
  SetMessageCallback(ReportProgress, nullptr, nullptr);
  g_puppet_strings = false;
  std::string plain = Captured([] {
    PostMessage(kMsgPhaseStart, reinterpret_cast<intptr_t>("restore"), nullptr);
    for (int p = 0; p <= 100; p++) {
      double d = p;
      PostMessage(kMsgProgress, reinterpret_cast<intptr_t>(&d), nullptr);
    }
    double over = 150;
    PostMessage(kMsgProgress, reinterpret_cast<intptr_t>(&over), nullptr);
  });
  EXPECT_EQ(plain, "....10....20....30....40....50....60....70....80....90....100");
  g_puppet_strings = true;
  std::string puppet = Captured([] {
    PostMessage(kMsgPhaseStart, reinterpret_cast<intptr_t>("verify"), nullptr);
    double a = 37, b = 41;
    PostMessage(kMsgProgress, reinterpret_cast<intptr_t>(&a), nullptr);
    PostMessage(kMsgProgress, reinterpret_cast<intptr_t>(&b), nullptr);
  });
  EXPECT_NE(puppet.find("PINF\t36\t100\tverify\n"), std::string::npos);
  EXPECT_NE(puppet.find("PINF\t38\t100\tverify\nPINF\t40\t100\tverify\n"), std::string::npos);
  g_puppet_strings = false;
  SetMessageCallback(nullptr, nullptr, nullptr);
  EXPECT_EQ(PostMessage(kMsgText, 0, "nothing"), 0);
}

}  // namespace
}  // namespace orv::blockcast
