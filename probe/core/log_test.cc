// Logging: destinations, domains, history, snapshots and log files. Every test that needs
// a fresh logging context runs it in a forked child with its own device directory.
#include "probe/core/log.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/base/testing/in_child.h"
#include "platform/base/testing/temp_root.h"

namespace {

using orv::testing::finishes_in_child;

// The tests work on device paths such as /logs inside the child and look at the same files from
// the parent through host().
class LogTest : public orv::testing::TempRootTest {
 protected:
  // Returns the sorted names in a directory, because readdir gives no order and the tests compare
  // whole vectors. Names that start with a dot are left out, which also drops the entries . and
  // .., and a directory that can't be opened gives an empty list.
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> v;
    if (DIR* d = opendir(host(dir).c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') v.push_back(e->d_name);
      closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Leaves the child's lambda with a code of its own for each check. A gtest expectation that fails
// in the forked child would be recorded only in the child's memory, so the result has to travel as
// a return value, where 0 means success.
#define CHECK_OR(cond, code) \
  if (!(cond)) return code

TEST_F(LogTest, BeforeInitialisationUserOutputStillPrints) {
  EXPECT_TRUE(finishes_in_child(
      [] {
        // Initialising and then shutting down puts the context in a known closed state before the
        // message is sent.
        ZDlog_init(nullptr, false);
        ZDlog_shutdown();
        testing::internal::CaptureStdout();
        int rc = ZDlog("K", ZDLOG_USER | ZDLOG_OUTPUT, "hello %d", 5);
        std::string out = testing::internal::GetCapturedStdout();
        // The call reports -2 because no context is running, yet the text still reaches standard
        // output, exactly as formatted and with no newline added.
        CHECK_OR(rc == -2, 1);
        CHECK_OR(out == "hello 5", 2);
        return 0;
      },
      std::chrono::seconds(20)));
}

TEST_F(LogTest, StandardOutputRules) {
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_init(nullptr, false);
        testing::internal::CaptureStdout();
        ZDlog("K", ZDLOG_USER | ZDLOG_OUTPUT | ZDLOG_PROMPT, "prompt: ");
        // The first prompt is expected without a newline. Once the mask names ZDLOG_PROMPT, the
        // same call is expected to end its line, which gives "prompt: prompt: \n".
        ZDlog_stdout_set(ZDLOG_PROMPT);
        ZDlog("K", ZDLOG_USER | ZDLOG_OUTPUT | ZDLOG_PROMPT, "prompt: ");
        // This message has neither the user nor the output bit, so nothing of it may appear in the
        // captured text.
        ZDlog("K", ZDLOG_STD, "quiet");
        std::string out = testing::internal::GetCapturedStdout();
        CHECK_OR(out == "prompt: prompt: \n", 1);
        testing::internal::CaptureStderr();
        // ZDLOG_UOE carries the error bit, so the text goes to standard error, and there it gets a
        // newline.
        ZDlog("K", ZDLOG_UOE, "bad thing");
        std::string err = testing::internal::GetCapturedStderr();
        CHECK_OR(err == "bad thing\n", 2);
        return 0;
      },
      std::chrono::seconds(20)));
}

TEST_F(LogTest, DomainsAndLevels) {
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_init(nullptr, false);
        // The first message with an unknown key creates its domain.
        ZDlog("FreshKey", ZDLOG_STD, "x");
        char* l = ZDlog_domain_list();
        std::string list = l != nullptr ? l : "";
        // The list is handed over as allocated memory that the caller frees, so it is copied into
        // a string first.
        free(l);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // new domain is listed first.
        CHECK_OR(list.rfind("FreshKey", 0) == 0, 1);
        CHECK_OR(ZDlog_domain_set("freshkey", 5) == 0, 2);
        CHECK_OR(ZDlog_domain_get("FRESHKEY") == 5, 3);
        CHECK_OR(ZDlog_level_get(ZDLOG_ERROR) == 5, 4);
        // Setting a level returns the severity it had before: 5 here, while 6 becomes the new one.
        CHECK_OR(ZDlog_level_set(ZDLOG_ERROR, 6) == 5, 5);
        CHECK_OR(ZDlog_level_category(7) == ZDLOG_LVL_TEMP, 6);
        // Severity 1 maps to syslog priority 7 (debug), and 9 maps to 5 (notice).
        CHECK_OR(ZDlog_syslog_priority(1) == 7 && ZDlog_syslog_priority(9) == 5, 7);
        // The mask 0x3 has two bits set, and such an entry makes the whole call fail with -6. The
        // entry with null names ends the table.
        ZDlog_category_t bad[] = {{0x3, 1, "two", "bits"}, {0, 0, nullptr, nullptr}};
        CHECK_OR(ZDlog_categories(bad) == -6, 8);
        return 0;
      },
      std::chrono::seconds(20)));
}

TEST_F(LogTest, HistoryDepthFiltersAndSnapshots) {
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_init(nullptr, false);
        ZDlog_history_clear();
        // With a depth of 3, the five messages m0 to m4 leave m2, m3 and m4, so the oldest line in
        // the snapshot is m2.
        ZDlog_history_depth_set(3);
        for (int i = 0; i < 5; i++) ZDlog("A", ZDLOG_STD, "m%d", i);
        CHECK_OR(ZDlog_history_count() == 3, 1);
        ZDlog_snapshot_create();
        const char* first = ZDlog_snapshot_next();  // no cursor yet: the first line
        CHECK_OR(first != nullptr && strstr(first, "m2") != nullptr, 2);
        CHECK_OR(strstr(first, "<Notice>") != nullptr, 3);
        ZDlog_snapshot_destroy();
        // Lowering the depth drops surplus lines at once, without waiting for the next message.
        ZDlog_history_depth_set(1);
        CHECK_OR(ZDlog_history_count() == 1, 4);
        ZDlog_history_depth_set(0);
        ZDlog("A", ZDLOG_STD, "dropped");
        CHECK_OR(ZDlog_history_count() == 0, 5);
        // After the depth of 0, which keeps nothing, a negative depth makes the history record
        // again.
        ZDlog_history_depth_set(-1);
        ZDlog("A", ZDLOG_STD, "kept");
        ZDlog("B", ZDLOG_STD, "kept too");
        // Adding a filter also removes the lines that its domain already has in the history, so of
        // the two lines only the one from B stays. The key "a" matches "A" because case is
        // ignored.
        CHECK_OR(ZDlog_history_filter_add("a") == 0, 6);
        CHECK_OR(ZDlog_history_count() == 1, 7);
        CHECK_OR(ZDlog_history_filter_add("A") == -27, 8);
        ZDlog("A", ZDLOG_STD, "not kept");
        CHECK_OR(ZDlog_history_count() == 1, 9);
        CHECK_OR(ZDlog_history_filter_remove("zz") == -21, 10);
        // Removing the filter doesn't bring back lines that were dropped while it was set, so the
        // count stays 1.
        CHECK_OR(ZDlog_history_filter_remove("A") == 0, 11);
        CHECK_OR(ZDlog_history_count() == 1, 12);
        CHECK_OR(ZDlog_history_dump(3, false, false) == 0, 13);
        // A filtered domain whose messages go nowhere formats nothing.
        ZDlog_history_filter_add("Quiet");
        // The history rejects this domain because of the filter, and severity 1 keeps a raw
        // message from every other destination, so the formatting can be skipped.
        ZDlog_domain_set("Quiet", 1);
        CHECK_OR(!zandor_log_would_format("Quiet", ZDLOG_LVL_RAW), 14);
        CHECK_OR(zandor_log_would_format("B", ZDLOG_STD), 15);
        return 0;
      },
      std::chrono::seconds(20)));
}

TEST_F(LogTest, HistorySaveAndDump) {
  std::string saved = host("/hist.txt");
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_init(nullptr, false);
        ZDlog("JTAG", ZDLOG_STD, "line one");
        // One message ends with a newline and the other doesn't; both must end their line in the
        // saved file.
        ZDlog("JTAG", ZDLOG_STD, "line two\n");
        CHECK_OR(ZDlog_history_save("/hist.txt") == 0, 1);
        testing::internal::CaptureStdout();
        ZDlog_history_dump(6, true, false);
        std::string out = testing::internal::GetCapturedStdout();
        // A result of 0 from find means that the banner is the very first output, with nothing
        // printed before it.
        CHECK_OR(out.find("vvvvvvvvvvvvvvvvvvvv DUMP OF HISTORY LOG") == 0, 2);
        CHECK_OR(out.find("|Zandor.console.JTAG <Notice> line one\n") != std::string::npos, 3);
        CHECK_OR(out.find("^^^^ DUMP OF HISTORY LOG") != std::string::npos, 4);
        return 0;
      },
      std::chrono::seconds(20)));
  // The parent reads the file after the child has ended, so this checks what really reached the
  // disk.
  std::ifstream f(saved);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("Zandor.console.JTAG <Notice> line one\n"), std::string::npos)
      << ss.str();
  EXPECT_NE(ss.str().find("line two\n"), std::string::npos);
}

// Three live processes with one base name get the files 0 (no number), 1 and 2.
TEST_F(LogTest, ConcurrentProcessesGetSequenceNumbers) {
  // Each child sends a byte on ready once its log file is open, then blocks on go. The parent
  // never writes to go, so the children stay alive, holding their files, until they are killed.
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 3; i++) {
    pid_t p = fork();
    if (p == 0) {
      // With its own copy of the write end closed, a child sees end of file on go if the parent
      // dies, and doesn't wait forever.
      close(go[1]);
      // Only the last part of the program path becomes the base name, so this start and the later
      // one with plain "probehost" share the same files.
      ZDlog_init_dir("/logs", "/usr/bin/probehost", true);
      ZDlog("K", ZDLOG_STD, "child %d", i);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) _exit(3);
      if (::read(go[0], &c, 1) < 0) _exit(4);
      _exit(0);
    }
    kids.push_back(p);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // one at a time, so the numbers are in order
  }
  auto files = Files("/logs");
  // Digits sort before letters, so the numbered files come before the one without a number.
  EXPECT_EQ(files, (std::vector<std::string>{"probehost_1_current.log", "probehost_2_current.log",
                                             "probehost_current.log"}));
  struct stat st;
  ASSERT_EQ(stat(host("/logs/probehost_current.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(host("/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The three die without closing: the next start renames their files "_crash".
  for (pid_t p : kids) kill(p, SIGKILL);
  // The children are reaped before the next start, so that none of them can still count as a live
  // process holding its file.
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_init_dir("/logs", "probehost", true);
        ZDlog_shutdown();
        return 0;
      },
      std::chrono::seconds(20)));
  files = Files("/logs");
  int crash = 0, closed = 0;
  for (auto& f : files) {
    // Three files come from the killed children. The one file with neither word in its name
    // belongs to the session that was just shut down properly.
    crash += f.find("_crash_") != std::string::npos;
    closed += f.find("_current") == std::string::npos && f.find("crash") == std::string::npos;
  }
  EXPECT_EQ(crash, 3) << testing::PrintToString(files);
  EXPECT_EQ(closed, 1) << testing::PrintToString(files);
}

TEST_F(LogTest, PruningRemovesOnlyOldDatedFilesOfThisProgram) {
  ASSERT_EQ(mkdir(host("/logs").c_str(), 0755), 0);
  // All four files are written now, so the age that decides about them has to come from the date
  // in the name. Only the plain dated file of this base is expected to go; the crash file, the
  // other program's file and the future one stay.
  write("/logs/probehost_2000-01-02_03.04.05.log", "old");
  write("/logs/probehost_crash_2000-01-02_03.04.05.log", "old crash");
  write("/logs/other_2000-01-02_03.04.05.log", "someone else's");
  write("/logs/probehost_2099-01-02_03.04.05.log", "future");
  EXPECT_TRUE(finishes_in_child(
      [] {
        // No log file is asked for, so the directory afterwards holds only what pruning left.
        ZDlog_init_dir("/logs", "probehost", false);
        return 0;
      },
      std::chrono::seconds(20)));
  auto files = Files("/logs");
  EXPECT_EQ(files, (std::vector<std::string>{"other_2000-01-02_03.04.05.log",
                                             "probehost_2099-01-02_03.04.05.log",
                                             "probehost_crash_2000-01-02_03.04.05.log"}));
}

TEST_F(LogTest, NamedFileStartsWithTheHistoryAndClosesDated) {
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_init_dir("/logs", "probehost", true);
        ZDlog("K", ZDLOG_STD, "before the name");
        // Naming the session opens a new file that begins with the history, which is why the
        // earlier message must be found in it below.
        CHECK_OR(ZDlog_name("127.0.0.1_TaborSWD-340012") == 0, 1);
        const char* f = ZDlog_fname_get();
        CHECK_OR(f != nullptr &&
                     std::string(f) == "/logs/probehost_127.0.0.1_TaborSWD-340012_current.log",
                 2);
        ZDlog("K", ZDLOG_STD, "after the name");
        ZDlog_name(nullptr);
        ZDlog_terminate(1, false);
        return 0;
      },
      std::chrono::seconds(20)));
  auto files = Files("/logs");
  std::string named;
  // The closed name contains a date that the test can't know, so the file is found by a part of
  // the session name.
  for (auto& f : files)
    if (f.find("TaborSWD") != std::string::npos) named = f;
  ASSERT_FALSE(named.empty()) << testing::PrintToString(files);
  EXPECT_NE(named.find("_assert_"), std::string::npos) << named;
  std::string text = read("/logs/" + named);
  EXPECT_NE(text.find("before the name"), std::string::npos);
  EXPECT_NE(text.find("after the name"), std::string::npos);
}

TEST_F(LogTest, DefaultDirectoryDropsUndatedLeftovers) {
  if (geteuid() != 0) GTEST_SKIP() << "the default directory of root is the shared one";
  ASSERT_EQ(system(("mkdir -p " + host("/var/log/zandorclient")).c_str()), 0);
  for (const char* n : {"zandor.log", "zandor_old.log", "zandor_current.log",
                        "zandor_2099-02-03_04.05.06.log", "other.log"})
    write(std::string("/var/log/zandorclient/") + n, "x");
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_init(nullptr, false);
        return 0;
      },
      std::chrono::seconds(20)));
  // The undated names of this base are gone, while the "_current" name, the dated one and the
  // other program's file remain.
  EXPECT_EQ(Files("/var/log/zandorclient"),
            (std::vector<std::string>{"other.log", "zandor_2099-02-03_04.05.06.log",
                                      "zandor_current.log"}));
}

// Sessions closed within one second keep separate logs.
TEST_F(LogTest, ClosedFilesNeverReplaceEachOther) {
  // The three sessions run within moments of each other, so their dated names can collide.
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(finishes_in_child(
        [i] {
          ZDlog_init_dir("/logs", "probehost", true);
          ZDlog("K", ZDLOG_STD, "session %d", i);
          ZDlog_shutdown();
          return 0;
        },
        std::chrono::seconds(20)));
  auto files = Files("/logs");
  ASSERT_EQ(files.size(), 3u) << testing::PrintToString(files);
  // The sessions wrote different texts, so three distinct contents prove that no file was
  // overwritten or filled twice.
  std::set<std::string> sessions;
  for (auto& f : files) sessions.insert(read("/logs/" + f));
  EXPECT_EQ(sessions.size(), 3u);
}

TEST_F(LogTest, SharedDirectoryIsNotChangedWhenSomeoneElseOwnsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(mkdir(host("/var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(host("/var/log").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(host("/var/log/zandorclient").c_str(), 0700), 0);
  // An owner other than the caller is what should protect the directory's mode from being changed.
  ASSERT_EQ(chown(host("/var/log/zandorclient").c_str(), 12345, 12345), 0);
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_setup_default();
        return 0;
      },
      std::chrono::seconds(20)));
  struct stat st;
  ASSERT_EQ(stat(host("/var/log/zandorclient").c_str(), &st), 0);
  // The mask 07777 includes the sticky bit, which the shared mode 01777 needs and which 0777 would
  // hide.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(chown(host("/var/log/zandorclient").c_str(), 0, 0), 0);
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_setup_default();
        return 0;
      },
      std::chrono::seconds(20)));
  ASSERT_EQ(stat(host("/var/log/zandorclient").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(LogTest, AnomalyStopsAllLogging) {
  EXPECT_TRUE(finishes_in_child(
      [] {
        ZDlog_init(nullptr, false);
        zandor_log_test_damage_guard();
        testing::internal::CaptureStderr();
        int rc = ZDlog("K", ZDLOG_STD, "x");
        int rc2 = ZDlog("K", ZDLOG_STD, "y");
        std::string err = testing::internal::GetCapturedStderr();
        CHECK_OR(rc == -31 && rc2 == -31, 1);
        CHECK_OR(err.find("Anomaly detected in Zandor logging") != std::string::npos, 2);
        // The second search starts behind the first match, so this proves that the warning is
        // printed once although two messages were refused.
        CHECK_OR(err.find("Anomaly", err.find("Anomaly") + 10) == std::string::npos, 3);
        return 0;
      },
      std::chrono::seconds(20)));
}

}  // namespace
