// The container driver's key store with the volume library, in a device directory of its own
// (forked child): wiping a container's volume keys erases each encrypted volume's
// key-encryption key from the effaceable storage's "velk" locker, after which the volume
// refuses to mount with the unwrap error and nothing on the disk changes.
#include "devices/velkcontainer/velk_key_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/mount/nx_mount.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/crypto.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "devices/effaceable/effaceable_device.h"
#include "platform/base/errors.h"
#include "platform/base/testing/in_child.h"
#include "platform/base/testing/temp_root.h"

namespace {

[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

// SHA-256 of the whole disk (three volume slots need more than 1 GiB; the disk is sparse).
std::vector<uint8_t> disk_digest(const MemDisk& d) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  std::vector<char> piece(1 << 20);
  for (uint64_t off = 0; off < d.size_bytes(); off += piece.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), d.size_bytes() - off));
    d.ReadBytes(off, piece.data(), n);
    EVP_DigestUpdate(c, piece.data(), n);
  }
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

// Whether the "velk" locker holds a record for the volume's UUID.
bool locker_has(const uint8_t uuid[16]) {
  std::vector<uint8_t> b;
  if (orv::devices::effaceable_locker_read("velk", &b) != ORV_OK) return false;
  for (size_t off = 0; off + 48 <= b.size(); off += 48)
    if (memcmp(b.data() + off, uuid, 16) == 0) return true;
  return false;
}

class VelkKeyStore : public orv::testing::TempRootTest {};

TEST_F(VelkKeyStore, WipingTheKeysLeavesEncryptedVolumesUnreadableAndTheDiskUnchanged) {
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        orv::devices::velk_key_store_install();
        auto disk = MemDisk::Create((1u << 18) + 1);
        const char* dev = "/dev/velk-wipe";
        velk_testdev::RegisterDevice(dev, disk);
        nx_t* nx = nullptr;
        if (nx_format(dev, nullptr, nullptr, &nx) != 0) return 1;
        // Slot order: an encrypted volume, an effaceable one, a plain one.
        uint64_t oids[3] = {};
        uint8_t uuids[3][16] = {};
        const char* kinds[3] = {"encrypted", "effaceable", nullptr};
        for (int i = 0; i < 3; i++) {
          velk_format_options o;
          velk_format_options_parse(nullptr, &o);
          if (kinds[i] && velk_format_options_parse(kinds[i], &o)) return 2;
          if (velk_volume_testing::NewVolume(nx, &o, &oids[i]) != 0) return 3;
          velk_t* v = nullptr;
          if (velk_mount(nx, oids[i], nullptr, &v) != 0) return 4;
          if (velk_has_key(v) != (kinds[i] != nullptr)) return 5;
          memcpy(uuids[i], v->sb->velk_vol_uuid, 16);
          velk_unmount(v);
        }
        if (!locker_has(uuids[0]) || !locker_has(uuids[1])) return 6;
        if (wipe_volume_keys(nx) != ORV_OK) return 7;
        // The encrypted volume's KEK is gone; the effaceable one's (erased with the whole
        // locker when the device is effaced) stays.
        if (locker_has(uuids[0]) || !locker_has(uuids[1])) return 8;
        nx_unmount(nx);
        nx = nullptr;

        const std::vector<uint8_t> before = disk_digest(*disk);
        if (velk_check_key_before_mount(dev, 0) != ORV_EINVAL) return 9;
        velk_t* v = nullptr;
        if (nx_velk_mount_with_options(dev, "", &v) != ORV_EINVAL || v) return 10;
        if (disk_digest(*disk) != before) return 11;
        // The other volumes still mount (read-only, so that the disk stays as it was).
        nx_mount_options mo;
        nx_mount_options_parse(nullptr, &mo);
        nx_mount_options_parse("rdonly", &mo);
        if (nx_mount(dev, &mo, &nx) != 0) return 12;
        if (velk_mount(nx, oids[0], nullptr, &v) != ORV_EINVAL) return 13;
        for (int i = 1; i < 3; i++) {
          if (velk_mount(nx, oids[i], nullptr, &v) != 0) return 14;
          velk_unmount(v);
        }
        nx_unmount(nx);
        if (disk_digest(*disk) != before) return 15;
        velk_testdev::UnregisterDevice(dev);
        return 0;
      },
      std::chrono::seconds(300)));
}

TEST(VelkKeyStoreAbsent, WithoutAKeyStoreNothingIsWiped) {
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        velk_key_store_register(nullptr);
        auto disk = MemDisk::Create(8192);
        const char* dev = "/dev/velk-wipe-none";
        velk_testdev::RegisterDevice(dev, disk);
        nx_t* nx = nullptr;
        if (nx_format(dev, nullptr, nullptr, &nx) != 0) return 1;
        velk_format_options o;
        velk_format_options_parse(nullptr, &o);
        if (velk_format_options_parse("encrypted", &o)) return 2;
        uint64_t oid = 0;
        if (velk_volume_testing::NewVolume(nx, &o, &oid) != 0) return 3;
        if (wipe_volume_keys(nx) != ORV_ENOTSUP) return 4;
        nx_unmount(nx);
        velk_testdev::UnregisterDevice(dev);
        return 0;
      },
      std::chrono::seconds(300)));
}

}  // namespace
