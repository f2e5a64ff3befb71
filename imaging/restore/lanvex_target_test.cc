// The verify check of the hidden-target preparation on GPT disk files of a device directory.
#include "imaging/restore/lanvex_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/base/testing/temp_root.h"
#include "platform/media/medium.h"
#include "platform/media/partition_map.h"

namespace orv::blockcast {
namespace {

struct Part {
  const char* type;
  const char* name;
  uint64_t size;
};

class LanvexVerifyTest : public orv::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    std::filesystem::create_directories(orv::path("/dev"));
  }
  // Disk N as a 64 MiB file with these partitions one after another from sector 2048.
  void MakeDisk(int n, const std::vector<Part>& parts, bool gpt = true) {
    const std::string node = "/dev/disk" + std::to_string(n);
    FILE* f = fopen(orv::path(node).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), off_t(kSectors) * 512), 0);
    fclose(f);
    if (parts.empty()) return;
    media::MediumRef m;
    ASSERT_EQ(media::XwMediaCreateWithPath(node, media::OpenOptions{true, false}, &m), ORV_OK);
    media::PartitionMap map = media::NewGptMap(kSectors);
    if (!gpt) map.scheme = "MBR";
    uint64_t at = 2048;
    for (const Part& p : parts) {
      media::Partition q;
      q.type = p.type;
      q.name = p.name;
      q.offset = at;
      q.size = p.size;
      at += p.size;
      map.partitions.push_back(q);
    }
    ASSERT_EQ(media::XwYkWriteMedia(*m, map), ORV_OK);
  }
  void WriteSector(int n, uint64_t sector, const char* text) {
    media::MediumRef m;
    ASSERT_EQ(media::XwMediaCreateWithPath("/dev/disk" + std::to_string(n),
                                           media::OpenOptions{true, false}, &m),
              ORV_OK);
    std::vector<uint8_t> s(512, 0);
    memcpy(s.data(), text, strlen(text));
    ASSERT_EQ(m->write(sector, 1, s.data()), ORV_OK);
  }
  // A pending recovery pass of `sectors` sectors (a range of a disk file of its own).
  void Pending(uint64_t sectors) {
    MakeDisk(9, {});
    media::MediumRef whole;
    ASSERT_EQ(media::XwMediaCreateWithPath("/dev/disk9", media::OpenOptions{}, &whole), ORV_OK);
    ASSERT_EQ(media::XwMediaCreateWithSubRange(whole, 0, sectors, &c_.pending_pass_media), ORV_OK);
  }
  int Verify(const char* target, const char* recovery_target = "") {
    snprintf(c_.target_device, sizeof c_.target_device, "/dev/%s", target);
    snprintf(c_.target_device_name, sizeof c_.target_device_name, "%s", target);
    snprintf(c_.recovery_target_device_name, sizeof c_.recovery_target_device_name, "%s",
             recovery_target);
    c_.verify_only = 1;
    return PrepareLanvexTarget(&c_);
  }
  static constexpr uint64_t kSectors = 64 * 2048;
  BlockcastContext c_{};
};

// The target's disk must carry a GPT, and the target must be one of its partitions.
TEST_F(LanvexVerifyTest, MapAndTargetLookUps) {
  MakeDisk(2, {});
  EXPECT_EQ(Verify("disk2s1"), -2);  // no map at all
  MakeDisk(3, {{"Tavix_HFS", "A", 4096}}, false);
  EXPECT_EQ(Verify("disk3s1"), -3);
  MakeDisk(4, {{"Tavix_HFS", "A", 4096}});
  EXPECT_EQ(Verify("disk4s2"), ORV_EINVAL);  // no partition 2
  EXPECT_EQ(Verify("disk4s1"), 0);           // nothing pending: nothing to compare
  c_.verify_only = 0;
  snprintf(c_.target_device, sizeof c_.target_device, "/dev/disk4s1");
  EXPECT_EQ(PrepareLanvexTarget(&c_), ORV_ENOTSUP);  // no layer takes a conversion
}

// A plain target: the recovery target partition must have the pending recovery's size.
TEST_F(LanvexVerifyTest, RecoveryTargetSize) {
  MakeDisk(2, {{"Tavix_HFS", "Data", 8192},
               {"Tavix_Boot", "Recovery HD", 4096},
               {"Tavix_Boot", "Other", 4097}});
  Pending(4096);
  EXPECT_EQ(Verify("disk2s1", "disk2s2"), 0);
  EXPECT_EQ(Verify("disk2s1", "disk2s3"), -7);  // one sector more
  EXPECT_EQ(Verify("disk2s1", "disk2s7"), ORV_ENOENT);
}

// A logical-volume member target: without a header partition the third partition after it
// holds the recovery; behind a header partition the record is read and checked.
TEST_F(LanvexVerifyTest, MemberTargets) {
  MakeDisk(2, {{"Tavix_KFS", "Member", 8192},
               {"Tavix_HFS", "B", 2048},
               {"Tavix_HFS", "C", 2048},
               {"Tavix_Boot", "Recovery HD", 4096}});
  Pending(4096);
  EXPECT_EQ(Verify("disk2s1"), 0);
  Pending(4095);
  EXPECT_EQ(Verify("disk2s1"), -7);
  MakeDisk(5, {{"Tavix_KFS", "LX Header", 16}, {"Tavix_KFS", "Member", 8192}});
  EXPECT_EQ(Verify("disk5s2"), -6);  // no record
  WriteSector(5, 2048, "HDRP");
  EXPECT_EQ(Verify("disk5s2"), -6);  // the header partition is not what the layer sizes
}

}  // namespace
}  // namespace orv::blockcast
