// A test fixture for the volume's file-data suites: a formatted memory disk with one
// volume, and helpers to make, write, read and inspect files, remount and check. Each suite
// derives from it and names its disks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/resize/nx_blockout.h"
#include "container/space/glue/space_glue.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/clone.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/inode.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "platform/base/errors.h"

namespace velk_volume_testing {

using velk_testdev::FaultPlan;
using velk_testdev::MemDisk;
constexpr uint32_t kBs = 4096;
constexpr uint64_t kBlocks = 64ull * 1024 * 1024 / kBs;

// The object a name of the root directory leads to (the caller frees it), or null.
inline jobj_inode* LookupInRoot(velk_t* v, const std::string& name) {
  jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
  uint64_t id = 0, sib = 0;
  int err = fs_lookup_drec_file_id(v, root, name.c_str(), 0, &id, &sib);
  jobj_free(root);
  return err ? nullptr : fs_get_inode(v, id);
}

// Flushes and completes every pending free (a freed block counts as free only once the
// checkpoint that freed it is durable).
inline void SettleFrees(nx_t* nx) {
  ASSERT_EQ(tx_finish(nx, TX_FINISH_WAIT), 0);
  for (int i = 0; i < 8; i++) {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    spaceman_handle_t* smh = nullptr;
    ASSERT_EQ(spaceman_get(nx, &smh), 0);
    obj_t* h = spaceman_handle_obj(smh);
    uint64_t pending = 0;
    spaceman_free_completed_all(space_glue_manager(h), xid, &pending);
    obj_release(h);
    ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH), 0);
    if (pending == 0) break;
  }
}

// The bytes of the file of that name in the root directory ("<missing>" without one).
inline std::string ReadInRoot(velk_t* v, const std::string& name) {
  jobj_inode* f = LookupInRoot(v, name);
  if (!f) return "<missing>";
  dstream* ds = inode_get_dstream(f);
  std::string out(ds ? ds->size : 0, '\0');
  uint32_t got = 0;
  if (ds) {
    EXPECT_EQ(fs_read_stream(v, f->private_id, ds->size, 0, out.data(),
                             static_cast<uint32_t>(ds->size), &got),
              0);
  }
  out.resize(got);
  jobj_free(f);
  return out;
}

// The blocks free for the volume's next writes (what its transactions may reserve).
inline uint64_t VolumeFreeBlocks(velk_t* v) {
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  EXPECT_EQ(velk_spaceman(v, &h, &sm), 0);
  uint64_t total = 0, avail = 0;
  if (sm) spaceman_get_free_blocks(sm, &v->sm_fs, &total, &avail);
  if (h) obj_release(h);
  return avail;
}

// Every file of the root directory and its bytes.
inline std::map<std::string, std::string> ReadRootFiles(velk_t* v) {
  std::vector<std::string> names;
  jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
  auto collect = [](jobj* j, void* ctx) {
    if (j->type == J_DIR_RECORD) {
      auto* d = static_cast<jobj_drec*>(j);
      static_cast<std::vector<std::string>*>(ctx)->emplace_back(d->name,
                                                                strnlen(d->name, d->name_len));
    }
    return 0;
  };
  EXPECT_EQ(iterate_dir_entries(v, root, collect, &names), 0);
  jobj_free(root);
  std::map<std::string, std::string> out;
  for (const std::string& name : names) {
    jobj_inode* f = LookupInRoot(v, name);
    if (!f) continue;
    dstream* ds = inode_get_dstream(f);
    std::string bytes(ds ? ds->size : 0, '\0');
    uint32_t got = 0;
    if (ds && ds->size) {
      EXPECT_EQ(fs_read_stream(v, f->private_id, ds->size, 0, bytes.data(),
                               static_cast<uint32_t>(ds->size), &got),
                0);
    }
    out[name] = bytes;
    jobj_free(f);
  }
  return out;
}

class VolumeFilesTest : public ::testing::Test {
 protected:
  // Names this suite's memory disks ("/dev/velk-<prefix>-<test name>").
  virtual const char* DevicePrefix() const = 0;
  // The size of the disk, in blocks.
  virtual uint64_t DiskBlocks() const { return kBlocks; }

  void SetUp() override {
    dev_ = std::string("/dev/velk-") + DevicePrefix() + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    disk_ = MemDisk::Create(DiskBlocks(), kBs);
    plan_ = std::make_shared<FaultPlan>();
    velk_testdev::RegisterDevice(dev_.c_str(), disk_, plan_);
    ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
    ASSERT_EQ(velk_volume_testing::NewVolume(nx_, nullptr, &vol_), 0);
    ASSERT_EQ(velk_mount(nx_, vol_, nullptr, &v_), 0);
  }
  void TearDown() override {
    Unmount();
    velk_testdev::UnregisterDevice(dev_.c_str());
    if (!cut_dev_.empty()) velk_testdev::UnregisterDevice(cut_dev_.c_str());
  }
  void Unmount() {
    if (v_) velk_unmount(v_);
    if (nx_) nx_unmount(nx_);
    v_ = nullptr;
    nx_ = nullptr;
  }
  void MountOn(const std::string& dev) {
    nx_mount_options mo;
    nx_mount_options_parse(nullptr, &mo);
    ASSERT_EQ(nx_mount(dev.c_str(), &mo, &nx_), 0);
    ASSERT_EQ(velk_mount(nx_, vol_, nullptr, &v_), 0);
  }
  void Remount() {
    Unmount();
    MountOn(dev_);
  }
  // A new object in parent (the caller frees it; null on failure).
  jobj_inode* Make(jobj_inode* parent, const std::string& name, uint16_t mode) {
    fs_create_request r{};
    r.velk = v_;
    r.parent = parent;
    r.name = name.c_str();
    r.mode = mode;
    EXPECT_EQ(fs_obj_create_do(&r), 0);
    return r.out;
  }
  jobj_inode* Create(const std::string& name) {
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    jobj_inode* made = Make(root, name, 0x81A4);
    jobj_free(root);
    return made;
  }
  // Formats the disk again with one encrypted volume and mounts it.
  void FormatEncrypted() {
    Unmount();
    ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
    velk_format_options o;
    velk_format_options_parse(nullptr, &o);
    ASSERT_EQ(velk_format_options_parse("encrypted", &o), nullptr);
    ASSERT_EQ(velk_volume_testing::NewVolume(nx_, &o, &vol_), 0);
    ASSERT_EQ(velk_mount(nx_, vol_, nullptr, &v_), 0);
  }
  jobj_inode* Lookup(const std::string& name) { return LookupInRoot(v_, name); }
  void Write(const std::string& name, const std::string& data) {
    jobj_inode* f = Lookup(name);
    if (!f) f = Create(name);
    ASSERT_NE(f, nullptr);
    uint64_t n = data.size();
    ASSERT_EQ(fs_write_file(v_, f, 0, data.data(), &n), 0);
    jobj_free(f);
  }
  std::string Read(const std::string& name) { return ReadInRoot(v_, name); }
  // The physical runs of a file's extents.
  std::vector<std::pair<uint64_t, uint64_t>> Runs(const std::string& name) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    jobj_inode* f = Lookup(name);
    if (!f) return out;
    std::vector<jobj_file_extent*> list;
    fs_collect_extents(v_, f->private_id, &list);
    for (auto* e : list) {
      if (e->phys_block_num) out.push_back({e->phys_block_num, (e->length + kBs - 1) / kBs});
      jobj_free(e);
    }
    jobj_free(f);
    return out;
  }
  // The current disk cut or extended (zeros) to blocks.
  std::shared_ptr<MemDisk> Resized(uint64_t blocks) {
    auto d = MemDisk::Create(blocks, kBs);
    std::vector<char> buf(1u << 20);
    const uint64_t bytes = std::min(blocks, disk_->block_count()) * kBs;
    for (uint64_t off = 0; off < bytes; off += buf.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - off));
      disk_->ReadBytes(off, buf.data(), n);
      d->WriteBytes(off, buf.data(), n);
    }
    return d;
  }
  static std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }
  void Settle() { SettleFrees(nx_); }
  bool Allocated(uint64_t b) {
    spaceman_handle_t* smh = nullptr;
    EXPECT_EQ(spaceman_get(nx_, &smh), 0);
    obj_t* h = spaceman_handle_obj(smh);
    uint64_t r = 0;
    spaceman_is_allocated(space_glue_manager(h), b, 1, &r);
    obj_release(h);
    return r != 0;
  }
  // Lays files out so that their data sits above a freed filler: the returned block is the
  // lowest data block of the kept files, the start of the range to block out.
  uint64_t Layout() {
    Write("filler", Pattern(6 << 20, 1));
    Write("a", Pattern(300 * 1024 + 17, 2));
    Write("b", Pattern(80 * 1024, 3));
    Write("c", Pattern(5000, 4));
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    EXPECT_EQ(fs_remove_name(v_, root, "filler", false, true), 0);
    jobj_free(root);
    Settle();
    uint64_t low = ~0ull;
    for (const char* n : {"a", "b", "c"})
      for (auto& r : Runs(n)) low = std::min(low, r.first);
    return low;
  }
  void ExpectFiles() {
    EXPECT_EQ(Read("a"), Pattern(300 * 1024 + 17, 2));
    EXPECT_EQ(Read("b"), Pattern(80 * 1024, 3));
    EXPECT_EQ(Read("c"), Pattern(5000, 4));
  }
  void ExpectOutside(uint64_t s) {
    for (const char* n : {"a", "b", "c"})
      for (auto& r : Runs(n)) EXPECT_LT(r.first + r.second, s + 1) << n << " at " << r.first;
  }

  std::string dev_, cut_dev_;
  std::shared_ptr<MemDisk> disk_;
  std::shared_ptr<FaultPlan> plan_;  // the faults of the registered device (none at first)
  nx_t* nx_ = nullptr;
  velk_t* v_ = nullptr;
  uint64_t vol_ = 0;
  uint64_t FreeCount() {
    spaceman_handle_t* smh = nullptr;
    EXPECT_EQ(spaceman_get(nx_, &smh), 0);
    obj_t* h = spaceman_handle_obj(smh);
    uint64_t total = 0, avail = 0;
    spaceman_get_free_blocks(space_glue_manager(h), nullptr, &total, &avail);
    obj_release(h);
    return avail;
  }
  int Clone(const std::string& from, const std::string& to, jobj_inode* dir = nullptr) {
    jobj_inode* s = Lookup(from);
    jobj_inode* root = dir ? dir : fs_get_inode(v_, VELK_ROOT_DIR_INO);
    int err = 0;
    jobj_inode* c = fs_obj_clone(v_, root, to.c_str(), 0, s ? s : root, nullptr, &err, 0);
    if (c) jobj_free(c);
    if (s) jobj_free(s);
    if (!dir) jobj_free(root);
    return err;
  }
};

}  // namespace velk_volume_testing
