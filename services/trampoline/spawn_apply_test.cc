#include "services/trampoline/spawn_apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "services/trampoline/blob_builder_test.h"

namespace orv::trampoline {
namespace {

using testing::BlobBuilder;

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spawnhop-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Runs apply_spawn_attributes in a child. Answers the child's exit status, or
  // 1000 + the failure code when it returned instead of executing the job.
  int run(const BlobBuilder& bb, std::vector<FdPair> fds = {}, std::vector<int> ports = {},
          Failure* out = nullptr) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      ::unsetenv("ORVANE_ROOT");
      Failure f;
      SpawnBlob blob = bb.blob();
      apply_spawn_attributes(blob, ports, fds, &f);
      int words[2] = {f.code, f.subcode};
      (void)!::write(pipefd[1], words, sizeof words);
      _exit(99);
    }
    ::close(pipefd[1]);
    int words[2] = {0, 0};
    ssize_t n = ::read(pipefd[0], words, sizeof words);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n == sizeof words) {
      if (out != nullptr) {
        out->code = words[0];
        out->subcode = words[1];
      }
      return 1000 + words[0];
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

// A probe job reports what it became: the blob's environment, directory, mask, limits,
// descriptors and session are what the job sees.
TEST_F(ApplyTest, TheJobSeesWhatTheBlobSays) {
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  BlobBuilder bb;
  bb.program("/bin/sh")
      .args({"sh", "-c",
             "echo \"env=$GREETING\"; echo \"dup=$DUP\"; echo \"cwd=$(pwd)\"; "
             "echo \"umask=$(umask)\"; ulimit -n; ls /proc/self/fd | sort -n | tr '\\n' ' '; "
             "echo; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"; echo \"pid=$$\"; echo err >&2"})
      .env({"GREETING=hello", "DUP=first", "DUP=second"})
      .field_str(SpawnBlob::kCwdOff, dir_)
      .field_str(SpawnBlob::kStdoutOff, "logs/out.txt")
      .field_str(SpawnBlob::kStderrOff, dir_ + "/err.txt")
      .u16(SpawnBlob::kUmask, 027)
      .flag(SpawnBlob::kFlagUmask)
      .rlimit(8, 77, 99);
  ASSERT_EQ(run(bb, {{extra, 7}}), 0);
  ::close(extra);
  std::string out = slurp(dir_ + "/logs/out.txt");
  EXPECT_NE(out.find("env=hello\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dup=first\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd=" + dir_ + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("umask=0027\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n77\n"), std::string::npos) << out;
  // 0, 1, 2, the placed descriptor 7, and the one ls itself opens.
  EXPECT_NE(out.find("0 1 2 3 7 \n"), std::string::npos) << out;
  size_t p = out.find("pid=");
  ASSERT_NE(p, std::string::npos);
  std::string pid = out.substr(p + 4, out.find('\n', p) - p - 4);
  EXPECT_NE(out.find("sid=" + pid + "\n"), std::string::npos) << "own session: " << out;
  EXPECT_EQ(slurp(dir_ + "/err.txt"), "err\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ApplyTest, FailuresCarryTheirCodes) {
  {  // an "fds" target of -1
    BlobBuilder bb;
    bb.program("/bin/true");
    EXPECT_EQ(run(bb, {{0, -1}}), 1009);
  }
  {  // a descriptor that is not open
    BlobBuilder bb;
    bb.program("/bin/true");
    EXPECT_EQ(run(bb, {{987, 5}}), 1009);
  }
  {  // a missing program: 111 with the no-such-file error as subcode
    BlobBuilder bb;
    bb.program(dir_ + "/missing");
    Failure f;
    EXPECT_EQ(run(bb, {}, {}, &f), 1111);
    EXPECT_EQ(f.subcode, 2);
  }
  {  // a program that is not executable
    std::ofstream(dir_ + "/plain") << "#!/bin/sh\n";
    BlobBuilder bb;
    bb.program(dir_ + "/plain");
    EXPECT_EQ(run(bb), 1111);
  }
  {  // a missing working directory: the system error
    BlobBuilder bb;
    bb.program("/bin/true").field_str(SpawnBlob::kCwdOff, dir_ + "/nowhere");
    EXPECT_EQ(run(bb), 1002);
  }
  {  // an unknown resource
    BlobBuilder bb;
    bb.program("/bin/true").rlimit(40, 1, 1);
    EXPECT_EQ(run(bb), 1022);
  }
  {  // an extension run as root
    if (::getuid() == 0) {
      BlobBuilder bb;
      bb.program("/bin/true").flag(SpawnBlob::kFlagExtension);
      EXPECT_EQ(run(bb), 1001);
    }
  }
}

// Standard streams of a job that is not root are made as that user, and a symbolic link
// planted as the last component of the path is not followed.
TEST_F(ApplyTest, StreamsAreCreatedAsTheJobsUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to change identity";
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  std::string owned = dir_ + "/owned";
  ASSERT_EQ(::mkdir(owned.c_str(), 0755), 0);
  ASSERT_EQ(::chown(owned.c_str(), pw->pw_uid, pw->pw_gid), 0);
  {
    BlobBuilder bb;
    bb.program("/bin/sh")
        .args({"sh", "-c", "id -u"})
        .field_str(SpawnBlob::kUserOff, "nobody")
        .field_str(SpawnBlob::kStdoutOff, owned + "/sub/out.txt");
    ASSERT_EQ(run(bb), 0);
    struct stat st {};
    ASSERT_EQ(::stat((owned + "/sub/out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    ASSERT_EQ(::stat((owned + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~0u);
    EXPECT_EQ(slurp(owned + "/sub/out.txt"), std::to_string(pw->pw_uid) + "\n");
  }
  {
    std::string victim = dir_ + "/victim";
    ASSERT_EQ(::symlink(victim.c_str(), (owned + "/link.txt").c_str()), 0);
    BlobBuilder bb;
    bb.program("/bin/true")
        .field_str(SpawnBlob::kUserOff, "nobody")
        .field_str(SpawnBlob::kStdoutOff, owned + "/link.txt");
    EXPECT_GE(run(bb), 1001);
    EXPECT_NE(::access(victim.c_str(), F_OK), 0) << "the link was followed";
  }
  {  // a directory the user may not write: nothing is created, not even as root
    BlobBuilder bb;
    bb.program("/bin/true")
        .field_str(SpawnBlob::kUserOff, "nobody")
        .field_str(SpawnBlob::kStdoutOff, dir_ + "/rootonly/out.txt");
    EXPECT_EQ(run(bb), 1013);
    EXPECT_NE(::access((dir_ + "/rootonly").c_str(), F_OK), 0);
  }
}

TEST(MakeParentDirectory, Cases) {
  EXPECT_EQ(make_parent_directory("nothing"), 22);
  EXPECT_EQ(make_parent_directory("/tmp/x"), 0);
  EXPECT_EQ(make_parent_directory("/x"), 0);
}

}  // namespace
}  // namespace orv::trampoline
