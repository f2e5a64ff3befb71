/*
 * Checks the path from a registered name through the installed opener to a usable handle, by
 * calling dev_init the way ordinary code does. The opener and the device table are shared by the
 * whole program, so the tests set the opener they need and unregister the names they add.
 */
#include "container/testdev/testdev_registry.h"

#include <gtest/gtest.h>

#include "platform/base/errors.h"

namespace {

using namespace velk_testdev;

TEST(TestDevRegistry, RegisteringADeviceInstallsTheTestOpener) {
  // Clears whatever opener an earlier test left, so that the first dev_init must give ORV_ENODEV.
  dev_opener_register(nullptr);
  dev_handle_t* d = nullptr;
  EXPECT_EQ(dev_init("/dev/first", O_RDONLY, &d), ORV_ENODEV);
  RegisterDevice("/dev/first", MemDisk::Create(8));
  ASSERT_EQ(dev_init("/dev/first", O_RDONLY, &d), 0);
  EXPECT_EQ(dev_block_count(d), 8u);
  dev_close(d);
  // The opener stays when the device goes: an unknown name, not a missing opener.
  UnregisterDevice("/dev/first");
  EXPECT_EQ(dev_init("/dev/first", O_RDONLY, &d), ORV_ENOENT);
}

TEST(TestDevRegistry, DevInitOpensRegisteredDisksWithTheirFaults) {
  auto disk = MemDisk::Create(8);
  auto plan = std::make_shared<FaultPlan>();
  plan->FailRead(1);
  RegisterDevice("/dev/plain", disk);
  RegisterDevice("/dev/faulty", disk, plan);
  dev_handle_t* d = nullptr;
  ASSERT_EQ(dev_init("/dev/plain", O_RDONLY, &d), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dev_is_writable(d), 0u);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(dev_read(d, 0, 1, buf.data(), nullptr), 0);
  dev_close(d);
  ASSERT_EQ(dev_init("/dev/faulty", O_RDWR, &d), 0);
  EXPECT_EQ(dev_is_writable(d), 1u);
  // The earlier read through /dev/plain went to the same disk but not through the plan, so it did
  // not use up the planned failure.
  EXPECT_EQ(dev_read(d, 0, 1, buf.data(), nullptr), 5);
  dev_close(d);
  UnregisterDevice("/dev/plain");
  // A non-null start value shows that a failed dev_init clears the handle.
  d = reinterpret_cast<dev_handle_t*>(1);
  EXPECT_EQ(dev_init("/dev/plain", O_RDWR, &d), 2);
  EXPECT_EQ(d, nullptr);
  UnregisterDevice("/dev/faulty");
}

}  // namespace
