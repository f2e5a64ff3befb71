#include "container/testdev/testdev_registry.h"

#include <gtest/gtest.h>

namespace {

using namespace velk_testdev;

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
  EXPECT_EQ(dev_read(d, 0, 1, buf.data(), nullptr), 5);
  dev_close(d);
  UnregisterDevice("/dev/plain");
  d = reinterpret_cast<dev_handle_t*>(1);
  EXPECT_EQ(dev_init("/dev/plain", O_RDWR, &d), 2);
  EXPECT_EQ(d, nullptr);
  UnregisterDevice("/dev/faulty");
}

}  // namespace
