// Unit tests of the partition library on a device directory: probing, the Vomo view checks,
// the sizing arithmetic and operations on an image-file view, the tool vectors, the sizes.
#include "update/plugin/partition/partition.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"
#include "platform/clock/clock.h"
#include "platform/clock/clock_testing.h"
#include "platform/plist/yk_ref.h"
#include "update/plugin/partition/device_io.h"
#include "update/plugin/partition/sizing_math.h"
#include "update/plugin/partition/testing/view_builder.h"
#include "update/plugin/partition/view.h"

namespace {

namespace lt = libpartition::testing;
using lt::Media;
using orv::yk::adopt;

constexpr uint32_t kBS = 4096;

// Block size answers in place of the device's. The image-file views of these tests are plain
// files, which the device layer gives 512-byte sectors: the fixture answers the view's 4096.
int answer_zero(uint32_t* bs) { return *bs = 0, 0; }
int answer_64k(uint32_t* bs) { return *bs = 65536, 0; }
int answer_8k(uint32_t* bs) { return *bs = 8192, 0; }
int answer_4k(uint32_t* bs) { return *bs = 4096, 0; }
int answer_fail(uint32_t*) { return 25; }

class PartitionTest : public orv::testing::TempRootTest {
 protected:
  PartitionTest() : TempRootTest("partition") {}
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(host("/dev"));
    lt::install_hooks();
    libpartition::set_block_size_answer(answer_4k);
    unmount_all_partitions_when_resizing(true);
  }
  void TearDown() override {
    libpartition::set_block_size_answer(nullptr);
    libpartition::set_block_count_answer(nullptr);
    TempRootTest::TearDown();
  }
  void WriteFile(const std::string& device_path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(host(device_path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> ReadFile(const std::string& device_path) {
    std::ifstream f(host(device_path), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
  }
  bool Logged(const std::string& text) { return lt::messages().find(text) != std::string::npos; }

  // The usual view: System 100, Data 600, Baseband Data 50, Update 40 blocks of 1024.
  lt::ViewSpec UsualView() {
    lt::ViewSpec v;
    const char* names[] = {"System", "Data", "Baseband Data", "Update"};
    const uint64_t blocks[] = {100, 600, 50, 40};
    for (int i = 0; i < 4; i++) {
      lt::ViewPart p{names[i], blocks[i], {}};
      lt::fill_guid(p.guid, static_cast<uint8_t>(0x11 * (i + 1)));
      v.parts.push_back(p);
    }
    return v;
  }
};

// ---- probing ----

Media Vomo(std::vector<Media> parts) {
  Media m{"disk0s1", "disk0s1", "Vomo_Media", false, "", std::move(parts)};
  return m;
}

void RecordMounts(const std::string& root, const lt::ViewSpec& spec) {
  // A small HFS Plus header on each mounted node: journaled System, plain Data.
  auto hfs = [](bool journaled) {
    std::vector<uint8_t> v(8192, 0);
    v[1024] = 'H', v[1025] = '+', v[1027] = 4;
    if (journaled) v[1024 + 6] = 0x20;  // attribute bit 13
    v[1024 + 42] = 0x10;                // 4096-byte blocks
    v[1024 + 51] = 7;                   // 7 free blocks
    return v;
  };
  auto put = [&](const std::string& p, const std::vector<uint8_t>& b) {
    std::ofstream f(root + p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  put("/dev/disk0s1s1", hfs(true));
  put("/dev/disk0s1s2", hfs(false));
  std::ofstream(root + "/mount-table.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>mounts</key><array>"
         "<dict><key>device</key><string>/dev/disk0s1s1</string><key>path</key><string>/mnt1"
         "</string><key>type</key><string>hfs</string><key>read-only</key><false/></dict>"
         "<dict><key>device</key><string>/dev/disk0s1s2</string><key>path</key><string>"
         "/mnt1/private/var</string><key>type</key><string>hfs</string><key>read-only</key>"
         "<false/></dict></array></dict></plist>\n";
  std::vector<Media> parts;
  const char* bsd[] = {"disk0s1s1", "disk0s1s2", "disk0s1s3", "disk0s1s4"};
  for (size_t i = 0; i < spec.parts.size(); i++)
    parts.push_back({spec.parts[i].name, bsd[i], "", true, lt::guid_text(spec.parts[i].guid), {}});
  std::ofstream(root + "/registry.plist") << lt::registry_xml({Vomo(parts)});
}

TEST_F(PartitionTest, ProbeFindsEveryRoleOfAVomoMedium) {
  write("/registry.plist", lt::registry_xml({Vomo({{"System", "disk0s1s1", "", true, "", {}},
                                                   {"Data", "disk0s1s2", "", true, "", {}},
                                                   {"Baseband Data", "disk0s1s3", "", true, "", {}},
                                                   {"Update", "disk0s1s4", "", true, "", {}}})}));
  ASSERT_EQ(_probe_media(), 1) << lt::messages();
  EXPECT_STREQ(partition_storage_device_node_path(), "/dev/disk0s1");
  EXPECT_STREQ(partition_device_node_path(PARTITION_SYSTEM), "/dev/disk0s1s1");
  EXPECT_STREQ(partition_device_node_path(PARTITION_DATA), "/dev/disk0s1s2");
  EXPECT_STREQ(partition_device_node_path(PARTITION_BASEBAND_DATA), "/dev/disk0s1s3");
  EXPECT_STREQ(partition_device_node_path(PARTITION_UPDATE), "/dev/disk0s1s4");
  EXPECT_FALSE(partition_using_velk());
}

struct NamingCase {
  const char* what;
  std::vector<Media> parts;
  int result;
  const char* system;
  const char* message;
};

TEST_F(PartitionTest, ProbeNamingRules) {
  const NamingCase cases[] = {
      {"an OS name is the system role",
       {{"NewOS Root", "disk0s1s1", "", true, "", {}}, {"Data", "disk0s1s2", "", true, "", {}}},
       1,
       "/dev/disk0s1s1",
       nullptr},
      {"an OS name not in the standard slot",
       {{"Data", "disk0s1s2", "", true, "", {}}, {"BigOS", "disk0s1s3", "", true, "", {}}},
       1,
       "/dev/disk0s1s3",
       "found system volume not at disk0s1s1: BigOS"},
      {"an unknown name after the standard slot becomes the system",
       {{"Data", "disk0s1s1", "", true, "", {}}, {"Mystery", "disk0s1s2", "", true, "", {}}},
       1,
       "/dev/disk0s1s2",
       "looking for a system volume, and found unknown volume 'Mystery'. using it as the system "
       "volume."},
      {"an unknown name without the standard slot is skipped",
       {{"Mystery", "disk0s1s2", "", true, "", {}}, {"Data", "disk0s1s3", "", true, "", {}}},
       1,
       "",
       "unexpected partition 'Mystery' - skipping"},
      {"a second Data stops the probe",
       {{"Data", "disk0s1s2", "", true, "", {}}, {"Data", "disk0s1s3", "", true, "", {}}},
       0,
       "",
       "encountered second 'Data' partition; original was '/dev/disk0s1s2'"},
      {"a named object that is no leaf takes the next leaf",
       {{"System", "disk0s1s1", "", false, "", {{"Inner", "disk0s1s1s1", "", true, "", {}}}}},
       1,
       "/dev/disk0s1s1s1",
       nullptr},
      {"a named object without a leaf after it",
       {{"System", "disk0s1s1", "", false, "", {}}},
       0,
       "",
       "ran out of registry entries without finding a leaf media object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lt::messages().clear();
    write("/registry.plist", lt::registry_xml({Vomo(c.parts)}));
    EXPECT_EQ(_probe_media(), c.result) << lt::messages();
    if (c.result == 1) {
      EXPECT_STREQ(partition_device_node_path(PARTITION_SYSTEM), c.system);
    }
    if (c.message) {
      EXPECT_TRUE(Logged(c.message)) << lt::messages();
    }
  }
}

TEST_F(PartitionTest, ProbeWithoutDisk0Fails) {
  write("/registry.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array/></dict>"
        "</plist>\n");
  EXPECT_EQ(_probe_media(), 0);
  EXPECT_TRUE(Logged("unable to find service for disk0"));
}

TEST_F(PartitionTest, ContainerWithoutVomoMedium) {
  Media container{"Container",
                  "disk0s1",
                  "7C3457EF-0000-11AA-AA11-00306543ECAC",
                  false,
                  "",
                  {{"System", "disk0s1s1", "", true, "", {}},
                   {"Data", "disk0s1s2", "", true, "", {}},
                   {"Update", "disk0s1s4", "", true, "", {}}}};
  write("/registry.plist", lt::registry_xml({container}));
  ASSERT_EQ(_probe_media(), 1) << lt::messages();
  EXPECT_TRUE(partition_using_velk());
  EXPECT_STREQ(partition_velk_container_device_node_path(), "/dev/disk0s1");
  EXPECT_STREQ(partition_storage_device_node_path(), "/dev/disk0");
  EXPECT_STREQ(partition_device_node_path(PARTITION_UPDATE), "/dev/disk0s1s4");
  EXPECT_TRUE(Logged("Velk Container /dev/disk0s1\n"));
  // The partition-map operations have nothing to do on a container.
  lt::messages().clear();
  EXPECT_EQ(list_all_partitions(), 0);
  EXPECT_EQ(adjust_partition(PARTITION_SYSTEM, 1 << 20, nullptr, "/mnt1"), 0);
  EXPECT_EQ(resize_system_partition(1 << 20, "/mnt1", "/mnt1/private/var"), 0);
  EXPECT_EQ(create_update_partition_with_reserve(0, 1 << 20, "/mnt2", "/mnt1/private/var"), 0);
  EXPECT_EQ(maximize_data_partition("/mnt1/private/var"), 0);
  EXPECT_EQ(hfs_enable_journaling("/mnt1", 1), 0);
  uint64_t size = 7;
  EXPECT_EQ(_get_partition_size(PARTITION_DATA, &size), 0);
  EXPECT_EQ(size, 0u);
  uint64_t estimate = 7;
  EXPECT_EQ(estimate_conversion_metadata(&estimate, 0), 1);
  EXPECT_EQ(estimate, 0u);
  EXPECT_TRUE(Logged("media is velk formatted"));
  EXPECT_TRUE(lt::commands().empty());
}

// ---- the Vomo view ----

TEST_F(PartitionTest, ViewRecordsRoleIndexes) {
  WriteFile("/dev/rdisk0s1", lt::build_view(UsualView()));
  VomoGPTHeader h{};
  VomoGPTEntry e[8]{};
  VomoMediaProperties g{};
  ASSERT_EQ(_probe_vomo_media(&h, e, &g), 1) << lt::messages();
  EXPECT_EQ(g.block_size, kBS);
  EXPECT_EQ(g.media_size, 1024ull * kBS);
  EXPECT_EQ(h.NumberOfPartitionEntries, 4u);
  for (int row = 0; row < 4; row++) EXPECT_EQ(partition_gpt_index(row), row);
  // Without an Update entry the row has no index (also after a view that had one).
  auto spec = UsualView();
  spec.parts.pop_back();
  WriteFile("/dev/rdisk0s1", lt::build_view(spec));
  ASSERT_EQ(_probe_vomo_media(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(partition_gpt_index(PARTITION_UPDATE), -1);
  EXPECT_EQ(partition_gpt_index(PARTITION_DATA), 1);
}

TEST_F(PartitionTest, ViewWithoutSignatureIsNotVomo) {
  auto spec = UsualView();
  spec.signature = false;
  const auto image = lt::build_view(spec);
  WriteFile("/dev/rdisk0s1", image);
  EXPECT_EQ(_probe_vomo_media(nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(Logged("/dev/rdisk0s1 not managed by Vomo"));
  // A change is refused and nothing is written.
  EXPECT_EQ(adjust_partition(PARTITION_UPDATE, 0, nullptr, nullptr), 1);
  EXPECT_EQ(create_update_partition(1 << 20, "/mnt2", "/mnt1/private/var"), 1);
  EXPECT_EQ(ReadFile("/dev/rdisk0s1"), image);
}

TEST_F(PartitionTest, ViewNodeMustBeADevice) {
  std::filesystem::create_directories(host("/dev/rdisk0s1"));
  EXPECT_EQ(_open_media_device(O_RDONLY), -1);
  EXPECT_TRUE(Logged("/dev/rdisk0s1 is not a suitable device (try /dev/rdisk*)"));
  std::filesystem::remove(host("/dev/rdisk0s1"));
  lt::messages().clear();
  EXPECT_EQ(_open_media_device(O_RDONLY), -1);
  EXPECT_TRUE(Logged("failed to open /dev/rdisk0s1"));
}

TEST_F(PartitionTest, ViewRefusesBadBlockSizesBeforeReading) {
  const auto image = lt::build_view(UsualView());
  WriteFile("/dev/rdisk0s1", image);
  for (auto fn : {answer_zero, answer_64k}) {
    lt::messages().clear();
    libpartition::set_block_size_answer(fn);
    VomoGPTHeader h{};
    EXPECT_EQ(_probe_vomo_media(&h, nullptr, nullptr), 0);
    EXPECT_TRUE(Logged("not supported")) << lt::messages();
    EXPECT_FALSE(Logged("not managed by Vomo"));
    EXPECT_EQ(h.Signature, 0u);
    EXPECT_EQ(adjust_partition(PARTITION_UPDATE, 1 << 20, nullptr, nullptr), 1);
  }
  libpartition::set_block_size_answer(answer_fail);
  lt::messages().clear();
  EXPECT_EQ(_probe_vomo_media(nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(Logged("ioctl DKIOCGETBLOCKSIZE failed"));
  EXPECT_EQ(ReadFile("/dev/rdisk0s1"), image);
  libpartition::set_block_size_answer(nullptr);
  libpartition::set_block_count_answer([](uint64_t*) { return 5; });
  lt::messages().clear();
  EXPECT_EQ(_probe_vomo_media(nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(Logged("ioctl DKIOCGETBLOCKCOUNT failed")) << lt::messages();
  EXPECT_FALSE(Logged("failed to open"));
  libpartition::set_block_count_answer(nullptr);
  EXPECT_EQ(ReadFile("/dev/rdisk0s1"), image);
}

TEST_F(PartitionTest, ViewRefusesDamagedTables) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>*);
    bool reseal;
  };
  const Case cases[] = {
      {"header signature", [](std::vector<uint8_t>* i) { (*i)[kBS] ^= 1; }, true},
      {"header size", [](std::vector<uint8_t>* i) { (*i)[kBS + 12] = 80; }, true},
      {"header size above the block", [](std::vector<uint8_t>* i) { (*i)[kBS + 13] = 0x20; }, true},
      {"entry size",
       [](std::vector<uint8_t>* i) {
         (*i)[kBS + 84] = 0;
         (*i)[kBS + 85] = 1;
       },
       true},
      {"header checksum", [](std::vector<uint8_t>* i) { (*i)[kBS + 16] ^= 0xff; }, false},
      {"entry checksum", [](std::vector<uint8_t>* i) { (*i)[2 * kBS + 56] ^= 0x20; }, false},
      {"200 entries", [](std::vector<uint8_t>* i) { (*i)[kBS + 80] = 200; }, true},
      {"entry past the usable blocks",
       [](std::vector<uint8_t>* i) { (*i)[2 * kBS + 128 + 41] = 0x10; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = lt::build_view(UsualView());
    c.damage(&image);
    if (c.reseal) lt::reseal(&image, kBS);
    WriteFile("/dev/rdisk0s1", image);
    lt::messages().clear();
    EXPECT_EQ(_probe_vomo_media(nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(Logged("GPT header and table of /dev/rdisk0s1 refused")) << lt::messages();
    EXPECT_EQ(create_update_partition(1 << 20, "/mnt2", "/mnt1/private/var"), 1);
    EXPECT_EQ(ReadFile("/dev/rdisk0s1"), image);
  }
}

TEST_F(PartitionTest, ViewExaminesAtMostEightEntries) {
  // 32 entries fit the table block: only the first eight are looked at.
  auto spec = UsualView();
  spec.parts.pop_back();  // no Update among the first entries
  for (int i = 0; i < 5; i++) {
    lt::ViewPart p{"Spare", 1, {}};
    lt::fill_guid(p.guid, static_cast<uint8_t>(0x60 + i));
    spec.parts.push_back(p);
  }
  lt::ViewPart upd{"Update", 1, {}};
  lt::fill_guid(upd.guid, 0x77);
  spec.parts.push_back(upd);  // the ninth entry
  spec.entry_count = 32;
  WriteFile("/dev/rdisk0s1", lt::build_view(spec));
  ASSERT_EQ(_probe_vomo_media(nullptr, nullptr, nullptr), 1) << lt::messages();
  EXPECT_EQ(partition_gpt_index(PARTITION_UPDATE), -1);
  EXPECT_EQ(partition_gpt_index(PARTITION_BASEBAND_DATA), 2);
}

// ---- sizing ----

TEST(SizingMath, RoundsUpWithoutWrapping) {
  EXPECT_EQ(libpartition::blocks_for_bytes(0, 4096), 0u);
  EXPECT_EQ(libpartition::blocks_for_bytes(1, 4096), 1u);
  EXPECT_EQ(libpartition::blocks_for_bytes(4096, 4096), 1u);
  EXPECT_EQ(libpartition::blocks_for_bytes(4097, 4096), 2u);
  EXPECT_EQ(libpartition::blocks_for_bytes(UINT64_MAX, 4096), 1ull << 52);
  EXPECT_EQ(libpartition::blocks_for_bytes(UINT64_MAX, 8192), 1ull << 51);
  EXPECT_EQ(libpartition::blocks_to_bytes(1ull << 52, 4096), UINT64_MAX);
  const uint64_t lengths[8] = {10, 20, 30};
  EXPECT_EQ(libpartition::fit_excess(lengths, 3, 1, 20, 60), 0u);
  EXPECT_EQ(libpartition::fit_excess(lengths, 3, 1, 25, 60), 5u);
  EXPECT_EQ(libpartition::fit_excess(lengths, 3, 3, 1, 60), 1u);  // a new entry
}

TEST_F(PartitionTest, OneByteRequestIsOneBlock) {
  auto spec = UsualView();
  spec.parts.pop_back();
  WriteFile("/dev/rdisk0s1", lt::build_view(spec));
  uint64_t needed = 99;
  EXPECT_EQ(adjust_partition_preflight(PARTITION_UPDATE, 1, &needed, nullptr, 1), 1);
  EXPECT_EQ(needed, 0u);
  EXPECT_TRUE(Logged("partition:3 requiredSize=1")) << lt::messages();
}

TEST_F(PartitionTest, MapFillingTheUsableSpaceExactlyFits) {
  auto spec = UsualView();
  // Usable blocks: 3 .. 1022 = 1020; the entries take 790; Update takes the other 270.
  spec.parts[3].blocks = 1020 - 750;
  const auto image = lt::build_view(spec);
  WriteFile("/dev/rdisk0s1", image);
  uint64_t needed = 99;
  EXPECT_EQ(adjust_partition_preflight(PARTITION_UPDATE, 270ull * kBS, &needed, nullptr, 1), 1);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(adjust_partition(PARTITION_UPDATE, 270ull * kBS, &needed, nullptr), 0);
  EXPECT_TRUE(Logged("no change in size"));
  EXPECT_EQ(adjust_partition_preflight(PARTITION_UPDATE, 271ull * kBS, &needed, nullptr, 1), 1);
  EXPECT_EQ(needed, kBS);
  EXPECT_EQ(ReadFile("/dev/rdisk0s1"), image);
}

TEST_F(PartitionTest, MaximisingDataAsksForExactlyTheFreeBlocks) {
  auto spec = UsualView();
  spec.parts.pop_back();  // 1020 - 750 = 270 free blocks
  WriteFile("/dev/rdisk0s1", lt::build_view(spec));
  uint64_t excess = 0;
  EXPECT_EQ(adjust_partition_preflight(PARTITION_DATA, UINT64_MAX, &excess, nullptr, 1), 1);
  ASSERT_NE(excess, 0u) << "the all-ones request must not round to zero blocks";
  const uint64_t size = UINT64_MAX - excess;
  EXPECT_EQ(libpartition::blocks_for_bytes(size, kBS), 600u + 270u);
  uint64_t needed = 99;
  EXPECT_EQ(adjust_partition_preflight(PARTITION_DATA, size, &needed, nullptr, 1), 1);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(adjust_partition_preflight(PARTITION_DATA, size + 2, &needed, nullptr, 1), 1);
  EXPECT_EQ(needed, kBS);
}

TEST_F(PartitionTest, CreateAndDeleteUpdateRewriteTheTableWithChecksums) {
  auto spec = UsualView();
  spec.parts.pop_back();
  WriteFile("/dev/rdisk0s1", lt::build_view(spec));
  ASSERT_EQ(
      create_update_partition_with_reserve(64ull * kBS, 32ull * kBS, "/mnt2", "/mnt1/private/var"),
      0)
      << lt::messages();
  auto image = ReadFile("/dev/rdisk0s1");
  auto h = lt::header_of(image, kBS);
  ASSERT_EQ(h.NumberOfPartitionEntries, 4u);
  auto e = lt::entry_of(image, kBS, 3);
  EXPECT_EQ(e.EndingLBA - e.StartingLBA + 1, 32u);
  EXPECT_EQ(e.StartingLBA, 3u + 750u);
  EXPECT_EQ(e.PartitionName[0], 'U');
  EXPECT_EQ(e.PartitionName[5], 'e');
  EXPECT_EQ(e.PartitionName[6], 0);
  EXPECT_TRUE(Logged("Wrote GPT header back to disk"));
  // The written table reads back: both checksums hold.
  auto resealed = image;
  lt::reseal(&resealed, kBS);
  EXPECT_EQ(resealed, image);
  ASSERT_EQ(_probe_vomo_media(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(partition_gpt_index(PARTITION_UPDATE), 3);

  lt::messages().clear();
  EXPECT_EQ(delete_update_partition("/mnt2"), 0) << lt::messages();
  image = ReadFile("/dev/rdisk0s1");
  EXPECT_EQ(lt::header_of(image, kBS).NumberOfPartitionEntries, 3u);
  resealed = image;
  lt::reseal(&resealed, kBS);
  EXPECT_EQ(resealed, image);
  lt::messages().clear();
  EXPECT_EQ(delete_update_partition("/mnt2"), 0);
  EXPECT_TRUE(Logged("update partition does not exist"));
}

// A medium whose table holds no partition: creating Update, with the unmount of every
// partition asked for, takes the first usable blocks and lists no mounts to put back.
TEST_F(PartitionTest, CreateUpdateOnAMediumWithoutPartitions) {
  lt::ViewSpec empty;
  WriteFile("/dev/rdisk0s1", lt::build_view(empty));
  ASSERT_EQ(lt::header_of(ReadFile("/dev/rdisk0s1"), kBS).NumberOfPartitionEntries, 0u);
  ASSERT_EQ(create_update_partition_with_reserve(0, 32ull * kBS, "/mnt2", nullptr), 0)
      << lt::messages();
  const auto image = ReadFile("/dev/rdisk0s1");
  ASSERT_EQ(lt::header_of(image, kBS).NumberOfPartitionEntries, 1u);
  const auto e = lt::entry_of(image, kBS, 0);
  EXPECT_EQ(e.StartingLBA, 3u);
  EXPECT_EQ(e.EndingLBA - e.StartingLBA + 1, 32u);
  EXPECT_EQ(e.PartitionName[0], 'U');
}

TEST_F(PartitionTest, RefusedChangesLeaveTheMapAlone) {
  const auto image = lt::build_view(UsualView());
  WriteFile("/dev/rdisk0s1", image);
  EXPECT_EQ(adjust_partition(PARTITION_SYSTEM, 0, nullptr, "/mnt1"), 1);
  EXPECT_TRUE(Logged("deletion of partition 0 disallowed"));
  lt::messages().clear();
  EXPECT_EQ(adjust_partition(PARTITION_DATA, 500ull * kBS, nullptr, "/mnt1/private/var"), 1);
  EXPECT_TRUE(
      Logged("filesystem must be mounted (mountPoint=/mnt1/private/var,which=1,"
             "nPartitions=4,newSize=2048000)"))
      << lt::messages();
  EXPECT_TRUE(Logged("failed to adjust partition 1"));
  EXPECT_EQ(adjust_partition(7, kBS, nullptr, nullptr), 1);
  EXPECT_EQ(ReadFile("/dev/rdisk0s1"), image);
}

// System mounted at /mnt1 (journaled) and Data at /mnt1/private/var, as recorded mounts of
// HFS Plus volumes whose registry entries carry the partitions' GUIDs.
void RecordMounts(const std::string& root, const lt::ViewSpec& spec);

TEST_F(PartitionTest, SystemGrowBeyondDataIsRefused) {
  const auto spec = UsualView();
  const auto image = lt::build_view(spec);
  WriteFile("/dev/rdisk0s1", image);
  RecordMounts(root_, spec);
  // 370 blocks are missing and Data holds 600: one block of System beyond that is refused.
  EXPECT_EQ(resize_system_partition((100ull + 600 + 270 + 1) * kBS, "/mnt1", "/mnt1/private/var"),
            1)
      << lt::messages();
  EXPECT_TRUE(Logged("shrinking data partition to make room for")) << lt::messages();
  EXPECT_TRUE(Logged("data partition of 2457600 bytes cannot give the 2625536 bytes needed"))
      << lt::messages();
  EXPECT_FALSE(Logged("Wrote GPT header back to disk"));
  EXPECT_EQ(ReadFile("/dev/rdisk0s1"), image);
  EXPECT_TRUE(lt::commands().empty());
}

TEST_F(PartitionTest, NewEntryAfterEightIsRefusedWithoutReadingPastThem) {
  auto spec = UsualView();
  spec.parts.pop_back();
  for (int i = 0; i < 5; i++) {
    lt::ViewPart p{"Spare", 10, {}};
    lt::fill_guid(p.guid, static_cast<uint8_t>(0x60 + i));
    spec.parts.push_back(p);
  }
  const auto image = lt::build_view(spec);
  WriteFile("/dev/rdisk0s1", image);
  uint64_t needed = 99;
  EXPECT_EQ(adjust_partition_preflight(PARTITION_UPDATE, 8ull * kBS, &needed, nullptr, 1), 1);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(create_update_partition(8ull * kBS, "/mnt2", "/mnt1/private/var"), 1);
  EXPECT_TRUE(Logged("bad partition number 8")) << lt::messages();
  EXPECT_EQ(ReadFile("/dev/rdisk0s1"), image);
}

TEST_F(PartitionTest, LookUpsReadTheWholeMountTable) {
  std::string x = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>mounts</key><array>";
  for (int i = 0; i < 14; i++)
    x += "<dict><key>device</key><string>/dev/disk3s" + std::to_string(i + 1) +
         "</string><key>path</key><string>/mnt" + std::to_string(10 + i) +
         "</string><key>type</key><string>hfs</string><key>read-only</key><false/></dict>";
  x += "</array></dict></plist>\n";
  write("/mount-table.plist", x);
  char name[32] = {};
  ASSERT_EQ(get_bsd_device_for_mountpoint("/mnt23", name, sizeof name), 0) << lt::messages();
  EXPECT_STREQ(name, "disk3s14");
  EXPECT_EQ(get_bsd_device_for_mountpoint("/mnt99", name, sizeof name), 1);
  EXPECT_EQ(get_bsd_device_for_mountpoint(nullptr, name, sizeof name), 1);
  EXPECT_TRUE(Logged("Can't find device for NULL mountpoint"));
  // The UUID look-up scans them all too.
  write("/registry.plist",
        lt::registry_xml(
            {{"Vol", "disk3s12", "", true, "00112233-4455-6677-8899-AABBCCDDEEFF", {}}}));
  const uint8_t uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  char* mp = mountpoint_for_uuid(uuid);
  ASSERT_NE(mp, nullptr) << lt::messages();
  EXPECT_STREQ(mp, "/mnt21");
  free(mp);
  EXPECT_TRUE(Logged("scanning 14 filesystems for 00112233-4455-6677-8899-AABBCCDDEEFF"));
}

// ---- tools ----

TEST_F(PartitionTest, FormatVectors) {
  WriteFile("/dev/disk5", std::vector<uint8_t>(8192));
  std::filesystem::create_directories(host("/dev/disk6"));
  struct Case {
    const char* device;
    libpartition::BlockSizeAnswer answer;
    int journaled, p_flag, container;
    const char* command;
  };
  const Case cases[] = {
      {"/dev/disk5", answer_8k, 1, 0, 0,
       "/sbin/plusmake -s -J -b 8192 -n a=8192,c=8192,e=8192 -v Vol /dev/disk5"},
      {"/dev/disk5", nullptr, 0, 1, 0, "/sbin/plusmake -s -v Vol -P /dev/disk5"},
      {"/dev/disk6", nullptr, 1, 0, 0, "/sbin/plusmake -s -J -v Vol /dev/disk6"},
      {"/dev/disk9", nullptr, 0, 0, 0, "/sbin/plusmake -s -v Vol /dev/disk9"},
      {"/dev/disk5", nullptr, 1, 1, 1,
       "/System/Library/Filesystems/velk.fs/velkmake -A -v Vol -P /dev/disk5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    lt::commands().clear();
    lt::messages().clear();
    libpartition::set_block_size_answer(c.answer);
    EXPECT_EQ(format_partition(c.device, "Vol", 0, c.journaled, c.p_flag, c.container), 0);
    ASSERT_EQ(lt::commands().size(), 1u);
    EXPECT_EQ(lt::commands()[0], c.command);
    EXPECT_TRUE(Logged(std::string(c.command) + " \n")) << lt::messages();
  }
  libpartition::set_block_size_answer(nullptr);
  lt::messages().clear();
  format_partition("/dev/disk6", "Vol", 0, 0, 0, 0);
  EXPECT_TRUE(Logged("unable to get DKIOCGETBLOCKSIZE for /dev/disk6"));
  EXPECT_TRUE(Logged("block size for /dev/disk6: 0"));
  lt::command_status = 3;
  lt::messages().clear();
  EXPECT_EQ(format_partition("/dev/disk5", "Vol", 0, 0, 0, 0), 3);
  EXPECT_TRUE(Logged("/sbin/plusmake returned 3"));
  set_partition_execution_function(nullptr);
  EXPECT_EQ(format_partition("/dev/disk5", "Vol", 0, 0, 0, 0), -1);
  EXPECT_EQ(_mount_filesystem("/dev/disk5", "/mnt7"), -1);
}

TEST_F(PartitionTest, ConverterVectors) {
  struct Case {
    int slice;
    const char* mount_point;
    int commit, statistics;
    long watchdog;
    const char* command;
  };
  const Case cases[] = {
      {999, "/mnt1", 1, 1, 4500,
       "/System/Library/Filesystems/velk.fs/velkmigrate -v -e /dev/disk0 -F 999 -M /mnt1 -S "
       "/mnt5/conversion_logs --watchdog=4500"},
      {1000, nullptr, 1, 0, 0, "/System/Library/Filesystems/velk.fs/velkmigrate -v -e /dev/disk0"},
      {0, nullptr, 0, 0, 10000,
       "/System/Library/Filesystems/velk.fs/velkmigrate -v -e /dev/disk0 -n"},
      {-3, nullptr, 1, 0, -20, "/System/Library/Filesystems/velk.fs/velkmigrate -v -e /dev/disk0"},
      {1, nullptr, 1, 0, 9998,
       "/System/Library/Filesystems/velk.fs/velkmigrate -v -e /dev/disk0 -F 1 --watchdog=9998"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    lt::messages().clear();
    std::vector<std::string> storage;
    auto v = libpartition::velkmigrate_vector("/dev/disk0", c.slice, c.mount_point, c.commit,
                                              c.statistics, c.watchdog, &storage);
    std::string line;
    for (const char* a : v) line += (line.empty() ? "" : " ") + std::string(a);
    EXPECT_EQ(line, c.command);
    EXPECT_EQ(Logged("convert_fixed_sized_slice is greater than 999\n"), c.slice > 999);
  }
}

TEST_F(PartitionTest, ConverterRunsThroughTheDaemon) {
  const std::string tool = "/System/Library/Filesystems/velk.fs/velkmigrate";
  std::filesystem::create_directories(host("/System/Library/Filesystems/velk.fs"));
  write(tool,
        "#!/bin/sh\necho \"$@\" > \"$ORVANE_ROOT/args\"\n[ -e \"$ORVANE_ROOT/fail\" ] && exit 4\n"
        "exit 0\n");
  chmod(host(tool).c_str(), 0755);
  EXPECT_EQ(convert_hfs_to_velk("/dev/disk0", 999, nullptr, 1, 0, 10000), 0) << lt::messages();
  EXPECT_EQ(read("/args"), "-v -e /dev/disk0 -F 999\n");
  EXPECT_TRUE(Logged("/dev/disk0 has been successfully converted to Velk\n"));
  write("/fail", "");
  EXPECT_EQ(convert_hfs_to_velk("/dev/disk0", 0, nullptr, 0, 0, 0), -1);
  EXPECT_TRUE(Logged("Conversion failed for /dev/disk0\n"));
  EXPECT_TRUE(lt::commands().empty());
}

TEST_F(PartitionTest, UnmountingWhatIsNotMountedIsQuiet) {
  std::filesystem::create_directories(host("/mnt7"));
  lt::messages().clear();
  EXPECT_EQ(_unmount_filesystem("/mnt7"), -1);
  EXPECT_TRUE(lt::messages().empty()) << lt::messages();
  EXPECT_TRUE(lt::commands().empty());
}

TEST_F(PartitionTest, MountRunsTheMountProgram) {
  EXPECT_EQ(_mount_filesystem("/dev/disk0s1s2", "/mnt7"), 0);
  ASSERT_EQ(lt::commands().size(), 1u);
  EXPECT_EQ(lt::commands()[0], "/sbin/mount -t hfs /dev/disk0s1s2 /mnt7");
  struct stat st {};
  ASSERT_EQ(stat(host("/mnt7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  lt::command_status = 32;
  EXPECT_EQ(_mount_filesystem("/dev/disk0s1s2", "/mnt7"), 32);
  EXPECT_TRUE(Logged("mounting /dev/disk0s1s2 at /mnt7 failed: 32"));
}

// ---- sizes ----

TEST(ConversionEstimate, SmallSumsGetTenMiB) {
  EXPECT_EQ(libpartition::conversion_estimate(100ull << 20), 110ull << 20);
  EXPECT_EQ(libpartition::conversion_estimate(600ull << 20), 600ull << 20);
  EXPECT_EQ(libpartition::conversion_estimate(524288000ull), 524288000ull);
  EXPECT_EQ(libpartition::conversion_estimate(524287999ull), 524287999ull + (10ull << 20));
}

TEST_F(PartitionTest, EstimateRefusesANullPlace) {
  EXPECT_EQ(estimate_conversion_metadata(nullptr, 0), 0);
  EXPECT_TRUE(Logged("estimate_conversion_metadata : invalid argument (bytes == NULL)\n"));
}

YkDictionaryRef PaddingOptions(std::vector<std::pair<const char*, int64_t>> entries) {
  auto pad = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                       &kYkTypeDictionaryValueCallBacks);
  for (auto& [k, v] : entries) {
    auto key = adopt(YkStringCreateWithCString(nullptr, k, kYkStringEncodingUTF8));
    auto num = adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
    YkDictionarySetValue(pad, key.get(), num.get());
  }
  auto opts = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                        &kYkTypeDictionaryValueCallBacks);
  YkDictionarySetValue(opts, YKSTR("SystemPartitionPadding"), pad);
  YkRelease(pad);
  return opts;
}

TEST_F(PartitionTest, PaddingByCapacity) {
  auto opts = adopt(PaddingOptions({{"16", 1600}, {"32", 3200}}));
  // Which of the two a tie gives: the entry met later in the dictionary's own order.
  const void* keys[2];
  const void* values[2];
  auto pad = static_cast<YkDictionaryRef>(
      YkDictionaryGetValue(opts.get(), YKSTR("SystemPartitionPadding")));
  YkDictionaryGetKeysAndValues(pad, keys, values);
  int64_t later = 0;
  YkNumberGetValue(static_cast<YkNumberRef>(values[1]), kYkNumberSInt64Type, &later);

  write("/registry.plist", lt::registry_xml({}, 29ull << 30));
  EXPECT_EQ(get_system_partition_padding(opts.get()), 3200u);
  write("/registry.plist", lt::registry_xml({}, (24ull << 30) + 12345));
  EXPECT_EQ(get_system_partition_padding(opts.get()), static_cast<uint64_t>(later));
  // Far from every entry: the nearest is used with a note.
  write("/registry.plist", lt::registry_xml({}, 64ull << 30));
  lt::messages().clear();
  EXPECT_EQ(get_system_partition_padding(opts.get()), 3200u);
  EXPECT_TRUE(
      Logged("Closest marketing capacity entry for padding was 32GB however this device "
             "is 64GB"));
  // Unusable entries are skipped; no dictionary, or an empty one, gives 0.
  auto bad = adopt(PaddingOptions({{"abc", 5}, {"1234567890", 6}, {"30", 3000}}));
  EXPECT_EQ(get_system_partition_padding(bad.get()), 3000u);
  EXPECT_EQ(get_system_partition_padding(nullptr), 0u);
  EXPECT_TRUE(Logged("No padding dictionary specified, returning default padding value 0\n\n"));
  auto empty = adopt(PaddingOptions({}));
  EXPECT_EQ(get_system_partition_padding(empty.get()), 0u);
  EXPECT_TRUE(Logged("No padding entries, returning default padding value 0\n\n"));
}

TEST_F(PartitionTest, FirmwareExtras) {
  uint64_t size = 0;
  YkStringRef desc = nullptr;
  EXPECT_EQ(RCGetSystemPartitionExtrasSizeForDevice(nullptr, nullptr, &size, &desc), 1);
  EXPECT_EQ(size, 82ull << 20);
  EXPECT_EQ(orv::yk::utf8(desc),
            "1 Mb for HFS padding + 1 Mb for Restore Log + 65 Mb for Baseband FW + 5 Mb for "
            "Calibration Data + 5 Mb for OSSEL FW + 5 MB of wiggle room.");
  YkRelease(desc);
  auto opts = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                              &kYkTypeDictionaryValueCallBacks));
  int64_t mb = 100;
  auto n = adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &mb));
  YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(opts.get()),
                       YKSTR("SystemFirmwareExtrasSize"), n.get());
  EXPECT_EQ(RCGetSystemPartitionExtrasSizeForDevice(nullptr, opts.get(), &size, &desc), 1);
  EXPECT_EQ(size, 100ull << 20);
  EXPECT_EQ(orv::yk::utf8(desc),
            "100 Mb as defined by the value of the SystemFirmwareExtrasSize in the options "
            "dictionary.");
  YkRelease(desc);
  EXPECT_EQ(RCGetSystemPartitionExtrasSizeForDevice(nullptr, opts.get(), &size, nullptr), 1);
  EXPECT_EQ(RCGetSystemPartitionExtrasSizeForDevice(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(PartitionTest, AvailableBytesAndShortfallText) {
  std::filesystem::create_directories(host("/mnt1"));
  uint64_t bytes = 0;
  ASSERT_TRUE(RCGetAvailableBytesOnMount("/mnt1", &bytes));
  struct statvfs sv {};
  ASSERT_EQ(statvfs(host("/mnt1").c_str(), &sv), 0);
  const uint64_t expect = uint64_t{sv.f_bfree} * sv.f_frsize;
  EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(expect), 64.0 * (1 << 20));
  EXPECT_FALSE(RCGetAvailableBytesOnMount(nullptr, &bytes));
  EXPECT_FALSE(RCGetAvailableBytesOnMount("/mnt1", nullptr));
  EXPECT_FALSE(RCGetAvailableBytesOnMount("/nowhere", &bytes));

  auto text = adopt(RCCreateSizeCalculationDescriptionString(40, 900, 82, 700, 100, 18, 50, 910,
                                                             YKSTR("the firmware")));
  const std::string s = orv::yk::utf8(text.get());
  EXPECT_EQ(
      s.rfind("There's not enough room to resize the system partition. Need 40 more Mb. \n", 0),
      0u);
  EXPECT_NE(s.find("     Firmware            =       82 Mb = the firmware \n"), std::string::npos);
  EXPECT_NE(s.find("     System Partition    =      900 Mb = 700 Mb for the system image + 100 "
                   "Mb for the system padding + 82 Mb for the firmware + 18 Mb for a cushion\n"),
            std::string::npos);
  EXPECT_NE(s.find("     Total Required size =      950 Mb   \n"), std::string::npos);
  EXPECT_NE(s.find("     Space Needed        =       40 MB   \n"), std::string::npos);
}

TEST_F(PartitionTest, MissingUuidTakesTenDeviceSeconds) {
  orv_time_scale_set(200);
  // The driver's service of class "Vomo" holds the view and its partitions.
  write("/registry.plist",
        lt::registry_xml({}, 0,
                         "<dict><key>class</key><string>Vomo</string><key>children</key><array>"
                         "<dict><key>class</key><string>RgMedia</string><key>name</key>"
                         "<string>System</string><key>properties</key><dict><key>BSD Name"
                         "</key><string>disk0s1s1</string><key>UUID</key><string>AB</string>"
                         "</dict></dict></array></dict>"));
  const int64_t start = orv_monotonic_ns();
  char name[64] = {};
  EXPECT_EQ(get_bsd_device_with_uuid("01234567-89AB-CDEF-0123-456789ABCDEF", name, sizeof name), 1);
  const int64_t elapsed = orv_monotonic_ns() - start;
  EXPECT_GE(elapsed, 10'000'000'000ll);
  EXPECT_LT(elapsed, 30'000'000'000ll);
  EXPECT_TRUE(Logged("10 - Waiting for device with matching UUID..."));
  EXPECT_FALSE(Logged("11 - Waiting"));
  // A UUID that is there is found at once.
  lt::messages().clear();
  EXPECT_EQ(get_bsd_device_with_uuid("ab", name, sizeof name), 0) << lt::messages();
  EXPECT_STREQ(name, "disk0s1s1");
  orv_time_scale_set(1);
}

TEST_F(PartitionTest, HooksAndTheUnmountFlag) {
  unmount_all_partitions_when_resizing(false);
  EXPECT_TRUE(Logged("Disabling unmounting when resizing.\n"));
  unmount_all_partitions_when_resizing(true);
  EXPECT_TRUE(Logged("Enabling unmounting when resizing.\n"));
  set_partition_logging_function(nullptr);
  _partition_log("dropped");
  lt::install_hooks();
  EXPECT_FALSE(Logged("dropped"));
  static std::string out;
  set_partition_execution_logging_function([](const char* b, size_t n) { out.append(b, n); });
  _partition_execution_log("abc", 3, nullptr);
  EXPECT_EQ(out, "abc");
  set_partition_execution_logging_function(nullptr);
  _partition_execution_log("def", 3, nullptr);
  EXPECT_EQ(out, "abc");
}

TEST_F(PartitionTest, ClearsTheVomoKeyLocker) {
  write("/effaceable-lockers.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>lockers</key><dict>"
        "<key>Vomo</key><data>AAEC</data></dict></dict></plist>\n");
  write("/registry.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array><dict>"
        "<key>class</key><string>TavixEffaceableStorage</string></dict></array></dict></plist>\n");
  const uint64_t tag = 0x566F6D6Full;  // "Vomo"
  EXPECT_EQ(clear_VomoKey_effaceable_storage(tag), 0);
  EXPECT_EQ(clear_VomoKey_effaceable_storage(tag), 2);
  write("/registry.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array/></dict>"
        "</plist>\n");
  EXPECT_EQ(clear_VomoKey_effaceable_storage(tag), 6);
}

}  // namespace
