// A device directory for the plug-in's unit tests: the NVRAM options entry of the registry,
// an NVRAM store, the device's nvram program (the built one, SUVEL_TEST_NVRAM_TOOL), a boot
// time, and "/mnt2" for the live log. Tests that touch process-wide state (the daemon's log,
// NVRAM shadow, checkpoint chassis) run in forked children.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/testing/in_child.h"
#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "restore/plugin_host.h"
#include "update/plugin/support/testing/command_output.h"

namespace suvel::testing {

class SuvelDeviceTest : public orv::testing::TempRootTest {
 protected:
  SuvelDeviceTest() : TempRootTest("suvel_dev") {}
  void SetUp() override {
    TempRootTest::SetUp();
    namespace fs = std::filesystem;
    fs::create_directories(host("/usr/sbin"));
    fs::create_directories(host("/mnt2"));
    fs::create_symlink(SUVEL_TEST_NVRAM_TOOL, host("/usr/sbin/nvram"));
    write("/nvram.plist", "<plist version=\"1.0\"><dict/></plist>");
    write("/registry.plist",
          "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
          "</array><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
          "<key>children</key><array><dict><key>class</key><string>RgDTEntry</string>"
          "<key>name</key><string>options</string></dict></array></dict></array></dict>"
          "</plist>");
    write("/sysctl.plist",
          "<plist version=\"1.0\"><dict><key>kern.boottime</key><integer>1700000000</integer>"
          "</dict></plist>");
    tolvar_set_syslog_flush_msgs(false);
  }

  // The NVRAM variable as the nvram program prints it ("" when absent).
  std::string Nvram(const std::string& name) {
    std::string cmd =
        "ORVANE_ROOT='" + root_ + "' " + SUVEL_TEST_NVRAM_TOOL + " '" + name + "' 2>/dev/null";
    std::string out = CommandOutput(cmd);
    // "name\tvalue\n"
    size_t tab = out.find('\t');
    if (tab == std::string::npos) return "";
    out = out.substr(tab + 1);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Sets a string variable directly in the store, through the daemon's service.
  static void SetNvram(const char* name, const std::string& value) {
    auto v = orv::yk::str(value);
    ASSERT_TRUE(tolvar_set_NVRAM_variable(YkStringMakeConstant(name), v, nullptr));
  }

  // Runs fn in a forked child (its own log ring and daemon state); fn returns 0 for success.
  static bool InChild(const std::function<int()>& fn) {
    return orv::testing::finishes_in_child(fn, std::chrono::seconds(60));
  }
};

}  // namespace suvel::testing
