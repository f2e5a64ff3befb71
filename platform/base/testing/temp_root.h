// Test fixture for code that resolves absolute paths through ORVANE_ROOT (sysroot.h).
//
// TempRootTest::SetUp makes a fresh directory /tmp/<prefix>.XXXXXX and points ORVANE_ROOT
// at it; TearDown unsets ORVANE_ROOT and removes the directory with everything in it. A
// fixture that derives from it and has its own SetUp calls TempRootTest::SetUp() first.
// read() and write() take a device path ("/registry.plist") inside the directory. Header
// only: include it from test sources, which link GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace orv::testing {

class TempRootTest : public ::testing::Test {
 protected:
  explicit TempRootTest(std::string prefix = "orvane_root") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + ".XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("ORVANE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVANE_ROOT");
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // Host path of a device path.
  std::string host(const std::string& device_path) const { return root_ + device_path; }
  // Whole content of a file ("" when it cannot be read).
  std::string read(const std::string& device_path) const {
    std::stringstream ss;
    ss << std::ifstream(host(device_path)).rdbuf();
    return ss.str();
  }
  void write(const std::string& device_path, const std::string& text) const {
    std::ofstream(host(device_path)) << text;
  }

  std::string root_;

 private:
  std::string prefix_;
};

}  // namespace orv::testing
