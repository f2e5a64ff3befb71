// Changing one partition's type and size in place on a GPT disk file of a device directory.
#include "imaging/restore/partition_edit.h"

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

class RetypeTest : public orv::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(orv::path("/dev"));
    const std::string host = orv::path("/dev/rdisk5");
    FILE* f = fopen(host.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), off_t(kSectors) * 512), 0);
    fclose(f);
    media::MediumRef m;
    ASSERT_EQ(media::XwMediaCreateWithPath("/dev/rdisk5", media::OpenOptions{true, false}, &m),
              ORV_OK);
    media::PartitionMap map = media::NewGptMap(kSectors);
    media::Partition a;
    a.type = "Tavix_HFS";
    a.offset = 2048;
    a.size = 200 * 2048;
    media::Partition b = a;
    b.offset = a.offset + a.size;
    b.size = 300 * 2048;  // up to 502 MiB of the 512
    map.partitions = {a, b};
    ASSERT_EQ(media::XwYkWriteMedia(*m, map), ORV_OK);
  }

  media::PartitionMap Read() {
    media::MediumRef m;
    media::PartitionMap map;
    EXPECT_EQ(media::XwMediaCreateWithPath("/dev/rdisk5", media::OpenOptions{}, &m), ORV_OK);
    EXPECT_EQ(media::XwYkReadMedia(*m, &map), ORV_OK);
    return map;
  }

  static constexpr uint64_t kSectors = 512ull * 2048;  // 512 MiB
};

TEST_F(RetypeTest, TypesAndSizesTable) {
  struct Case {
    const char* type;
    uint64_t size;
    int want_rc;
    const char* want_type;
    uint64_t want_size;
  } cases[] = {
      {nullptr, 0, 0, "Tavix_HFS", 200 * 2048},       // nothing changes
      {"Tavix_HFSX", 0, 0, "Tavix_HFS", 200 * 2048},  // one type for both on GPT
      {"Tavix_Velk", 50 * 2048, 0, "Tavix_Velk", 50 * 2048},
      // A loader partition keeps its loader's room behind the size asked for.
      {"Tavix_Kipa", 40 * 2048, 0, "Tavix_Kipa", 40 * 2048 + kLoaderReserveSectors},
      // More than the room before the next partition cannot be granted.
      {"Tavix_Kipa", 150 * 2048, 9, "Tavix_Kipa", 40 * 2048 + kLoaderReserveSectors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "(none)");
    uint32_t id = 1;
    EXPECT_EQ(RetypePartition("disk5", &id, c.type, c.size), c.want_rc);
    EXPECT_EQ(id, 1u);
    media::PartitionMap map = Read();
    ASSERT_EQ(map.partitions.size(), 2u);
    EXPECT_EQ(map.partitions[0].type, c.want_type);
    EXPECT_EQ(map.partitions[0].size, c.want_size);
    EXPECT_EQ(map.partitions[0].offset, 2048u);
    EXPECT_EQ(map.partitions[1].size, 300u * 2048);
  }
  uint32_t missing = 7;
  EXPECT_EQ(RetypePartition("disk5", &missing, "Tavix_HFS", 0), media::kNoSuchPartition);
  uint32_t id = 2;
  EXPECT_EQ(RetypePartition("disk5", &id, "Microsoft Basic Data", 1000), -206);
  // A shared writer edits the map the same way.
  id = 2;
  EXPECT_EQ(RetypePartition("disk5", &id, "Tavix_Velk", 0, true), 0);
  EXPECT_EQ(Read().partitions[1].type, "Tavix_Velk");
}

}  // namespace
}  // namespace orv::blockcast
