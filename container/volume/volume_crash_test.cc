// Power cuts at every barrier of a namespace workload: 200 file-system transactions (mkdir,
// create, link, unlink, rmdir, symlink), each made durable. After each cut the container and
// its volume mount, the container check counts nothing, and the namespace equals the one of
// the last durable checkpoint.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_records.h"
#include "container/volume/inode.h"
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

constexpr const char* kDev = "/dev/velk-crash-test";
constexpr int kTransactions = 200;

using Namespace = std::set<std::string>;

// One state the volume may come back to: the barriers counted once a transaction was durable, and
// the namespace at that time. Entries are appended as the workload runs, so their barrier counts
// do not go down.
struct Durable {
  uint64_t barriers;
  Namespace ns;
};

// Called by iterate_jobjs for one record at a time; returning 0 keeps the walk going. Inodes and
// directory entries become lines with their fields, other records just type and id, so two of
// those with the same type and id share one line in the set.
int snap_record(jobj* j, void* ctx) {
  auto* ns = static_cast<Namespace*>(ctx);
  char line[900];
  if (j->type == J_INODE) {
    auto* i = static_cast<jobj_inode*>(j);
    const char* n = inode_name(i);
    snprintf(line, sizeof line, "I %llu %llu %o %u %s", (unsigned long long)i->obj_id,
             (unsigned long long)i->parent_id, i->mode, i->nchildren_or_nlink, n ? n : "");
  } else if (j->type == J_DIR_RECORD) {
    auto* d = static_cast<jobj_drec*>(j);
    snprintf(line, sizeof line, "D %llu %s %llu", (unsigned long long)d->obj_id, d->name,
             (unsigned long long)d->file_id);
  } else {
    snprintf(line, sizeof line, "R %d %llu", j->type, (unsigned long long)j->obj_id);
  }
  ns->insert(line);
  return 0;
}

// Renders the file-system tree and the superblock's counters as a sorted set of lines, so that two
// states compare with ==. The V line catches a counter that did not go back or forward together
// with the records.
Namespace snapshot(velk_t* v) {
  Namespace ns;
  jobj start{J_ANY, JK_ANY, sizeof(jobj), 0};
  EXPECT_EQ(iterate_jobjs(v, FS_TREE, 0, &start, snap_record, &ns), 0);
  char line[160];
  snprintf(line, sizeof line, "V %llu %llu %llu %llu", (unsigned long long)v->sb->velk_num_files,
           (unsigned long long)v->sb->velk_num_directories,
           (unsigned long long)v->sb->velk_num_symlinks,
           (unsigned long long)v->sb->velk_next_obj_id);
  ns.insert(line);
  return ns;
}

// A name the workload has made, with the inode number of its directory. Files, symbolic links and
// hard links all have is_dir false.
struct Entry {
  uint64_t dir;
  std::string name;
  bool is_dir;
};

// One namespace change in its own file-system transaction; then the change is made durable.
int one_op(velk_t* v, std::mt19937_64& rng, std::vector<Entry>* ents, int n) {
  // 0 makes a directory, 1 a file, 2 a symbolic link, 3 a hard link; 4 and 5 remove a name. With
  // no entries yet, 1 to 5 all make a file. A 3 that picks a directory removes it instead, since
  // directories take no hard links.
  const int kind = static_cast<int>(rng() % 6);
  std::vector<uint64_t> dirs{VELK_ROOT_DIR_INO};
  for (const Entry& e : *ents)
    if (e.is_dir) {
      uint64_t fid = 0, sib = 0;
      jobj_inode* d = fs_get_inode(v, e.dir);
      if (d && fs_lookup_drec_file_id(v, d, e.name.c_str(), 0, &fid, &sib) == 0)
        dirs.push_back(fid);
      jobj_free(d);
    }
  const uint64_t dir_ino = dirs[rng() % dirs.size()];
  jobj_inode* dir = fs_get_inode(v, dir_ino);
  if (!dir) return ORV_ENOENT;
  const std::string name = "n" + std::to_string(n);
  int err = 0;
  if (kind <= 1 || ents->empty()) {
    fs_create_request r{};
    r.velk = v;
    r.parent = dir;
    r.name = name.c_str();
    r.mode = kind == 0 ? 0x41ED : 0x81A4;
    err = fs_obj_create_do(&r);
    jobj_free(r.out);
    if (!err) ents->push_back({dir_ino, name, kind == 0});
  } else if (kind == 2) {
    jobj_inode* s = nullptr;
    err = fs_symlink_create(v, dir, name.c_str(), "/target", &s);
    jobj_free(s);
    if (!err) ents->push_back({dir_ino, name, false});
  } else {
    const size_t pick = rng() % ents->size();
    Entry e = (*ents)[pick];
    jobj_inode* parent = fs_get_inode(v, e.dir);
    if (kind == 3 && !e.is_dir) {
      uint64_t fid = 0, sib = 0;
      err = fs_lookup_drec_file_id(v, parent, e.name.c_str(), 0, &fid, &sib);
      jobj_inode* ino = err ? nullptr : fs_get_inode(v, fid);
      if (ino) err = fs_link_create(v, ino, dir, name.c_str());
      if (!err) ents->push_back({dir_ino, name, false});
      jobj_free(ino);
    } else {
      err = fs_remove_name(v, parent, e.name.c_str(), e.is_dir, false);
      // A random pick may be a directory that still has entries. The refusal is expected: the
      // entry stays listed and the step still goes on to its flush.
      if (err == ORV_ENOTEMPTY)
        err = 0;
      else if (!err)
        ents->erase(ents->begin() + static_cast<long>(pick));
    }
    jobj_free(parent);
  }
  jobj_free(dir);
  if (err) return err;
  uint64_t xid = 0;
  // This transaction changes nothing itself. Leaving it with flush and wait forces out the
  // checkpoint that holds the change above, so a return of 0 means the step is on disk.
  err = tx_enter(v->nx, &xid);
  if (!err) err = tx_leave(v->nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT);
  return err;
}

// The fixed seed makes every run take the same steps, which is why barrier k of a cut run matches
// barrier k of the recording run. The cut runs pass no durable list and end at the first step that
// fails.
void run_workload(std::shared_ptr<MemDisk> disk, std::shared_ptr<FaultPlan> plan, uint64_t vol,
                  std::vector<Durable>* durable) {
  velk_volume_testing::RunUntilCrash(kDev, disk, plan, vol, [&](velk_t* v) {
    std::mt19937_64 rng(7);
    std::vector<Entry> ents;
    for (int i = 0; i < kTransactions; i++) {
      if (one_op(v, rng, &ents, i) != 0) break;
      if (durable) durable->push_back({plan->barriers(), snapshot(v)});
    }
    return 0;
  });
}

class VolumeCrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VolumeCrashTest, PowerCutAtEveryBarrierOfANamespaceWorkload) {
  auto formatted = MemDisk::Create(8192);
  velk_testdev::RegisterDevice(kDev, formatted);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx), 0);
  velk_format_options fo;
  velk_format_options_parse(nullptr, &fo);
  ASSERT_EQ(velk_format_options_parse(GetParam(), &fo), nullptr);
  velk_t* v = nullptr;
  uint64_t vol = 0;
  ASSERT_EQ(velk_volume_testing::NewVolume(nx, &fo, &vol), 0);
  ASSERT_EQ(velk_mount(nx, vol, nullptr, &v), 0);
  const Namespace empty = snapshot(v);
  velk_unmount(v);
  nx_unmount(nx);
  velk_testdev::UnregisterDevice(kDev);

  // The entry with 0 barriers gives a cut before the first durable transaction something to match:
  // the empty volume.
  std::vector<Durable> durable{{0, empty}};
  auto plan = std::make_shared<FaultPlan>();
  // A clone, because the cuts below start again from the formatted disk.
  run_workload(formatted->Clone(), plan, vol, &durable);
  // 200 steps and the starting entry make 201; fewer mean that the recording run stopped early.
  ASSERT_EQ(durable.size(), static_cast<size_t>(kTransactions) + 1);
  const uint64_t total = plan->barriers();
  ASSERT_GE(total, static_cast<uint64_t>(kTransactions));

  for (uint64_t k = 1; k <= total; k++) {
    SCOPED_TRACE(testing::Message() << "power cut at barrier " << k);
    auto survivor = velk_volume_testing::CutAtBarrier(
        formatted, k, [&](auto disk, auto cut) { run_workload(disk, cut, vol, nullptr); });
    // If transactions became durable at 5 and 9 barriers, a cut at 7 must bring back the state
    // recorded at 5.
    const Durable* want = &durable[velk_volume_testing::LastDurableBefore(durable, k)];
    nx_t* m = nullptr;
    velk_t* mv = nullptr;
    velk_volume_testing::MountSurvivor(kDev, survivor, vol, &m, &mv);
    if (HasFatalFailure()) return;
    // The data of this checkpoint.
    const Namespace got = snapshot(mv);
    EXPECT_TRUE(got == want->ns) << "namespace differs from the last durable checkpoint";
    velk_unmount(mv);
    nx_unmount(m);
    velk_testdev::UnregisterDevice(kDev);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(VolumeKinds, VolumeCrashTest,
                         ::testing::Values("case=sensitive", "fstree=mtree,case=insensitive"));

}  // namespace
