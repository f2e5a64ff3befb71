// A device directory for the verification routines' unit tests: "/mnt1" for the system
// volume and "/mnt2" for the update partition, the plug-in log's ring, a zero-filled update
// context over them, and the fixtures that build Qit files and whole updates (suvel-dev,
// SUVEL_TEST_SUVEL_DEV, and tests/support/suvelpkg, SUVEL_TEST_SUVELPKG).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "update/plugin/support/testing/command_output.h"
#include "update/plugin/support/testing/log_ring.h"
#include "update/plugin/support/update_context.h"
#include "update/plugin/support/utilities.h"

namespace suvel::testing {

class VerifyTest : public orv::testing::TempRootTest {
 protected:
  VerifyTest() : TempRootTest("suvel_verify") {}
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(host("/mnt1"));
    std::filesystem::create_directories(host("/mnt2"));
    tolvar_set_syslog_flush_msgs(false);
    tolvar::ResetLogRingForTest();
  }
  void TearDown() override {
    if (ctx_.ignore_list != nullptr) YkRelease(ctx_.ignore_list);
    if (ctx_.status_dictionary != nullptr) YkRelease(ctx_.status_dictionary);
    if (ctx_.error != nullptr) YkRelease(ctx_.error);
    if (ctx_.crc_fault_path != nullptr) YkRelease(ctx_.crc_fault_path);
    TempRootTest::TearDown();
  }

  // The plug-in log so far.
  static std::string Ring() { return LogRing(); }
  static bool Logged(const std::string& text) { return Ring().find(text) != std::string::npos; }

  // Runs a shell command; its standard output, or "" (and a test failure) when it fails.
  static std::string Sh(const std::string& cmd) {
    int status = 0;
    std::string out = CommandOutput(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
  }

  // Writes a file of `size` bytes with a pattern that depends on `seed`.
  void MakeFile(const std::string& device_path, size_t size, unsigned seed = 1) const {
    std::filesystem::create_directories(std::filesystem::path(host(device_path)).parent_path());
    std::vector<char> b(size);
    for (size_t i = 0; i < size; i++)
      b[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
    std::ofstream(host(device_path), std::ios::binary)
        .write(b.data(), static_cast<std::streamsize>(size));
  }

  // A Qit file of a host tree at a device path.
  void QitOf(const std::string& host_tree, const std::string& device_out, bool wex = false) {
    // Host paths: the tool runs outside the device directory.
    Sh(std::string("env -u ORVANE_ROOT ") + SUVEL_TEST_SUVEL_DEV + " archive create '" + host_tree +
       "' | env -u ORVANE_ROOT " + SUVEL_TEST_SUVEL_DEV + " qit gen " + (wex ? "--wex " : "") +
       "'" + host(device_out) + "'");
  }

  // Lays an update out with the fixture (old and new host trees); extra options as the
  // fixture's command line takes them. Returns the source directory's device path + "/".
  std::string Package(const std::string& old_tree, const std::string& new_tree,
                      const std::string& extra = "") {
    std::string out = Sh(std::string("/usr/bin/python3 ") + SUVEL_TEST_SUVELPKG + " --suvel-dev " +
                         SUVEL_TEST_SUVEL_DEV + " '" + root_ + "' '" + old_tree + "' '" + new_tree +
                         "' " + extra);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out + "/";
  }

  // The context over "/mnt1/" with the default ignore list, a status dictionary and an
  // error slot.
  suvel_update_context* Context() {
    snprintf(ctx_.rootA, sizeof ctx_.rootA, "/mnt1/");
    ctx_.rootA_path = ctx_.rootA;
    struct stat st;
    EXPECT_EQ(stat(host("/mnt1").c_str(), &st), 0);
    ctx_.rootA_dev = static_cast<int32_t>(st.st_dev);
    if (ctx_.ignore_list == nullptr) ctx_.ignore_list = copy_ignored_paths();
    if (ctx_.status_dictionary == nullptr)
      ctx_.status_dictionary = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                         &kYkTypeDictionaryValueCallBacks);
    ctx_.perrorinfo = &ctx_.error;
    for (auto& p : ctx_.phases) p.rate = 1.0;
    return &ctx_;
  }
  // The description of the error in the slot ("" when empty).
  std::string ErrorText() const {
    return ctx_.error != nullptr ? orv::yk::describe(ctx_.error) : "";
  }

  suvel_update_context ctx_ = {};
};

}  // namespace suvel::testing
