// The transaction manager's waits run on the system clock: this binary sets
// ORVANE_TIME_SCALE to 1000 before the clock's first use (see main below), so a wait of
// 30 device seconds takes 30 host milliseconds, and the device clock sees all of it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "container/core/testing/test_container.h"
#include "container/core/tx_mgr.h"
#include "container/testdev/memdev.h"
#include "platform/clock/clock.h"

namespace {

int64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int64_t kSecond = 1000000000;

TEST(TxTimeScale, UnmountRetriesAFrozenManagerOnDeviceTime) {
  ASSERT_DOUBLE_EQ(orv_time_scale(), 1000.0);
  auto disk = velk_testdev::MemDisk::Create(8192);
  nx_t* nx = nullptr;
  ASSERT_EQ(test_container_format(disk->Open(O_RDWR), test_geometry{}, &nx), 0);
  ASSERT_EQ(tx_freeze(nx, nullptr), 0);  // every finish answers busy now

  const int64_t h0 = host_ns(), d0 = orv_monotonic_ns();
  tx_unmount(nx);  // TX_UNMOUNT_ATTEMPTS busy finishes, one device second apart
  const int64_t host = host_ns() - h0, dev = orv_monotonic_ns() - d0;
  EXPECT_GE(dev, (int64_t)(TX_UNMOUNT_ATTEMPTS - 1) * kSecond);
  EXPECT_LT(host, 10 * kSecond);  // far less than the half minute of device time

  ASSERT_EQ(tx_thaw(nx), 0);
  test_container_close(nx);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ORVANE_TIME_SCALE", "1000", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
