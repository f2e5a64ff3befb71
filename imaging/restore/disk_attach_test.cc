// The disk-image attach calls and the in-place remount, on a device directory of their own:
// images attach through the simulated controller onto real loop devices (root and
// /dev/loop-control needed, else the attach cases skip); the remount runs a recording
// "/sbin/mount" script.
#include "imaging/restore/disk_attach.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "devices/diskimage/kadix_controller.h"
#include "devices/diskimage/loopdev.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/base/testing/temp_root.h"
#include "platform/diskimage/encrypted.h"
#include "platform/media/device_node.h"
#include "platform/system/mount_table.h"

namespace {

namespace yk = orv::yk;
using namespace orv::blockcast;

// The controller's load trigger fires once per process: each test's device has it loaded.
const char kRegistry[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
<dict><key>class</key><string>RgKadixController</string></dict></array></dict></plist>
)";

class AttachTest : public orv::testing::TempRootTest {
 protected:
  AttachTest() : TempRootTest("disk_attach_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    write("/registry.plist", kRegistry);
    mkdir(host("/dev").c_str(), 0755);
    orv::devices::kadix_register();
  }
  void TearDown() override {
    for (const auto& d : attached_) EjectDevice(d);
    TempRootTest::TearDown();
  }
  bool loops() const { return geteuid() == 0 && orv::loopdev::available(); }
  // A 4 MiB raw image with a GPT of two partitions (sfdisk), each partition's first sector
  // filled with its own byte.
  std::string MakeGptImage() {
    const std::string img = host("/image.raw");
    std::ofstream(img).close();
    EXPECT_EQ(truncate(img.c_str(), 4 << 20), 0);
    const std::string cmd =
        "printf 'label: gpt\\nstart=2048, size=2048, type=48465320-0000-4F52-"
        "8000-4F52564E4150\\nstart=4096, size=2048, type=EBD0A0A2-B9E5-4433-"
        "87C0-68B6B72699C7\\n' | sfdisk -q " +
        img + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    int fd = open(img.c_str(), O_WRONLY);
    std::vector<uint8_t> s(512, 0xA1);
    EXPECT_EQ(pwrite(fd, s.data(), 512, 2048 * 512), 512);
    s.assign(512, 0xB2);
    EXPECT_EQ(pwrite(fd, s.data(), 512, 4096 * 512), 512);
    close(fd);
    return "/image.raw";
  }
  // The (dev-entry, content-hint) pairs of an attach result.
  static std::vector<std::pair<std::string, std::string>> Entities(YkDictionaryRef r) {
    std::vector<std::pair<std::string, std::string>> v;
    YkArrayRef a = yk::get_array(r, "system-entities");
    for (YkIndex i = 0; a && i < YkArrayGetCount(a); i++) {
      YkDictionaryRef e = yk::as_dict(YkArrayGetValueAtIndex(a, i));
      v.emplace_back(yk::utf8(yk::get_string(e, "dev-entry")),
                     yk::utf8(yk::get_string(e, "content-hint")));
    }
    return v;
  }
  std::string FirstSector(const std::string& node) {
    std::string b(512, 0);
    orv::media::MediumRef m;
    if (orv::media::OpenDeviceNode(node, orv::media::OpenOptions{}, &m) != ORV_OK ||
        m->read(0, 1, reinterpret_cast<uint8_t*>(b.data())) != ORV_OK)
      b.clear();
    return b;
  }
  std::vector<std::string> attached_;
};

// The options carry the fixed keys, the passphrase only when given, the section only for a
// range; no text or an empty one is refused.
TEST(AttachOptions, KeysAsTheAttachExpects) {
  yk::Ref<YkMutableDictionaryRef> o;
  ASSERT_EQ(CreateAttachOptions("/tmp/a.dmg", nullptr, false, 0, 0, &o), 0);
  EXPECT_EQ(yk::utf8(yk::get_string(o.get(), "main-url")), "file:///tmp/a.dmg");
  for (const char* k : {"suppress-uiagent", "system-image", "read-only", "force-outkernel",
                        "mount-nobrowse", "skip-verify"})
    EXPECT_EQ(yk::get_bool(o.get(), k), kYkBooleanTrue) << k;
  for (const char* k : {"mount-required", "mount-attempted"})
    EXPECT_EQ(yk::get_bool(o.get(), k), kYkBooleanFalse) << k;
  for (const char* k : {"image-options", "section-start", "section-length", "skip-in-use-check"})
    EXPECT_EQ(YkDictionaryGetValue(o.get(), yk::str(k).get()), nullptr) << k;

  ASSERT_EQ(CreateAttachOptions("file:///x.dmg", "secret", true, 40, 0x100000000ull, &o), 0);
  EXPECT_EQ(yk::utf8(yk::get_string(yk::get_dict(o.get(), "image-options"), "passphrase")),
            "secret");
  int64_t start = 0, length = 0;
  YkNumberGetValue(yk::get_number(o.get(), "section-start"), kYkNumberSInt64Type, &start);
  YkNumberGetValue(yk::get_number(o.get(), "section-length"), kYkNumberSInt64Type, &length);
  EXPECT_EQ(start, 40);
  EXPECT_EQ(length, 0x100000000ll);
  EXPECT_EQ(yk::get_bool(o.get(), "skip-in-use-check"), kYkBooleanTrue);

  EXPECT_EQ(CreateAttachOptions(nullptr, nullptr, false, 0, 0, &o), ORV_EINVAL);
  EXPECT_EQ(CreateAttachOptions("", nullptr, false, 0, 0, &o), ORV_EINVAL);
}

// A whole image attaches as a disk with its partitions, each hinted with its type; the
// disk shows the image's bytes and ejects again.
TEST_F(AttachTest, WholeImageListsDiskAndPartitions) {
  if (!loops()) GTEST_SKIP() << "needs root and loop devices";
  const std::string img = MakeGptImage();
  yk::Ref<YkDictionaryRef> r;
  ASSERT_EQ(AttachDiskImage(img.c_str(), nullptr, &r), 0);
  auto ents = Entities(r.get());
  ASSERT_EQ(ents.size(), 3u);
  attached_.push_back(ents[0].first.substr(5));
  EXPECT_EQ(ents[0],
            std::make_pair(std::string("/dev/disk1"), std::string("GUID_partition_scheme")));
  EXPECT_EQ(ents[1], std::make_pair(std::string("/dev/disk1s1"), std::string("Tavix_HFS")));
  EXPECT_EQ(ents[2].second, "Microsoft Basic Data");
  EXPECT_EQ(ents[2].first, "/dev/disk1s2");
  EXPECT_EQ(FirstSector("/dev/disk1s1"), std::string(512, '\xA1'));
  // Read-only: the loop device refuses a write.
  int fd = orv_open("/dev/disk1", O_WRONLY);
  EXPECT_TRUE(fd < 0 || pwrite(fd, "x", 1, 0) < 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(EjectDevice("disk1"), 0);
  attached_.clear();
  struct stat st;
  EXPECT_NE(lstat(host("/dev/disk1").c_str(), &st), 0);
}

// A section attaches just those sectors: the second partition becomes the whole disk.
TEST_F(AttachTest, SectionPresentsItsSectorsOnly) {
  if (!loops()) GTEST_SKIP() << "needs root and loop devices";
  const std::string img = MakeGptImage();
  yk::Ref<YkDictionaryRef> r;
  ASSERT_EQ(AttachDiskImageRange(img.c_str(), nullptr, 4096, 2048, &r), 0);
  auto ents = Entities(r.get());
  ASSERT_EQ(ents.size(), 1u);
  attached_.push_back(ents[0].first.substr(5));
  EXPECT_EQ(FirstSector(ents[0].first), std::string(512, '\xB2'));
  orv::media::MediumRef m;
  ASSERT_EQ(orv::media::OpenDeviceNode(ents[0].first, orv::media::OpenOptions{}, &m), ORV_OK);
  EXPECT_EQ(m->sector_count(), 2048u);
}

// An encrypted image attaches with its passphrase as its deciphered disk, partitions and
// sections included; without a passphrase or with a wrong one nothing is attached.
TEST_F(AttachTest, EncryptedImageAttachesWithItsPassphraseOnly) {
  if (!loops()) GTEST_SKIP() << "needs root and loop devices";
  const std::string plain = MakeGptImage();
  orv::diskimage::EncryptOptions o;
  o.passphrase = "attach me";
  o.iterations = orv::diskimage::kMinKdfIterations;
  ASSERT_EQ(orv::diskimage::EncryptImageFile(host(plain), host("/image.enc"), o), 0);
  yk::Ref<YkDictionaryRef> r;
  EXPECT_EQ(AttachDiskImage("/image.enc", nullptr, &r), ORV_EAUTH);
  EXPECT_EQ(AttachDiskImage("/image.enc", "attach mE", &r), ORV_EAUTH);
  struct stat st;
  EXPECT_NE(lstat(host("/dev/disk1").c_str(), &st), 0);
  ASSERT_EQ(AttachDiskImage("/image.enc", "attach me", &r), 0);
  auto ents = Entities(r.get());
  ASSERT_EQ(ents.size(), 3u);
  attached_.push_back(ents[0].first.substr(5));
  EXPECT_EQ(ents[1].second, "Tavix_HFS");
  EXPECT_EQ(FirstSector(ents[1].first), std::string(512, '\xA1'));
  EXPECT_EQ(FirstSector(ents[2].first), std::string(512, '\xB2'));
  ASSERT_EQ(AttachDiskImageRange("/image.enc", "attach me", 4096, 2048, &r), 0);
  ents = Entities(r.get());
  ASSERT_EQ(ents.size(), 1u);
  attached_.push_back(ents[0].first.substr(5));
  EXPECT_EQ(FirstSector(ents[0].first), std::string(512, '\xB2'));
}

// Refusals: no image, a section past the image's end, a web URL.
TEST_F(AttachTest, RefusalsGiveTheirStatus) {
  if (!loops()) GTEST_SKIP() << "needs root and loop devices";
  const std::string img = MakeGptImage();
  yk::Ref<YkDictionaryRef> r;
  EXPECT_EQ(AttachDiskImage("/missing.raw", nullptr, &r), ORV_ENOENT);
  EXPECT_EQ(AttachDiskImageRange(img.c_str(), nullptr, 8000, 1000, &r), ORV_EINVAL);
  EXPECT_EQ(AttachDiskImage("https://example.invalid/a.dmg", nullptr, &r), ORV_ENOTSUP);
  struct stat st;
  EXPECT_NE(lstat(host("/dev/disk1").c_str(), &st), 0);  // nothing was left attached
}

class RemountTest : public orv::testing::TempRootTest {
 protected:
  RemountTest() : TempRootTest("remount_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    mkdir(host("/Volumes").c_str(), 0755);
    mkdir(host("/Volumes/Data").c_str(), 0755);
    orv::system::MountEntry e;
    e.device = "/dev/disk2s1";
    e.path = "/Volumes/Data";
    e.type = "hfs";
    e.read_only = true;
    ASSERT_EQ(orv::system::AddMount(e), 0);
  }
  // A "/sbin/mount" that records its arguments, prints two lines and exits with `status`.
  void InstallMount(int status) {
    mkdir(host("/sbin").c_str(), 0755);
    const std::string script = host("/sbin/mount");
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << host("/args")
                          << "\necho first\necho 'last line'\nexit " << status << "\n";
    chmod(script.c_str(), 0755);
  }
  std::vector<std::string> Args() {
    std::vector<std::string> v;
    std::ifstream in(host("/args"));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
};

// The update keeps the mount's flags and takes the owners choice from the caller.
TEST_F(RemountTest, UpdatesInPlaceWithEveryOptionPair) {
  InstallMount(0);
  ASSERT_EQ(RemountVolume("/Volumes/Data", true), 0);
  EXPECT_EQ(Args(),
            (std::vector<std::string>{"-t", "hfs", "-u", "-odev", "-oexec", "-osuid", "-ordonly",
                                      "-obrowse", "-oowners", "/dev/disk2s1", "/Volumes/Data"}));
  ASSERT_EQ(orv::system::RemountMount("/Volumes/Data", false), 0);
  ASSERT_EQ(RemountVolume("/Volumes/Data", false), 0);
  EXPECT_EQ(Args()[6], "-orw");
  EXPECT_EQ(Args()[8], "-onoowners");
}

// A failing program gives its exit status and its last line on standard error; a point with
// nothing mounted, or no such directory, is refused before anything runs.
TEST_F(RemountTest, FailuresAndMissingMounts) {
  InstallMount(3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RemountVolume("/Volumes/Data", true), 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("/sbin/mount failed with error 768\n"), std::string::npos) << err;
  EXPECT_NE(err.find("last line\n"), std::string::npos) << err;
  unlink(host("/args").c_str());
  mkdir(host("/Volumes/Other").c_str(), 0755);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RemountVolume("/Volumes/Other", true), ORV_EINVAL);
  EXPECT_EQ(RemountVolume("/Volumes/Gone", true), ORV_ENOENT);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Couldn't stat mount-point"), std::string::npos) << err;
  struct stat st;
  EXPECT_NE(stat(host("/args").c_str(), &st), 0);  // the program never ran
}

// Without the program the device's table is updated itself: the mount stays as it was.
TEST_F(RemountTest, WithoutTheProgramTheTableKeepsTheMount) {
  ASSERT_EQ(RemountVolume("/Volumes/Data", true), 0);
  orv::system::MountEntry m;
  ASSERT_TRUE(orv::system::FindMountAt("/Volumes/Data", &m));
  EXPECT_TRUE(m.read_only);
  EXPECT_EQ(m.device, "/dev/disk2s1");
}

}  // namespace
