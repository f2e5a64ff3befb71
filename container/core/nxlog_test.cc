/*
 * Checks the exact bytes the logger writes, on standard error and in the program log. The plain
 * cases capture standard error inside the test process. The program-log cases run in a forked
 * child, because that mode is state of the whole process and would leak into other tests; the
 * parent waits for the child and then compares the files it left.
 */
#include "container/core/nxlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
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
  // The largest 32-bit line number shows that it is printed as unsigned.
  nxlog_error("f", 4294967295u, "x=%d s=%s", -3, "abc");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "f:4294967295: x=-3 s=abc");
}

TEST(NxLog, MacroPassesCallerAndLine) {
  testing::internal::CaptureStderr();
  // The expected number is that of the very next line, so nothing may be put between these two
  // lines, not even a comment.
  int line = __LINE__ + 1;
  NXLOG_WARNING("m\n");
  std::string want = std::string(__func__) + ":" + std::to_string(line) + ": m\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Process-wide: run in a child with standard error sent to a file.
TEST(NxLog, ProgramLogKeepsTraceOffStandardErrorUntilReleased) {
  char dir[] = "/tmp/nxlog_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/prog.log", err = std::string(dir) + "/stderr";
  // Longer than the logger's 1024-byte stack buffer, so the second formatting pass is used.
  const std::string big(3000, 'x');
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed setup ends with status 2, which the parent reports as a failure.
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(2);
    nxlog_to_program_log(log.c_str());
    nxlog_notice("nx_mount_dev", 683, "Container cleanly-unmounted flag set.\n");
    nxlog_error("f", 2, "%s\n", big.c_str());
    // Marks the point of release: the held trace must come after it although it was logged before.
    fputs("[before release]\n", stderr);
    fflush(stderr);
    nxlog_release_held();
    nxlog_info("g", 3, "after\n");
    // _exit skips the exit handlers and stream flushing inherited from the test process.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string trace =
      "nx_mount_dev:683: Container cleanly-unmounted flag set.\nf:2: " + big + "\n";
  // The message logged after the release is missing here, since it goes to standard error again.
  EXPECT_EQ(slurp(log), trace);
  EXPECT_EQ(slurp(err), "[before release]\n" + trace + "g:3: after\n");
  unlink(log.c_str());
  unlink(err.c_str());
  rmdir(dir);
}

TEST(NxLog, QuietUnlessFailedShowsTheTraceOnlyForAFailingExit) {
  char dir[] = "/tmp/nxlog_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/prog.log", err = std::string(dir) + "/stderr";
  for (const int exit_status : {0, 1, 73}) {
    SCOPED_TRACE(exit_status);
    // The log is opened for appending, so a file left by the previous round would spoil the
    // comparison.
    unlink(log.c_str());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(2);
      nxlog_quiet_unless_failed(log.c_str());
      nxlog_notice("nx_mount_dev", 683, "Container cleanly-unmounted flag set.\n");
      fputs("[message]\n", stderr);
      // Must be exit and not _exit, since the trace is released by an exit handler.
      exit(exit_status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_status);
    const std::string trace = "nx_mount_dev:683: Container cleanly-unmounted flag set.\n";
    EXPECT_EQ(slurp(log), trace);
    EXPECT_EQ(slurp(err), exit_status == 0 ? "[message]\n" : "[message]\n" + trace);
  }
  unlink(log.c_str());
  unlink(err.c_str());
  rmdir(dir);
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "f:3: warning\nf:4: error\nf:5: fault\ng:6: other\n");
  // Also restores the flag for later tests, which run on this same thread.
  EXPECT_EQ(nxlog_set_thread_quiet(0), 1);
  testing::internal::CaptureStderr();
  nxlog_info("f", 7, "back\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "f:7: back\n");
}

}  // namespace
