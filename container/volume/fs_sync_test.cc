// Durability of a mounted volume: velk_sync (what fsync and sync come to), the space of
// removed files coming back while the volume stays mounted, the cleanly-unmounted flag of a
// mount that never unmounted, and power cuts at every barrier of a workload that syncs after
// each step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/nx_superblock.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/space/manager/spaceman.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/file_ops.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::FaultPlan;
using velk_volume_testing::kBs;
using velk_volume_testing::MemDisk;
constexpr uint64_t kMiB = 1024 * 1024;

// A 32 MiB memory disk with one volume (testing/volume_files_fixture.h), and the steps these tests
// take: a mount dropped as a killed process would drop it, a power cut, large writes in the
// requests a FUSE server gets, removals released as after the last close.
class SyncTest : public velk_volume_testing::VolumeFilesTest {
 protected:
  const char* DevicePrefix() const override { return "sync"; }
  uint64_t DiskBlocks() const override { return 32 * kMiB / kBs; }

  // Drops the mount as a killed process would: nothing more reaches the disk.
  void Abandon() {
    if (nx_) nx_->nx_readonly = 1;
    if (v_) v_->readonly = 1;
    Unmount();
  }
  void Mount(const char* opts = nullptr) {
    nx_mount_options o;
    nx_mount_options_parse(nullptr, &o);
    if (opts) nx_mount_options_parse(opts, &o);
    ASSERT_EQ(nx_mount(dev_.c_str(), &o, &nx_), 0);
    ASSERT_EQ(velk_mount(nx_, vol_, nullptr, &v_), 0);
  }
  // The registered disk becomes d, with a new fault plan.
  void UseDisk(std::shared_ptr<MemDisk> d) {
    disk_ = std::move(d);
    plan_ = std::make_shared<FaultPlan>();
    velk_testdev::UnregisterDevice(dev_);
    velk_testdev::RegisterDevice(dev_, disk_, plan_);
  }
  // The disk replaced by what a power cut now would leave (the durable state only).
  void PowerCut() {
    Abandon();
    UseDisk(disk_->PowerCut());
  }
  // Writes n bytes of a pattern in 1 MiB requests, as the FUSE server receives them.
  int WriteBig(const std::string& name, uint64_t n) {
    jobj_inode* f = Lookup(name);
    if (!f) f = Create(name);
    if (!f) return ORV_EIO;
    const std::string chunk = Pattern(kMiB, static_cast<uint32_t>(name.size()));
    int err = 0;
    for (uint64_t off = 0; off < n && !err; off += kMiB)
      err = fs_write_range(v_, f, off, chunk.data(), std::min<uint64_t>(kMiB, n - off));
    jobj_free(f);
    return err;
  }
  int Remove(const std::string& name) {
    jobj_inode* f = Lookup(name);
    if (!f) return ORV_ENOENT;
    const uint64_t id = f->obj_id;
    jobj_free(f);
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    int err = fs_remove_name(v_, root, name.c_str(), false, false);
    jobj_free(root);
    return err ? err : fs_release_purgatory_entry(v_, id);
  }
  uint64_t Size(const std::string& name) {
    jobj_inode* f = Lookup(name);
    const uint64_t n = f ? fs_inode_data_size(f) : ~0ull;
    jobj_free(f);
    return n;
  }
  nx_superblock Block0() const {
    nx_superblock b{};
    disk_->ReadBytes(0, &b, sizeof b);
    return b;
  }
};

class SpaceTest : public SyncTest {
 protected:
  uint64_t DiskBlocks() const override { return 256 * kMiB / kBs; }
};

// On a 256 MiB volume a 200 MiB file is written, removed and the volume synced: its space is
// free again without a remount, and 200 MiB fit a second time.
TEST_F(SpaceTest, RemovedFilesSpaceComesBackWhileMounted) {
  const uint64_t before = FreeCount();
  ASSERT_EQ(WriteBig("big", 200 * kMiB), 0);
  EXPECT_LT(FreeCount(), before - 200 * kMiB / kBs + 1);
  ASSERT_EQ(velk_sync(v_), 0);
  ASSERT_EQ(Remove("big"), 0);
  EXPECT_EQ(v_->priv_dir->nchildren_or_nlink, 0u) << "the removed file waits in the purgatory";
  ASSERT_EQ(velk_sync(v_), 0);
  EXPECT_GT(FreeCount() + 64, before) << "free " << FreeCount() << " of " << before;
  ASSERT_EQ(WriteBig("again", 200 * kMiB), 0);
  ASSERT_EQ(velk_sync(v_), 0);
  EXPECT_EQ(nx_check(nx_), 0);
  // A truncation gives its blocks back the same way.
  jobj_inode* f = Lookup("again");
  ASSERT_NE(f, nullptr);
  const uint64_t id = f->obj_id;
  jobj_free(f);
  ASSERT_EQ(fs_set_file_size(v_, id, 0), 0);
  ASSERT_EQ(velk_sync(v_), 0);
  EXPECT_GT(FreeCount() + 64, before);
  ASSERT_EQ(WriteBig("third", 200 * kMiB), 0);
  // Without a sync between the removal and the next write the write still fits: running
  // short, it makes the frees durable and completes them itself.
  ASSERT_EQ(Remove("third"), 0);
  ASSERT_EQ(WriteBig("fourth", 200 * kMiB), 0);
  Unmount();
  Mount();
  EXPECT_EQ(nx_check(nx_), 0);
}

// A sync returns only after its checkpoint is durable, or the error on the way; after a
// failed barrier the next sync, on a device that works again, writes a checkpoint anew.
TEST_F(SyncTest, FailedBarrierGivesTheErrorAndTheNextSyncRecovers) {
  struct Row {
    const char* file;
    uint64_t barrier;  // which barrier of the sync fails (1: before the superblock copy)
  };
  ASSERT_EQ(WriteBig("kept", 3 * kMiB), 0);
  ASSERT_EQ(velk_sync(v_), 0);
  for (const Row& row : {Row{"after-ordering-barrier", 1}, Row{"after-full-barrier", 2}}) {
    SCOPED_TRACE(row.file);
    ASSERT_EQ(WriteBig(row.file, 2 * kMiB), 0);
    plan_->FailBarrier(plan_->barriers() + row.barrier, ORV_EIO);
    EXPECT_EQ(velk_sync(v_), ORV_EIO);
    EXPECT_EQ(velk_sync(v_), 0);
    PowerCut();
    Mount();
    EXPECT_EQ(nx_check(nx_), 0);
    EXPECT_EQ(Size("kept"), 3 * kMiB);
    EXPECT_EQ(Size(row.file), 2 * kMiB);
  }
}

// A removed file's blocks stay its own until its removal is durable: whatever completes frees
// meanwhile (a sync whose barrier failed, a round run as space runs short) completes none of
// them, so a file written after the removal gets other blocks. A power cut then brings the
// removed file back with its own bytes, never with those of the file written after it.
TEST_F(SyncTest, RemovedFilesBlocksAreNotReusedBeforeTheRemovalIsDurable) {
  struct Row {
    const char* what;
    uint64_t failed_barrier;  // of the sync after the removal (0: no sync)
  };
  for (const Row& row : {Row{"no sync", 0}, Row{"ordering barrier of the sync fails", 1},
                         Row{"full barrier of the sync fails", 2}}) {
    SCOPED_TRACE(row.what);
    const std::string a = Pattern(16 * kBs, 7), b = Pattern(16 * kBs, 8);
    Write("a", a);
    ASSERT_EQ(velk_sync(v_), 0);
    ASSERT_EQ(Remove("a"), 0);
    if (row.failed_barrier) {
      plan_->FailBarrier(plan_->barriers() + row.failed_barrier, ORV_EIO);
      EXPECT_EQ(velk_sync(v_), ORV_EIO);
    }
    uint64_t pending = 0;
    EXPECT_EQ(fs_complete_frees_round(v_, false, &pending), 0u) << "frees of a removal not durable";
    Write("b", b);
    PowerCut();
    Mount();
    EXPECT_EQ(nx_check(nx_), 0);
    EXPECT_EQ(Read("a"), a);
    EXPECT_EQ(Size("b"), ~0ull) << "nothing after the removal was durable";
    // The removal again, made durable, before the next row.
    ASSERT_EQ(Remove("a"), 0);
    ASSERT_EQ(velk_sync(v_), 0);
  }
}

// A sync that joins a group another operation is still inside waits for that operation to
// run the flush, and gets the flush's failure rather than success.
TEST_F(SyncTest, SyncWaitingOnAnotherUsersFlushGetsItsFailure) {
  ASSERT_EQ(WriteBig("f", kMiB), 0);
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx_, &xid), 0);  // another operation, still inside
  plan_->FailBarrier(plan_->barriers() + 1, ORV_EIO);
  std::atomic<int> got{-1};
  std::thread sync([&] { got = velk_sync(v_); });
  // Until the sync has left its part of the group, marking it for flushing.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(nx_->nx_tx->tm_lock);
      tx_record_t* rec = nx_->nx_tx->tm_current;
      if (rec && (rec->tr_state & TX_FLUSH_ON_LEAVE) && rec->tr_users == 1) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(tx_leave(nx_, xid, 0), ORV_EIO);  // the last user runs the flush, which fails
  sync.join();
  EXPECT_EQ(got.load(), ORV_EIO);
  EXPECT_EQ(velk_sync(v_), 0);
  PowerCut();
  Mount();
  EXPECT_EQ(Size("f"), kMiB);
  EXPECT_EQ(nx_check(nx_), 0);
}

// Syncs that have nothing to write write nothing: no change since the last durable
// checkpoint, a read-only mount, a snapshot view. (The sync after a change may complete
// frees that its checkpoint made durable; the next one writes those completions.)
TEST_F(SyncTest, NothingToWriteWritesNothing) {
  ASSERT_EQ(WriteBig("f", kMiB), 0);
  ASSERT_EQ(velk_sync(v_), 0);
  ASSERT_EQ(velk_sync(v_), 0);
  uint64_t writes = disk_->writes();
  EXPECT_EQ(velk_sync(v_), 0);
  EXPECT_EQ(disk_->writes(), writes);
  Unmount();
  Mount("rdonly");
  writes = disk_->writes();
  EXPECT_EQ(velk_sync(v_), 0);
  EXPECT_EQ(disk_->writes(), writes);
  v_->readonly = 1;  // as a snapshot view is
  Unmount();
  Mount();
  v_->readonly = 1;
  writes = disk_->writes();
  EXPECT_EQ(velk_sync(v_), 0);
  EXPECT_EQ(disk_->writes(), writes);
  v_->readonly = 0;
}

// Only a finished unmount leaves the cleanly-unmounted flag: a read-write mount clears it in
// block 0 before anything else, so a mount that dies (never unmounts) does not claim it, and
// no checkpoint copy carries it.
TEST_F(SyncTest, CleanlyUnmountedOnlyAfterARealUnmount) {
  Unmount();
  EXPECT_TRUE(Block0().nx_flags & NX_FLAG_CLEANLY_UNMOUNTED);
  Mount();
  {
    nx_superblock durable{};
    disk_->PowerCut()->ReadBytes(0, &durable, sizeof durable);
    EXPECT_FALSE(durable.nx_flags & NX_FLAG_CLEANLY_UNMOUNTED) << "cleared durably at mount";
  }
  ASSERT_EQ(WriteBig("f", kMiB), 0);
  ASSERT_EQ(velk_sync(v_), 0);
  PowerCut();  // killed: no unmount
  EXPECT_FALSE(Block0().nx_flags & NX_FLAG_CLEANLY_UNMOUNTED);
  Mount();
  EXPECT_EQ(nx_check(nx_), 0);
  EXPECT_EQ(Size("f"), kMiB);
  ASSERT_EQ(WriteBig("g", kMiB), 0);  // left for the unmount's own checkpoint
  Unmount();
  const nx_superblock b0 = Block0();
  EXPECT_TRUE(b0.nx_flags & NX_FLAG_CLEANLY_UNMOUNTED);
  for (uint32_t i = 0; i < b0.nx_xp_desc_blocks; i++) {
    nx_superblock c{};
    disk_->ReadBytes((b0.nx_xp_desc_base + i) * kBs, &c, sizeof c);
    if (c.nx_magic == b0.nx_magic) {
      EXPECT_FALSE(c.nx_flags & NX_FLAG_CLEANLY_UNMOUNTED) << i;
    }
  }
  // A read-only mount leaves it as it is.
  Mount("rdonly");
  Unmount();
  EXPECT_TRUE(Block0().nx_flags & NX_FLAG_CLEANLY_UNMOUNTED);
}

// ---- power cuts at every barrier of a workload that syncs after each step ----------------

using Files = std::map<std::string, std::string>;

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 255 + 1);
  return s;
}

class SyncCrashTest : public SyncTest {
 protected:
  static constexpr int kSteps = 120;

  // One step of the workload on the model: new files (small and several blocks), appends,
  // cuts, removals (released at once, as after the last close) and renames. Data already
  // durable is never overwritten in place.
  int Step(std::mt19937_64& rng, Files* model, int* next) {
    const int kind = model->empty() ? 0 : static_cast<int>(rng() % 6);
    if (kind == 0 || model->size() < 2) {
      const std::string name = "f" + std::to_string((*next)++);
      const std::string data = random_bytes(rng, rng() % (6 * kBs) + 1);
      jobj_inode* f = Create(name);
      if (!f) return ORV_EIO;
      int err = fs_write_range(v_, f, 0, data.data(), data.size());
      jobj_free(f);
      if (!err) (*model)[name] = data;
      return err;
    }
    auto it = model->begin();
    std::advance(it, static_cast<long>(rng() % model->size()));
    const std::string name = it->first;
    std::string& m = it->second;
    jobj_inode* f = Lookup(name);
    if (!f) return ORV_ENOENT;
    const uint64_t id = f->obj_id;
    int err = 0;
    if (kind <= 2) {
      const std::string data = random_bytes(rng, rng() % (3 * kBs) + 1);
      err = fs_write_range(v_, f, m.size(), data.data(), data.size());
      if (!err) m += data;
    } else if (kind == 3) {
      const uint64_t to = m.empty() ? 0 : rng() % m.size();
      err = fs_set_file_size(v_, id, to);
      if (!err) m.resize(to);
    } else if (kind == 4) {
      jobj_free(f);
      err = Remove(name);
      if (!err) model->erase(name);
      return err;
    } else {
      const std::string to = "r" + std::to_string((*next)++);
      jobj_drec* d = nullptr;
      err = fs_lookup_drec(v_, VELK_ROOT_DIR_INO, name.c_str(), 0, nullptr, nullptr, &d);
      if (!err) err = fs_move_entry(v_, d, f, VELK_ROOT_DIR_INO, VELK_ROOT_DIR_INO, to.c_str());
      jobj_free(d);
      if (!err) {
        (*model)[to] = m;
        model->erase(name);
      }
    }
    jobj_free(f);
    return err;
  }

  // Runs the workload from a copy of the formatted disk until a sync fails. synced gets the
  // model after each sync that returned 0; tried the model of a sync that failed.
  void Run(std::shared_ptr<MemDisk> disk, std::shared_ptr<FaultPlan> plan,
           std::vector<std::pair<uint64_t, Files>>* synced, Files* tried) {
    disk_ = std::move(disk);
    plan_ = std::move(plan);
    velk_testdev::UnregisterDevice(dev_);
    velk_testdev::RegisterDevice(dev_, disk_, plan_);
    // The mount's own barrier (block 0 rewritten) may be the one cut.
    nx_mount_options o;
    nx_mount_options_parse(nullptr, &o);
    nx_mount_options_parse("skipsanity", &o);
    if (nx_mount(dev_.c_str(), &o, &nx_) != 0 || velk_mount(nx_, vol_, nullptr, &v_) != 0) {
      Abandon();
      return;
    }
    std::mt19937_64 rng(42);
    Files model;
    int next = 0;
    for (int i = 0; i < kSteps; i++) {
      if (Step(rng, &model, &next) != 0) break;
      const int err = velk_sync(v_);
      if (err) {
        *tried = model;
        break;
      }
      synced->push_back({plan_->barriers(), model});
    }
    Abandon();
  }
};

TEST_F(SyncCrashTest, PowerCutAtEveryBarrierOfASyncingWorkload) {
  Unmount();
  auto formatted = disk_->Clone();
  std::vector<std::pair<uint64_t, Files>> all;
  Files none;
  Run(formatted->Clone(), std::make_shared<FaultPlan>(), &all, &none);
  ASSERT_EQ(all.size(), static_cast<size_t>(kSteps));
  const uint64_t total = all.back().first;
  ASSERT_GE(total, 2u * kSteps);
  uint64_t newer = 0;  // cuts whose survivor holds the step whose sync failed
  for (uint64_t k = 1; k <= total; k++) {
    SCOPED_TRACE(testing::Message() << "power cut at barrier " << k);
    std::vector<std::pair<uint64_t, Files>> synced{{0, {}}};
    Files tried;
    auto plan = std::make_shared<FaultPlan>();
    plan->FailBarrier(k, ORV_EIO, true);
    Run(formatted->Clone(), plan, &synced, &tried);
    // Any subset of the writes after the last good barrier may have reached the medium.
    UseDisk(disk_->PowerCutRandom(k));
    Mount();
    EXPECT_EQ(nx_check(nx_), 0);
    const Files got = velk_volume_testing::ReadRootFiles(v_);
    const Files& last = synced.back().second;
    // Every file a returned sync covered holds its bytes, unless the step that failed to
    // sync changed it (then it may hold either state); the whole tree is one of the two.
    EXPECT_TRUE(got == last || got == tried) << "a state no sync produced";
    if (got != last) newer++;
    for (const auto& [name, bytes] : last) {
      auto t = tried.find(name);
      if (!tried.empty() && (t == tried.end() || t->second != bytes)) continue;
      auto g = got.find(name);
      ASSERT_NE(g, got.end()) << name;
      EXPECT_EQ(g->second, bytes) << name;
    }
    cleanup_purgatory_dir(v_);
    Unmount();
    Mount();
    EXPECT_EQ(nx_check(nx_), 0);
    Unmount();
    if (HasFailure()) return;
  }
  EXPECT_GT(newer, 0u);
  printf("%llu barriers cut, %llu survivors hold the step whose sync failed\n",
         (unsigned long long)total, (unsigned long long)newer);
}

}  // namespace
