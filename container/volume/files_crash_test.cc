// Power cuts at every barrier of a file workload: appends, sparse writes past the end, writes into
// holes, growth without data, truncations to zero and to smaller sizes, deletions into the
// purgatory and the purgatory's release, each operation made durable. After each cut the container
// and its volume mount, the container check counts nothing, every file equals the model of the
// last durable checkpoint (never a mix), and the next purgatory clean-up finishes an interrupted
// deletion: afterwards the extent-reference tree and the volume's block counters hold exactly the
// blocks of the live files.
//
// File data is written in place in private blocks, so the workload never overwrites bytes that a
// durable checkpoint already shows: a cut during such a write could leave the new bytes under the
// old checkpoint. Writes go past the end, into holes, or after a truncation.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/testing/memory_key_store.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/testing/power_cut.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::FaultPlan;
using velk_testdev::MemDisk;

constexpr const char* kDev = "/dev/velk-files-crash-test";
constexpr int kOps = 96;

using Files = std::map<std::string, std::string>;

struct Durable {
  uint64_t barriers;
  Files files;
};

jobj_inode* lookup(velk_t* v, const std::string& name) {
  return velk_volume_testing::LookupInRoot(v, name);
}
Files read_files(velk_t* v) { return velk_volume_testing::ReadRootFiles(v); }

struct extent_sum {
  uint64_t blocks;
  uint32_t bs;
};

int sum_cb(jobj* j, void* ctx) {
  if (j->type == J_FILE_EXTENT) {
    auto* e = static_cast<jobj_file_extent*>(j);
    auto* s = static_cast<extent_sum*>(ctx);
    if (e->phys_block_num && e->logical_addr != ~0ull) s->blocks += e->length / s->bs;
  }
  return 0;
}

// Blocks of every file extent, and blocks of every reference record.
void block_counts(velk_t* v, uint64_t* extent_blocks, uint64_t* ref_blocks) {
  extent_sum s{0, fs_block_size(v)};
  jobj start{J_ANY, JK_ANY, sizeof(jobj), 0};
  EXPECT_EQ(iterate_jobjs(v, FS_TREE, 0, &start, sum_cb, &s), 0);
  *extent_blocks = s.blocks;
  uint64_t refs = 0;
  for (uint64_t b = 1; b < v->nx->nx_sb->nx_block_count;) {
    phys_ext p{};
    if (lookup_phys_extent(v, EXTENTREF_TREE, b, &p) == 0) {
      refs += p.start + p.len - b;
      b = p.start + p.len;
    } else {
      b++;
    }
  }
  *ref_blocks = refs;
}

struct Workload {
  std::mt19937_64 rng{11};
  Files model;
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> holes;  // whole blocks
  int next_name = 0;
};

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 255 + 1);
  return s;
}

int write(velk_t* v, jobj_inode* f, uint64_t off, const std::string& data) {
  uint64_t n = data.size();
  int err = fs_write_file(v, f, off, data.data(), &n);
  return err ? err : (n == data.size() ? 0 : ORV_EIO);
}

// One operation, then a durable checkpoint.
int one_op(velk_t* v, Workload* w) {
  const uint64_t bs = fs_block_size(v);
  std::mt19937_64& rng = w->rng;
  int kind = static_cast<int>(rng() % 8);
  if (w->model.empty()) kind = 0;
  int err = 0;
  if (kind == 0 && w->model.size() < 5) {
    const std::string name = "f" + std::to_string(w->next_name++);
    jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
    fs_create_request r{};
    r.velk = v;
    r.parent = root;
    r.name = name.c_str();
    r.mode = 0x81A4;
    err = fs_obj_create_do(&r);
    jobj_free(root);
    if (!err) {
      const std::string data = random_bytes(rng, rng() % (3 * bs) + 1);
      err = write(v, r.out, 0, data);
      if (!err) w->model[name] = data;
    }
    jobj_free(r.out);
  } else if (kind == 7) {
    cleanup_purgatory_dir(v);
  } else {
    auto it = w->model.begin();
    std::advance(it, static_cast<long>(rng() % w->model.size()));
    const std::string name = it->first;
    std::string& m = it->second;
    jobj_inode* f = lookup(v, name);
    if (!f) return ORV_ENOENT;
    auto& holes = w->holes[name];
    if (kind <= 2) {
      // Append, or a sparse write leaving whole blocks of hole behind.
      const uint64_t size = m.size();
      uint64_t off = size;
      if (kind == 2) off = size + bs * (rng() % 4 + 1) + rng() % bs;
      const std::string data = random_bytes(rng, rng() % (2 * bs) + 1);
      err = write(v, f, off, data);
      if (!err) {
        const uint64_t hs = (size + bs - 1) / bs * bs, he = off / bs * bs;
        if (he > hs) holes.emplace_back(hs, he);
        m.resize(off, '\0');
        m += data;
      }
    } else if (kind == 3 && !holes.empty()) {
      // A write inside a hole (never over bytes a checkpoint shows as data).
      const size_t pick = rng() % holes.size();
      const auto [hs, he] = holes[pick];
      const uint64_t off = hs + rng() % (he - hs);
      const uint64_t len = std::min<uint64_t>(he - off, rng() % (2 * bs) + 1);
      const std::string data = random_bytes(rng, len);
      err = write(v, f, off, data);
      if (!err) {
        m.replace(off, len, data);
        holes.erase(holes.begin() + static_cast<long>(pick));
      }
    } else if (kind == 4) {
      const uint64_t size = m.size(), to = size + rng() % (3 * bs) + 1;
      err = fs_extend_file(v, f, to);
      if (!err) {
        const uint64_t hs = (size + bs - 1) / bs * bs, he = to / bs * bs;
        if (he > hs) holes.emplace_back(hs, he);
        m.resize(to, '\0');
      }
    } else if (kind == 5 && m.size() > 1 && rng() % 2) {
      // A cut to a smaller size that is not zero (often inside a block, or inside a hole).
      const uint64_t to = rng() % (m.size() - 1) + 1;
      err = fs_truncate_file(v, f, to);
      if (!err) {
        m.resize(to);
        std::vector<std::pair<uint64_t, uint64_t>> kept;
        for (auto [hs, he] : holes)
          if (std::min(he, to / bs * bs) > hs) kept.emplace_back(hs, std::min(he, to / bs * bs));
        holes = kept;
      }
    } else if (kind == 5) {
      err = fs_truncate_to_zero(v, f);
      if (!err) {
        m.clear();
        holes.clear();
      }
    } else {
      jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
      err = fs_remove_name(v, root, name.c_str(), false, false);
      jobj_free(root);
      if (!err) {
        w->model.erase(name);
        w->holes.erase(name);
      }
    }
    jobj_free(f);
  }
  if (err) return err;
  uint64_t xid = 0;
  err = tx_enter(v->nx, &xid);
  if (!err) err = tx_leave(v->nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT);
  return err;
}

void run_workload(std::shared_ptr<MemDisk> disk, std::shared_ptr<FaultPlan> plan, uint64_t vol,
                  std::vector<Durable>* durable) {
  velk_volume_testing::RunUntilCrash(kDev, disk, plan, vol, [&](velk_t* v) {
    Workload w;
    for (int i = 0; i < kOps; i++) {
      if (one_op(v, &w) != 0) break;
      if (durable) durable->push_back({plan->barriers(), w.model});
    }
    return 0;
  });
}

// Plain, and keyed volumes whose data and tree nodes go through their key (a key store in
// memory stands in for the driver's).
class FilesCrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FilesCrashTest, PowerCutAtEveryBarrierOfAFileWorkload) {
  velk_volume_testing::MemoryKeyStore::Register();
  auto formatted = MemDisk::Create(8192);
  velk_testdev::RegisterDevice(kDev, formatted);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  velk_format_options fo;
  velk_format_options_parse(nullptr, &fo);
  ASSERT_EQ(velk_format_options_parse(GetParam(), &fo), nullptr);
  uint64_t vol = 0;
  ASSERT_EQ(velk_volume_testing::NewVolume(nx, &fo, &vol), 0);
  nx_unmount(nx);
  velk_testdev::UnregisterDevice(kDev);

  std::vector<Durable> durable{{0, {}}};
  auto plan = std::make_shared<FaultPlan>();
  run_workload(formatted->Clone(), plan, vol, &durable);
  ASSERT_EQ(durable.size(), static_cast<size_t>(kOps) + 1);
  const uint64_t total = plan->barriers();
  ASSERT_GE(total, static_cast<uint64_t>(kOps));

  uint64_t interrupted = 0;  // cuts that left a deletion waiting in the purgatory
  for (uint64_t k = 1; k <= total; k++) {
    SCOPED_TRACE(testing::Message() << "power cut at barrier " << k);
    auto survivor = velk_volume_testing::CutAtBarrier(
        formatted, k, [&](auto disk, auto cut) { run_workload(disk, cut, vol, nullptr); });
    const Durable* want = &durable[velk_volume_testing::LastDurableBefore(durable, k)];
    nx_t* m = nullptr;
    velk_t* mv = nullptr;
    velk_volume_testing::MountSurvivor(kDev, survivor, vol, &m, &mv);
    if (HasFatalFailure()) return;
    // A keyed volume's survivor mounts with its key.
    EXPECT_EQ(velk_has_key(mv), GetParam() != nullptr);
    // The data of this checkpoint.
    EXPECT_TRUE(read_files(mv) == want->files) << "files differ from the last durable checkpoint";
    // The purgatory clean-up finishes what a cut interrupted; then only live files hold blocks.
    if (mv->priv_dir->nchildren_or_nlink) interrupted++;
    cleanup_purgatory_dir(mv);
    EXPECT_EQ(mv->priv_dir->nchildren_or_nlink, 0u);
    uint64_t extent_blocks = 0, ref_blocks = 0;
    block_counts(mv, &extent_blocks, &ref_blocks);
    EXPECT_EQ(extent_blocks, ref_blocks);
    EXPECT_EQ(mv->sb->velk_total_blocks_alloced - mv->sb->velk_total_blocks_freed, ref_blocks);
    EXPECT_TRUE(read_files(mv) == want->files);
    velk_unmount(mv);
    EXPECT_EQ(nx_check(m), 0);
    nx_unmount(m);
    velk_testdev::UnregisterDevice(kDev);
    if (HasFatalFailure() || HasFailure()) return;
  }
  EXPECT_GT(interrupted, 0u);
  printf("%llu barriers, %llu cuts left a deletion to finish\n", (unsigned long long)total,
         (unsigned long long)interrupted);
}

INSTANTIATE_TEST_SUITE_P(VolumeKinds, FilesCrashTest,
                         ::testing::Values(static_cast<const char*>(nullptr), "encrypted",
                                           "effaceable"));

}  // namespace
