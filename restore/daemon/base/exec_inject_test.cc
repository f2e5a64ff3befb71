// Signal injection by boot argument: "tolvar_exec-<tool>=<number>" sends the signal in the
// number's low 5 bits after the delay in bits 8 to 23 (milliseconds).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"

namespace fs = std::filesystem;

namespace {

std::string Ring() {
  char* p = tolvar_copy_log_buffer();
  std::string s = p != nullptr ? p : "";
  free(p);
  return s;
}

// Each case runs in its own process (the boot arguments are read once per process).
void RunWithBootArgs(const std::string& bootargs, int want, bool injected) {
  tolvar_set_syslog_flush_msgs(false);
  char tmpl[] = "/tmp/tolvar-inject-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  fs::create_directories(root / "bin");
  fs::create_symlink("/bin/sh", root / "bin/velkverify");
  std::ofstream(root / "sysctl.plist")
      << "<plist version=\"1.0\"><dict><key>kern.bootargs</key><string>" << bootargs
      << "</string></dict></plist>";
  setenv("ORVANE_ROOT", root.c_str(), 1);
  // The tool's real name is that of the file the link leads to.
  std::string tool = fs::canonical("/bin/sh").filename();
  const char* argv[] = {"/bin/velkverify", "-c", "sleep 1", nullptr};
  auto t0 = std::chrono::steady_clock::now();
  int rc = tolvar_execute_command(argv);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  unsetenv("ORVANE_ROOT");
  fs::remove_all(root);
  EXPECT_EQ(rc, want);
  std::string r = Ring();
  EXPECT_EQ(r.find("found tolvar_execute_command option in boot-args: tolvar_exec-" + tool) !=
                std::string::npos,
            injected)
      << r;
  if (want == -1) {
    EXPECT_NE(r.find("sending signal 9 to process"), std::string::npos);
    EXPECT_NE(r.find("in 484 millisecond(s)..."), std::string::npos);
    EXPECT_GE(ms, 484);
    EXPECT_LT(ms, 2500);
  }
}

std::string ToolName() { return fs::canonical("/bin/sh").filename(); }

TEST(TolvarExecInjectTest, HexValueKillsToolAfterDelay) {
  RunWithBootArgs("debug=1 tolvar_exec-" + ToolName() + "=0x1E409 rd=md0", -1, true);
}

TEST(TolvarExecInjectTest, ZeroSignalInjectsNothing) {
  RunWithBootArgs("tolvar_exec-" + ToolName() + "=0x100", 0, true);
}

TEST(TolvarExecInjectTest, OtherToolOrPartialWordIsIgnored) {
  RunWithBootArgs("xtolvar_exec-" + ToolName() + "=9 tolvar_exec-other=9", 0, false);
}

}  // namespace
