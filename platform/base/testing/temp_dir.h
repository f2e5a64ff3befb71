// A scratch directory for one test: made as /tmp/<prefix>XXXXXX when the object is made and
// removed with everything in it when it goes. Header only: include it from test sources,
// which link GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orv::testing {

struct TempDir {
  std::string path;
  explicit TempDir(const std::string& prefix = "orvtest") {
    std::string t = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(t.data()) != nullptr)
      path = t;
    else
      ADD_FAILURE() << "mkdtemp " << t;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace orv::testing
