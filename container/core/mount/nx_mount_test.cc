/*
 * Formats a container on an in-memory disk, mounts it, maps 50 object ids in one transaction each,
 * then remounts and looks every mapping up again. The handle from each format or mount is
 * unmounted before the next mount of the same device name.
 */
#include "container/core/mount/nx_mount.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/omap.h"
#include "container/testdev/testdev_registry.h"
#include "platform/base/errors.h"

namespace {

using velk_testdev::MemDisk;

constexpr const char* kDev = "/dev/nx-mount-test";

// Ties the device name to a scope, so it is unregistered even when a failed ASSERT returns early.
struct Registered {
  explicit Registered(std::shared_ptr<MemDisk> d) { velk_testdev::RegisterDevice(kDev, d); }
  ~Registered() { velk_testdev::UnregisterDevice(kDev); }
};

nx_mount_options opts(const char* s) {
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  EXPECT_EQ(nx_mount_options_parse(s, &o), nullptr);
  return o;
}

// One transaction: allocate a block, map a new oid to it.
int map_one(nx_t* nx, uint64_t oid, uint64_t* paddr_out, uint64_t* xid_out) {
  uint64_t xid = 0;
  int err = tx_enter(nx, &xid);
  if (err) return err;
  uint64_t paddr = 0;
  err = spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr);
  if (!err) err = omap_set(&nx->nx_obj, oid, xid, paddr, nx_block_size(nx), 0, xid);
  // The transaction is left even if the allocation or mapping failed. The earlier error takes
  // precedence over the one from leaving.
  int e2 = tx_leave(nx, xid, 0);
  *paddr_out = paddr;
  *xid_out = xid;
  return err ? err : e2;
}

TEST(NxMountTest, FormatMountChangeRemount) {
  auto disk = MemDisk::Create(16384);  // 64 MiB
  Registered reg(disk);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  EXPECT_EQ(nx_block_size(nx), 4096u);
  nx_unmount(nx);

  nx_mount_options o = opts("skipsanity");
  ASSERT_EQ(nx_mount(kDev, &o, &nx), 0);
  std::map<uint64_t, uint64_t> want;  // oid -> paddr
  for (uint64_t i = 0; i < 50; i++) {
    uint64_t p, x;
    ASSERT_EQ(map_one(nx, 5000 + i, &p, &x), 0);
    want[5000 + i] = p;
  }
  nx_unmount(nx);

  ASSERT_EQ(nx_mount(kDev, &o, &nx), 0);
  // The mappings must have survived the unmount, with the block address and size given to
  // omap_set.
  for (auto& [oid, paddr] : want) {
    uint64_t p = 0;
    uint32_t sz = 0;
    ASSERT_EQ(omap_lookup(&nx->nx_obj, oid, 0, &p, &sz, nullptr), 0) << oid;
    EXPECT_EQ(p, paddr);
    EXPECT_EQ(sz, 4096u);
  }
  nx_unmount(nx);
}

}  // namespace
