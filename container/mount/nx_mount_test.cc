#include "container/mount/nx_mount.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "container/core/obj_cache.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/layout/spaceman_phys.h"
#include "container/mount/mount_test_util.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/space/glue/space_glue.h"
#include "container/space/manager/spaceman.h"
#include "container/space/manager/spaceman_geometry.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/testdev/testdev_registry.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/tree.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"
#include "platform/base/testing/in_child.h"

namespace {

using velk_testdev::MemDisk;

constexpr const char* kDev = "/dev/nx-mount-test";

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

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
  int e2 = tx_leave(nx, xid, 0);
  *paddr_out = paddr;
  *xid_out = xid;
  return err ? err : e2;
}

// Without a registered volume table, format and mount refuse with 45 and leave the device
// untouched, rather than run without the volumes' checkpoint fix-ups; registering the volume
// layer again makes both work (in a child: the tables are process-wide).
TEST(NxMountTest, FormatAndMountRefuseWithoutAVolumeLayer) {
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        auto disk = MemDisk::Create(4096);
        Registered reg(disk);
        nx_t* nx = nullptr;
        if (nx_format(kDev, nullptr, nullptr, &nx) != 0) return 1;
        nx_unmount(nx);
        const uint64_t writes = disk->writes();
        nx_volume_ops_register(nullptr);
        if (nx_volume_ops_registered()) return 2;
        nx_mount_options o = opts(nullptr);
        nx = reinterpret_cast<nx_t*>(1);
        if (nx_mount(kDev, &o, &nx) != ORV_ENOTSUP || nx != nullptr) return 3;
        nx = reinterpret_cast<nx_t*>(1);
        if (nx_format(kDev, nullptr, nullptr, &nx) != ORV_ENOTSUP || nx != nullptr) return 4;
        if (disk->writes() != writes) return 5;
        velk_register_all();
        if (!nx_volume_ops_registered()) return 6;
        if (nx_mount(kDev, &o, &nx) != 0) return 7;
        nx_unmount(nx);
        return 0;
      },
      std::chrono::seconds(120)));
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
  for (auto& [oid, paddr] : want) {
    uint64_t p = 0;
    uint32_t sz = 0;
    ASSERT_EQ(omap_lookup(&nx->nx_obj, oid, 0, &p, &sz, nullptr), 0) << oid;
    EXPECT_EQ(p, paddr);
    EXPECT_EQ(sz, 4096u);
  }
  nx_unmount(nx);
}

// ---- the road of a container: sizes, block sizes, read-write, read-only, older checkpoints

struct Geometry {
  const char* name;
  uint64_t bytes;
  const char* format_opts;  // nullptr: default
  uint32_t block_size;
};

// Every durable state of the object map, by the xid of its checkpoint.
using velk_mount_test::expect_mappings;
using velk_mount_test::Mappings;

// The descriptor index and xid of every checkpoint superblock on the disk.
std::map<uint64_t, uint32_t> checkpoints(MemDisk& disk, const nx_superblock& b0) {
  std::map<uint64_t, uint32_t> out;  // xid -> index
  std::vector<uint8_t> b(b0.nx_block_size);
  for (uint32_t i = 0; i < b0.nx_xp_desc_blocks; i++) {
    disk.ReadBytes((b0.nx_xp_desc_base + i) * b0.nx_block_size, b.data(), b.size());
    const auto* o = reinterpret_cast<const nx_superblock*>(b.data());
    if (o->nx_o.o_type == NX_SUPERBLOCK_TYPE_WORD) out[o->nx_o.o_xid] = i;
  }
  return out;
}

nx_superblock block0(MemDisk& disk) {
  nx_superblock sb;
  disk.ReadBytes(0, &sb, sizeof sb);
  return sb;
}

class NxRoadTest : public testing::TestWithParam<Geometry> {};

TEST_P(NxRoadTest, FormatChangeReadOnlyOlderCheckpointRemount) {
  const Geometry& g = GetParam();
  auto disk = MemDisk::Create(g.bytes / 4096);
  Registered reg(disk);
  nx_format_options fo;
  nx_format_options_parse(nullptr, &fo);
  if (g.format_opts) {
    ASSERT_EQ(nx_format_options_parse(g.format_opts, &fo), nullptr);
  }
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, &fo, nullptr, &nx), 0);
  EXPECT_EQ(nx_block_size(nx), g.block_size);
  EXPECT_EQ(nx->nx_sb->nx_block_count, g.bytes / g.block_size);
  nx_unmount(nx);

  // Many transactions, each its own checkpoint: new mappings and deletions.
  nx_mount_options rw = opts("skipsanity");
  ASSERT_EQ(nx_mount(kDev, &rw, &nx), 0);
  std::map<uint64_t, Mappings> by_xid;
  Mappings live, universe;
  std::map<uint64_t, uint64_t> version;  // oid -> mapping xid
  for (uint64_t t = 0; t < 40; t++) {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    for (uint64_t i = 0; i < 5; i++) {
      uint64_t paddr = 0, oid = 7000 + t * 5 + i;
      ASSERT_EQ(spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr), 0);
      ASSERT_EQ(omap_set(&nx->nx_obj, oid, xid, paddr, nx_block_size(nx), 0, xid), 0);
      live[oid] = universe[oid] = paddr;
      version[oid] = xid;
    }
    if (t % 3 == 2) {
      uint64_t oid = live.begin()->first;
      ASSERT_EQ(omap_delete(&nx->nx_obj, oid, version[oid], live[oid], nx_block_size(nx),
                            OV_DELETED, xid),
                0);
      live.erase(oid);
    }
    ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
    by_xid[xid] = live;
  }
  const uint64_t newest = by_xid.rbegin()->first;
  nx_unmount(nx);
  // The clean unmount rewrote block 0.
  nx_superblock b0 = block0(*disk);
  EXPECT_TRUE(b0.nx_flags & NX_FLAG_CLEANLY_UNMOUNTED);
  EXPECT_GE(b0.nx_o.o_xid, newest);

  // Read-only: sees everything and writes nothing.
  nx_mount_options ro = opts("skipsanity,ro");
  const uint64_t writes = disk->writes();
  ASSERT_EQ(nx_mount(kDev, &ro, &nx), 0);
  EXPECT_TRUE(nx->nx_readonly);
  expect_mappings(nx, live, universe);
  uint64_t xid = 0;
  EXPECT_EQ(tx_enter(nx, &xid), ORV_EROFS);
  nx_unmount(nx);
  EXPECT_EQ(disk->writes(), writes);

  // An older checkpoint by its index, read-only.
  auto cps = checkpoints(*disk, b0);
  ASSERT_GE(cps.size(), 3u);
  auto older = cps.rbegin();
  ++older;
  ++older;  // two checkpoints back from the unmount's
  ASSERT_TRUE(by_xid.count(older->first)) << older->first;
  std::string s = "skipsanity,ro,checkpoint=" + std::to_string(older->second);
  nx_mount_options cp = opts(s.c_str());
  ASSERT_EQ(nx_mount(kDev, &cp, &nx), 0);
  EXPECT_EQ(nx->nx_sb->nx_o.o_xid, older->first);
  expect_mappings(nx, by_xid[older->first], universe);
  nx_unmount(nx);
  EXPECT_EQ(disk->writes(), writes);

  // Mounted again: every change is there.
  ASSERT_EQ(nx_mount(kDev, &rw, &nx), 0);
  expect_mappings(nx, live, universe);
  nx_unmount(nx);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NxRoadTest,
                         testing::Values(Geometry{"64MiB", 64ull << 20, nullptr, 4096},
                                         Geometry{"64MiB_16k", 64ull << 20, "blocksize=16k", 16384},
                                         Geometry{"1GiB", 1ull << 30, nullptr, 4096},
                                         Geometry{"1GiB_16k", 1ull << 30, "blocksize=16k", 16384},
                                         Geometry{"1TiB", 1ull << 40, nullptr, 4096},
                                         Geometry{"1TiB_16k", 1ull << 40, "blocksize=16k", 16384}),
                         [](const testing::TestParamInfo<Geometry>& i) {
                           return std::string(i.param.name);
                         });

// ---- checkpoint choice ----------------------------------------------------------------

class NxCheckpointTest : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = MemDisk::Create(16384);
    velk_testdev::RegisterDevice(kDev, disk_);
    nx_t* nx = nullptr;
    ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
    nx_unmount(nx);
    nx_mount_options rw = opts("skipsanity");
    ASSERT_EQ(nx_mount(kDev, &rw, &nx), 0);
    for (uint64_t i = 0; i < 5; i++) {
      uint64_t p, x;
      ASSERT_EQ(map_one(nx, 8000 + i, &p, &x), 0);
      ASSERT_EQ(tx_finish(nx, TX_FINISH_WAIT), 0);
      last_xid_ = x;
    }
    // A crash: the last checkpoints are on disk, block 0 still names the mount's start.
    nx->nx_readonly = 1;
    nx_unmount(nx);
  }
  void TearDown() override { velk_testdev::UnregisterDevice(kDev); }
  std::shared_ptr<MemDisk> disk_;
  uint64_t last_xid_ = 0;
};

TEST_F(NxCheckpointTest, DamagedNewestCheckpointFallsBackToThePreviousOne) {
  nx_superblock b0 = block0(*disk_);
  auto cps = checkpoints(*disk_, b0);
  ASSERT_EQ(cps.rbegin()->first, last_xid_);
  const uint32_t idx = cps.rbegin()->second;
  disk_->FlipBit((b0.nx_xp_desc_base + idx) * b0.nx_block_size + 200, 1);
  nx_mount_options rw = opts("skipsanity");
  nx_t* nx = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_EQ(nx_mount(kDev, &rw, &nx), 0);
  std::string log = testing::internal::GetCapturedStderr();
  const uint64_t prev = std::next(cps.rbegin())->first;
  EXPECT_EQ(nx->nx_sb->nx_o.o_xid, prev);
  char want[160];
  snprintf(want, sizeof want,
           "reloading after unclean unmount, checkpoint xid %lld, superblock xid %lld\n",
           (long long)prev, (long long)b0.nx_o.o_xid);
  EXPECT_NE(log.find(want), std::string::npos) << log;
  // The previous checkpoint holds every mapping but the last one.
  uint64_t p;
  uint32_t sz;
  EXPECT_EQ(omap_lookup(&nx->nx_obj, 8003, 0, &p, &sz, nullptr), 0);
  EXPECT_EQ(omap_lookup(&nx->nx_obj, 8004, 0, &p, &sz, nullptr), ORV_ENOENT);
  nx_unmount(nx);
  // Block 0 was rewritten.
  EXPECT_GE(block0(*disk_).nx_o.o_xid, prev);
}

TEST_F(NxCheckpointTest, CheckpointOptionErrors) {
  nx_superblock b0 = block0(*disk_);
  auto cps = checkpoints(*disk_, b0);
  nx_t* nx = nullptr;
  // Out of range.
  std::string s = "skipsanity,ro,checkpoint=" + std::to_string(b0.nx_xp_desc_blocks);
  nx_mount_options o = opts(s.c_str());
  EXPECT_EQ(nx_mount(kDev, &o, &nx), 92);
  // A map block instead of a superblock.
  const uint32_t map_index =
      cps.rbegin()->second == 0 ? b0.nx_xp_desc_blocks - 1 : cps.rbegin()->second - 1;
  s = "skipsanity,ro,checkpoint=" + std::to_string(map_index);
  o = opts(s.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(nx_mount(kDev, &o, &nx), 92);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("is not a valid superblock"), std::string::npos) << log;
}

TEST_F(NxCheckpointTest, MountWithoutSkipsanityRunsTheCheck) {
  for (const char* s : {"ro", "rw"}) {
    nx_mount_options o = opts(s);
    nx_t* nx = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(nx_mount(kDev, &o, &nx), 0) << s;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sanity checking all nx state... please be patient.\n"), std::string::npos);
    nx_unmount(nx);
  }
}

TEST(NxFormatTest, BlockSizeRules) {
  struct Case {
    uint32_t dev_bs;
    uint32_t opt_bs;
    int err;
    uint32_t want_bs;
  } cases[] = {{512, 0, 0, 4096},      {8192, 0, 0, 8192},  {4096, 4096, 0, 4096},
               {512, 2048, 0, 2048},   {4096, 2048, 22, 0}, {512, 1024, 22, 0},
               {4096, 16384, 0, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dev_bs << " " << c.opt_bs);
    velk_testdev::MemDiskOptions mo;
    mo.block_size = c.dev_bs;
    mo.block_count = (64ull << 20) / c.dev_bs;
    auto disk = MemDisk::Create(mo);
    Registered reg(disk);
    nx_format_options fo;
    nx_format_options_parse(nullptr, &fo);
    fo.block_size = c.opt_bs;
    nx_t* nx = nullptr;
    testing::internal::CaptureStdout();
    int err = nx_format(kDev, &fo, nullptr, &nx);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(err, c.err) << out;
    if (c.opt_bs == 2048 && !err) {
      EXPECT_NE(out.find("warning: fs block size smaller than default (2048 < 4096)"),
                std::string::npos);
    }
    if (err) continue;
    EXPECT_EQ(nx_block_size(nx), c.want_bs);
    nx_unmount(nx);
    nx_mount_options o = opts("skipsanity");
    ASSERT_EQ(nx_mount(kDev, &o, &nx), 0);
    EXPECT_EQ(nx_block_size(nx), c.want_bs);
    nx_unmount(nx);
  }
}

// Damaged media: random bit flips in the metadata blocks of a used container. A mount either
// fails with an error or succeeds; nothing crashes, hangs or reads out of bounds.
TEST(NxDamageTest, RandomBitFlipsInMetadataNeverCrash) {
  auto base = MemDisk::Create(16384);
  {
    Registered reg(base);
    nx_t* nx = nullptr;
    ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
    nx_unmount(nx);
    nx_mount_options o = opts("skipsanity");
    ASSERT_EQ(nx_mount(kDev, &o, &nx), 0);
    for (uint64_t i = 0; i < 300; i++) {
      uint64_t p, x;
      ASSERT_EQ(map_one(nx, 20000 + i, &p, &x), 0);
      if (i % 50 == 49) {
        ASSERT_EQ(tx_finish(nx, TX_FINISH_WAIT), 0);
      }
    }
    nx_unmount(nx);
  }
  std::mt19937_64 rng(7);
  int mounted = 0;
  for (int round = 0; round < 500; round++) {
    auto disk = base->Clone();
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; f++)
      disk->FlipBit((rng() % 400) * 4096 + rng() % 4096, static_cast<int>(rng() % 8));
    Registered reg(disk);
    nx_mount_options o = opts(round % 2 ? "skipsanity" : "skipsanity,ro");
    nx_t* nx = nullptr;
    testing::internal::CaptureStderr();
    int err = nx_mount(kDev, &o, &nx);
    if (err == 0) {
      mounted++;
      for (uint64_t oid = 20000; oid < 20300; oid += 7) {
        uint64_t p = 0;
        uint32_t sz = 0;
        omap_lookup(&nx->nx_obj, oid, 0, &p, &sz, nullptr);
      }
      if (!(round % 2)) {
        uint64_t p, x;
        map_one(nx, 90000 + static_cast<uint64_t>(round), &p, &x);
      }
      nx_unmount(nx);
    }
    testing::internal::GetCapturedStderr();
  }
  EXPECT_GT(mounted, 0);
}

TEST(NxFormatTest, ConversionLeavesBlockZeroUntilComplete) {
  auto disk = MemDisk::Create(16384);
  Registered reg(disk);
  nx_conversion_hooks conversion{};
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, &conversion, &nx), 0);
  nx_superblock b0 = block0(*disk);
  EXPECT_NE(b0.nx_magic, NX_MAGIC);
  ASSERT_EQ(nx_conversion_complete(nx), 0);
  EXPECT_EQ(block0(*disk).nx_magic, NX_MAGIC);
  EXPECT_EQ(nx_conversion_complete(nx), ORV_EINVAL);
  nx_unmount(nx);
}

TEST(NxFormatTest, ProgressHookSeesEveryStepInOrderAndOnlyWhileRegistered) {
  auto disk = MemDisk::Create(16384);
  Registered reg(disk);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  nx_format_set_progress(
      [](void* ctx, uint32_t done, uint32_t total) {
        static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(ctx)->emplace_back(done, total);
      },
      &seen);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  nx_unmount(nx);
  ASSERT_EQ(seen.size(), NX_FORMAT_STEPS);
  for (uint32_t i = 0; i < NX_FORMAT_STEPS; i++) {
    EXPECT_EQ(seen[i].first, i + 1);
    EXPECT_EQ(seen[i].second, NX_FORMAT_STEPS);
  }
  nx_format_set_progress(nullptr, nullptr);
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  nx_unmount(nx);
  EXPECT_EQ(seen.size(), NX_FORMAT_STEPS);
}

// ---- unmount after a transaction that touched the space manager and a tree ------------

using orv::testing::finishes_in_child;

// One transaction: allocate and free a block, create and delete a tree.
int alloc_free_tree(nx_t* nx) {
  uint64_t xid = 0;
  int err = tx_enter(nx, &xid);
  if (err) return err;
  uint64_t paddr = 0;
  err = spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr);
  if (!err) err = spaceman_free(&nx->nx_obj, paddr, 1, xid);
  btree_node_t* t = nullptr;
  if (!err)
    err = tree_create(nx_tree_store(nx), nullptr, OBJ_PHYSICAL | OBJ_TYPE_BTREE, 0, BTF_PHYSICAL,
                      OBJ_TYPE_OMAP, nx_block_size(nx), sizeof(omap_key), sizeof(omap_val),
                      omap_key_cmp, xid, &t);
  if (!err) {
    err = tree_delete(t, xid, nullptr);
    nx_tree_release(t);
  }
  int e2 = tx_leave(nx, xid, 0);
  return err ? err : e2;
}

TEST(NxMountTest, UnmountAfterSpaceAndTreeChangesFinishesAndMountsBack) {
  auto disk = MemDisk::Create(16384);
  Registered reg(disk);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  nx_unmount(nx);
  for (const char* o : {"skipsanity", ""}) {
    SCOPED_TRACE(o);
    EXPECT_TRUE(finishes_in_child(
        [&] {
          nx_mount_options mo = opts(o);
          nx_t* m = nullptr;
          int err = nx_mount(kDev, &mo, &m);
          if (err) return 10 + err;
          err = alloc_free_tree(m);
          nx_unmount(m);
          return err ? 100 + err : 0;
        },
        std::chrono::seconds(60)));
  }
  // The same in this process, then the container mounts back and passes the check.
  nx_mount_options mo = opts("");
  ASSERT_EQ(nx_mount(kDev, &mo, &nx), 0);
  ASSERT_EQ(alloc_free_tree(nx), 0);
  nx_unmount(nx);
  ASSERT_EQ(nx_mount(kDev, &mo, &nx), 0);
  nx_unmount(nx);
}

// The nodes of the ephemeral trees read in with a checkpoint (free queues, the test tree at
// nx_test_oid) each get their tree's comparator from the mount's checkpoint fixup.
struct CachedNode {
  uint64_t oid;
  uint32_t subtype;
  bool root;
  tree_key_cmp_fn cmp;
};
std::vector<CachedNode> EphemeralTreeNodes(nx_t* nx) {
  std::vector<CachedNode> out;
  obj_cache_t* oc = nx->nx_cache;
  std::lock_guard<std::mutex> g(oc->oc_lock);
  for (obj_t* h = oc->oc_ephemeral.head; h; h = h->o_list_next) {
    const uint32_t t = obj_type_code(h->o_type);
    if (t != OBJ_TYPE_BTREE && t != OBJ_TYPE_BTREE_NODE) continue;
    btree_node_t* n = btree_obj_store::node_of(h);
    out.push_back({h->o_oid, h->o_subtype, t == OBJ_TYPE_BTREE, n ? n->v.cmp : nullptr});
  }
  return out;
}

TEST(NxMountTest, CheckpointFixupGivesEveryEphemeralTreeNodeItsComparator) {
  auto disk = MemDisk::Create(65536);
  Registered reg(disk);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  nx_unmount(nx);
  nx_mount_options o = opts("skipsanity");
  ASSERT_EQ(nx_mount(kDev, &o, &nx), 0);
  uint64_t xid = 0;
  // A test tree of several levels, named by the superblock.
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  btree_node_t* t = nullptr;
  ASSERT_EQ(
      tree_create(nx_tree_store(nx), nullptr, OBJ_EPHEMERAL | OBJ_TYPE_BTREE, 0, 0, OBJ_TYPE_OMAP,
                  nx_block_size(nx), 16, 16, tree_key_cmp_for_subtype(OBJ_TYPE_OMAP), xid, &t),
      0);
  for (uint64_t i = 1; i <= 3000; i++) {
    uint64_t k[2] = {i, 1}, v[2] = {i, i};
    ASSERT_EQ(tree_insert(t, 0, k, 16, v, 16, xid), 0);
  }
  uint32_t height = 0;
  ASSERT_EQ(tree_get_height(t, &height), 0);
  ASSERT_GE(height, 2u);
  nx->nx_sb->nx_test_oid = btree_obj_store::obj_of(t)->o_oid;
  nx->nx_sb->nx_test_type = OBJ_EPHEMERAL | OBJ_TYPE_BTREE;
  obj_dirty(&nx->nx_obj, xid, 0);
  nx_tree_release(t);
  ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  // Freed blocks fill the main free queue tree past one node.
  std::vector<uint64_t> blocks;
  for (int round = 0; round < 6; round++) {
    xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    for (int i = 0; i < 400; i++) {
      uint64_t p = 0;
      ASSERT_EQ(spaceman_alloc(&nx->nx_obj, 0, 1, xid, &p, nullptr), 0);
      blocks.push_back(p);
    }
    // Every other block goes back, so the queue holds many separate extents.
    for (size_t i = blocks.size() - 400; i < blocks.size(); i += 2)
      ASSERT_EQ(spaceman_free(&nx->nx_obj, blocks[i], 1, xid), 0);
    ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  }
  // Crash: remount from the checkpoint, which reads the ephemeral trees back.
  nx->nx_readonly = 1;
  nx_unmount(nx);
  ASSERT_EQ(nx_mount(kDev, &o, &nx), 0);
  auto nodes = EphemeralTreeNodes(nx);
  int fq_children = 0, test_children = 0;
  for (const CachedNode& n : nodes) {
    if (n.subtype == OBJ_TYPE_SPACEMAN_FREE_QUEUE) {
      EXPECT_EQ(n.cmp, tree_key_cmp_for_subtype(OBJ_TYPE_SPACEMAN_FREE_QUEUE)) << n.oid;
      fq_children += !n.root;
    } else if (n.subtype == OBJ_TYPE_OMAP) {
      EXPECT_EQ(n.cmp, tree_key_cmp_for_subtype(OBJ_TYPE_OMAP)) << n.oid;
      test_children += !n.root;
    }
  }
  EXPECT_GT(fq_children, 0);
  EXPECT_GT(test_children, 0);
  // The test tree reads back whole through its fixed-up nodes.
  ASSERT_EQ(
      tree_get(nx_tree_store(nx), nullptr, OBJ_EPHEMERAL | OBJ_TYPE_BTREE, nx->nx_sb->nx_test_oid,
               0, 0, 0, OBJ_TYPE_OMAP, tree_key_cmp_for_subtype(OBJ_TYPE_OMAP), 0, &t),
      0);
  for (uint64_t i = 1; i <= 3000; i += 97) {
    uint64_t k[2] = {i, 1}, v[2] = {0, 0};
    uint32_t kl = 16, vl = 16;
    ASSERT_EQ(tree_lookup(t, 0, k, &kl, 16, v, &vl, nullptr), 0) << i;
    EXPECT_EQ(v[1], i);
  }
  nx_tree_release(t);
  nx->nx_readonly = 1;
  nx_unmount(nx);
}

// A resize reads the current space manager's chunk-info blocks and bitmaps from the device:
// the copies the object cache holds (changed in this transaction, so at new places that the
// device has not seen yet) are written first and dropped, so the new manager sees them.
TEST(NxMountTest, ResizeReadsChangedSpaceBlocksThroughTheCache) {
  auto disk = MemDisk::Create(65536);
  Registered reg(disk);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  nx_unmount(nx);
  nx_mount_options o = opts("skipsanity");
  ASSERT_EQ(nx_mount(kDev, &o, &nx), 0);
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  uint64_t p = 0;
  ASSERT_EQ(spaceman_alloc(&nx->nx_obj, 0, 10, xid, &p, nullptr), 0);
  spaceman_handle_t* smh = nullptr;
  ASSERT_EQ(spaceman_get(nx, &smh), 0);
  spaceman_t* cur = space_glue_manager(spaceman_handle_obj(smh));
  spaceman_geometry g;
  ASSERT_EQ(spaceman_calc_geometry(4096, 60000, 0, &g), 0);
  uint64_t bm_base = 0, ip_base = 0;
  ASSERT_EQ(sm_alloc(cur, nullptr, 0, g.ip_bm_block_count, xid, &bm_base, nullptr), 0);
  ASSERT_EQ(sm_alloc(cur, nullptr, 0, g.ip_block_count, xid, &ip_base, nullptr), 0);
  ASSERT_LT(ip_base + g.ip_block_count, 60000u);
  uint64_t old_free = 0;
  {
    sm_chunk_walk cw(cur, SD_MAIN, false, 0);
    ASSERT_EQ(cw.enter(0), 0);
    old_free = cw.ci->ci_free_count;
  }
  std::vector<uint64_t> buf(g.sm_size / 8, 0);
  spaceman_t* nsm = nullptr;
  ASSERT_EQ(spaceman_resize(cur, g, bm_base, ip_base, xid, buf.data(), &nsm), 0);
  {
    sm_chunk_walk cw(nsm, SD_MAIN, false, 0);
    ASSERT_EQ(cw.enter(0), 0);
    EXPECT_EQ(cw.ci->ci_free_count, old_free);
  }
  spaceman_close(nsm);
  obj_release(spaceman_handle_obj(smh));
  ASSERT_EQ(tx_leave(nx, xid, 0), 0);
  nx->nx_readonly = 1;
  nx_unmount(nx);
}

// ---- demo mode --------------------------------------------------------------------------

// The live space manager of a mounted container (the caller releases the handle).
spaceman_t* live_manager(nx_t* nx, obj_t** handle) {
  spaceman_handle_t* h = nullptr;
  if (spaceman_get(nx, &h) != 0) return nullptr;
  *handle = spaceman_handle_obj(h);
  return space_glue_manager(*handle);
}

// The blocks of a free queue, as extents (first, count).
std::vector<std::pair<uint64_t, uint64_t>> queued(spaceman_t* sm, uint32_t q) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  sm_fq_tree* t = nullptr;
  if (spaceman_fq_tree_get(sm, q, 0, false, &t) != 0 || !t) return out;
  spaceman_free_queue_key k{};
  uint64_t n = 0;
  for (int mode = SM_FQ_LOOKUP_FIRST; t->lookup(mode, &k, &n) == 0; mode = SM_FQ_LOOKUP_GT)
    out.emplace_back(k.sfqk_paddr, n);
  return out;
}

// A demo-mode mount frees at once what it allocated itself, never releases a block of the
// state it mounted (the space manager wraps its cursor and still never hands one out), and
// writes nothing of that state: block 0, the checkpoint areas and every block the frozen
// state uses are byte-identical after unmount, and the container mounts back unchanged.
TEST(NxDemoModeTest, FrozenBlocksAreNeverReleasedNorWritten) {
  auto disk = MemDisk::Create(16384);
  Registered reg(disk);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  nx_unmount(nx);
  nx_mount_options normal = opts("");
  ASSERT_EQ(nx_mount(kDev, &normal, &nx), 0);
  Mappings before, universe;
  for (uint64_t i = 0; i < 40; i++) {
    uint64_t p, x;
    ASSERT_EQ(map_one(nx, 7000 + i, &p, &x), 0);
    before[7000 + i] = universe[7000 + i] = p;
  }
  nx_unmount(nx);
  const uint32_t bs = 4096;
  const uint64_t nblocks = disk->block_count();
  std::vector<uint8_t> image(disk->size_bytes());
  disk->ReadBytes(0, image.data(), image.size());

  nx_mount_options demo = opts("demomode");
  ASSERT_EQ(nx_mount(kDev, &demo, &nx), 0);
  ASSERT_TRUE(nx->nx_demo);
  obj_t* h = nullptr;
  spaceman_t* sm = live_manager(nx, &h);
  ASSERT_NE(sm, nullptr);
  const spaceman_phys* p = sm->sm_phys;
  const nx_superblock* sb = nx->nx_sb;
  const uint64_t free_at_mount = p->sm_dev[SD_MAIN].sm_free_count;
  const uint64_t queued_at_mount = p->sm_fq[SFQ_MAIN].sfq_count;

  // What the frozen state holds: main blocks in use (less those queued for freeing), the
  // internal-pool blocks its IP bitmap marks, the pool blocks of that bitmap, block 0 and
  // both checkpoint areas.
  std::vector<bool> in_use(nblocks, false), frozen(nblocks, false);
  for (uint64_t b = 1; b < nblocks; b++) {
    uint64_t a = 0;
    ASSERT_EQ(spaceman_is_allocated(sm, b, 1, &a), 0);
    in_use[b] = a != 0;
  }
  for (uint32_t q : {SFQ_MAIN, SFQ_IP})
    for (auto [f, n] : queued(sm, q))
      for (uint64_t b = f; b < f + n; b++) in_use[b] = false;
  const auto inside = [](uint64_t b, uint64_t base, uint64_t n) {
    return b >= base && b < base + n;
  };
  for (uint64_t b = 0; b < nblocks; b++) {
    if (inside(b, p->sm_ip_base, p->sm_ip_block_count) ||
        inside(b, p->sm_ip_bm_base, p->sm_ip_bm_block_count))
      continue;
    frozen[b] = b == 0 || in_use[b] || inside(b, sb->nx_xp_desc_base, sb->nx_xp_desc_blocks) ||
                inside(b, sb->nx_xp_data_base, sb->nx_xp_data_blocks);
  }
  const uint16_t* index = spaceman_ip_bm_index(const_cast<spaceman_phys*>(p));
  for (uint64_t i = 0; i < p->sm_ip_bitmap_blocks; i++) {
    const uint64_t pb = p->sm_ip_bm_base + index[i];
    frozen[pb] = true;
    const auto* bits = reinterpret_cast<const uint64_t*>(&image[pb * bs]);
    for (uint64_t j = 0; j < 8ull * bs; j++) {
      const uint64_t rel = i * 8ull * bs + j;
      if (rel >= p->sm_ip_block_count) break;
      if (bits[j / 64] >> (j % 64) & 1) frozen[p->sm_ip_base + rel] = true;
    }
  }
  for (auto [f, n] : queued(sm, SFQ_IP))
    for (uint64_t b = f; b < f + n; b++) frozen[b] = false;

  // Freeing blocks in use at mount changes nothing.
  {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    for (auto& [oid, paddr] : before) {
      ASSERT_TRUE(in_use[paddr]);
      EXPECT_EQ(spaceman_free(&nx->nx_obj, paddr, 1, xid), 0);
    }
    EXPECT_EQ(p->sm_dev[SD_MAIN].sm_free_count, free_at_mount);
    EXPECT_EQ(p->sm_fq[SFQ_MAIN].sfq_count, queued_at_mount);
    ASSERT_EQ(tx_leave(nx, xid, 0), 0);
  }

  // Allocate, map and free again, transaction after transaction, until the allocation cursor
  // has wrapped and more blocks were handed out than were free at mount.
  uint64_t handed = 0, last = 0, next_oid = 9000;
  int wraps = 0;
  std::vector<std::pair<uint64_t, uint64_t>> held;
  for (int round = 0; round < 400 && (wraps < 2 || handed < 2 * free_at_mount); round++) {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    for (auto [f, n] : held) ASSERT_EQ(spaceman_free(&nx->nx_obj, f, n, xid), 0) << f;
    held.clear();
    for (int k = 0; k < 8; k++) {
      uint64_t s = 0, n = 0;
      int err = spaceman_alloc(&nx->nx_obj, 0, 64, xid, &s, &n);
      ASSERT_EQ(err, 0) << "round " << round;
      for (uint64_t b = s; b < s + n; b++)
        ASSERT_FALSE(in_use[b]) << "block " << b << " round " << round;
      if (s < last) wraps++;
      last = s;
      handed += n;
      held.emplace_back(s, n);
    }
    uint64_t paddr = 0;
    ASSERT_EQ(spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr), 0);
    ASSERT_FALSE(in_use[paddr]);
    ASSERT_EQ(omap_set(&nx->nx_obj, next_oid, xid, paddr, bs, 0, xid), 0);
    universe[next_oid++] = paddr;
    ASSERT_EQ(tx_leave(nx, xid, round % 3 == 0 ? 0x4 : 0), 0);
  }
  EXPECT_GE(wraps, 2);
  EXPECT_GE(handed, 2 * free_at_mount);
  obj_release(h);
  nx_unmount(nx);

  std::vector<uint8_t> after(disk->size_bytes());
  disk->ReadBytes(0, after.data(), after.size());
  uint64_t changed = 0;
  for (uint64_t b = 0; b < nblocks; b++) {
    const bool same = memcmp(&image[b * bs], &after[b * bs], bs) == 0;
    if (!same) changed++;
    if (frozen[b]) {
      EXPECT_TRUE(same) << "block " << b << " of the frozen state was written";
    }
  }
  EXPECT_GT(changed, 0u);  // the mount did write its own objects, elsewhere

  // The container is the one it was before the demo mount.
  ASSERT_EQ(nx_mount(kDev, &normal, &nx), 0);
  expect_mappings(nx, before, universe);
  sm = live_manager(nx, &h);
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(sm->sm_phys->sm_dev[SD_MAIN].sm_free_count, free_at_mount);
  obj_release(h);
  nx_unmount(nx);
}

}  // namespace
