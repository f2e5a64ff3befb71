// The device image passphrase on a device directory of its own: a disk image file as the
// boot device, the platform name in the device tree.
#include "imaging/restore/device_passphrase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/base/testing/temp_root.h"
#include "platform/diskimage/disk_image.h"
#include "platform/diskimage/encrypted.h"
#include "platform/system/mount_table.h"

namespace {

using namespace orv::blockcast;

std::string Registry(const std::string& platform_name_base64) {
  std::string props = platform_name_base64.empty()
                          ? ""
                          : "<key>properties</key><dict><key>platform-name</key><data>" +
                                platform_name_base64 + "</data></dict>";
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
<dict><key>class</key><string>RgPlatformExpertDevice</string><key>name</key>
<string>device-tree</string>)" +
         props + "</dict></array></dict></plist>\n";
}

class PassphraseTest : public orv::testing::TempRootTest {
 protected:
  PassphraseTest() : TempRootTest("passphrase_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    mkdir(host("/dev").c_str(), 0755);
    WriteDisk("/dev/disk0", 3 << 20, 1);
  }
  void WriteDisk(const std::string& path, size_t size, unsigned seed) {
    std::vector<char> b(size);
    std::mt19937 g(seed);
    for (auto& c : b) c = char(g());
    std::ofstream(host(path), std::ios::binary).write(b.data(), std::streamsize(b.size()));
  }
  void FlipByte(const std::string& path, off_t at) {
    int fd = open(host(path).c_str(), O_RDWR);
    char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, at), 1);
    c = char(c ^ 0x40);
    ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
    close(fd);
  }
  // The root volume on /dev/disk0 in the device's mount table.
  int MountRoot() {
    orv::system::MountEntry root;
    root.device = "/dev/disk0";
    root.path = "/";
    root.type = "hfs";
    return orv::system::AddMount(root);
  }
  // Runs `body` in a child (the passphrase cache is the process's); its exit status.
  template <class F>
  int InChild(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
  }
};

bool IsPassphraseText(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// The text depends on the device's whole content and on the platform name, and on nothing
// else: the same device and name give the same text.
TEST_F(PassphraseTest, DependsOnContentAndPlatformName) {
  auto a = DeriveDeviceImagePassphrase("/dev/rdisk0", "N66AP");
  ASSERT_TRUE(a);
  EXPECT_TRUE(IsPassphraseText(*a)) << *a;
  EXPECT_EQ(DeriveDeviceImagePassphrase("/dev/rdisk0", "N66AP"), a);
  EXPECT_EQ(DeriveDeviceImagePassphrase("/dev/rdisk0", std::string("N66AP\0junk", 10)), a);
  EXPECT_NE(DeriveDeviceImagePassphrase("/dev/rdisk0", "N71AP"), a);
  FlipByte("/dev/disk0", (3 << 20) - 1);  // the last byte, in the last chunk
  auto b = DeriveDeviceImagePassphrase("/dev/rdisk0", "N66AP");
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  // The built-in material is a setting: another value gives another text.
  write("/preferences.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>com.tavix.blockcast</key><dict>
<key>DeviceImagePassphraseMaterial</key><data>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=</data>
</dict></dict></plist>
)");
  auto c = DeriveDeviceImagePassphrase("/dev/rdisk0", "N66AP");
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *b);
}

// A device above 4 GiB or one that cannot be opened gives no passphrase, with its message.
TEST_F(PassphraseTest, RefusedDevices) {
  std::ofstream(host("/dev/disk1")).close();
  ASSERT_EQ(truncate(host("/dev/disk1").c_str(), (4ll << 30) + 512), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DeriveDeviceImagePassphrase("/dev/rdisk1", "N66AP"));
  EXPECT_FALSE(DeriveDeviceImagePassphrase("/dev/rdisk7", "N66AP"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Device /dev/rdisk1 is larger than 4 GB\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Couldn't open device /dev/rdisk7: "), std::string::npos) << err;
  // Exactly 4 GiB is allowed (sparse: read as zeros).
  ASSERT_EQ(truncate(host("/dev/disk1").c_str(), 4ll << 30), 0);
  EXPECT_TRUE(DeriveDeviceImagePassphrase("/dev/rdisk1", "N66AP"));
}

// The process builds it once from the root volume's device and the device tree: later calls
// answer the same text without reading the device again; without a platform name there is
// none, and that is not cached.
TEST_F(PassphraseTest, CopyBuildsOnceFromTheRootDevice) {
  ASSERT_EQ(MountRoot(), 0);
  write("/registry.plist", Registry(""));
  EXPECT_EQ(InChild([&] {
              if (CopyDeviceImagePassphrase()) return 1;       // no platform name yet
              write("/registry.plist", Registry("TjY2QVAA"));  // "N66AP\0"
              auto first = CopyDeviceImagePassphrase();
              if (!first || *first != DeriveDeviceImagePassphrase("/dev/rdisk0", "N66AP")) return 2;
              FlipByte("/dev/disk0", 12345);
              if (CopyDeviceImagePassphrase() != first) return 3;  // cached: not read again
              return 0;
            }),
            0);
}

// An image enciphered with the device's own passphrase opens without --passphrase; a given
// passphrase is the only one tried; without a device passphrase the image stays locked.
TEST_F(PassphraseTest, AnImageEncipheredWithTheDevicePassphraseOpensWithoutOne) {
  ASSERT_EQ(MountRoot(), 0);
  WriteDisk("/raw.bin", 1 << 20, 7);
  orv::media::MediumRef raw;
  ASSERT_EQ(orv::media::XwMediaCreateWithPath("/raw.bin", orv::media::OpenOptions{}, &raw), 0);
  ASSERT_EQ(orv::diskimage::MakeDiskImage(*raw, "/plain.img", {}), 0);
  auto device_pass = DeriveDeviceImagePassphrase("/dev/rdisk0", "N66AP");
  ASSERT_TRUE(device_pass);
  orv::diskimage::EncryptOptions o;
  o.passphrase = *device_pass;
  o.iterations = orv::diskimage::kMinKdfIterations;
  ASSERT_EQ(orv::diskimage::EncryptImageFile(host("/plain.img"), host("/enc.img"), o), 0);
  auto open_with = [](const char* given) {
    BlockcastContext c{};
    if (given) snprintf(c.passphrase, sizeof c.passphrase, "%s", given);
    std::shared_ptr<orv::diskimage::DiskImage> img;
    int rc = OpenImageFile(&c, "/enc.img", &img);
    if (rc == 0 && (!img->encrypted() || img->sector_count() != 2048)) return -1;
    return rc;
  };
  write("/registry.plist", Registry(""));
  EXPECT_EQ(InChild([&] { return open_with(nullptr); }), ORV_ENEEDAUTH);
  write("/registry.plist", Registry("TjY2QVAA"));  // "N66AP\0"
  EXPECT_EQ(InChild([&] { return open_with(nullptr); }), 0);
  EXPECT_EQ(InChild([&] { return open_with("not the device's"); }), ORV_EAUTH);
  EXPECT_EQ(InChild([&] { return open_with(device_pass->c_str()); }), 0);
}

TEST(SampleOrder, ByPositionOnly) {
  struct Row {
    SampleRange a, b;
    int sign;
  } rows[] = {{{0, 9}, {1, 1}, -1}, {{5, 1}, {5, 4096}, 0}, {{1ull << 40, 1}, {7, 1}, 1}};
  for (const auto& r : rows) {
    int c = CompareSampleOffsets(r.a, r.b);
    EXPECT_EQ((c > 0) - (c < 0), r.sign);
  }
}

}  // namespace
