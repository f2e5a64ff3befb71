// The logical-volume description from registry entries, and the helpers beside it.
#include "imaging/restore/logical_volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/base/testing/temp_root.h"
#include "platform/media/medium.h"
#include "platform/media/partition_map.h"

namespace orv::blockcast {
namespace {

// SetUp runs anew before each test: disk4 is a volume of group G-1 with the members disk2s1 and
// disk3s2, and disk5 is a volume whose group no entry belongs to. The tests rely on these exact
// names and figures.
class LogicalVolumeTest : public orv::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The directory has to exist before MakeDisk runs, because fopen creates the image file but
    // not its parent.
    std::filesystem::create_directories(orv::path("/dev"));
    // disk2: the fast member with a marked recovery after it; disk3: a bigger slow member.
    MakeDisk(2, {{"Tavix_KFS", 8192, 0}, {"Tavix_Boot", 2048, kRecoveryMarkBit}});
    // The member sits second here, so its size must come from its own map entry, 16384, and not
    // from the first partition's 1024.
    MakeDisk(3, {{"Tavix_HFS", 1024, 0}, {"Tavix_KFS", 16384, 0}});
    write("/registry.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
<dict><key>class</key><string>RgMedia</string><key>name</key><string>lv</string>
<key>properties</key><dict><key>BSD Name</key><string>disk4</string>
<key>LV UUID</key><string>LV-1</string><key>LV Group</key><string>G-1</string></dict></dict>
<dict><key>class</key><string>RgMedia</string><key>name</key><string>pv1</string>
<key>properties</key><dict><key>BSD Name</key><string>disk2s1</string>
<key>PV UUID</key><string>PV-A</string><key>PV Group</key><string>G-1</string>
<key>PV Throughput</key><integer>0</integer><key>PV Seek</key><integer>0</integer></dict></dict>
<dict><key>class</key><string>RgMedia</string><key>name</key><string>pv2</string>
<key>properties</key><dict><key>BSD Name</key><string>disk3s2</string>
<key>PV UUID</key><string>PV-B</string><key>PV Group</key><string>G-1</string>
<key>PV Throughput</key><integer>7</integer><key>PV Seek</key><integer>3</integer></dict></dict>
<dict><key>class</key><string>RgMedia</string><key>name</key><string>lonely</string>
<key>properties</key><dict><key>BSD Name</key><string>disk5</string>
<key>LV UUID</key><string>LV-2</string><key>LV Group</key><string>G-none</string></dict></dict>
</array></dict></plist>
)");
  }
  // One partition to lay out. The size is in sectors and the status goes into the map unchanged;
  // the start is left out because MakeDisk works it out.
  struct P {
    const char* type;
    uint64_t size, status;
  };
  // Makes an image of 131072 sectors (64 MiB) and writes a GPT map into it. Partitions lie end to
  // end from sector 2048, so on disk2 the first covers 2048 to 10239 and the second starts at
  // 10240. Their order must match the slice numbers in the registry entries.
  void MakeDisk(int n, std::initializer_list<P> parts) {
    const std::string node = "/dev/disk" + std::to_string(n);
    FILE* f = fopen(orv::path(node).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), off_t(64 * 2048) * 512), 0);
    fclose(f);
    media::MediumRef m;
    ASSERT_EQ(media::XwMediaCreateWithPath(node, media::OpenOptions{true, false}, &m), ORV_OK);
    media::PartitionMap map = media::NewGptMap(64 * 2048);
    uint64_t at = 2048;
    for (const P& p : parts) {
      media::Partition q;
      q.type = p.type;
      q.offset = at;
      q.size = p.size;
      q.status = p.status;
      at += p.size;
      map.partitions.push_back(q);
    }
    ASSERT_EQ(media::XwYkWriteMedia(*m, map), ORV_OK);
  }
  static std::string Str(YkDictionaryRef d, const char* k) {
    return yk::utf8(yk::get_string(d, k));
  }
  // Starts from -1, which no expected figure equals, so a number that was not read cannot pass for
  // a real one.
  static int64_t Num(YkDictionaryRef d, const char* k) {
    int64_t v = -1;
    YkNumberGetValue(yk::get_number(d, k), kYkNumberSInt64Type, &v);
    return v;
  }
};

// The description lists every member with its size from its disk's map; the member in front
// of a marked recovery partition is the chosen one; the fast member wins the first name.
TEST_F(LogicalVolumeTest, DescriptionFromTheRegistry) {
  // The mark alone makes disk2s1 the chosen one: the partition behind it has 2048 sectors, far
  // below kRecoveryPVSectors. Members are checked by index, so their order must stay that of the
  // registry.
  yk::Ref<YkDictionaryRef> d;
  std::string chosen;
  ASSERT_EQ(CopyLogicalVolumeInfo("disk4", &d, &chosen, false), 0);
  EXPECT_EQ(Str(d.get(), "LVUUID"), "LV-1");
  YkArrayRef pvs = yk::get_array(d.get(), "PV Array");
  ASSERT_EQ(YkArrayGetCount(pvs), 2);
  YkDictionaryRef a = yk::as_dict(YkArrayGetValueAtIndex(pvs, 0));
  YkDictionaryRef b = yk::as_dict(YkArrayGetValueAtIndex(pvs, 1));
  EXPECT_EQ(Str(a, "PV UUID"), "PV-A");
  EXPECT_EQ(Str(a, "PV BSDName"), "disk2s1");
  EXPECT_EQ(Num(a, "PV Size"), 8192);
  EXPECT_EQ(Num(b, "PV Size"), 16384);
  EXPECT_EQ(Num(b, "PV Throughput"), 7);
  EXPECT_EQ(Num(b, "PV Seek"), 3);
  EXPECT_EQ(chosen, "disk2s1");
  // disk3s2 is the biggest (10), disk2s1 fast and without seek cost (20).
  EXPECT_EQ(CopyFirstPhysicalVolumeName(d.get()), "disk2s1");
  // PV-A is both first in the registry and the chosen one, so PV-B is not reached. The count of 1
  // also shows that the earlier description in d is replaced.
  ASSERT_EQ(CopyLogicalVolumeInfo("disk4", &d, &chosen, true), 0);
  EXPECT_EQ(YkArrayGetCount(yk::get_array(d.get(), "PV Array")), 1);  // stopped at the chosen
}

// disk2 has an image and a map, but only its slice disk2s1 has a registry entry. disk5 is a
// volume, yet no entry names G-none as its "PV Group". Neither refusal may leave a description in
// d.
TEST_F(LogicalVolumeTest, RefusedDevices) {
  yk::Ref<YkDictionaryRef> d;
  std::string chosen;
  EXPECT_EQ(CopyLogicalVolumeInfo("disk2", &d, &chosen, false), ORV_ENOTSUP);  // not a volume
  EXPECT_EQ(CopyLogicalVolumeInfo("disk5", &d, &chosen, false), ORV_EINVAL);   // no members
  EXPECT_FALSE(d);
}

// Case by case: sizes 5 and 9 score 0 and 10, so b wins. With equal sizes a gets 10 for being
// first and b gets 10 for throughput 0, and the tie goes to a. In the third, a has 10 for size but
// b has 20 for throughput and seek. An empty array gives an empty name.
TEST(PhysicalVolumeScore, FirstOfHighestScore) {
  auto entry = [](const char* name, int64_t size, int64_t t, int64_t s) {
    auto e = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
    YkDictionarySetValue(e.get(), yk::str("PV BSDName").get(), yk::str(name).get());
    for (auto [k, v] :
         {std::pair<const char*, int64_t>{"PV Size", size}, {"PV Throughput", t}, {"PV Seek", s}}) {
      auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
      YkDictionarySetValue(e.get(), yk::str(k).get(), n.get());
    }
    return e;
  };
  auto desc = [](std::initializer_list<yk::Ref<YkMutableDictionaryRef>> es) {
    auto a = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    for (const auto& e : es) YkArrayAppendValue(a.get(), e.get());
    auto d = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
    YkDictionarySetValue(d.get(), yk::str("PV Array").get(), a.get());
    return d;
  };
  EXPECT_EQ(CopyFirstPhysicalVolumeName(desc({entry("a", 5, 1, 1), entry("b", 9, 1, 1)}).get()),
            "b");
  EXPECT_EQ(CopyFirstPhysicalVolumeName(desc({entry("a", 9, 1, 1), entry("b", 9, 0, 1)}).get()),
            "a");
  EXPECT_EQ(CopyFirstPhysicalVolumeName(desc({entry("a", 9, 1, 1), entry("b", 1, 0, 0)}).get()),
            "b");
  EXPECT_EQ(CopyFirstPhysicalVolumeName(desc({}).get()), "");
}

// The two HFS names differ but count as equal under GPT, so a plain string comparison would fail.
// The rows pin the match to the whole last path component: a file inside the folder or a name one
// letter longer does not match.
TEST(PartitionHelpers, TypesAndRecoveryBootFile) {
  EXPECT_TRUE(PartitionTypesEqual("Tavix_HFS", "Tavix_HFSX", media::kSchemeGPT));
  EXPECT_FALSE(PartitionTypesEqual("Tavix_HFS", "Tavix_Boot", media::kSchemeGPT));
  struct {
    const char* path;
    bool skip;
  } rows[] = {{"/Volumes/R/com.tavix.recovery.boot", true},
              {"com.tavix.recovery.boot", true},
              {"/Volumes/R/com.tavix.recovery.boot/boot.efi", false},
              {"/Volumes/R/com.tavix.recovery.boots", false},
              {"/x/com.tavix.recovery", false}};
  for (const auto& r : rows) EXPECT_EQ(IsRecoveryBootFile(r.path), r.skip) << r.path;
}

}  // namespace
}  // namespace orv::blockcast
