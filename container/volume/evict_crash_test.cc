// Power cuts at every barrier of a block-out that moves file data: after each cut the image
// mounts read-write, the mount lifts the recorded range and drops the eviction mapping tree,
// the container check counts nothing and every file reads as before. And at every barrier of
// a workload of snapshots and clones: each cut image holds the files and snapshots of the
// last durable checkpoint, never a mix.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/reaper.h"
#include "container/resize/nx_blockout.h"
#include "container/testdev/faultdev.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/clone.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/inode.h"
#include "container/volume/snapshot.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/testing/power_cut.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::FaultPlan;
using velk_testdev::MemDisk;

constexpr const char* kDev = "/dev/velk-evict-crash-test";
constexpr uint32_t kBs = 4096;
// 48 MiB in 4096-byte blocks, which is 12288 blocks.
constexpr uint64_t kBlocks = 48ull * 1024 * 1024 / kBs;

// Produces the same bytes for the same seed, so expected contents can be made again instead of
// being kept. The top byte of the state is used because the low bits of such a generator repeat
// after short periods.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The sizes cover different block layouts: a fills 37 blocks and 2051 bytes of another, b fills
// exactly 10 blocks, and c is smaller than one block.
const std::map<std::string, std::string>& files() {
  static const std::map<std::string, std::string> f = {
      {"a", pattern(150 * 1024 + 3, 2)}, {"b", pattern(40 * 1024, 3)}, {"c", pattern(700, 4)}};
  return f;
}

// Returns null when the name is not found; otherwise the caller frees the inode.
jobj_inode* lookup(velk_t* v, const std::string& name) {
  jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
  uint64_t id = 0, sib = 0;
  int err = fs_lookup_drec_file_id(v, root, name.c_str(), 0, &id, &sib);
  jobj_free(root);
  return err ? nullptr : fs_get_inode(v, id);
}

// Creates the file in the root directory and writes all its data from offset 0. The new inode
// comes back in r.out and is freed here, so callers look it up again by name.
int write_file(velk_t* v, const std::string& name, const std::string& data) {
  jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
  fs_create_request r{};
  r.velk = v;
  r.parent = root;
  r.name = name.c_str();
  r.mode = 0x81A4;
  int err = fs_obj_create_do(&r);
  jobj_free(root);
  if (err) return err;
  uint64_t n = data.size();
  err = fs_write_file(v, r.out, 0, data.data(), &n);
  jobj_free(r.out);
  return err;
}

// A missing file gives a marker text, which keeps it apart from an empty file. A failed or short
// read leaves got below the size, so the shorter string differs from the expected one.
std::string read_file(velk_t* v, const std::string& name) {
  jobj_inode* f = lookup(v, name);
  if (!f) return "<missing>";
  dstream* ds = inode_get_dstream(f);
  std::string out(ds ? ds->size : 0, '\0');
  uint32_t got = 0;
  if (ds)
    fs_read_stream(v, f->private_id, ds->size, 0, out.data(), static_cast<uint32_t>(ds->size),
                   &got);
  out.resize(got);
  jobj_free(f);
  return out;
}

// The lowest data block of the files.
uint64_t lowest_block(velk_t* v) {
  // Stays at the highest value when no file has data; the test then fails its check against
  // kBlocks.
  uint64_t low = ~0ull;
  for (const auto& [name, data] : files()) {
    jobj_inode* f = lookup(v, name);
    if (!f) continue;
    std::vector<jobj_file_extent*> list;
    fs_collect_extents(v, f->private_id, &list);
    for (auto* e : list) {
      // Block 0 marks an extent without blocks, which must not be taken for the lowest one.
      if (e->phys_block_num && e->phys_block_num < low) low = e->phys_block_num;
      jobj_free(e);
    }
    jobj_free(f);
  }
  return low;
}

// Mounts the disk (with a fault plan), runs the block-out and stops as a crash would.
int run_blockout(std::shared_ptr<MemDisk> disk, std::shared_ptr<FaultPlan> plan, uint64_t vol,
                 uint64_t start) {
  return velk_volume_testing::RunUntilCrash(kDev, disk, plan, vol, [&](velk_t* v) {
    return nx_block_out_physical_range(v->nx, start, ~0ull);
  });
}

// Runs the block-out once without a cut to count its barriers, then once for every barrier with
// the power cut there. Each run starts from its own state of the same formatted disk, so the cuts
// do not build on each other.
TEST(EvictCrashTest, PowerCutAtEveryBarrierOfABlockOut) {
  auto formatted = MemDisk::Create(kBlocks, kBs);
  velk_testdev::RegisterDevice(kDev, formatted);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  velk_t* v = nullptr;
  uint64_t vol = 0;
  ASSERT_EQ(velk_volume_testing::NewVolume(nx, nullptr, &vol), 0);
  ASSERT_EQ(velk_mount(nx, vol, nullptr, &v), 0);
  // The filler takes 4 MiB, or 1024 blocks, before the files are written. Its removal below gives
  // the space back, because evicted data needs free blocks outside the blocked-out range.
  ASSERT_EQ(write_file(v, "filler", std::string(4 << 20, 'f')), 0);
  for (const auto& [name, data] : files()) ASSERT_EQ(write_file(v, name, data), 0);
  jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
  ASSERT_EQ(fs_remove_name(v, root, "filler", false, true), 0);
  jobj_free(root);
  const uint64_t start = lowest_block(v);
  ASSERT_LT(start, kBlocks);
  velk_unmount(v);
  nx_unmount(nx);
  velk_testdev::UnregisterDevice(kDev);

  auto plan = std::make_shared<FaultPlan>();
  // The run works on a clone and leaves the formatted disk as the base for the cuts.
  ASSERT_EQ(run_blockout(formatted->Clone(), plan, vol, start), 0);
  const uint64_t total = plan->barriers();
  // Recording the range, the eviction passes and the final verification each reach a barrier.
  ASSERT_GE(total, 3u);
  for (uint64_t k = 1; k <= total; k++) {
    SCOPED_TRACE(testing::Message() << "power cut at barrier " << k << " of " << total);
    // The disk that survives the cut is registered under the usual name, so the mount below sees
    // what a machine would find after the power loss.
    velk_testdev::RegisterDevice(
        kDev, velk_volume_testing::CutAtBarrier(
                  formatted, k, [&](auto disk, auto cut) { run_blockout(disk, cut, vol, start); }));
    nx_mount_options o;
    nx_mount_options_parse(nullptr, &o);
    nx_t* m = nullptr;
    ASSERT_EQ(nx_mount(kDev, &o, &m), 0);
    // A count of zero means that no range is blocked out any more, and an oid of zero that the
    // mapping tree is gone. Both must hold right after the mount, before any volume is opened.
    EXPECT_EQ(m->nx_sb->nx_blocked_out_prange.pr_block_count, 0u);
    EXPECT_EQ(m->nx_sb->nx_evict_mapping_tree_oid, 0u);
    velk_t* mv = nullptr;
    ASSERT_EQ(velk_mount(m, vol, nullptr, &mv), 0);
    // Comparing inside EXPECT_TRUE makes a mismatch print the file name and not up to 150 KiB of
    // binary data.
    for (const auto& [name, data] : files()) EXPECT_TRUE(read_file(mv, name) == data) << name;
    // Waits for the container's transactions to finish before the checker looks at it.
    ASSERT_EQ(tx_finish(m, TX_FINISH_WAIT), 0);
    EXPECT_EQ(nx_check(m), 0);
    velk_unmount(mv);
    nx_unmount(m);
    velk_testdev::UnregisterDevice(kDev);
    // Stops at the first bad cut, as the trace already names its barrier.
    if (HasFailure()) return;
  }
}

// ---- snapshots and clones ---------------------------------------------------------------

struct State {
  // The number of barriers reached by the time this state was durable. Cut numbers are compared
  // with it to find the state that must have survived.
  uint64_t barriers;
  std::map<std::string, std::string> files;
  std::vector<std::string> snaps;
};

// Collects snapshot names in the order of the walk; that order counts when two states are
// compared.
int snap_name_cb(const jobj_snap_metadata* sm, void* c) {
  static_cast<std::vector<std::string>*>(c)->push_back(sm->name);
  return 0;
}

// Leaves missing files out of the map, so a file that should be gone shows up as a difference. The
// barrier count stays 0 and is set by the caller when it matters.
State observe(velk_t* v, const std::vector<std::string>& names) {
  State st{0, {}, {}};
  for (const auto& n : names) {
    std::string d = read_file(v, n);
    if (d != "<missing>") st.files[n] = d;
  }
  fs_iterate_snapshots(v, snap_name_cb, &st.snaps);
  return st;
}

// Enters a transaction without changes and leaves it with a flush and a wait, so that on success
// the step before it is on disk when this returns.
int durable(velk_t* v) {
  uint64_t xid = 0;
  int err = tx_enter(v->nx, &xid);
  if (!err) err = tx_leave(v->nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT);
  return err;
}

int overwrite(velk_t* v, const std::string& name, uint64_t off, const std::string& data) {
  jobj_inode* f = lookup(v, name);
  if (!f) return ORV_ENOENT;
  uint64_t n = data.size();
  int err = fs_write_file(v, f, off, data.data(), &n);
  jobj_free(f);
  return err;
}

// The names that the workload uses; observe looks for no others, so a step that creates a new name
// must add it here.
const std::vector<std::string>& names() {
  static const std::vector<std::string> n = {"a", "b", "c"};
  return n;
}

// The workload: each step durable; the states after each step go to *log.
void run_snapshots(std::shared_ptr<MemDisk> disk, std::shared_ptr<FaultPlan> plan, uint64_t vol,
                   std::vector<State>* log) {
  velk_volume_testing::RunUntilCrash(kDev, disk, plan, vol, [&](velk_t* v) {
    // Kept outside the step function because the snapshot made in step 1 is deleted only in step
    // 7.
    uint64_t s1 = 0;
    auto step = [&](int i) -> int {
      int err = 0, cerr = 0;
      switch (i) {
        case 0:
          err = write_file(v, "a", pattern(30000, 10));
          break;
        case 1: {
          jobj_snap_metadata* sm = clone_fs(v, "s1", 2, &cerr);
          if (sm) {
            s1 = sm->obj_id;
            jobj_free(sm);
          }
          err = cerr;
          break;
        }
        case 2:
          // Changes bytes 4096 to 13095 of a 30000-byte file that snapshot s1 still holds in its
          // earlier form.
          err = overwrite(v, "a", 4096, pattern(9000, 11));
          break;
        case 3: {
          jobj_inode* src = lookup(v, "a");
          jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
          jobj_inode* c = fs_obj_clone(v, root, "b", 0, src, nullptr, &err, 0);
          if (c) jobj_free(c);
          jobj_free(src);
          jobj_free(root);
          break;
        }
        case 4:
          // Writes to the clone only, so a and b differ from here on.
          err = overwrite(v, "b", 0, pattern(5000, 12));
          break;
        case 5: {
          jobj_snap_metadata* sm = clone_fs(v, "s2", 2, &cerr);
          if (sm) jobj_free(sm);
          err = cerr;
          break;
        }
        case 6: {
          jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
          // Removes the source of the clone while b and the snapshots still depend on its earlier
          // data.
          err = fs_remove_name(v, root, "a", false, true);
          jobj_free(root);
          break;
        }
        case 7: {
          uint64_t id = 0;
          err = delete_clone_fs(v, s1, &id);
          // The deletion goes on in the background, so the step waits for it; otherwise its
          // barriers could fall into the next step.
          if (!err) err = nx_reaper_wait(v->nx, id);
          break;
        }
        case 8:
          err = write_file(v, "c", pattern(12000, 13));
          break;
      }
      return err ? err : durable(v);
    };
    for (int i = 0; i < 9; i++) {
      // After a power cut a step fails, and the steps behind it must not run.
      if (step(i) != 0) break;
      if (log) {
        State st = observe(v, names());
        // Read after the step became durable, so the count includes the barriers of the step's own
        // checkpoint.
        st.barriers = plan->barriers();
        log->push_back(st);
      }
    }
    return 0;
  });
}

// Logs the state after each step of an uncut run, then repeats the workload with a cut at each
// barrier and compares what is mounted with the logged states.
TEST(SnapshotCrashTest, PowerCutAtEveryBarrierOfSnapshotsAndClones) {
  auto formatted = MemDisk::Create(kBlocks, kBs);
  velk_testdev::RegisterDevice(kDev, formatted);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  uint64_t vol = 0;
  ASSERT_EQ(velk_volume_testing::NewVolume(nx, nullptr, &vol), 0);
  nx_unmount(nx);
  velk_testdev::UnregisterDevice(kDev);

  // The log starts with an empty volume at 0 barriers, which is the expected state for cuts before
  // the first step is durable.
  std::vector<State> log{{0, {}, {}}};
  auto plan = std::make_shared<FaultPlan>();
  run_snapshots(formatted->Clone(), plan, vol, &log);
  // The empty state and nine steps give ten entries; fewer would mean that a step failed even
  // without a cut.
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log.back().files.count("a"), 0u);
  EXPECT_EQ(log.back().snaps, std::vector<std::string>{"s2"});
  const uint64_t total = plan->barriers();
  for (uint64_t k = 1; k <= total; k++) {
    SCOPED_TRACE(testing::Message() << "power cut at barrier " << k << " of " << total);
    auto survivor = velk_volume_testing::CutAtBarrier(
        formatted, k, [&](auto disk, auto cut) { run_snapshots(disk, cut, vol, nullptr); });
    // The last state made durable before the cut, or the one whose step the cut interrupted
    // after that step's own checkpoint was already durable; never anything else.
    const size_t i = velk_volume_testing::LastDurableBefore(log, k);
    const State* before = &log[i];
    // The last entry has no successor, so both pointers then name the same state.
    const State* after = i + 1 < log.size() ? &log[i + 1] : &log[i];
    velk_testdev::RegisterDevice(kDev, survivor);
    nx_mount_options o;
    nx_mount_options_parse(nullptr, &o);
    nx_t* m = nullptr;
    ASSERT_EQ(nx_mount(kDev, &o, &m), 0);
    EXPECT_EQ(nx_check(m), 0);
    velk_t* mv = nullptr;
    ASSERT_EQ(velk_mount(m, vol, nullptr, &mv), 0);
    State got = observe(mv, names());
    // Files and snapshots must match the same state. Files from one step together with snapshots
    // from the other fail both comparisons.
    const bool is_before = got.files == before->files && got.snaps == before->snaps;
    const bool is_after = got.files == after->files && got.snaps == after->snaps;
    EXPECT_TRUE(is_before || is_after) << "files or snapshots differ from a durable checkpoint";
    velk_unmount(mv);
    nx_unmount(m);
    velk_testdev::UnregisterDevice(kDev);
    if (HasFailure()) return;
  }
}

}  // namespace
