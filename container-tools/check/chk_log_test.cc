// The print and log module: console and log file with start and end stamps, the memory log
// when the file cannot be used, and its write-out at exit. Each case runs in a child process
// inside its own device directory, since the log is process-wide and written at exit.
#include "container-tools/check/chk_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct DevDir {
  std::string root;
  DevDir() {
    char t[] = "/tmp/chk_log_XXXXXX";
    root = mkdtemp(t);
    mkdir((root + "/var").c_str(), 0755);
  }
  ~DevDir() { system(("rm -rf '" + root + "'").c_str()); }
  std::string Log() const { return root + "/var/log/velkverify.log"; }
};

// Runs fn in a child with ORVANE_ROOT at the directory and standard error in "stderr"
// there; the child exits with fn's result (running the exit handler). Returns its status.
int InChild(const DevDir& d, const std::function<int()>& fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ORVANE_ROOT", d.root.c_str(), 1);
    int fd = open((d.root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    exit(fn());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The exit handler of a root process writes the memory log from a forked child: wait for it.
std::string WaitForLog(const std::string& path, const std::string& last) {
  for (int i = 0; i < 200; i++) {
    std::string s = ReadFile(path);
    if (s.find(last) != std::string::npos && !s.empty() && s.back() == '\n') return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ReadFile(path);
}

TEST(ChkLog, FileLogWithStampsAndDeviceName) {
  DevDir d;
  mkdir((d.root + "/var/log").c_str(), 0755);
  EXPECT_EQ(InChild(d,
                    [] {
                      chk_print("plain %d\n", 1);
                      chk_set_device_name("/dev/rdisk3");
                      chk_warning("careful %s\n", "now");
                      chk_error("bad\n");
                      chk_debug("hidden\n");
                      chk_set_debug(1);
                      chk_debug("shown\n");
                      chk_log_writer(nullptr, "from messages\n");
                      return chk_log_is_file() && chk_log_buffer() == nullptr ? 0 : 3;
                    }),
            0);
  std::string log = ReadFile(d.Log());
  EXPECT_EQ(log.rfind("\nUNKNOWN-DEV: velkverify started at ", 0), 0u) << log;
  EXPECT_NE(log.find("UNKNOWN-DEV: plain 1\n"), std::string::npos);
  EXPECT_NE(log.find("/dev/rdisk3: warning: careful now\n"), std::string::npos);
  EXPECT_NE(log.find("/dev/rdisk3: error: bad\n"), std::string::npos);
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  EXPECT_NE(log.find("/dev/rdisk3: shown\n"), std::string::npos);
  EXPECT_NE(log.find("/dev/rdisk3: from messages\n"), std::string::npos);
  size_t end = log.rfind("/dev/rdisk3: velkverify completed at ");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(log.find('\n', end), log.size() - 2);  // ctime's newline, then one more
  // The console gets the lines without the device name, but not the message writer's text.
  EXPECT_EQ(ReadFile(d.root + "/stderr"), "plain 1\nwarning: careful now\nerror: bad\nshown\n");
  struct stat st;
  ASSERT_EQ(stat(d.Log().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ChkLog, AppendsToAnExistingLog) {
  DevDir d;
  mkdir((d.root + "/var/log").c_str(), 0755);
  InChild(d, [] {
    chk_print("first\n");
    return 0;
  });
  InChild(d, [] {
    chk_print("second\n");
    return 0;
  });
  std::string log = ReadFile(d.Log());
  EXPECT_LT(log.find("first"), log.find("second"));
  EXPECT_NE(log.find("velkverify started at", log.find("first")), std::string::npos);
  EXPECT_NE(log.find("velkverify completed at", log.find("first")), std::string::npos);
}

// When the log file cannot be opened at the first line the log is kept in memory and
// written out at exit, once the file can be opened.
TEST(ChkLog, MemoryLogWrittenAtExit) {
  DevDir d;  // no var/log yet: the open fails
  std::string logdir = d.root + "/var/log";
  EXPECT_EQ(InChild(d,
                    [&] {
                      chk_print("kept in memory\n");
                      const char* b = chk_log_buffer();
                      if (b == nullptr || chk_log_is_file()) return 3;
                      std::string s(b);
                      if (s.rfind("\nvelkverify started at ", 0) != 0) return 4;
                      if (s.find("kept in memory\n") == std::string::npos) return 5;
                      mkdir(logdir.c_str(), 0755);  // now the exit handler can write it
                      return 0;
                    }),
            0);
  std::string log = WaitForLog(d.Log(), "velkverify completed at ");
  EXPECT_EQ(log.rfind("\nvelkverify started at ", 0), 0u) << log;
  EXPECT_NE(log.find("kept in memory\n"), std::string::npos);
  size_t end = log.rfind("velkverify completed at ");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(log.find('\n', end), log.size() - 2);  // the buffer's last line
  EXPECT_EQ(log.find("UNKNOWN-DEV"), std::string::npos);
}

// A symbolic link or a directory at the log path is never used.
TEST(ChkLog, LinkOrDirectoryIsNotUsed) {
  for (int kind = 0; kind < 2; kind++) {
    DevDir d;
    mkdir((d.root + "/var/log").c_str(), 0755);
    std::string target = d.root + "/elsewhere";
    if (kind == 0) {
      symlink(target.c_str(), d.Log().c_str());
    } else {
      mkdir(d.Log().c_str(), 0755);
    }
    EXPECT_EQ(InChild(d,
                      [] {
                        chk_print("line\n");
                        return chk_log_buffer() != nullptr && !chk_log_is_file() ? 0 : 3;
                      }),
              0)
        << kind;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0) << "the link was followed";
    ASSERT_EQ(lstat(d.Log().c_str(), &st), 0);
    EXPECT_EQ(kind == 0 ? S_ISLNK(st.st_mode) : S_ISDIR(st.st_mode), true);
  }
}

TEST(ChkLog, MemoryLogGrowsForLongLines) {
  DevDir d;
  EXPECT_EQ(InChild(d,
                    [] {
                      std::string big(9000, 'x');
                      chk_print("%s\n", big.c_str());
                      chk_print("after\n");
                      const char* b = chk_log_buffer();
                      if (b == nullptr) return 3;
                      std::string s(b);
                      if (s.find(big + "\nafter\n") == std::string::npos) return 4;
                      return 0;
                    }),
            0);
}

TEST(ChkLog, RecordTypeNames) {
  EXPECT_STREQ(record_type_name(0), "Any");
  EXPECT_STREQ(record_type_name(3), "Inode");
  EXPECT_STREQ(record_type_name(11), "SnapName");
  EXPECT_STREQ(record_type_name(13), "Unknown type 13");
}

}  // namespace
