#include "restore/daemon/storage/storage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/testing/in_child.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_table.h"
#include "restore/daemon/storage/storage_test_util.h"

namespace {

using namespace tolvar::testing;

struct Nodes {
  std::string storage, container, system, data, update, baseband, logs;
};

Nodes Table() {
  Nodes n;
  char b[64];
  auto get = [&](bool (*f)(char*, size_t)) {
    return f(b, sizeof b) ? std::string(b) : std::string();
  };
  n.storage = get(tolvar_get_storage_media_device_node);
  n.container = get(tolvar_get_velk_container_device_node);
  n.system = get(tolvar_get_system_partition_device_node);
  n.data = get(tolvar_get_data_partition_device_node);
  n.update = get(tolvar_get_update_partition_device_node);
  n.baseband = get(tolvar_get_baseband_data_partition_device_node);
  n.logs = get(tolvar_get_log_partition_device_node);
  return n;
}

const char kContainer[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";

class ProbeTest : public StorageTest {};

// One image or registry layout per row, and the table the probe must fill from it.
TEST_F(ProbeTest, NamingTable) {
  struct Row {
    const char* what;
    std::string setup;     // a shell command run in the device directory, or ""
    std::string registry;  // registry entries, or "" for the disks' own media entries
    bool ok;
    Nodes want;
    bool velk, vomo;
    const char* log;
  } rows[] = {
      {"gpt from sgdisk",
       "truncate -s 64M dev/disk0 && sgdisk -n 1:0:+8M -c 1:System -n 2:0:+8M -c 2:Data "
       "-n 3:0:+8M -c 3:Update -n 4:0:+8M -c '4:Baseband Data' -n 5:0:0 -c 5:Logs dev/disk0",
       "",
       true,
       {"/dev/disk0", "", "/dev/disk0s1", "/dev/disk0s2", "/dev/disk0s3", "/dev/disk0s4",
        "/dev/disk0s5"},
       false,
       false,
       "device partitioning scheme is GPT\n"},
      {"mbr from sfdisk",
       "truncate -s 64M dev/disk0 && printf 'size=8M\\nsize=8M\\nsize=8M\\nsize=8M\\n' | "
       "sfdisk -q dev/disk0",
       "",
       true,
       {"/dev/disk0", "", "/dev/disk0s1", "/dev/disk0s2", "/dev/disk0s3", "", ""},
       false,
       false,
       "device partitioning scheme is MBR\n"},
      {"container with volumes",
       "",
       Disk0(Scheme("RgGUIDPartitionScheme",
                    Media("Container", "disk0s1", false, kContainer,
                          Scheme("TavixVelkContainer",
                                 Media("System", "disk0s1s1") + Media("Data", "disk0s1s2") +
                                     Media("Update", "disk0s1s3") + Media("Logs", "disk0s1s4"))))),
       true,
       {"/dev/disk0", "/dev/disk0s1", "/dev/disk0s1s1", "/dev/disk0s1s2", "/dev/disk0s1s3", "",
        "/dev/disk0s1s4"},
       true,
       false,
       "device is Velk formatted\n"},
      {"vomo medium",
       "",
       Disk0(Scheme("RgGUIDPartitionScheme", Media("Vomo", "disk0s1", true, "Vomo_Media"))) +
           Media("disk1", "disk1", false, "",
                 Scheme("RgGUIDPartitionScheme", Media("System", "disk1s1"))),
       true,
       {"/dev/disk0s1", "", "", "", "", "", ""},
       false,
       true,
       ""},
      {"NewOS is the system once names are known",
       "",
       Disk0(Scheme("RgGUIDPartitionScheme", Media("NewOS", "disk0s1") + Media("Data", "disk0s2"))),
       true,
       {"/dev/disk0", "", "/dev/disk0s1", "/dev/disk0s2", "", "", ""},
       false,
       false,
       "found system volume not at disk0s1s1: NewOS\n"},
      {"a second OS partition",
       "",
       Disk0(
           Scheme("RgGUIDPartitionScheme", Media("NewOS", "disk0s1") + Media("OldOS", "disk0s2"))),
       false,
       {"/dev/disk0", "", "/dev/disk0s1", "", "", "", ""},
       false,
       false,
       ""},
      {"unknown scheme",
       "",
       Disk0(Scheme("RgTavixPartitionScheme", Media("System", "disk0s1"))),
       false,
       {"/dev/disk0", "", "", "", "", "", ""},
       false,
       false,
       ""},
      {"leaf below a named partition",
       "",
       Disk0(Scheme("RgGUIDPartitionScheme",
                    Media("System", "disk0s1", false, "", Media("inner", "disk0s1s1")))),
       true,
       {"/dev/disk0", "", "/dev/disk0s1s1", "", "", "", ""},
       false,
       false,
       ""},
      {"unknown volume after disk0s1s1 becomes the system",
       "",
       Disk0(Scheme("RgGUIDPartitionScheme", Media("Whatever", "disk0s1s1"))),
       true,
       {"/dev/disk0", "", "/dev/disk0s1s1", "", "", "", ""},
       false,
       false,
       "looking for a system volume, and found unknown volume 'Whatever'. using it as the system "
       "volume.\n"},
      {"no disk0",
       "",
       Media("disk3", "disk3", false),
       true,
       {},
       false,
       false,
       "unable to find service for disk0\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(host("/dev/disk0"));
    if (!r.setup.empty()) Run("cd " + root_ + " && (" + r.setup + ") >/dev/null 2>&1");
    Registry(r.registry);
    tolvar::ResetLogRingForTest();
    YkErrorRef err = nullptr;
    EXPECT_EQ(tolvar_probe_media(&err), r.ok);
    auto held = orv::yk::adopt(err);
    EXPECT_EQ(err == nullptr, r.ok) << (err ? orv::yk::describe(err) : "");
    Nodes n = Table();
    EXPECT_EQ(n.storage, r.want.storage);
    EXPECT_EQ(n.container, r.want.container);
    EXPECT_EQ(n.system, r.want.system);
    EXPECT_EQ(n.data, r.want.data);
    EXPECT_EQ(n.update, r.want.update);
    EXPECT_EQ(n.baseband, r.want.baseband);
    EXPECT_EQ(n.logs, r.want.logs);
    EXPECT_EQ(tolvar_device_is_formatted_for_velk(), r.velk);
    EXPECT_EQ(tolvar_device_is_formatted_for_Vomo(), r.vomo);
    if (*r.log) {
      EXPECT_NE(Ring().find(r.log), std::string::npos) << Ring();
    }
  }
}

TEST_F(ProbeTest, ProbeErrorsNameTheFunctionAndTheCode) {
  struct Row {
    std::string registry;
    long code;
    const char* text;
  } rows[] = {
      {Disk0(Scheme("RgGUIDPartitionScheme", Media("NewOS", "disk0s1") + Media("MyOS", "disk0s2"))),
       0xE0000001,
       "tolvar_probe_media: encountered second 'MyOS' partition; original was '/dev/disk0s1'"},
      {Disk0(Scheme("RgSomeScheme", "")), 0xE00002C7,
       "tolvar_probe_media: unrecognized partitioning scheme"},
      {Disk0(Scheme("RgGUIDPartitionScheme", Media("System", "disk0s1", false))), 0xE0000001,
       "tolvar_probe_media: ran out of registry entries without finding a leaf media object"},
      {Disk0(Scheme("RgGUIDPartitionScheme",
                    Entry("RgMedia", "Vomo", Str("Content Hint", "Vomo_Media")))),
       0xE0000001, "tolvar_probe_media: Vomo media object with no bsd name"},
  };
  for (const Row& r : rows) {
    Registry(r.registry);
    YkErrorRef err = nullptr;
    EXPECT_FALSE(tolvar_probe_media(&err));
    ASSERT_NE(err, nullptr);
    auto held = orv::yk::adopt(err);
    EXPECT_EQ(orv::yk::utf8(YkErrorGetDomain(err)), orv::yk::utf8(kYkErrorDomainMach));
    EXPECT_EQ(static_cast<uint32_t>(YkErrorGetCode(err)), static_cast<uint32_t>(r.code));
    auto desc = orv::yk::adopt(YkErrorCopyDescription(err));
    EXPECT_NE(orv::yk::utf8(desc.get()).find(r.text), std::string::npos)
        << orv::yk::utf8(desc.get());
  }
}

class ToolsTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    StandinAll();
  }
  void Gpt() {
    Registry(Disk0(Scheme("RgGUIDPartitionScheme",
                          Media("System", "disk0s1") + Media("Data", "disk0s2") +
                              Media("Update", "disk0s3") + Media("Baseband Data", "disk0s4") +
                              Media("Logs", "disk0s5"))));
    ASSERT_TRUE(tolvar_probe_media(nullptr));
  }
};

TEST_F(ToolsTest, ConversionArguments) {
  Gpt();
  struct Row {
    int slice;
    const char* mount;
    int convert, stats;
    std::vector<std::string> argv;
  } rows[] = {
      {3, nullptr, 1, 0, {"-v", "-e", "/dev/disk0", "-F", "3"}},
      {0, nullptr, 1, 0, {"-v", "-e", "/dev/disk0"}},
      {16, nullptr, 1, 0, {"-v", "-e", "/dev/disk0", "-F", "16"}},
      {998, nullptr, 1, 0, {"-v", "-e", "/dev/disk0", "-F", "998"}},
      {999, nullptr, 1, 0, {"-v", "-e", "/dev/disk0"}},
      {-1, nullptr, 1, 0, {"-v", "-e", "/dev/disk0"}},
      {16,
       "/mnt4",
       0,
       1,
       {"-v", "-e", "/dev/disk0", "-F", "16", "-M", "/mnt4", "-n", "-S", "/mnt5/conversion_logs"}},
  };
  for (const Row& r : rows) {
    std::filesystem::remove(host("/standin/velkmigrate.log"));
    std::filesystem::remove(host("/standin/plusverify.log"));
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(tolvar_convert_hfs_to_velk("/dev/disk0", r.slice, r.mount, r.convert, r.stats), 0);
    auto calls = Calls("velkmigrate");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], Argv(r.argv));
    // System, data and baseband data are checked first, in this order.
    EXPECT_EQ(Calls("plusverify"), (std::vector<std::string>{Argv({"-fdy", "/dev/disk0s1"}),
                                                             Argv({"-fdy", "/dev/disk0s2"}),
                                                             Argv({"-fdy", "/dev/disk0s4"})}));
    EXPECT_EQ(Ring().find("warning: specified fixed sized volume slice was too large\n") !=
                  std::string::npos,
              r.slice >= 999);
  }
}

TEST_F(ToolsTest, ConversionStopsAtAFailedCheckAndReportsAFailedConverter) {
  Gpt();
  Answer("plusverify", "{\"fail-on\": {\"/dev/disk0s2\": 8}}");
  EXPECT_EQ(tolvar_convert_hfs_to_velk("/dev/disk0", 0, nullptr, 1, 0), 8);
  EXPECT_TRUE(Calls("velkmigrate").empty());
  EXPECT_NE(Ring().find("fsck failed on Data (/dev/disk0s2)\n"), std::string::npos);
  Answer("plusverify", "{}");
  Answer("velkmigrate", "{\"exit\": 1}");
  EXPECT_EQ(tolvar_convert_hfs_to_velk("/dev/disk0", 0, nullptr, 1, 0), -1);
  EXPECT_NE(Ring().find("Conversion failed for /dev/disk0\n"), std::string::npos);
}

TEST_F(ToolsTest, CheckAndMountPickTheToolsByFormat) {
  Gpt();
  EXPECT_EQ(tolvar_mount_filesystem_opt_err("/dev/disk0s2", "/mnt2", true, nullptr), 0);
  EXPECT_EQ(Calls("plusverify"), std::vector<std::string>{Argv({"-fdy", "/dev/disk0s2"})});
  EXPECT_EQ(Calls("plusattach"),
            std::vector<std::string>{Argv({"-o", "rdonly", "/dev/disk0s2", "/mnt2"})});
  orv::system::MountEntry m;
  ASSERT_TRUE(orv::system::FindMountAt("/mnt2", &m));
  EXPECT_EQ(m.device, "/dev/disk0s2");
  EXPECT_TRUE(m.read_only);
  EXPECT_EQ(tolvar_change_filesystem_permissions_opt_err("/dev/disk0s2", "/mnt2", false, nullptr),
            0);
  ASSERT_TRUE(orv::system::FindMountAt("/mnt2", &m));
  EXPECT_FALSE(m.read_only);
  EXPECT_NE(Ring().find("Changed permissions on /dev/disk0s2 mounted at /mnt2 to readwrite\n"),
            std::string::npos);

  // A container: the container tools.
  Registry(Disk0(Scheme("RgGUIDPartitionScheme",
                        Media("C", "disk0s1", false, kContainer,
                              Scheme("TavixVelkContainer", Media("Data", "disk0s1s2"))))));
  ASSERT_TRUE(tolvar_probe_media(nullptr));
  EXPECT_EQ(tolvar_mount_filesystem("/dev/disk0s1s2", "/mnt3"), 0);
  EXPECT_EQ(Calls("velkverify"), std::vector<std::string>{Argv({"-fdn", "/dev/disk0s1s2"})});
  EXPECT_EQ(Calls("velkattach"), std::vector<std::string>{Argv({"/dev/disk0s1s2", "/mnt3"})});

  // Failures: error code 7 with the function's name.
  Answer("velkverify", "{\"exit\": 8}");
  YkErrorRef err = nullptr;
  EXPECT_EQ(tolvar_mount_filesystem_opt_err("/dev/disk0s1s2", "/mnt4", false, &err), -1);
  ASSERT_NE(err, nullptr);
  auto held = orv::yk::adopt(err);
  EXPECT_EQ(YkErrorGetCode(err), 7);
  auto desc = orv::yk::adopt(YkErrorCopyDescription(err));
  EXPECT_NE(orv::yk::utf8(desc.get())
                .find("tolvar_mount_filesystem_opt_err: fsck failed on /dev/disk0s1s2"),
            std::string::npos);
  EXPECT_EQ(Calls("velkattach").size(), 1u);
  Answer("velkverify", "{}");
  Answer("velkattach", "{\"exit\": 69}");
  YkErrorRef err2 = nullptr;
  EXPECT_EQ(tolvar_mount_filesystem_no_fsck_opt_err("/dev/disk0s1s2", "/mnt4", false, &err2), -1);
  auto held2 = orv::yk::adopt(err2);
  EXPECT_NE(Ring().find("mounting /dev/disk0s1s2 on /mnt4 failed\n"), std::string::npos);
}

TEST_F(ToolsTest, UnmountAllFindsTheDeviceBehindManyOtherMounts) {
  Gpt();
  for (int i = 0; i < 12; i++) {
    orv::system::MountEntry e;
    e.device = "/dev/other" + std::to_string(i);
    e.path = "/other/" + std::to_string(i);
    e.type = "tmpfs";
    ASSERT_EQ(orv::system::AddMount(e), 0);
  }
  ASSERT_EQ(tolvar_mount_filesystem("/dev/disk0s1", "/mnt1"), 0);
  ASSERT_EQ(tolvar_mount_filesystem("/dev/disk0s5", "/mnt6"), 0);
  EXPECT_EQ(tolvar_unmount_all_filesystems(), 0);
  std::vector<orv::system::MountEntry> left;
  orv::system::ListMounts(&left);
  EXPECT_EQ(left.size(), 12u);
  for (const auto& e : left) EXPECT_EQ(e.device.rfind("/dev/other", 0), 0u) << e.device;
  std::string ring = Ring();
  EXPECT_NE(ring.find("/dev/disk0s5 is mounted at /mnt6.\n"), std::string::npos);
  EXPECT_NE(ring.find("/dev/disk0s1 is mounted at /mnt1.\n"), std::string::npos);
  EXPECT_NE(ring.find("/dev/disk0s2 is not mounted\n"), std::string::npos);
  // Logs are unmounted before the system.
  EXPECT_LT(ring.find("/dev/disk0s5 is mounted"), ring.find("/dev/disk0s1 is mounted"));
  EXPECT_EQ(tolvar_unmount_filesystem("/mnt1"), ORV_EINVAL);
}

TEST_F(ToolsTest, UnmountAllTakesTheMountOnTopOfAStackedNode) {
  Gpt();
  // The system node is mounted twice: first at /mnt1, then again on top at /mnt9, with other
  // mounts between them. Unmount-all removes the mount on top, not the first one found.
  ASSERT_EQ(tolvar_mount_filesystem("/dev/disk0s1", "/mnt1"), 0);
  orv::system::MountEntry other;
  other.device = "/dev/other";
  other.path = "/other";
  other.type = "tmpfs";
  ASSERT_EQ(orv::system::AddMount(other), 0);
  orv::system::MountEntry top;
  top.device = "/dev/disk0s1";
  top.path = "/mnt9";
  top.type = "hfs";
  ASSERT_EQ(orv::system::AddMount(top), 0);
  EXPECT_EQ(tolvar_unmount_all_filesystems(), 0);
  orv::system::MountEntry m;
  EXPECT_FALSE(orv::system::FindMountAt("/mnt9", &m))
      << "unmount-all left the stacked mount on top in place";
  EXPECT_TRUE(orv::system::FindMountAt("/mnt1", &m));
  EXPECT_NE(Ring().find("/dev/disk0s1 is mounted at /mnt9.\n"), std::string::npos) << Ring();
}

class WaitTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    setenv("ORVANE_TIME_SCALE", "100000", 1);
  }
  void TearDown() override {
    unsetenv("ORVANE_TIME_SCALE");
    unsetenv("ORVANE_DEVICE_WAIT_LIMIT");
    StorageTest::TearDown();
  }
  std::string Nand(const std::string& status, const std::string& extra = "") {
    return Entry("TavixNANDController", "nand", Str("TavixNANDStatus", status) + extra);
  }
};

TEST_F(WaitTest, InternalMediaIsReadyOnlyWithReadyNandAndTheDiskNode) {
  Registry(Nand("Ready") + Disk0(Scheme("RgGUIDPartitionScheme", Media("Data", "disk0s2"))));
  write("/dev/disk0", "");
  EXPECT_EQ(tolvar_wait_for_internal_media(), 0);
  char b[32];
  ASSERT_TRUE(tolvar_get_data_partition_device_node(b, sizeof b));
  EXPECT_STREQ(b, "/dev/disk0s2");

  tolvar::ResetLogRingForTest();
  Registry(Nand("Error", Str("TavixNANDFailureData", "bad blocks")));
  EXPECT_EQ(tolvar_wait_for_internal_media(), 1);
  EXPECT_NE(Ring().find("NAND failed to initialize: bad blocks\n"), std::string::npos);
  EXPECT_NE(Ring().find("entering tolvar_probe_media\n"), std::string::npos);
}

TEST_F(WaitTest, DeviceWaitsGiveUpAtTheLimit) {
  setenv("ORVANE_DEVICE_WAIT_LIMIT", "30", 1);
  // No NAND service at all, a service that never becomes ready, a missing disk node.
  for (const std::string& reg : {std::string(""), Nand("Initializing"), Nand("Ready")}) {
    Registry(reg);
    std::filesystem::remove(host("/dev/disk0"));
    EXPECT_TRUE(orv::testing::finishes_in_child(
        [] { return tolvar_wait_for_internal_media() == 1 ? 0 : 1; }, std::chrono::seconds(20)));
  }
  YkErrorRef err = nullptr;
  EXPECT_FALSE(wait_for_device("/dev/never", &err));
  ASSERT_NE(err, nullptr);
  auto held = orv::yk::adopt(err);
  EXPECT_EQ(YkErrorGetCode(err), ORV_ETIMEDOUT);
  write("/dev/now", "");
  EXPECT_TRUE(wait_for_device("/dev/now", nullptr));
  YkErrorRef err2 = nullptr;
  EXPECT_FALSE(wait_for_device(nullptr, &err2));
  auto held2 = orv::yk::adopt(err2);
  EXPECT_EQ(YkErrorGetCode(err2), 3);
}

TEST_F(WaitTest, NandPartitioningIsCached) {
  tolvar::ResetNandPartitioningCacheForTest();
  Registry(Entry(
      "RgFlashController", "ctl", "",
      Entry("RgService", "disk",
            "<key>boot-from-nand</key><data>AQAAAA==</data>" + Bool("is-bfn-partitioned", false))));
  EXPECT_TRUE(tolvar_nand_requires_partitioning(0));
  Registry(Entry(
      "RgFlashController", "ctl", "",
      Entry("RgService", "disk",
            "<key>boot-from-nand</key><data>AQAAAA==</data>" + Bool("is-bfn-partitioned", true))));
  EXPECT_TRUE(tolvar_nand_requires_partitioning(1));   // the cached answer
  EXPECT_FALSE(tolvar_nand_requires_partitioning(0));  // asked again
  Registry(Entry("RgFlashController", "ctl", "",
                 Entry("RgService", "disk", "<key>boot-from-nand</key><data>AAAAAA==</data>")));
  EXPECT_FALSE(tolvar_nand_requires_partitioning(0));
  EXPECT_NE(Ring().find("device is not a boot-from-NAND device\n"), std::string::npos);
}

}  // namespace
