// The boot-device check and preparation on a disk file of a device directory, its GPT laid
// out by sgdisk.
#include "platform/media/boot_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base/errors.h"
#include "platform/media/test_util.h"

namespace orv::media {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

class BootDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk missing";
    char t[] = "/tmp/orv-boot-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root_ = t;
    fs::create_directories(root_ / "dev");
    disk_ = root_ / "dev/disk3";
    { std::ofstream(disk_).close(); }
    fs::resize_file(disk_, 16 << 20);
    ASSERT_EQ(testing::Shell("sgdisk -n 1:2048:+4M -t 1:0700 -n 2:0:0 -t 2:AF00 " + disk_.string() +
                             " >/dev/null 2>&1"),
              0);
    setenv("ORVANE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVANE_ROOT");
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_, disk_;
};

TEST_F(BootDevice, KnownDevicesNeedNothingAndPreparationChangesNothing) {
  const std::string before = Slurp(disk_);
  for (const char* device : {"/dev/disk3s1", "/dev/rdisk3s2", "disk3s1", "/dev/disk3"}) {
    SCOPED_TRACE(device);
    uint32_t flags = 0;
    EXPECT_EQ(XwYkCheckBootDevice(device, &flags), ORV_OK);
    EXPECT_EQ(flags, kBootNothingToDo);
    EXPECT_EQ(XwYkPrepareBootDevice(device, nullptr, nullptr, kBootPrepareOptions), ORV_OK);
    EXPECT_EQ(XwYkPrepareBootDevice(device, nullptr, nullptr, 0), ORV_OK);
  }
  EXPECT_EQ(Slurp(disk_), before);
}

TEST_F(BootDevice, UnknownDevicesAndOptionsAreRefused) {
  struct Row {
    const char* device;
    int rc;
  } rows[] = {{"/dev/disk3s5", ORV_ENOENT},
              {"/dev/disk8", ORV_ENOENT},
              {"/dev/disk8s1", ORV_ENOENT},
              {"/Volumes/Data", ORV_EINVAL},
              {"", ORV_EINVAL}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.device);
    uint32_t flags = 99;
    EXPECT_EQ(XwYkCheckBootDevice(r.device, &flags), r.rc);
    EXPECT_EQ(flags, 0u);  // no flag is answered with a failure
    EXPECT_EQ(XwYkPrepareBootDevice(r.device, nullptr, nullptr, kBootPrepareOptions), r.rc);
  }
  EXPECT_EQ(XwYkPrepareBootDevice("/dev/disk3s1", nullptr, nullptr, 0x1), ORV_EINVAL);
  EXPECT_EQ(XwYkCheckBootDevice("/dev/disk3s1", nullptr), ORV_EINVAL);
}

}  // namespace
}  // namespace orv::media
