// Keyed volumes through the library alone (a memory disk and a key store in memory): the
// data, names and attributes of encrypted and effaceable volumes never reach the disk in the
// clear and read back after a remount; a volume whose key cannot be had refuses to mount
// with the unwrap error and writes nothing; without a key store a volume is stored as
// written, as it always was.
#include "container/volume/velk_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/check/nx_check.h"
#include "container/mount/nx_mount.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/file_ops.h"
#include "container/volume/fs_obj.h"
#include "container/volume/inode.h"
#include "container/volume/testing/memory_key_store.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

constexpr const char* kMarker = "TOPSECRET-MARKER-4711";

bool disk_contains(const MemDisk& d, const std::string& needle) {
  std::vector<char> all(d.size_bytes());
  d.ReadBytes(0, all.data(), all.size());
  return std::search(all.begin(), all.end(), needle.begin(), needle.end()) != all.end();
}

std::vector<char> disk_bytes(const MemDisk& d) {
  std::vector<char> all(d.size_bytes());
  d.ReadBytes(0, all.data(), all.size());
  return all;
}

class VelkKeysTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    static int n = 0;
    dev_ = "/dev/velk-keys-test-" + std::to_string(n++);
    disk_ = MemDisk::Create(8192);
    velk_testdev::RegisterDevice(dev_.c_str(), disk_);
  }
  void TearDown() override {
    if (v_) velk_unmount(v_);
    if (nx_) nx_unmount(nx_);
    velk_testdev::UnregisterDevice(dev_.c_str());
    velk_key_store_register(nullptr);
  }
  // Formats a container with the volume of the test's kind and writes the marked tree.
  void MakeMarkedVolume() {
    ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
    velk_format_options o;
    velk_format_options_parse(nullptr, &o);
    ASSERT_EQ(velk_format_options_parse(GetParam(), &o), nullptr);
    ASSERT_EQ(velk_volume_testing::NewVolume(nx_, &o, &oid_), 0);
    ASSERT_EQ(velk_mount(nx_, oid_, nullptr, &v_), 0);
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    ASSERT_NE(root, nullptr);
    fs_create_request r{};
    r.velk = v_;
    r.parent = root;
    r.name = name_.c_str();
    r.mode = 0x81A4;
    ASSERT_EQ(fs_obj_create_do(&r), 0);
    jobj_inode* f = r.out;
    ASSERT_NE(f, nullptr);
    ino_ = f->obj_id;
    for (int i = 0; i < 200; i++) data_ += std::string(kMarker) + " " + std::to_string(i) + "\n";
    ASSERT_EQ(fs_write_range(v_, f, 0, data_.data(), data_.size()), 0);
    ASSERT_EQ(fs_change_xattr(v_, ino_, xname_.c_str(), kMarker, strlen(kMarker), false), 0);
    jobj_free(f);
    jobj_free(root);
    Unmount();
  }
  void Unmount() {
    velk_unmount(v_);
    v_ = nullptr;
    nx_unmount(nx_);
    nx_ = nullptr;
  }
  int Mount() {
    nx_mount_options mo;
    nx_mount_options_parse(nullptr, &mo);
    EXPECT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
    return velk_mount(nx_, oid_, nullptr, &v_);
  }
  void ExpectReadsBack() {
    jobj_inode* f = fs_get_inode(v_, ino_);
    ASSERT_NE(f, nullptr);
    std::string got(data_.size(), '\0');
    uint64_t n = 0;
    EXPECT_EQ(fs_read_range(v_, f, 0, got.size(), got.data(), &n), 0);
    EXPECT_EQ(n, data_.size());
    EXPECT_EQ(got, data_);
    jobj_free(f);
    std::string names;
    EXPECT_EQ(fs_list_xattr_names(v_, ino_, &names), 0);
    EXPECT_NE(names.find(xname_), std::string::npos);
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    std::vector<fs_listing_entry> list;
    EXPECT_EQ(fs_list_dir(v_, root, &list), 0);
    jobj_free(root);
    bool found = false;
    for (auto& e : list) found |= e.name == name_ && e.id == ino_;
    EXPECT_TRUE(found);
  }

  std::string dev_;
  std::shared_ptr<MemDisk> disk_;
  nx_t* nx_ = nullptr;
  velk_t* v_ = nullptr;
  uint64_t oid_ = 0, ino_ = 0;
  std::string data_, name_ = std::string("name-") + kMarker,
                     xname_ = std::string("user.x-") + kMarker;
};

TEST_P(VelkKeysTest, MarkersNeverReachTheDiskAndReadBack) {
  velk_volume_testing::MemoryKeyStore::Register();
  MakeMarkedVolume();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(disk_contains(*disk_, kMarker));
  ASSERT_EQ(Mount(), 0);
  EXPECT_TRUE(velk_has_key(v_));
  ExpectReadsBack();
  velk_unmount(v_);
  v_ = nullptr;
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_P(VelkKeysTest, AVolumeWhoseKeyIsGoneRefusesAndWritesNothing) {
  velk_volume_testing::MemoryKeyStore::Register();
  MakeMarkedVolume();
  if (HasFatalFailure()) return;
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  ASSERT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
  velk_t* probe = nullptr;
  ASSERT_EQ(velk_get(nx_, oid_, 0, 0, &probe), 0);
  velk_volume_testing::MemoryKeyStore::Erase(probe->sb);
  obj_release(&probe->velk_obj);
  nx_unmount(nx_);
  nx_ = nullptr;
  // The check before a writable mount refuses on a read-only look: the disk is unchanged.
  const auto before = disk_bytes(*disk_);
  EXPECT_EQ(velk_check_key_before_mount(dev_.c_str(), 0), ORV_EINVAL);
  velk_t* v = nullptr;
  EXPECT_EQ(nx_velk_mount_with_options(dev_.c_str(), "", &v), ORV_EINVAL);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(disk_bytes(*disk_) == before);
  // The volume mount itself gives the unwrap error.
  EXPECT_EQ(Mount(), ORV_EINVAL);
  EXPECT_EQ(v_, nullptr);
}

TEST_P(VelkKeysTest, WithoutAKeyStoreTheVolumeIsStoredAsWritten) {
  velk_key_store_register(nullptr);
  MakeMarkedVolume();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(disk_contains(*disk_, kMarker));
  ASSERT_EQ(Mount(), 0);
  EXPECT_FALSE(velk_has_key(v_));
  ExpectReadsBack();
  // Mounted later with a store that recorded no key for it, it reads as before.
  Unmount();
  velk_volume_testing::MemoryKeyStore::Register();
  ASSERT_EQ(Mount(), 0);
  EXPECT_FALSE(velk_has_key(v_));
  ExpectReadsBack();
}

INSTANTIATE_TEST_SUITE_P(KeyedKinds, VelkKeysTest, ::testing::Values("encrypted", "effaceable"));

// A plain volume never gets a key, with or without a store.
TEST(VelkKeysPlain, APlainVolumeIsStoredAsWritten) {
  velk_volume_testing::MemoryKeyStore::Register();
  auto disk = MemDisk::Create(8192);
  const char* dev = "/dev/velk-keys-plain";
  velk_testdev::RegisterDevice(dev, disk);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(dev, nullptr, nullptr, &nx), 0);
  uint64_t oid = 0;
  ASSERT_EQ(velk_volume_testing::NewVolume(nx, nullptr, &oid), 0);
  velk_t* v = nullptr;
  ASSERT_EQ(velk_mount(nx, oid, nullptr, &v), 0);
  EXPECT_FALSE(velk_has_key(v));
  jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
  fs_create_request r{};
  r.velk = v;
  r.parent = root;
  r.name = "plain-name-TOPSECRET-MARKER-4711";
  r.mode = 0x81A4;
  ASSERT_EQ(fs_obj_create_do(&r), 0);
  jobj_free(r.out);
  jobj_free(root);
  velk_unmount(v);
  nx_unmount(nx);
  EXPECT_TRUE(disk_contains(*disk, "plain-name-TOPSECRET-MARKER-4711"));
  velk_testdev::UnregisterDevice(dev);
  velk_key_store_register(nullptr);
}

}  // namespace
