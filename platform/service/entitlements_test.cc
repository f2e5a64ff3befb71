#include "platform/service/entitlements.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/testing/temp_root.h"

namespace orv::service {
namespace {

class Entitlements : public orv::testing::TempRootTest {
 protected:
  void write_policy(const std::string& text) {
    std::filesystem::create_directories(root_ + "/etc/svc");
    std::ofstream(root_ + "/etc/svc/entitlements.plist") << text;
  }
  static std::string self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

TEST_F(Entitlements, PolicyEntriesDecideByTheRunningExecutable) {
  const std::string exe = self_exe();
  const struct {
    const char* name;
    std::string policy;
    bool entitled;
  } rows[] = {
      {"granted",
       plist("<dict><key>" + exe + "</key><dict><key>x.allowed</key><true/></dict></dict>"), true},
      {"false",
       plist("<dict><key>" + exe + "</key><dict><key>x.allowed</key><false/></dict></dict>"),
       false},
      {"not a boolean",
       plist("<dict><key>" + exe +
             "</key><dict><key>x.allowed</key><integer>1</integer></dict></dict>"),
       false},
      {"other program",
       plist("<dict><key>/usr/bin/other</key><dict><key>x.allowed</key><true/></dict></dict>"),
       false},
      {"entry not a dictionary", plist("<dict><key>" + exe + "</key><true/></dict>"), false},
      {"root not a dictionary", plist("<array/>"), false},
      {"malformed", "<plist><dict><key>", false},
      {"empty", "", false},
  };
  for (const auto& r : rows) {
    write_policy(r.policy);
    EXPECT_EQ(pid_entitled(getpid(), "/etc/svc/entitlements.plist", "x.allowed"), r.entitled)
        << r.name;
  }
  write_policy(rows[0].policy);
  EXPECT_TRUE(copy_entitlements_for_pid(getpid(), "/etc/svc/entitlements.plist"));
  EXPECT_FALSE(pid_entitled(0, "/etc/svc/entitlements.plist", "x.allowed"));
  EXPECT_FALSE(pid_entitled(getpid(), "/etc/svc/missing.plist", "x.allowed"));
}

}  // namespace
}  // namespace orv::service
