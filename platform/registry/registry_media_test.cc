// Media entries built from the disks of the device directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/testing/temp_root.h"
#include "platform/media/partition_map.h"
#include "platform/registry/registry.h"

namespace {

namespace yk = orv::yk;
namespace media = orv::media;

class RegistryMediaTest : public orv::testing::TempRootTest {
 protected:
  RegistryMediaTest() : TempRootTest("registry_media_test") {}
  void SetUp() override {
    TempRootTest::SetUp();
    mkdir(host("/dev").c_str(), 0755);
    write("/registry.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array/>"
          "</dict></plist>");
    ASSERT_EQ(truncate_file("/dev/disk2", 64ull << 20), 0);
  }
  int truncate_file(const std::string& p, uint64_t size) {
    FILE* f = fopen(host(p).c_str(), "w");
    if (!f) return -1;
    fclose(f);
    return truncate(host(p).c_str(), off_t(size));
  }
  void Partition(uint64_t first_size) {
    media::MediumRef m;
    ASSERT_EQ(media::XwMediaCreateWithPath("/dev/disk2", media::OpenOptions{true, false}, &m), 0);
    media::PartitionMap map = media::NewGptMap(m->sector_count());
    media::Partition a, b;
    a.type = "Tavix_HFS";
    a.name = "System";
    a.offset = 2048;
    a.size = first_size;
    b.type = "MS-DOS";
    b.name = "Data";
    b.offset = 2048 + first_size;
    b.size = 20480;
    map.partitions = {a, b};
    ASSERT_EQ(media::XwYkWriteMedia(*m, map), 0);
  }
  static int64_t Int(rg_object_t o, const char* key) {
    auto v = yk::adopt(RgRegistryEntryCreateYkProperty(o, yk::str(key).get(), nullptr, 0));
    int64_t n = -1;
    if (YkNumberRef num = yk::as_number(v.get())) YkNumberGetValue(num, kYkNumberSInt64Type, &n);
    return n;
  }
  static std::string Str(rg_object_t o, const char* key) {
    auto v = yk::adopt(RgRegistryEntryCreateYkProperty(o, yk::str(key).get(), nullptr, 0));
    return yk::utf8(v.get());
  }
};

TEST_F(RegistryMediaTest, PartitionsOfADiskAppearAndFollowARepartition) {
  Partition(40960);
  rg_service_t s = RgServiceGetMatchingService(
      kRgMasterPortDefault, RgBSDNameMatching(kRgMasterPortDefault, 0, "disk2s1"));
  ASSERT_NE(s, Rg_OBJECT_NULL);
  EXPECT_EQ(Str(s, "Content"), "Tavix_HFS");
  EXPECT_EQ(Int(s, "Partition ID"), 1);
  EXPECT_EQ(Int(s, "Size"), 40960 * 512);
  rg_registry_entry_t scheme = Rg_OBJECT_NULL;
  ASSERT_EQ(RgRegistryEntryGetParentEntry(s, kRgServicePlane, &scheme), kRgReturnSuccess);
  rg_name_t cls = "";
  RgRegistryEntryGetName(scheme, cls);
  EXPECT_STREQ(cls, "RgGUIDPartitionScheme");
  // Media properties come from the map: they cannot be set.
  EXPECT_EQ(RgRegistryEntrySetYkProperty(s, yk::str("Size").get(), yk::str("1").get()),
            kRgReturnNotPermitted);
  RgObjectRelease(scheme);
  RgObjectRelease(s);
  Partition(81920);
  s = RgServiceGetMatchingService(kRgMasterPortDefault,
                                  RgBSDNameMatching(kRgMasterPortDefault, 0, "disk2s1"));
  ASSERT_NE(s, Rg_OBJECT_NULL);
  EXPECT_EQ(Int(s, "Size"), 81920 * 512);
  RgObjectRelease(s);
  rg_service_t w = RgServiceGetMatchingService(kRgMasterPortDefault,
                                               RgBSDNameMatching(kRgMasterPortDefault, 0, "disk2"));
  ASSERT_NE(w, Rg_OBJECT_NULL);
  EXPECT_EQ(Str(w, "Content"), "GUID_partition_scheme");
  EXPECT_EQ(Int(w, "Size"), int64_t(64) << 20);
  RgObjectRelease(w);
}

TEST_F(RegistryMediaTest, ADiskWithoutMapHasNoPartitionsAndDescribedDisksAreLeftAlone) {
  rg_service_t w = RgServiceGetMatchingService(kRgMasterPortDefault,
                                               RgBSDNameMatching(kRgMasterPortDefault, 0, "disk2"));
  ASSERT_NE(w, Rg_OBJECT_NULL);
  EXPECT_EQ(Str(w, "Content"), "");
  RgObjectRelease(w);
  EXPECT_EQ(RgServiceGetMatchingService(kRgMasterPortDefault,
                                        RgBSDNameMatching(kRgMasterPortDefault, 0, "disk2s1")),
            Rg_OBJECT_NULL);
  write("/registry.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array><dict>"
        "<key>class</key><string>RgMedia</string><key>properties</key><dict><key>BSD Name</key>"
        "<string>disk2</string><key>Size</key><integer>7</integer></dict></dict></array></dict>"
        "</plist>");
  w = RgServiceGetMatchingService(kRgMasterPortDefault,
                                  RgBSDNameMatching(kRgMasterPortDefault, 0, "disk2"));
  ASSERT_NE(w, Rg_OBJECT_NULL);
  EXPECT_EQ(Int(w, "Size"), 7);
  RgObjectRelease(w);
}

// Counts the disks asked whether they hold a container (none does).
int g_container_questions = 0;
int CountingProvider(const char*, char[37], RgContainerVolume*, int) {
  g_container_questions++;
  return -1;
}
const RgContainerProvider kCountingProvider = {CountingProvider};

TEST_F(RegistryMediaTest, LookUpsOfTheFilesEntriesLeaveTheDisksUnreadAndFollowTheFile) {
  Partition(40960);
  const char* kFile =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array><dict>"
      "<key>class</key><string>RgService</string><key>name</key><string>device-tree</string>"
      "<key>children</key><array><dict><key>class</key><string>RgService</string>"
      "<key>name</key><string>chosen</string><key>properties</key><dict><key>Size</key>"
      "<integer>%d</integer></dict></dict></array></dict></array></dict></plist>";
  char text[1024];
  snprintf(text, sizeof text, kFile, 1);
  write("/registry.plist", text);
  RgRegistryRegisterContainerProvider(&kCountingProvider);
  g_container_questions = 0;
  rg_registry_entry_t chosen =
      RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/chosen");
  ASSERT_NE(chosen, Rg_OBJECT_NULL);
  EXPECT_EQ(Int(chosen, "Size"), 1);
  EXPECT_EQ(g_container_questions, 0);
  // Another writer changes the file (a new file put in place, as every writer does): the held
  // entry and a new look-up show the change, still without reading the disks.
  snprintf(text, sizeof text, kFile, 2);
  write("/registry.plist.new", text);
  ASSERT_EQ(rename(host("/registry.plist.new").c_str(), host("/registry.plist").c_str()), 0);
  EXPECT_EQ(Int(chosen, "Size"), 2);
  RgObjectRelease(chosen);
  chosen = RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/chosen");
  ASSERT_NE(chosen, Rg_OBJECT_NULL);
  EXPECT_EQ(Int(chosen, "Size"), 2);
  rg_registry_entry_t root = Rg_OBJECT_NULL;
  ASSERT_EQ(RgRegistryEntryGetParentEntry(chosen, kRgServicePlane, &root), kRgReturnSuccess);
  rg_name_t name = "";
  RgRegistryEntryGetName(root, name);
  EXPECT_STREQ(name, "device-tree");
  RgObjectRelease(root);
  RgObjectRelease(chosen);
  EXPECT_EQ(g_container_questions, 0);
  // A media entry is built from the disk at every look-up and read, and follows a repartition.
  rg_service_t s = RgServiceGetMatchingService(
      kRgMasterPortDefault, RgBSDNameMatching(kRgMasterPortDefault, 0, "disk2s1"));
  ASSERT_NE(s, Rg_OBJECT_NULL);
  EXPECT_GT(g_container_questions, 0);
  EXPECT_EQ(Int(s, "Size"), 40960 * 512);
  Partition(81920);
  EXPECT_EQ(Int(s, "Size"), 81920 * 512);
  RgObjectRelease(s);
  RgRegistryRegisterContainerProvider(nullptr);
}

}  // namespace
