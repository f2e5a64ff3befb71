// The container checks on real containers in memory: a fresh and a used container pass; each
// row of a table of space-manager faults (made in the mounted container's memory) is counted
// and named; recent-changes checks find a recent mapping whose block is no object.
#include "container/check/nx_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "container/core/obj_cache_internal.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/space/glue/space_glue.h"
#include "container/space/manager/spaceman.h"
#include "container/testdev/testdev_registry.h"
#include "container/tree/btree_obj_store.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

constexpr const char* kDev = "/dev/nx-check-test";

struct Container {
  std::shared_ptr<MemDisk> disk = MemDisk::Create(16384);  // 64 MiB
  nx_t* nx = nullptr;
  Container() {
    velk_testdev::RegisterDevice(kDev, disk);
    EXPECT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
    nx_unmount(nx);
    nx = nullptr;
  }
  ~Container() {
    if (nx) nx_unmount(nx);
    velk_testdev::UnregisterDevice(kDev);
  }
  void Mount() {
    if (nx) nx_unmount(nx);
    nx_mount_options o;
    nx_mount_options_parse(nullptr, &o);
    nx_mount_options_parse("skipsanity", &o);
    ASSERT_EQ(nx_mount(kDev, &o, &nx), 0);
  }
  // n transactions, each mapping a new oid to a newly allocated block.
  void Map(int n, uint32_t flags) {
    for (int i = 0; i < n; i++) {
      uint64_t xid = 0, paddr = 0;
      ASSERT_EQ(tx_enter(nx, &xid), 0);
      ASSERT_EQ(spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr), 0);
      // A virtual oid handed out the way the object cache hands them out.
      uint64_t oid = nx->nx_cache->oc_next_oid++;
      if (first_oid == 0) first_oid = oid;
      ASSERT_EQ(omap_set(&nx->nx_obj, oid, xid, paddr, nx_block_size(nx), flags, xid), 0);
      ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH), 0);
    }
  }
  spaceman_phys* Sm() {
    spaceman_handle_t* sm = nullptr;
    EXPECT_EQ(spaceman_get(nx, &sm), 0);
    obj_t* o = spaceman_handle_obj(sm);
    auto* p = static_cast<spaceman_phys*>(o->o_buf);
    obj_release(o);
    return p;
  }
  uint64_t first_oid = 0;
};

int CheckCapturing(nx_t* nx, std::string* log, int (*fn)(nx_t*) = nx_check) {
  testing::internal::CaptureStderr();
  int r = fn(nx);
  *log = testing::internal::GetCapturedStderr();
  return r;
}

TEST(NxCheck, FreshAndUsedContainersPass) {
  Container c;
  c.Mount();
  std::string log;
  EXPECT_EQ(CheckCapturing(c.nx, &log), 0) << log;
  EXPECT_EQ(log, "");
  EXPECT_EQ(nx_check_recent_sanity(c.nx), 0);
  c.Map(12, OV_NOHEAD);
  c.Mount();
  EXPECT_EQ(CheckCapturing(c.nx, &log), 0) << log;
  EXPECT_EQ(nx_check_recent_sanity(c.nx), 0);
}

// Each row changes the mounted container's space manager in memory, checks, and puts it back.
TEST(NxCheck, SpaceManagerFaultsAreCountedAndNamed) {
  Container c;
  c.Mount();
  struct Row {
    const char* name;
    std::function<void(spaceman_phys*, int)> change;  // +1 applies, -1 undoes
    const char* text;
  } rows[] = {
      {"blocks per chunk", [](spaceman_phys* s, int d) { s->sm_blocks_per_chunk += d; },
       "spaceman blocks per chunk is bad: 32769\n"},
      {"one-CAB geometry with a CAB count of 1",
       [](spaceman_phys* s, int d) { s->sm_dev[SD_MAIN].sm_cab_count += d; },
       "spaceman cab count is bad: 1\n"},
      {"free count", [](spaceman_phys* s, int d) { s->sm_dev[SD_MAIN].sm_free_count += d; },
       "doesn't match free count in chunks"},
      {"IP block count", [](spaceman_phys* s, int d) { s->sm_ip_block_count += 3 * d; },
       "spaceman IP block count is bad:"},
      {"IP bitmap free head",
       [](spaceman_phys* s, int d) {
         static uint16_t saved;
         if (d > 0) {
           saved = s->sm_ip_bm_free_head;
           s->sm_ip_bm_free_head = static_cast<uint16_t>(s->sm_ip_bm_block_count);
         } else {
           s->sm_ip_bm_free_head = saved;
         }
       },
       "spaceman IP bitmap free head"},
      {"main free queue count", [](spaceman_phys* s, int d) { s->sm_fq[SFQ_MAIN].sfq_count += d; },
       "spaceman free queue count"},
  };
  for (const Row& r : rows) {
    spaceman_phys* sm = c.Sm();
    r.change(sm, +1);
    std::string log;
    EXPECT_EQ(CheckCapturing(c.nx, &log), ORV_EINVAL) << r.name;
    EXPECT_NE(log.find(r.text), std::string::npos) << r.name << "\n" << log;
    r.change(sm, -1);
    EXPECT_EQ(CheckCapturing(c.nx, &log), 0) << r.name << "\n" << log;
  }
}

// A blocked-out range over free blocks: a free count without them passes, one that still
// counts them fails both free-count comparisons.
TEST(NxCheck, BlockedOutFreeBlocksLeaveTheFreeCount) {
  Container c;
  c.Mount();
  const uint64_t n = 100;
  nx_superblock* sb = c.nx->nx_sb;
  sb->nx_blocked_out_prange = {sb->nx_block_count - n, n};  // the last blocks: free when new
  std::string log;
  EXPECT_EQ(CheckCapturing(c.nx, &log), ORV_EINVAL);
  EXPECT_NE(log.find("doesn't match free count in chunks"), std::string::npos) << log;
  EXPECT_NE(log.find("doesn't match free count in bitmap"), std::string::npos) << log;
  spaceman_phys* sm = c.Sm();
  sm->sm_dev[SD_MAIN].sm_free_count -= n;
  EXPECT_EQ(CheckCapturing(c.nx, &log), 0) << log;
  sm->sm_dev[SD_MAIN].sm_free_count += n;
  sb->nx_blocked_out_prange = {0, 0};
  EXPECT_EQ(CheckCapturing(c.nx, &log), 0) << log;
}

// Mappings to blocks that hold no object: the full check does not read them, the check of
// recent changes does and stops at the first.
TEST(NxCheck, RecentMappingWithoutObjectFailsRecentSanity) {
  Container c;
  c.Mount();
  c.Map(3, 0);
  c.Mount();
  std::string log;
  EXPECT_EQ(CheckCapturing(c.nx, &log), 0) << log;
  EXPECT_EQ(CheckCapturing(c.nx, &log, nx_check_recent_sanity), 92);
  EXPECT_NE(log.find("check of oid:xid " + std::to_string(c.first_oid) + ":"), std::string::npos)
      << log;
  EXPECT_NE(log.find("  size 4096 paddr 0x"), std::string::npos) << log;
}

// Tree roots read in with the checkpoint at mount know their container's node store, also
// while another container (whose store was made last) is mounted in the same process.
TEST(NxCheck, RootsLoadedAtMountHaveTheirContainersStore) {
  Container c;
  c.Mount();
  c.Map(20, 0);
  nx_unmount(c.nx);
  c.nx = nullptr;
  constexpr const char* kOther = "/dev/nx-check-test-other";
  auto other_disk = MemDisk::Create(16384);
  velk_testdev::RegisterDevice(kOther, other_disk);
  nx_t* other = nullptr;
  ASSERT_EQ(nx_format(kOther, nullptr, nullptr, &other), 0);
  nx_tree_store(other);
  c.Mount();
  btree_store* want = nx_tree_store(c.nx);
  int roots = 0;
  {
    obj_cache_t* oc = c.nx->nx_cache;
    std::lock_guard<std::mutex> g(oc->oc_lock);
    for (obj_t* o = oc->oc_ephemeral.head; o; o = o->o_list_next) {
      if (obj_type_code(o->o_type) != OBJ_TYPE_BTREE) continue;
      roots++;
      EXPECT_EQ(btree_obj_store::node_of(o)->store, want) << std::hex << o->o_oid;
    }
  }
  EXPECT_GT(roots, 0);
  EXPECT_EQ(nx_check(c.nx), 0);
  nx_unmount(other);
  velk_testdev::UnregisterDevice(kOther);
}

}  // namespace
