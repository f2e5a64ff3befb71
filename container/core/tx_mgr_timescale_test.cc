// The transaction manager's waits and the object cache's idle ageing run on the system
// clock: this binary sets ORVANE_TIME_SCALE to 1000 before the clock's first use (see main
// below), so a wait of 30 device seconds takes 30 host milliseconds, and the device clock
// sees all of it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "container/core/obj_cache.h"
#include "container/core/obj_type_desc.h"
#include "container/core/obj_write.h"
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

// A clean handle idle for more than OBJ_CACHE_IDLE_SECONDS of device time is recycled
// before the cache grows: ten device seconds are ten host milliseconds here.
TEST(ObjCacheTimeScale, HandlesIdleOnDeviceTimeAreRecycled) {
  ASSERT_DOUBLE_EQ(orv_time_scale(), 1000.0);
  auto disk = velk_testdev::MemDisk::Create(8192);
  nx_t* nx = nullptr;
  ASSERT_EQ(test_container_format(disk->Open(O_RDWR), test_geometry{}, &nx), 0);
  obj_cache_t* oc = nx->nx_cache;
  obj_type_desc d{};
  obj_type_desc_lookup(OBJ_TYPE_BTREE_NODE, nullptr, &d);
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  for (uint32_t i = 0; i < OBJ_CACHE_RECYCLE_FLOOR + 20; i++) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
    obj_dirty(o, xid, o->o_paddr);
    obj_release(o);
  }
  ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH), 0);  // written: every handle is clean
  ASSERT_GT(obj_cache_get_stats(oc).clean_physical, OBJ_CACHE_RECYCLE_FLOOR);
  orv_sleep_s(OBJ_CACHE_IDLE_SECONDS + 1);

  const uint32_t cached = obj_cache_get_stats(oc).cached;
  const uint32_t clean = obj_cache_get_stats(oc).clean_physical;
  xid = 0;
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  obj_t* o = nullptr;
  ASSERT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
  EXPECT_EQ(obj_cache_get_stats(oc).cached, cached);  // an idle handle was reused
  EXPECT_EQ(obj_cache_get_stats(oc).clean_physical, clean - 1);
  obj_dirty(o, xid, o->o_paddr);
  obj_release(o);
  ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH), 0);
  test_container_close(nx);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ORVANE_TIME_SCALE", "1000", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
