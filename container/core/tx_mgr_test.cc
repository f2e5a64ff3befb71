#include "container/core/tx_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "container/core/acct_mem.h"
#include "container/core/fletcher64.h"
#include "container/core/nx_lookup.h"
#include "container/core/nx_superblock_check.h"
#include "container/core/obj_write.h"
#include "container/core/testing/peer_doubles.h"
#include "container/core/testing/test_container.h"
#include "container/testdev/faultdev.h"
#include "container/testdev/memdev.h"
#include "platform/base/errors.h"

namespace {

using velk_testdev::FaultPlan;
using velk_testdev::MemDisk;

constexpr uint32_t kBs = 4096;

obj_type_desc node_desc() {
  obj_type_desc d{};
  obj_type_desc_lookup(OBJ_TYPE_BTREE_NODE, nullptr, &d);
  return d;
}

// What the mount-free look-ups find on a device.
struct Found {
  uint64_t paddr = 0;
  uint64_t xid = 0;
};

Found latest(dev_handle_t* dev) {
  std::vector<uint8_t> b(kBs);
  Found f;
  f.paddr = find_latest_superblock(dev, b.data());
  if (f.paddr) f.xid = reinterpret_cast<nx_superblock*>(b.data())->nx_o.o_xid;
  return f;
}

Found latest_on(const std::shared_ptr<MemDisk>& disk) {
  dev_handle_t* dev = disk->Open(O_RDONLY);
  Found f = latest(dev);
  dev_close(dev);
  return f;
}

// The newest checkpoint must be whole: its space manager, found through its maps, carries
// the checkpoint's xid and a valid checksum.
void expect_intact(const std::shared_ptr<MemDisk>& disk, const Found& f) {
  dev_handle_t* dev = disk->Open(O_RDONLY);
  std::vector<uint8_t> b(kBs);
  ASSERT_EQ(find_latest_superblock(dev, b.data()), f.paddr);
  auto* sb = reinterpret_cast<nx_superblock*>(b.data());
  checkpoint_mapping m{};
  ASSERT_EQ(checkpoint_map_search(dev, sb, OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, 0, 0, &m), 0);
  std::vector<uint8_t> obj(kBs);
  ASSERT_EQ(dev_read(dev, m.cpm_paddr, 1, obj.data(), nullptr), 0);
  EXPECT_EQ(obj_checksum_verify_phys(obj.data(), kBs), 0);
  EXPECT_EQ(reinterpret_cast<obj_phys*>(obj.data())->o_xid, f.xid);
  EXPECT_EQ(reinterpret_cast<obj_phys*>(obj.data())->o_oid, sb->nx_spaceman_oid);
  uint64_t addr = 0;
  size_t size = 0;
  void* smb = find_latest_spaceman(dev, &addr, &size);
  ASSERT_NE(smb, nullptr);
  EXPECT_EQ(addr, m.cpm_paddr);
  EXPECT_EQ(reinterpret_cast<obj_phys*>(smb)->o_xid, f.xid);
  acct_free(smb, size);
  dev_close(dev);
}

class TxTest : public ::testing::Test {
 public:
  void Format(test_geometry g = {}, std::shared_ptr<FaultPlan> plan = nullptr) {
    disk = MemDisk::Create(8192);
    dev_handle_t* dev = disk->Open(O_RDWR);
    if (plan) dev = velk_testdev::WrapFaulty(dev, plan);
    ASSERT_EQ(test_container_format(dev, g, &nx), 0);
    oc = nx->nx_cache;
  }
  void TearDown() override {
    if (nx) test_container_close(nx);
  }
  // One transaction: a new physical node, a changed older one, and a new ephemeral tree
  // node; flushed with a wait for durability. Returns the result of the finish.
  int Step(uint64_t* out_xid = nullptr) {
    oc = nx->nx_cache;
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    if (err) return err;
    obj_type_desc d = node_desc();
    obj_t* o = nullptr;
    err = obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o);
    if (err == 0) {
      memset(static_cast<uint8_t*>(o->o_buf) + 32, (int)xid, 64);
      obj_dirty(o, xid, o->o_paddr);
      if (last_phys) {
        obj_t* old = nullptr;
        if (obj_get(oc, OBJ_PHYSICAL | OBJ_GET_MODIFY | OBJ_GET_MOVE, last_phys, &d, nullptr, 0,
                    nullptr, 0, 0, xid, &old) == 0) {
          obj_release(old);
        }
      }
      last_phys = o->o_oid;
      obj_release(o);
    }
    if (err == 0 &&
        (err = obj_create(oc, OBJ_EPHEMERAL, 0, &d, nullptr, 0, nullptr, xid, &o)) == 0) {
      doubles_add_tree_node(nx, o->o_oid);
      obj_dirty(o, xid, 0);
      obj_release(o);
    }
    int e2 = tx_leave(nx, xid, 0);
    if (!err) err = e2;
    if (!err) err = tx_finish(nx, TX_FINISH_WAIT);
    if (out_xid) *out_xid = xid;
    return err;
  }
  // Where the newest checkpoint's superblock copy sits, from the in-memory superblock.
  uint64_t newest_sb_paddr() const {
    const nx_superblock* sb = nx->nx_sb;
    return sb->nx_xp_desc_base +
           ((uint64_t)sb->nx_xp_desc_index + sb->nx_xp_desc_len - 1) % sb->nx_xp_desc_blocks;
  }

  std::shared_ptr<MemDisk> disk;
  nx_t* nx = nullptr;
  obj_cache_t* oc = nullptr;
  uint64_t last_phys = 0;
};

TEST_F(TxTest, CallersEnteringTogetherShareTheGroup) {
  Format();
  uint64_t a = 0, b = 0;
  ASSERT_EQ(tx_enter(nx, &a), 0);
  ASSERT_EQ(tx_enter(nx, &b), 0);
  EXPECT_EQ(a, b);
  uint64_t joined = TX_XID_JOIN;
  ASSERT_EQ(tx_enter(nx, &joined), 0);
  EXPECT_EQ(joined, a);
  uint64_t exact = a;
  ASSERT_EQ(tx_enter(nx, &exact), 0);
  uint64_t wrong = a + 5;
  EXPECT_EQ(tx_enter(nx, &wrong), ORV_EINVAL);
  const uint64_t before = latest(nx->nx_dev).xid;
  ASSERT_EQ(tx_leave(nx, a, TX_LEAVE_FLUSH), 0);  // marks the group; others still inside
  ASSERT_EQ(tx_leave(nx, a, 0), 0);
  ASSERT_EQ(tx_leave(nx, a, 0), 0);
  EXPECT_EQ(latest(nx->nx_dev).xid, before);
  ASSERT_EQ(tx_leave(nx, a, 0), 0);  // the last one flushes
  EXPECT_EQ(latest(nx->nx_dev).xid, a);
  EXPECT_EQ(tx_leave(nx, a, 0), ORV_EINVAL);
}

TEST_F(TxTest, TooManyEntersMarkTheGroupForFlushing) {
  Format();
  uint64_t a = 0;
  ASSERT_EQ(tx_enter(nx, &a), 0);
  for (uint32_t i = 0; i < TX_MAX_ENTERS; i++) {
    uint64_t x = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    ASSERT_EQ(x, a);
    ASSERT_EQ(tx_leave(nx, x, 0), 0);
  }
  const uint64_t before = latest(nx->nx_dev).xid;
  EXPECT_NE(before, a);
  ASSERT_EQ(tx_leave(nx, a, 0), 0);  // no flush asked, but 100,001 entries were made
  EXPECT_EQ(latest(nx->nx_dev).xid, a);
}

TEST_F(TxTest, FreezeAndThaw) {
  Format();
  EXPECT_EQ(tx_thaw(nx), ORV_EINVAL);
  uint64_t xid = 0;
  ASSERT_EQ(tx_freeze(nx, &xid), 0);
  EXPECT_NE(xid, 0u);
  EXPECT_EQ(tx_finish(nx, 0), ORV_EBUSY);  // frozen
  ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH), 0);
  ASSERT_EQ(tx_thaw(nx), 0);
  EXPECT_EQ(tx_thaw(nx), ORV_EINVAL);
  ASSERT_EQ(Step(), 0);
}

TEST_F(TxTest, NewestCheckpointIsFoundAcrossWrapsOfBothRings) {
  test_geometry g;
  g.desc_blocks = 16;
  g.data_blocks = 40;
  Format(g);
  uint32_t desc_wraps = 0, data_wraps = 0;
  uint32_t last_desc = nx->nx_tx->tm_desc_next, last_data = nx->nx_tx->tm_data_next;
  for (int i = 0; i < 30; i++) {
    uint64_t xid = 0;
    ASSERT_EQ(Step(&xid), 0);
    if (nx->nx_tx->tm_desc_next < last_desc) desc_wraps++;
    if (nx->nx_tx->tm_data_next < last_data) data_wraps++;
    last_desc = nx->nx_tx->tm_desc_next;
    last_data = nx->nx_tx->tm_data_next;
    Found f = latest(nx->nx_dev);
    ASSERT_EQ(f.xid, xid) << i;
    ASSERT_EQ(f.paddr, newest_sb_paddr()) << i;
    expect_intact(disk, f);
    // Every node of the tree is listed in the newest checkpoint.
    std::vector<uint8_t> b(kBs);
    find_latest_superblock(nx->nx_dev, b.data());
    for (uint64_t oid : doubles_for(nx).tree_nodes) {
      checkpoint_mapping m{};
      ASSERT_EQ(checkpoint_map_search(nx->nx_dev, reinterpret_cast<nx_superblock*>(b.data()), 0,
                                      oid, 0, &m),
                0);
      EXPECT_EQ(m.cpm_type, OBJ_EPHEMERAL | OBJ_TYPE_BTREE_NODE);
    }
    if (doubles_for(nx).tree_nodes.size() >= 6) {  // keep checkpoints small
      auto& nodes = doubles_for(nx).tree_nodes;
      const uint64_t victim = nodes.front();
      nodes.erase(nodes.begin());
      uint64_t x = 0;
      ASSERT_EQ(tx_enter(nx, &x), 0);
      obj_type_desc d = node_desc();
      obj_t* o = nullptr;
      ASSERT_EQ(obj_get(oc, OBJ_EPHEMERAL, victim, &d, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
      obj_delete(o, x);
      obj_set_destroy_on_release(o);
      obj_release(o);
      ASSERT_EQ(tx_leave(nx, x, 0), 0);
    }
  }
  EXPECT_GE(desc_wraps, 2u);
  EXPECT_GE(data_wraps, 2u);
  // The object map of the container is the physical block the superblock names.
  uint64_t addr = 0;
  size_t size = 0;
  void* om = find_latest_omap(nx->nx_dev, ~0ull, &addr, &size);
  ASSERT_NE(om, nullptr);
  EXPECT_EQ(addr, nx->nx_sb->nx_omap_oid);
  acct_free(om, size);
  EXPECT_EQ(find_latest_omap(nx->nx_dev, 0, &addr, &size), nullptr);  // free volume slot
}

TEST_F(TxTest, CheckpointWithSeveralMapBlocks) {
  test_geometry g;
  g.desc_blocks = 64;
  g.data_blocks = 1024;
  Format(g);
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  obj_type_desc d = node_desc();
  // 101 entries fill a map block exactly: spaceman, reaper, root and 98 nodes.
  for (int i = 0; i < 98; i++) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_create(oc, OBJ_EPHEMERAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
    doubles_add_tree_node(nx, o->o_oid);
    obj_release(o);
  }
  ASSERT_EQ(tx_leave(nx, xid, 0), 0);
  ASSERT_EQ(tx_finish(nx, TX_FINISH_WAIT), 0);
  EXPECT_EQ(nx->nx_sb->nx_xp_desc_len, 2u);  // one full map block, written once, and the copy
  xid = 0;
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  obj_t* o = nullptr;
  ASSERT_EQ(obj_create(oc, OBJ_EPHEMERAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
  const uint64_t extra = o->o_oid;
  doubles_add_tree_node(nx, extra);
  obj_release(o);
  ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  EXPECT_EQ(nx->nx_sb->nx_xp_desc_len, 3u);
  Found f = latest(nx->nx_dev);
  ASSERT_EQ(f.xid, xid);
  expect_intact(disk, f);
  std::vector<uint8_t> b(kBs);
  find_latest_superblock(nx->nx_dev, b.data());
  checkpoint_mapping m{};
  EXPECT_EQ(checkpoint_map_search(nx->nx_dev, reinterpret_cast<nx_superblock*>(b.data()), 0, extra,
                                  0, &m),
            0);
  EXPECT_EQ(checkpoint_map_search(nx->nx_dev, reinterpret_cast<nx_superblock*>(b.data()), 0, 999999,
                                  0, &m),
            ORV_ENOENT);
}

TEST_F(TxTest, ObjectThatDoesNotFitBeforeTheRingEndGoesToItsStart) {
  test_geometry g;
  g.desc_blocks = 16;
  g.data_blocks = 31;
  Format(g);
  tx_mgr_t* tm = nx->nx_tx;
  // Each checkpoint writes 3 blocks (space manager, reaper, tree root); step until the next
  // one leaves exactly 2 blocks after them.
  for (int i = 0; i < 40 && tm->tm_data_next != g.data_blocks - 5; i++) {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  }
  ASSERT_EQ(tm->tm_data_next, g.data_blocks - 5);
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  obj_type_desc d = node_desc();
  obj_t* o = nullptr;
  ASSERT_EQ(obj_create(oc, OBJ_EPHEMERAL, 0, &d, nullptr, 3 * kBs, nullptr, xid, &o), 0);
  const uint64_t big = o->o_oid;
  doubles_add_tree_node(nx, big);
  obj_release(o);
  ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  EXPECT_EQ(tm->tm_data_next, 3u);
  Found f = latest(nx->nx_dev);
  ASSERT_EQ(f.xid, xid);
  std::vector<uint8_t> b(kBs);
  find_latest_superblock(nx->nx_dev, b.data());
  checkpoint_mapping m{};
  ASSERT_EQ(
      checkpoint_map_search(nx->nx_dev, reinterpret_cast<nx_superblock*>(b.data()), 0, big, 0, &m),
      0);
  EXPECT_EQ(m.cpm_paddr, nx->nx_sb->nx_xp_data_base);
  EXPECT_EQ(m.cpm_size, 3 * kBs);
}

TEST_F(TxTest, CheckpointLargerThanTheRingRoomFailsAndKeepsThePreviousOne) {
  test_geometry g;
  g.desc_blocks = 16;
  g.data_blocks = 16;
  Format(g);
  uint64_t good = 0;
  ASSERT_EQ(Step(&good), 0);
  ASSERT_EQ(Step(&good), 0);
  // Twelve more ephemeral nodes: the checkpoint would reach into the ones a mount needs.
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  obj_type_desc d = node_desc();
  for (int i = 0; i < 12; i++) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_create(oc, OBJ_EPHEMERAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
    doubles_add_tree_node(nx, o->o_oid);
    obj_release(o);
  }
  EXPECT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), ORV_ENOSPC);
  Found f = latest_on(disk);
  EXPECT_EQ(f.xid, good);
  expect_intact(disk, f);
  // With the nodes gone again, checkpoints are written as before.
  doubles_for(nx).tree_nodes.resize(2);
  ASSERT_EQ(Step(&good), 0);
  EXPECT_EQ(latest_on(disk).xid, good);
}

TEST_F(TxTest, DamagedNewestCheckpointIsPassedOver) {
  struct Row {
    const char* name;
    bool map;                               // damage the map block rather than the superblock copy
    std::function<void(obj_phys*)> change;  // nullptr: flip a bit
  };
  const Row rows[] = {
      {"superblock checksum", false, nullptr},
      {"superblock xid", false, [](obj_phys* h) { h->o_xid += 1; }},
      {"superblock type", false, [](obj_phys* h) { h->o_type = OBJ_EPHEMERAL | 2; }},
      {"map checksum", true, nullptr},
      {"map xid", true, [](obj_phys* h) { h->o_xid -= 1; }},
      {"map type", true, [](obj_phys* h) { h->o_type = OBJ_PHYSICAL | 3; }},
  };
  for (const Row& r : rows) {
    Format();
    uint64_t prev = 0, xid = 0;
    for (int i = 0; i < 5; i++) {
      prev = xid;
      ASSERT_EQ(Step(&xid), 0);
    }
    const nx_superblock* sb = nx->nx_sb;
    uint64_t paddr = r.map ? sb->nx_xp_desc_base + sb->nx_xp_desc_index : newest_sb_paddr();
    ASSERT_EQ(latest_on(disk).xid, xid);
    if (r.change) {
      std::vector<uint8_t> b(kBs);
      disk->ReadBytes(paddr * kBs, b.data(), kBs);
      r.change(reinterpret_cast<obj_phys*>(b.data()));
      obj_checksum_set_phys(b.data(), b.data() + 8, kBs - 8, 0);
      disk->WriteBytes(paddr * kBs, b.data(), kBs);
    } else {
      disk->FlipBit(paddr * kBs + 301, 4);
    }
    Found f = latest_on(disk);
    EXPECT_EQ(f.xid, prev) << r.name;
    if (f.xid == prev) expect_intact(disk, f);
    test_container_abandon(nx);
    nx = nullptr;
    last_phys = 0;
  }
}

// A fixed sequence of transactions; returns, per finished checkpoint, the barrier count after
// it and its xid (the format's first).
std::vector<std::pair<uint64_t, uint64_t>> RunSequence(TxTest* t, FaultPlan* plan, int steps) {
  std::vector<std::pair<uint64_t, uint64_t>> done;
  done.push_back({plan->barriers(), t->nx->nx_sb->nx_o.o_xid});
  for (int i = 0; i < steps; i++) {
    uint64_t xid = 0;
    if (t->Step(&xid) != 0) break;
    done.push_back({plan->barriers(), xid});
  }
  return done;
}

TEST_F(TxTest, PowerCutAtEveryBarrierFindsTheLastDurableCheckpoint) {
  constexpr int kSteps = 8;
  test_geometry g;
  g.desc_blocks = 16;
  g.data_blocks = 48;
  auto clean = std::make_shared<FaultPlan>();
  Format(g, clean);
  auto reference = RunSequence(this, clean.get(), kSteps);
  ASSERT_EQ(reference.size(), (size_t)kSteps + 1);
  const uint64_t total = clean->barriers();
  test_container_close(nx);
  nx = nullptr;

  for (uint64_t k = 1; k <= total; k++) {
    // Barrier k and everything after it fail: what was written since barrier k - 1 is lost.
    uint64_t expect = 0;
    for (auto& [b, x] : reference)
      if (b <= k - 1) expect = x;
    auto plan = std::make_shared<FaultPlan>();
    plan->FailBarrier(k, 5, true);
    last_phys = 0;
    disk = MemDisk::Create(8192);
    dev_handle_t* dev = velk_testdev::WrapFaulty(disk->Open(O_RDWR), plan);
    if (test_container_format(dev, g, &nx) == 0) {
      RunSequence(this, plan.get(), kSteps);
      test_container_abandon(nx);
    }
    nx = nullptr;
    // What the drive may have written of its cache: nothing, a prefix in issue order, only
    // the last write, or any subset.
    std::vector<std::pair<std::string, std::shared_ptr<MemDisk>>> survivors;
    for (size_t keep : {(size_t)0, (size_t)1, (size_t)3, (size_t)1000})
      survivors.push_back({"first " + std::to_string(keep), disk->PowerCut(keep)});
    survivors.push_back({"only the last", disk->PowerCutKeepingLast()});
    for (uint64_t seed = 1; seed <= 6; seed++)
      survivors.push_back(
          {"random subset " + std::to_string(seed), disk->PowerCutRandom(k * 64 + seed)});
    for (auto& [how, survivor] : survivors) {
      Found f = latest_on(survivor);
      if (how == "first 0") {
        EXPECT_EQ(f.xid, expect) << "cut at barrier " << k;
      } else {
        // Writes kept past the last barrier may complete the next checkpoint (its superblock
        // copy follows a barrier that made its body durable), never a partial one.
        EXPECT_TRUE(f.xid == expect || f.xid == expect + 1)
            << "cut at barrier " << k << ", " << how << ": xid " << f.xid;
      }
      if (f.paddr) expect_intact(survivor, f);
      if (HasFailure()) {
        ADD_FAILURE() << "cut at barrier " << k << ", kept " << how;
        return;
      }
    }
  }
}

TEST_F(TxTest, PowerCutAtEveryWriteFindsTheLastDurableCheckpoint) {
  constexpr int kSteps = 6;
  test_geometry g;
  g.desc_blocks = 16;
  g.data_blocks = 48;
  auto clean = std::make_shared<FaultPlan>();
  Format(g, clean);
  // Per finished checkpoint: the writes issued by the time its last barrier returned.
  std::vector<std::pair<uint64_t, uint64_t>> done;
  done.push_back({clean->writes(), nx->nx_sb->nx_o.o_xid});
  for (int i = 0; i < kSteps; i++) {
    uint64_t xid = 0;
    ASSERT_EQ(Step(&xid), 0);
    done.push_back({clean->writes(), xid});
  }
  const uint64_t total = clean->writes();
  test_container_close(nx);
  nx = nullptr;
  for (uint64_t w = 1; w <= total; w++) {
    uint64_t expect = 0;
    for (auto& [wr, x] : done)
      if (wr < w) expect = x;
    auto plan = std::make_shared<FaultPlan>();
    plan->CutPowerAtWrite(w);
    last_phys = 0;
    disk = MemDisk::Create(8192);
    dev_handle_t* dev = velk_testdev::WrapFaulty(disk->Open(O_RDWR), plan);
    if (test_container_format(dev, g, &nx) == 0) {
      for (int i = 0; i < kSteps && Step() == 0; i++) {
      }
      test_container_abandon(nx);
    }
    nx = nullptr;
    // Writes from the cut on never happened; of those since the last barrier any subset
    // may have reached the medium, which never completes a checkpoint whose last barrier
    // had not returned.
    std::vector<std::pair<std::string, std::shared_ptr<MemDisk>>> survivors;
    survivors.push_back({"none", disk->PowerCut()});
    survivors.push_back({"only the last", disk->PowerCutKeepingLast()});
    for (uint64_t seed = 1; seed <= 3; seed++)
      survivors.push_back(
          {"random subset " + std::to_string(seed), disk->PowerCutRandom(w * 8 + seed)});
    for (auto& [how, survivor] : survivors) {
      Found f = latest_on(survivor);
      if (how == "none")
        EXPECT_EQ(f.xid, expect) << "cut at write " << w;
      else
        EXPECT_TRUE(f.xid == expect || f.xid == expect + 1)
            << "cut at write " << w << ", " << how << ": xid " << f.xid;
      if (f.paddr) expect_intact(survivor, f);
      if (HasFailure()) {
        ADD_FAILURE() << "cut at write " << w << ", kept " << how;
        return;
      }
    }
  }
}

TEST_F(TxTest, DeviceThatFailsEveryWriteGetsErrorsNotHangs) {
  auto plan = std::make_shared<FaultPlan>();
  Format({}, plan);
  plan->FailWrite(plan->writes() + 1, 5, true);
  // Dirty objects cannot be written: the flush reports 5 and the group stays open.
  EXPECT_EQ(Step(), ORV_EIO);
  EXPECT_EQ(tx_finish(nx, TX_FINISH_WAIT), ORV_EIO);
  // Without dirty objects the checkpoint writes fail; more failures than there are
  // transaction records still return, each with the error.
  obj_cache_flush(oc, 0, 0);  // drop nothing: still failing
  doubles_for(nx).tree_nodes.clear();
  plan->Clear();
  ASSERT_EQ(tx_finish(nx, TX_FINISH_WAIT), 0);  // the device recovers, the backlog is written
  plan->FailWrite(plan->writes() + 1, 5, true);
  for (int i = 0; i < 6; i++) {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0) << i;
    EXPECT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), ORV_EIO) << i;
  }
  // A transaction that must first rewrite block 0 gives up after a bounded number of tries.
  nx->nx_rewrite_block0 = true;
  uint64_t xid = 0;
  EXPECT_EQ(tx_enter(nx, &xid), ORV_EIO);
  // The space manager failing to start a transaction: the same bound.
  nx->nx_rewrite_block0 = false;
  doubles_for(nx).fail_tx_start = ORV_ENOSPC;
  EXPECT_EQ(tx_enter(nx, &xid), ORV_ENOSPC);
  doubles_for(nx).fail_tx_start = 0;
  // Unmount does not wait forever either (it returns after its finish fails).
  test_container_close(nx);
  nx = nullptr;
}

TEST_F(TxTest, ThreadsChangingObjectsConcurrently) {
  test_geometry g;
  g.desc_blocks = 32;
  g.data_blocks = 64;
  Format(g);
  constexpr int kThreads = 4, kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      obj_type_desc d = node_desc();
      uint64_t mine = 0;
      for (int r = 0; r < kRounds; r++) {
        uint64_t xid = 0;
        if (tx_enter(nx, &xid) != 0) {
          failures++;
          continue;
        }
        obj_t* o = nullptr;
        if (mine == 0) {
          if (obj_create(nx->nx_cache, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o) == 0) {
            obj_dirty(o, xid, o->o_paddr);
          } else {
            failures++;
          }
        } else if (obj_get(nx->nx_cache,
                           OBJ_PHYSICAL | OBJ_GET_MODIFY | OBJ_GET_MOVE | OBJ_GET_LOCKED, mine, &d,
                           nullptr, 0, nullptr, 0, 0, xid, &o) == 0) {
          static_cast<uint8_t*>(o->o_buf)[100] = (uint8_t)r;
          obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
        } else {
          failures++;
        }
        if (o) {
          mine = o->o_oid;
          obj_release(o);
        }
        uint32_t flags = (r % 7 == t) ? (TX_LEAVE_FLUSH | TX_LEAVE_WAIT) : 0;
        if (tx_leave(nx, xid, flags) != 0) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(tx_finish(nx, TX_FINISH_WAIT), 0);
  Found f = latest(nx->nx_dev);
  EXPECT_EQ(f.paddr, newest_sb_paddr());
  expect_intact(disk, f);
  EXPECT_EQ(obj_cache_get_stats(nx->nx_cache).phys_dirty, 0u);
}

}  // namespace

namespace {

// Block 0 that claims checkpoint rings the device does not have (its block count raised so
// that the superblock checks still pass): every mount-free look-up refuses it at once.
TEST(LookupGeometryTest, RingsBeyondTheDeviceAreRefusedAtOnce) {
  constexpr uint32_t kSmallBs = 2048;
  auto disk = MemDisk::Create(64, kSmallBs);
  test_geometry g;
  g.desc_blocks = 8;
  g.data_blocks = 16;
  nx_t* nx = nullptr;
  ASSERT_EQ(test_container_format(disk->Open(O_RDWR), g, &nx), 0);
  for (int i = 0; i < 3; i++) {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  }
  test_container_close(nx);

  struct Row {
    const char* name;
    std::function<void(nx_superblock*)> edit;
  };
  const Row rows[] = {
      {"descriptor ring of 0x3f0008 blocks beyond the device",
       [](nx_superblock* sb) {
         sb->nx_block_count = 0x800000;
         sb->nx_xp_desc_base = 0x10000;
         sb->nx_xp_desc_blocks = 0x3f0008;
       }},
      {"data ring of 0x3f0008 blocks beyond the device",
       [](nx_superblock* sb) {
         sb->nx_block_count = 0x800000;
         sb->nx_xp_data_base = 0x10000;
         sb->nx_xp_data_blocks = 0x3f0008;
       }},
      {"descriptor ring running past the device end",
       [](nx_superblock* sb) {
         sb->nx_block_count = 0x1000;
         sb->nx_xp_desc_base = 60;
       }},
      {"data ring running past the device end",
       [](nx_superblock* sb) {
         sb->nx_block_count = 0x1000;
         sb->nx_xp_data_base = 60;
       }},
  };
  for (const Row& r : rows) {
    auto copy = disk->Clone();
    std::vector<uint8_t> b0(kSmallBs);
    copy->ReadBytes(0, b0.data(), kSmallBs);
    auto* sb = reinterpret_cast<nx_superblock*>(b0.data());
    r.edit(sb);
    obj_checksum_set_phys(b0.data(), b0.data() + 8, kSmallBs - 8, 0);
    copy->WriteBytes(0, b0.data(), kSmallBs);
    // The superblock checks alone pass it: only the device's size tells.
    ASSERT_EQ(nx_superblock_sanity_check(b0.data(), kSmallBs, false), 0) << r.name;

    auto plan = std::make_shared<FaultPlan>();
    dev_handle_t* dev = velk_testdev::WrapFaulty(copy->Open(O_RDONLY), plan);
    std::vector<uint8_t> out(kSmallBs);
    EXPECT_EQ(find_latest_superblock(dev, out.data()), 0u) << r.name;
    EXPECT_EQ(checkpoint_find_first(dev, out.data(), CHECKPOINT_AREA_DESC), -1) << r.name;
    EXPECT_EQ(checkpoint_find_first(dev, out.data(), CHECKPOINT_AREA_DATA), -1) << r.name;
    uint64_t addr = 1;
    size_t size = 1;
    EXPECT_EQ(find_latest_spaceman(dev, &addr, &size), nullptr) << r.name;
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(find_latest_omap(dev, ~0ull, &addr, &size), nullptr) << r.name;
    // Given such a superblock directly, the map search answers 92 without reading.
    const uint64_t before = plan->reads();
    sb->nx_xp_desc_len = 2;
    checkpoint_mapping m{};
    EXPECT_EQ(checkpoint_map_search(dev, sb, 0, 0, 0, &m), ORV_EILSEQ) << r.name;
    EXPECT_EQ(plan->reads(), before) << r.name;
    // Each look-up read block 0 and nothing else.
    EXPECT_LE(plan->reads(), 5u) << r.name;
    dev_close(dev);
  }
}

}  // namespace
