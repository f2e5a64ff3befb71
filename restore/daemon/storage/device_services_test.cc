#include "restore/daemon/storage/device_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "devices/apnonce/apnonce_device.h"
#include "platform/base/errors.h"
#include "platform/base/testing/in_child.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/user_client.h"
#include "platform/system/mount_table.h"
#include "restore/daemon/base/service_wait.h"
#include "restore/daemon/boot/ossel_load.h"
#include "restore/daemon/ramdisk.h"
#include "restore/daemon/storage/storage.h"
#include "restore/daemon/storage/storage_test_util.h"

namespace {

using namespace tolvar::testing;
namespace yk = orv::yk;

// The Vomo library's key roll, recorded (the library itself is built elsewhere).
int g_rolls = 0;
int g_roll_result = 0;
std::string g_roll_args;

}  // namespace

extern "C" int rollMediaKey(const char* medium, const char* partition, const uint8_t* uuid) {
  g_rolls++;
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", uuid[i]);
  g_roll_args = std::string(medium) + " " + partition + " " + hex;
  return g_roll_result;
}

namespace {

class ServicesTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    setenv("ORVANE_TIME_SCALE", "100000", 1);
    orv::devices::apnonce_register();
  }
  void TearDown() override {
    unsetenv("ORVANE_TIME_SCALE");
    StorageTest::TearDown();
  }
  static std::string ErrorText(YkErrorRef e) {
    auto d = yk::adopt(YkErrorCopyDescription(e));
    return yk::utf8(d.get());
  }
};

TEST_F(ServicesTest, ResourceWaitTriesEveryThreeSecondsUntilTheTimeOut) {
  struct Row {
    uint32_t timeout;
    size_t attempts;
  } rows[] = {{60, 20}, {0, 1}, {4, 2}, {3, 1}};
  for (const Row& r : rows) {
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(wait_for_rg_resource_with_timeout("RgNothing", r.timeout), Rg_OBJECT_NULL);
    EXPECT_EQ(Count(Ring(), "waiting for matching Drevan service: "), r.attempts) << r.timeout;
  }
  Registry("", "<string>RgNVRAM</string>");
  rg_service_t s = wait_for_rg_resource_with_timeout("RgNVRAM", 60);
  EXPECT_NE(s, Rg_OBJECT_NULL);
  if (s) RgObjectRelease(s);
}

TEST_F(ServicesTest, ClassArrayWaits) {
  Registry(Entry("TavixBrennControl", "b", ""));
  auto classes = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  YkArrayAppendValue(classes.get(), YKSTR("NoSuchClass"));
  YkArrayAppendValue(classes.get(), YKSTR("TavixBrennControl"));
  rg_service_t s = wait_for_any_rg_service_matching_classes_with_timeout(classes.get(), 0);
  ASSERT_NE(s, Rg_OBJECT_NULL);
  RgObjectRelease(s);
  EXPECT_TRUE(tolvar_device_has_brenn());
  EXPECT_FALSE(tolvar_device_has_baseband());
  // An element that is not a class name ends the wait at once, without waiting.
  tolvar::ResetLogRingForTest();
  YkArrayAppendValue(classes.get(), YKSTR(""));
  YkArraySetValueAtIndex(classes.get(), 1, YKSTR(""));
  EXPECT_EQ(wait_for_any_rg_service_matching_classes_with_timeout(classes.get(), 60),
            Rg_OBJECT_NULL);
  EXPECT_EQ(Count(Ring(), "waiting for matching"), 0u);
}

TEST_F(ServicesTest, HomeButtonWaitIgnoresPowerPressAndHomeRelease) {
  int fd = -1;
  {
    // Queue the events before waiting: a power press, a home release, then the home press.
    std::filesystem::create_directories(host("/var/run"));
    ASSERT_EQ(mkfifo(host("/var/run/hid-events").c_str(), 0666), 0);
    fd = open(host("/var/run/hid-events").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string events = "3 12 48 1\n3 12 64 0\n1 12 64 1\n3 7 64 1\n3 12 64 1\n3 12 48 1\n";
    ASSERT_EQ(::write(fd, events.data(), events.size()), static_cast<ssize_t>(events.size()));
  }
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        tolvar_wait_for_home_button();
        return 0;
      },
      std::chrono::seconds(20)));
  // The child read exactly the five events up to the home press; the last one is left.
  char rest[64] = {};
  ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  ssize_t n = ::read(fd, rest, sizeof rest);
  EXPECT_EQ(std::string(rest, n > 0 ? n : 0), "3 12 48 1\n");
  close(fd);
}

TEST_F(ServicesTest, ReprobeAndRawDevice) {
  EXPECT_EQ(tolvar_reprobe_device_path("/dev/disk9", nullptr), 0);
  EXPECT_NE(Ring().find("/dev/disk9 does not exist, skipping\n"), std::string::npos);
  Run("cd " + root_ +
      " && truncate -s 8M dev/disk0 && sgdisk -n 1:0:0 -c 1:Data dev/disk0 >/dev/null");
  EXPECT_EQ(tolvar_reprobe_device_path("/dev/disk0s1", nullptr), 0);
  char raw[32];
  EXPECT_EQ(tolvar_raw_device_for_block_device("/dev/disk0s1", raw, sizeof raw), 0);
  EXPECT_STREQ(raw, "/dev/rdisk0s1");
  write("/tmp/plain", "");
  EXPECT_EQ(tolvar_raw_device_for_block_device("/tmp/plain", raw, sizeof raw), -1);
  YkErrorRef err = nullptr;
  EXPECT_NE(tolvar_reprobe_device_path("/tmp/plain", &err), 0);
  auto held = yk::adopt(err);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(YkErrorGetCode(err), 7);
}

TEST_F(ServicesTest, ClearApNonce) {
  YkErrorRef err = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(tolvar_clear_ap_nonce(&err)), 0xE00002F0u);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(YkErrorGetCode(err), 4);
  YkRelease(err);

  Registry(Entry("TavixMobileApNonce", "nonce", ""));
  write("/ap-nonce.plist",
        "<plist version=\"1.0\"><dict><key>nonce</key><data>AAEC</data></dict></plist>");
  err = nullptr;
  EXPECT_EQ(tolvar_clear_ap_nonce(&err), 0);
  EXPECT_EQ(err, nullptr);
  yk::Ref<YkDictionaryRef> st;
  ASSERT_EQ(orv::devfile::load("/ap-nonce.plist", &st), ORV_OK);
  EXPECT_EQ(yk::get_data(st.get(), "nonce"), nullptr);
  int64_t count = 0;
  YkNumberGetValue(yk::get_number(st.get(), "clear-count"), kYkNumberSInt64Type, &count);
  EXPECT_EQ(count, 1);

  write("/ap-nonce.plist",
        "<plist version=\"1.0\"><dict><key>clear-result</key><integer>3758097084</integer>"
        "</dict></plist>");
  err = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(tolvar_clear_ap_nonce(&err)), 0xE00002BCu);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(YkErrorGetCode(err), 12);
  EXPECT_NE(ErrorText(err).find("tolvar_clear_ap_nonce: Clear Nonce failed: 0xE00002BC"),
            std::string::npos);
  YkRelease(err);
}

TEST_F(ServicesTest, PanicLogsRunHaltscribeWithTheRoot) {
  Standin("/System/Library/Keelwork/haltscribe");
  EXPECT_TRUE(dump_panic_logs("/mnt2", nullptr));
  EXPECT_EQ(Calls("haltscribe"),
            std::vector<std::string>{Argv({"-r/mnt2/mobile/Library/Logs/Faultlogs"})});
  Answer("haltscribe", "{\"exit\": 3}");
  YkErrorRef err = nullptr;
  EXPECT_FALSE(dump_panic_logs("/mnt2", &err));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(YkErrorGetCode(err), 7);
  EXPECT_NE(ErrorText(err).find("dump_panic_logs: haltscribe failed: 3"), std::string::npos);
  YkRelease(err);
}

TEST_F(ServicesTest, CreateDirectory) {
  EXPECT_EQ(tolvar_create_directory("relative/path", 0755, 0, 0), ORV_EINVAL);
  EXPECT_FALSE(std::filesystem::exists(host("/relative")));
  std::filesystem::create_directories(host("/mnt2/keep"));
  chmod(host("/mnt2/keep").c_str(), 0700);
  EXPECT_EQ(tolvar_create_directory("/mnt2/keep/a/b", 02750, 501, 501), 0);
  struct stat st;
  ASSERT_EQ(stat(host("/mnt2/keep/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(st.st_uid, 501u);
  ASSERT_EQ(stat(host("/mnt2/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // an existing prefix is left alone
  EXPECT_EQ(st.st_uid, 0u);
  write("/mnt2/file", "x");
  EXPECT_EQ(tolvar_create_directory("/mnt2/file/sub", 0755, 0, 0), ORV_ENOTDIR);
}

TEST_F(ServicesTest, WriteDataAndReadBuildVersion) {
  auto data = yk::adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("hello"), 5));
  EXPECT_EQ(tolvar_write_data_to_file(data.get(), "/tmp/out"), 0);
  EXPECT_EQ(read("/tmp/out"), "hello");
  EXPECT_EQ(tolvar_write_data_to_file(data.get(), "/no/such/dir/out"), -1);

  EXPECT_FALSE(tolvar_read_previous_os_build_version("/mnt1"));
  std::filesystem::create_directories(host("/mnt1/System/Library/Keelwork"));
  write("/mnt1/System/Library/Keelwork/SystemVersion.plist",
        "<plist version=\"1.0\"><dict><key>ProductBuildVersion</key><string>21A5</string>"
        "</dict></plist>");
  EXPECT_TRUE(tolvar_read_previous_os_build_version("/mnt1"));
  EXPECT_EQ(yk::utf8(previous_os_build_version), "21A5");
  write("/mnt1/System/Library/Keelwork/SystemVersion.plist", "not a plist");
  EXPECT_FALSE(tolvar_read_previous_os_build_version("/mnt1"));
}

TEST_F(ServicesTest, UsbMuxWaitEndsOnTheDisconnectMessage) {
  // Speed 0: already disconnected.
  Registry(Entry("TavixUSBDeviceMux", "mux", "<key>speed</key><integer>0</integer>"));
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        tolvar_wait_for_usb_mux_disconnect(-1, true);
        return 0;
      },
      std::chrono::seconds(20)));
  // Connected: only the terminate message with argument 0 ends the wait. A poster keeps
  // appending other messages and then the right one until the waiting child is gone.
  Registry(Entry("TavixUSBDeviceMux", "mux", "<key>speed</key><integer>480</integer>"));
  pid_t child = fork();
  if (child == 0) {
    tolvar_wait_for_usb_mux_disconnect(-1, true);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  bool done = false;
  for (int i = 0; i < 2000 && !done; i++) {
    std::ofstream(host(kRgInterestLogPath), std::ios::app)
        << "RgService:/mux 0xE3FF8201 1\nRgService:/other 0xE3FF8201 0\n"
        << (i >= 3 ? "RgService:/mux 0xE3FF8201 0\n" : "");
    usleep(10000);
    done = waitpid(child, &status, WNOHANG) == child;
  }
  if (!done) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(done);
  // It did not end before the right message was posted.
  std::ifstream log(host(kRgInterestLogPath));
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("RgService:/mux 0xE3FF8201 0"), std::string::npos);
  // The descriptor form only drains its input.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  close(p[1]);
  tolvar_wait_for_usb_mux_disconnect(p[0], false);
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), 0);
  close(p[0]);
}

TEST_F(ServicesTest, KeyRollOnAVomoMediumRecordsTheDataPartition) {
  // The daemon's NVRAM tool behind a wrapper, as the NVRAM tests use it.
  std::filesystem::create_directories(host("/usr/sbin"));
  std::ofstream(host("/usr/sbin/nvram"))
      << "#!/bin/sh\nexec " << TOLVAR_TEST_NVRAM_TOOL << " \"$@\"\n";
  chmod(host("/usr/sbin/nvram").c_str(), 0755);
  write("/nvram.plist", "<plist version=\"1.0\"><dict/></plist>");
  const std::string options =
      Entry("RgPlatformExpertDevice", "device-tree", "", Entry("RgDTEntry", "options", ""));
  // The Vomo driver's medium, with the partitions it presents below it.
  const std::string vomo =
      Disk0(Scheme("RgGUIDPartitionScheme",
                   Media("Vomo", "disk0s1", false, "Vomo_Media",
                         Scheme("RgGUIDPartitionScheme",
                                Media("System", "disk0s1s1") +
                                    Media("Data", "disk0s1s2", true, "", "",
                                          Str("UUID", "00112233-4455-6677-8899-AABBCCDDEEFF"))))));
  // Not a Vomo medium: nothing to do.
  Registry(options + Disk0(Scheme("RgGUIDPartitionScheme", Media("Data", "disk0s2"))),
           "<string>RgNVRAM</string>");
  ASSERT_TRUE(tolvar_probe_media(nullptr));
  EXPECT_EQ(tolvar_roll_media_keys(), 0);
  EXPECT_EQ(g_rolls, 0);
  // A Vomo medium whose probe found the data partition on the Vomo disk.
  Registry(options + vomo, "<string>RgNVRAM</string>");
  ASSERT_TRUE(tolvar_probe_media(nullptr));
  ASSERT_TRUE(tolvar_device_is_formatted_for_Vomo());
  EXPECT_EQ(tolvar_roll_media_keys(), 0);
  EXPECT_EQ(g_rolls, 1);
  EXPECT_EQ(g_roll_args, "/dev/disk0s1 /dev/disk0s1s2 00112233445566778899aabbccddeeff");
  EXPECT_NE(read("/nvram.plist").find("<string>/dev/disk0s1s2</string>"), std::string::npos)
      << read("/nvram.plist");
  EXPECT_NE(read("/nvram.plist").find("enable-rolld-dev1"), std::string::npos);
  // The library refusing fails the roll.
  g_roll_result = 1;
  EXPECT_EQ(tolvar_roll_media_keys(), -1);
  EXPECT_NE(Ring().find("tolvar_roll_media_keys: rollMediaKey() returned 1\n"), std::string::npos);
  g_roll_result = 0;
  // A device without effaceable storage is never rolled.
  Registry(options.substr(0, options.size() - std::string("</array></dict>").size()) +
               Entry("RgDTEntry", "defaults", Bool("no-effaceable-storage", true)) +
               "</array></dict>" + vomo,
           "<string>RgNVRAM</string>");
  EXPECT_EQ(tolvar_roll_media_keys(), 0);
  EXPECT_EQ(g_rolls, 2);
}

TEST_F(ServicesTest, EffaceableKeyClearWithoutTheServiceAnswersSix) {
  EXPECT_EQ(tolvar_clear_VomoKey_effaceable_storage(1), 6);
}

class OsselTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Standin("/usr/libexec/osseltool");
    Registry(Entry("TavixOSSELManager", "ossel", ""));
  }
  static yk::Ref<YkDictionaryRef> Options(int restore, int art) {
    auto d = yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
        nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
    auto put = [&](const char* k, int v) {
      if (v >= 0)
        YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(d.get()), YkStringMakeConstant(k),
                             v ? kYkBooleanTrue : kYkBooleanFalse);
    };
    put("OSSELRestore", restore);
    put("OSSELLoadRequiresART", art);
    return d;
  }
};

TEST_F(OsselTest, ModeTable) {
  struct Row {
    int restore, art;  // -1: key absent; -2: no options at all
    const char* path_mode;
    const char* bytes_mode;
  } rows[] = {
      {-2, -2, "--load", "--restore"},          {-1, -1, "--load", "--restore"},
      {1, 1, "--restore+art", "--restore+art"}, {0, 1, "--load", "--restore"},
      {1, 0, "--restore", "--restore"},         {1, -1, "--restore", "--restore"},
  };
  for (const Row& r : rows) {
    std::filesystem::remove(host("/standin/osseltool.log"));
    auto opts = Options(r.restore, r.art);
    YkDictionaryRef o = r.restore == -2 ? nullptr : opts.get();
    EXPECT_TRUE(tolvar_load_ossel_os_from_filesystem(o, "/fw.vessa", nullptr));
    auto data = yk::adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_TRUE(tolvar_load_ossel_os(o, data.get(), nullptr));
    EXPECT_EQ(Calls("osseltool"),
              (std::vector<std::string>{Argv({"--preflight", r.path_mode, "/fw.vessa"}),
                                        Argv({r.bytes_mode, "-"})}));
  }
  Answer("osseltool", "{\"exit\": 5}");
  YkErrorRef err = nullptr;
  EXPECT_FALSE(tolvar_load_ossel_os_from_filesystem(nullptr, "/fw.vessa", &err));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find("tolvar_load_ossel_os_from_filesystem: osseltool failed when "
                                "attempting to load the OSSEL OS firmware: 5"),
            std::string::npos);
  YkRelease(err);
  EXPECT_FALSE(tolvar_load_ossel_os_from_filesystem(nullptr, nullptr, nullptr));
}

TEST_F(OsselTest, ImageBytesReachTheToolWhole) {
  Answer("osseltool", "{\"read-input\": true}");
  std::vector<uint8_t> image(20 << 20);
  for (size_t i = 0; i < image.size(); i++)
    image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  auto data = yk::adopt(YkDataCreate(nullptr, image.data(), static_cast<YkIndex>(image.size())));
  ASSERT_TRUE(tolvar_load_ossel_os(nullptr, data.get(), nullptr));
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(image.data(), image.size(), md);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  auto calls = Calls("osseltool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(std::string("\"input-sha256\": \"") + hex + "\""), std::string::npos)
      << calls[0];
}

TEST_F(OsselTest, WithoutTheCoprocessorNothingRuns) {
  Registry("");
  auto data = yk::adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_TRUE(tolvar_load_ossel_os(nullptr, data.get(), nullptr));
  EXPECT_TRUE(Calls("osseltool").empty());
  EXPECT_NE(Ring().find("device does not have a OSSEL, load skipped\n"), std::string::npos);
}

TEST_F(OsselTest, SystemPartitionLoad) {
  StandinAll();
  Registry(Entry("TavixOSSELManager", "ossel", "") +
           Entry("TavixNANDController", "nand", Str("TavixNANDStatus", "Ready")) +
           Disk0(Scheme("RgGUIDPartitionScheme", Media("System", "disk0s1"))));
  write("/dev/disk0", "");
  YkErrorRef err = nullptr;
  EXPECT_FALSE(tolvar_load_ossel_os_from_system_partition(&err));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find("Error attempting to stat OSSEL firmware from system partition"),
            std::string::npos);
  YkRelease(err);
  EXPECT_FALSE(orv::system::FindMountAt("/mnt1", nullptr));  // unmounted again
  EXPECT_EQ(Calls("plusattach"),
            std::vector<std::string>{Argv({"-o", "rdonly", "/dev/disk0s1", "/mnt1"})});
  EXPECT_TRUE(Calls("plusverify").empty());  // mounted without a check

  std::filesystem::create_directories(host("/mnt1/usr/standalone/firmware"));
  write("/mnt1/usr/standalone/firmware/ossel-firmware.vessa", "fw");
  EXPECT_TRUE(tolvar_load_ossel_os_from_system_partition(nullptr));
  EXPECT_EQ(Calls("osseltool"),
            std::vector<std::string>{Argv(
                {"--preflight", "--load", "/mnt1/usr/standalone/firmware/ossel-firmware.vessa"})});
  EXPECT_FALSE(orv::system::FindMountAt("/mnt1", nullptr));
}

class RamdiskTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    StandinAll();
    Standin("/usr/sbin/imgattach");
    Standin("/usr/libexec/osseltool");
    write("/dev/disk0", "");
    Device(true);
    std::filesystem::create_directories(host("/mnt5/checkpoint"));
    write("/mnt5/a.ips", "report a\n");
    write("/mnt5/b.txt", "not a report\n");
    write("/mnt5/checkpoint/x.txt", "history\n");
    write("/mnt5/checkpoint/y.log", "other\n");
  }
  void Device(bool with_data) {
    Registry(Entry("TavixOSSELManager", "ossel", "") +
             Entry("TavixNANDController", "nand", Str("TavixNANDStatus", "Ready")) +
             Entry("KDIRAMBackingStore", "ram", "", Media("ramdisk", "disk7", true)) +
             Disk0(Scheme("RgGUIDPartitionScheme",
                          Media("System", "disk0s1") +
                              (with_data ? Media("Data", "disk0s2") : std::string()) +
                              Media("Update", "disk0s3"))));
  }
  static constexpr const char* kDest = "/mnt2/mobile/Library/Logs/Faultlogs";
};

TEST_F(RamdiskTest, CreateAndEject) {
  EXPECT_EQ(tolvar_create_readwrite_ramdisk(), 0);
  EXPECT_EQ(Calls("imgattach"), std::vector<std::string>{Argv({"-nomount", "ram://5120"})});
  EXPECT_EQ(Calls("plusmake"),
            std::vector<std::string>{Argv({"-J", "-v", "readwrite_ramdisk", "/dev/disk7"})});
  EXPECT_EQ(Calls("plusverify"), std::vector<std::string>{Argv({"-fdy", "/dev/disk7"})});
  EXPECT_EQ(Calls("plusattach"), std::vector<std::string>{Argv({"/dev/disk7", "/mnt5"})});
  tolvar_eject_readwrite_ramdisk();
  EXPECT_EQ(Calls("imgattach").back(), Argv({"-e", "/dev/disk7"}));
  EXPECT_NE(Ring().find("successfully ejected device /dev/disk7\n"), std::string::npos);
  Answer("plusmake", "{\"exit\": 4}");
  EXPECT_EQ(tolvar_create_readwrite_ramdisk(), 4);
  EXPECT_NE(Ring().find("failed to run plusmake on /dev/disk7\n"), std::string::npos);
}

TEST_F(RamdiskTest, SyncCopiesReportsAndHistoryToData) {
  std::filesystem::create_directories(host(kDest));
  write(std::string(kDest) + "/a.ips", "old report\n");
  ASSERT_EQ(tolvar_sync_readwrite_ramdisk("/mnt5"), 0);
  EXPECT_EQ(read(std::string(kDest) + "/a.ips"), "report a\n");  // overwritten
  EXPECT_EQ(read(std::string(kDest) + "/x.txt"), "history\n");
  EXPECT_FALSE(std::filesystem::exists(host(std::string(kDest) + "/b.txt")));
  EXPECT_FALSE(std::filesystem::exists(host(std::string(kDest) + "/y.log")));
  for (const char* f : {"/a.ips", "/x.txt"}) {
    struct stat st;
    ASSERT_EQ(stat(host(std::string(kDest) + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
    EXPECT_EQ(st.st_uid, 501u) << f;
    EXPECT_EQ(st.st_gid, 501u) << f;
  }
  orv::system::MountEntry m;
  ASSERT_TRUE(orv::system::FindMountAt("/mnt2", &m));
  EXPECT_EQ(m.device, "/dev/disk0s2");
  std::string ring = Ring();
  EXPECT_NE(ring.find("OSSEL OS is booted\n"), std::string::npos);
  EXPECT_NE(ring.find("Total files:    3 Crash logs:    1 Files copied:    1\n"),
            std::string::npos);
  EXPECT_NE(ring.find("Total files|directories:    2 History files:    1 Files copied:    1\n"),
            std::string::npos);
  EXPECT_NE(ring.find("------- /mnt5/a.ips -------\nreport a\n------- END LOG -------\n"),
            std::string::npos);
  EXPECT_NE(ring.find("Notice: There is no ram disk mounted at /mnt5\n"), std::string::npos);
}

TEST_F(RamdiskTest, PingFailingOrNoDataGoesToUpdate) {
  for (int variant = 0; variant < 2; variant++) {
    SCOPED_TRACE(variant);
    std::filesystem::remove(host("/mount-table.plist"));
    if (variant == 0) {
      Answer("osseltool", "{\"exit\": 1}");
    } else {
      Answer("osseltool", "{}");
      Device(false);
    }
    ASSERT_EQ(tolvar_sync_readwrite_ramdisk("/mnt5"), 0);
    orv::system::MountEntry m;
    ASSERT_TRUE(orv::system::FindMountAt("/mnt2", &m));
    EXPECT_EQ(m.device, "/dev/disk0s3");
    EXPECT_NE(Ring().find("read/write ram disk will be synced to Update\n"), std::string::npos);
  }
}

TEST_F(RamdiskTest, SyncUsesAnExistingMountAndFailsWhenTheTargetCannotBeChecked) {
  orv::system::MountEntry e;
  e.device = "/dev/disk0s2";
  e.path = "/mnt9";
  ASSERT_EQ(orv::system::AddMount(e), 0);
  ASSERT_EQ(tolvar_sync_readwrite_ramdisk("/mnt5"), 0);
  EXPECT_EQ(read("/mnt9/mobile/Library/Logs/Faultlogs/x.txt"), "history\n");
  EXPECT_TRUE(Calls("plusattach").empty());

  ASSERT_EQ(orv::system::Unmount("/mnt9"), 0);
  Answer("plusverify", "{\"exit\": 8}");
  EXPECT_EQ(tolvar_sync_readwrite_ramdisk("/mnt5"), 1);
  EXPECT_NE(Ring().find("fsck failed on /dev/disk0s2 at /mnt2\n"), std::string::npos);
}

}  // namespace
