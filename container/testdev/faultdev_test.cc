/*
 * Checks the fault-injecting device by stacking it on a memory disk and driving it through the
 * device calls. Each test sets rules on the shared plan, issues reads, writes and barriers in a
 * fixed order, and compares the results. What really reached the medium is then read from the disk
 * directly, bypassing the plan and its counters. Rules go by call number, so adding or moving a
 * device call in a test shifts which call a rule hits.
 */
#include "container/testdev/faultdev.h"

#include <gtest/gtest.h>

#include <vector>

#include "container/testdev/memdev.h"

namespace {

using velk_testdev::FaultPlan;
using velk_testdev::MemDisk;
using velk_testdev::WrapFaulty;

// googletest builds a new fixture for each test, so the disk starts zeroed and the plan's counters
// start at 0.
struct FaultDev : testing::Test {
  std::shared_ptr<MemDisk> disk = MemDisk::Create(32);
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  dev_handle_t* dev = nullptr;
  std::vector<uint8_t> a = std::vector<uint8_t>(4 * 4096, 0xaa);
  std::vector<uint8_t> buf = std::vector<uint8_t>(4 * 4096, 0);
  void SetUp() override { dev = WrapFaulty(disk->Open(O_RDWR), plan); }
  // Closes the inner handle too, so the tests never close it themselves.
  void TearDown() override { EXPECT_EQ(dev_close(dev), 0); }
};

TEST_F(FaultDev, PassesEverythingThroughWithoutRules) {
  EXPECT_EQ(dev_block_size(dev), 4096u);
  EXPECT_EQ(dev_block_count(dev), 32u);
  EXPECT_EQ(dev_write(dev, 28, 4, a.data(), nullptr), 0);
  EXPECT_EQ(dev_read(dev, 28, 4, buf.data(), nullptr), 0);
  EXPECT_EQ(buf, a);
  // Blocks 29 to 32 are asked for, but the last one is 31.
  EXPECT_EQ(dev_read(dev, 29, 4, buf.data(), nullptr), 6);
  EXPECT_EQ(dev_barrier(dev, 0), 0);
  EXPECT_EQ(dev_set_block_size(dev, 8192), 0);
  // 32 blocks of 4096 bytes make 16 of 8192.
  EXPECT_EQ(dev_block_count(dev), 16u);
  EXPECT_EQ(plan->reads(), 1u);  // the out-of-range read is not counted
  EXPECT_EQ(plan->writes(), 1u);
  EXPECT_EQ(plan->faults(), 0u);
}

TEST_F(FaultDev, FailsTheNthCallOfEachKind) {
  plan->FailWrite(2, 28);
  plan->FailRead(3);
  plan->FailBarrier(1, 5);
  EXPECT_EQ(dev_write(dev, 0, 1, a.data(), nullptr), 0);
  EXPECT_EQ(dev_write(dev, 1, 1, a.data(), nullptr), 28);
  EXPECT_EQ(dev_write(dev, 2, 1, a.data(), nullptr), 0);
  EXPECT_EQ(dev_barrier(dev, 1), 5);
  // Writes 1 and 3 got through and are still waiting for a barrier; write 2 was stopped by its
  // rule.
  EXPECT_EQ(disk->volatile_writes(), 2u);  // the failed barrier reached nothing
  EXPECT_EQ(dev_barrier(dev, 1), 0);
  EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), 0);
  EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), 0);
  EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), 5);
  EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), 0);
  // The failed write never reached the disk.
  uint8_t b = 1;
  disk->ReadBytes(4096, &b, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(plan->faults(), 3u);
}

TEST_F(FaultDev, StickyFailureFromNthOn) {
  plan->FailRead(2, 5, true);
  EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), 0);
  // These are reads 2 to 6, all caught by the one sticky rule.
  for (int i = 0; i < 5; i++) EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), 5);
  plan->Clear();
  EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), 0);
}

TEST_F(FaultDev, ShortWriteTearsAndShortReadFillsPart) {
  plan->ShortWrite(1, 1);
  EXPECT_EQ(dev_write(dev, 4, 3, a.data(), nullptr), 5);
  std::vector<uint8_t> blk(4096);
  disk->ReadBytes(4 * 4096, blk.data(), 4096);
  EXPECT_EQ(blk[0], 0xaa);
  disk->ReadBytes(5 * 4096, blk.data(), 4096);
  EXPECT_EQ(blk[0], 0);  // the rest was never written
  // ReadBytes does not pass through the plan, so the next dev_read is still read number 1.
  plan->ShortRead(1, 0);
  std::fill(buf.begin(), buf.end(), 0x11);
  EXPECT_EQ(dev_read(dev, 4, 2, buf.data(), nullptr), 5);
  EXPECT_EQ(buf[0], 0x11);  // nothing transferred
}

TEST_F(FaultDev, FlipsBitsOnReadOnly) {
  ASSERT_EQ(dev_write(dev, 3, 1, a.data(), nullptr), 0);
  plan->FlipBitOnRead(3 * 4096 + 17, 0);
  ASSERT_EQ(dev_read(dev, 2, 2, buf.data(), nullptr), 0);
  // The read starts at block 2, so block 3 begins 4096 bytes into the buffer; flipping bit 0 turns
  // 0xaa into 0xab.
  EXPECT_EQ(buf[4096 + 17], 0xab);
  EXPECT_EQ(buf[4096 + 16], 0xaa);
  uint8_t b;
  disk->ReadBytes(3 * 4096 + 17, &b, 1);
  EXPECT_EQ(b, 0xaa);  // the medium is unchanged
  ASSERT_EQ(dev_read(dev, 0, 2, buf.data(), nullptr), 0);
  EXPECT_EQ(plan->faults(), 1u);  // reads not covering the byte are clean
}

TEST_F(FaultDev, PowerCutAtWriteLosesTheRest) {
  plan->CutPowerAtWrite(3);
  EXPECT_EQ(dev_write(dev, 0, 1, a.data(), nullptr), 0);
  EXPECT_EQ(dev_barrier(dev, 0), 0);
  EXPECT_EQ(dev_write(dev, 1, 1, a.data(), nullptr), 0);
  EXPECT_EQ(dev_write(dev, 2, 1, a.data(), nullptr), 5);
  EXPECT_EQ(dev_barrier(dev, 0), 5);
  EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), 5);
  // The plan only makes calls fail; dropping the volatile writes is the disk's part. Write 2 is
  // lost because the barrier after it failed before reaching the disk.
  auto after = disk->PowerCut();
  uint8_t b0, b1, b2;
  after->ReadBytes(0, &b0, 1);
  after->ReadBytes(4096, &b1, 1);
  after->ReadBytes(8192, &b2, 1);
  EXPECT_EQ(b0, 0xaa);  // before the barrier
  EXPECT_EQ(b1, 0);     // volatile when power went
  EXPECT_EQ(b2, 0);     // never written
}

}  // namespace
