/*
 * Runs the device-features probe on real descriptors: a temporary file, an invalid descriptor,
 * /dev/null and a device node whose number the kernel does not know. The outputs are preset to 7,
 * a value the probe does not store, so an output left unwritten shows up. Standard error is
 * captured around the calls whose log lines matter, since the probe returns 0 even when a query
 * fails.
 */
#include "container/core/dev_features.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

TEST(DevFeatures, RegularFileHasNoFeaturesAndNoLog) {
  char path[] = "/tmp/devfeatXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  uint32_t f = 7, w = 7, e = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rg_get_device_features(fd, &f, &w, &e), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(f, 0u);
  // mkstemp opens the file read-write, hence 1; the read-only descriptor opened below on the same
  // file gives 0.
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(e, 0u);
  close(fd);
  int ro = open(path, O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(rg_get_device_features(ro, &f, &w, &e), 0);
  EXPECT_EQ(w, 0u);
  // All out-pointers NULL: still 0.
  EXPECT_EQ(rg_get_device_features(ro, nullptr, nullptr, nullptr), 0);
  close(ro);
  unlink(path);
}

// Both fstat and fcntl fail with EBADF here. The features word falls back to 0 and writable to 1,
// while the external check skips its look-up without a log line.
TEST(DevFeatures, BadDescriptorLogsAndAssumesWritable) {
  uint32_t f = 7, w = 7, e = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rg_get_device_features(-1, &f, &w, &e), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(": can't get features for device (Bad file descriptor)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(": can't get writable for device (Bad file descriptor)\n"), std::string::npos)
      << log;
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(e, 0u);
}

TEST(DevFeatures, CharacterDeviceIsInternal) {
  int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t f = 7, w = 7, e = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rg_get_device_features(fd, &f, &w, &e), 0);
  // The text is dropped unchecked: whether a registry miss is logged depends on the sysfs of the
  // machine, and external is 0 either way.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f, 0u);  // not a disk
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(e, 0u);
  close(fd);
}

}  // namespace

namespace {

TEST(DevFeatures, UnknownDeviceNumberLogsRegistryMiss) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mknod";
  char dir[] = "/tmp/devfeatXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string node = std::string(dir) + "/ghost";
  // A character device number no driver has registered: the kernel knows no such device.
  if (mknod(node.c_str(), S_IFCHR | 0600, makedev(250, 250)) != 0) {
    rmdir(dir);
    GTEST_SKIP() << "mknod not permitted";
  }
  int fd = open(node.c_str(), O_PATH);  // inspect the node without opening the device
  ASSERT_GE(fd, 0);
  uint32_t f = 7, w = 7, e = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rg_get_device_features(fd, &f, &w, &e), 0);
  std::string log = testing::internal::GetCapturedStderr();
  // The type is printed in octal, so S_IFCHR reads 20000; the device number is 250 * 256 + 250 =
  // 64250.
  std::string want = "fd " + std::to_string(fd) + " is type 20000 rdev " +
                     std::to_string((int)makedev(250, 250)) +
                     " (250, 250): I/O registry entry not found\n";
  EXPECT_NE(log.find(": " + want), std::string::npos) << log;
  // A character device is answered with ENOTTY, which the probe does not log.
  EXPECT_EQ(log.find("can't get features"), std::string::npos) << log;
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(e, 0u);
  close(fd);
  unlink(node.c_str());
  rmdir(dir);
}

}  // namespace
