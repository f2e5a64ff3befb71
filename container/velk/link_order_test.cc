// Linked with the container modules listed top first (see CMakeLists.txt): a container made,
// checked and mounted back through every layer shows that no module needs the list's order.
#include <gtest/gtest.h>

#include "container/check/nx_check.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"

namespace {

constexpr const char* kDev = "/dev/velk-link-order";

TEST(VelkLinkOrder, FormatCheckAndRemountThroughEveryModule) {
  velk_register_all();
  velk_testdev::RegisterDevice(kDev, velk_testdev::MemDisk::Create(16384));
  velk_t* v = nullptr;
  ASSERT_EQ(nx_velk_newfs_with_options(kDev, 0, "linked", "", nullptr, &v), 0);
  EXPECT_EQ(nx_check(v->nx), 0);
  nx_velk_unmount(v);
  ASSERT_EQ(nx_velk_mount_with_options(kDev, "", &v), 0);
  EXPECT_EQ(nx_check(v->nx), 0);
  nx_velk_unmount(v);
  velk_testdev::UnregisterDevice(kDev);
}

}  // namespace
