// Power cuts at every barrier of a workload of object-map changes, allocations and frees:
// after each cut, whatever subset of the unsynced writes the drive kept, the container mounts
// and shows exactly the last durable checkpoint (or the one whose final barrier was cut, when
// its last writes made it).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/omap.h"
#include "container/space/glue/space_glue.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::FaultPlan;
using velk_testdev::MemDisk;

constexpr const char* kDev = "/dev/nx-crash-test";
constexpr int kTransactions = 220;

struct Mapping {
  uint64_t xid, paddr;
};
using State = std::map<uint64_t, Mapping>;  // oid -> live mapping

struct Durable {
  uint64_t xid;
  uint64_t barriers;  // barrier calls made when the transaction was known durable
  State state;
};

nx_mount_options skipsanity() {
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  nx_mount_options_parse("skipsanity", &o);
  return o;
}

// One transaction of the workload: map new oids (each on a newly allocated block), delete
// mapped ones (their blocks are freed), and allocate and free a scratch run.
int one_tx(nx_t* nx, std::mt19937_64& rng, State* st, uint64_t* next_oid, uint64_t* xid_out) {
  uint64_t xid = 0;
  int err = tx_enter(nx, &xid);
  if (err) return err;
  State s = *st;
  const int ops = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < ops && !err; i++) {
    const bool del = !s.empty() && rng() % 3 == 0;
    if (del) {
      auto it = s.begin();
      std::advance(it, static_cast<long>(rng() % s.size()));
      err = omap_delete(&nx->nx_obj, it->first, it->second.xid, it->second.paddr, nx_block_size(nx),
                        OV_DELETED, xid);
      if (!err) s.erase(it);
    } else {
      uint64_t paddr = 0;
      err = spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr);
      const uint64_t oid = (*next_oid)++;
      if (!err) err = omap_set(&nx->nx_obj, oid, xid, paddr, nx_block_size(nx), 0, xid);
      if (!err) s[oid] = {xid, paddr};
    }
  }
  if (!err && rng() % 2) {
    uint64_t start = 0, n = 1 + rng() % 8;
    err = spaceman_alloc(&nx->nx_obj, 0, n, xid, &start, nullptr);
    if (!err) err = spaceman_free(&nx->nx_obj, start, n, xid);
  }
  int e2 = tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT);
  if (err || e2) return err ? err : e2;
  *st = s;
  *xid_out = xid;
  return 0;
}

// Runs the workload on the disk through a fault plan; records each durable state. Stops at
// the first failure and abandons the container without writing (a crash).
void run_workload(std::shared_ptr<MemDisk> disk, std::shared_ptr<FaultPlan> plan,
                  std::vector<Durable>* durable) {
  velk_testdev::RegisterDevice(kDev, disk, plan);
  nx_mount_options o = skipsanity();
  nx_t* nx = nullptr;
  if (nx_mount(kDev, &o, &nx) == 0) {
    std::mt19937_64 rng(42);
    State st;
    uint64_t next_oid = 100000;
    for (int i = 0; i < kTransactions; i++) {
      uint64_t xid = 0;
      if (one_tx(nx, rng, &st, &next_oid, &xid) != 0) break;
      if (durable) durable->push_back({xid, plan->barriers(), st});
    }
    nx->nx_readonly = 1;  // crash: nothing more is written
    nx_unmount(nx);
  }
  velk_testdev::UnregisterDevice(kDev);
}

void expect_state(nx_t* nx, const State& want, const State& universe) {
  obj_t* h = nullptr;
  spaceman_handle_t* smh = nullptr;
  ASSERT_EQ(spaceman_get(nx, &smh), 0);
  h = spaceman_handle_obj(smh);
  spaceman_t* sm = space_glue_manager(h);
  for (auto& [oid, m] : universe) {
    uint64_t p = 0, x = 0;
    uint32_t sz = 0;
    int err = omap_lookup(&nx->nx_obj, oid, 0, &p, &sz, &x);
    auto it = want.find(oid);
    if (it == want.end()) {
      EXPECT_EQ(err, ORV_ENOENT) << "oid " << oid;
    } else {
      ASSERT_EQ(err, 0) << "oid " << oid;
      EXPECT_EQ(p, it->second.paddr);
      EXPECT_EQ(x, it->second.xid);
      uint64_t allocated = 0;
      EXPECT_EQ(spaceman_is_allocated(sm, p, 1, &allocated), 0);
      EXPECT_TRUE(allocated) << "block " << p << " of oid " << oid;
    }
  }
  obj_release(h);
}

TEST(NxCrashTest, PowerCutAtEveryBarrier) {
  auto formatted = MemDisk::Create(16384);
  velk_testdev::RegisterDevice(kDev, formatted);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  const uint64_t format_xid = nx->nx_sb->nx_o.o_xid;
  nx_unmount(nx);
  velk_testdev::UnregisterDevice(kDev);

  // The reference run: every durable state and the barrier count it needed.
  std::vector<Durable> durable{{0, 0, {}}};
  auto plan = std::make_shared<FaultPlan>();
  run_workload(formatted->Clone(), plan, &durable);
  ASSERT_EQ(durable.size(), static_cast<size_t>(kTransactions) + 1);
  const uint64_t total_barriers = plan->barriers();
  EXPECT_GE(total_barriers, static_cast<uint64_t>(kTransactions));
  State universe;
  for (auto& d : durable)
    for (auto& kv : d.state) universe.insert(kv);
  ASSERT_GT(universe.size(), 100u);

  for (uint64_t k = 1; k <= total_barriers; k++) {
    SCOPED_TRACE(testing::Message() << "power cut at barrier " << k);
    auto disk = formatted->Clone();
    auto cut = std::make_shared<FaultPlan>();
    cut->FailBarrier(k, ORV_EIO, true);
    run_workload(disk, cut, nullptr);
    // The newest state whose barriers all happened before the cut.
    const Durable* want = &durable[0];
    for (auto& d : durable)
      if (d.barriers < k) want = &d;
    // The state whose last barrier was the one that failed: its final writes were issued,
    // and a drive that wrote them from its cache makes it the mounted one.
    const Durable* next = nullptr;
    for (auto& d : durable)
      if (d.barriers == k) next = &d;
    // What the drive wrote of its cache: nothing, only the last write, a random subset, or
    // everything but one write.
    std::vector<std::pair<std::string, std::shared_ptr<MemDisk>>> survivors;
    survivors.push_back({"none", disk->PowerCut()});
    survivors.push_back({"only the last", disk->PowerCutKeepingLast()});
    survivors.push_back({"random subset", disk->PowerCutRandom(k)});
    // All but one: the one most likely to matter is a block of the checkpoint's body.
    const size_t unsynced = disk->volatile_writes();
    for (size_t lost : {size_t{0}, static_cast<size_t>(k * 2654435761u)}) {
      if (unsynced < 2) break;
      std::vector<bool> keep(unsynced, true);
      keep[lost % unsynced] = false;
      survivors.push_back(
          {"all but write " + std::to_string(lost % unsynced), disk->PowerCutKeeping(keep)});
    }
    for (auto& [how, survivor] : survivors) {
      SCOPED_TRACE(how);
      velk_testdev::RegisterDevice(kDev, survivor);
      nx_mount_options o = skipsanity();
      nx_t* m = nullptr;
      ASSERT_EQ(nx_mount(kDev, &o, &m), 0);
      const uint64_t mounted_xid = m->nx_sb->nx_o.o_xid;
      const Durable* got = want;
      if (how == "none") {
        EXPECT_EQ(mounted_xid, want->xid ? want->xid : format_xid);
      } else if (next && mounted_xid == next->xid) {
        got = next;
      } else {
        EXPECT_EQ(mounted_xid, want->xid ? want->xid : format_xid);
      }
      expect_state(m, got->state, universe);
      nx_unmount(m);
      // The clean unmount left a container that mounts again at once.
      nx_mount_options ro = skipsanity();
      nx_mount_options_parse("ro", &ro);
      ASSERT_EQ(nx_mount(kDev, &ro, &m), 0);
      nx_unmount(m);
      velk_testdev::UnregisterDevice(kDev);
      if (HasFatalFailure()) return;
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
