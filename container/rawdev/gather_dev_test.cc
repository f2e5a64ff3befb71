// The write-gathering device over a memory disk behind a fault device that counts the
// transfers reaching it.
#include "container/rawdev/gather_dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "container/testdev/faultdev.h"
#include "container/testdev/memdev.h"

namespace {

// The fixture gathers up to 64 KiB, so a run holds 16 of these blocks and a write of 8 is half a
// run. The write counts in the tests rest on both numbers.
constexpr uint32_t kBs = 4096;

// gtest builds a new fixture for each test, so the counters start at zero. The plan sits below the
// gatherer and counts what leaves it, not what a test writes.
struct Gather : testing::Test {
  std::shared_ptr<velk_testdev::MemDisk> disk = velk_testdev::MemDisk::Create(1024);
  std::shared_ptr<velk_testdev::FaultPlan> plan = std::make_shared<velk_testdev::FaultPlan>();
  dev_handle_t* dev = nullptr;

  void SetUp() override {
    ASSERT_EQ(gather_dev_wrap(velk_testdev::WrapFaulty(disk->Open(O_RDWR), plan), 64 * 1024, &dev),
              0);
  }
  void TearDown() override {
    // A test that closes the device itself must set dev to null, or it would be closed twice here.
    if (dev) dev_close(dev);
  }
  std::vector<uint8_t> block(uint8_t fill) { return std::vector<uint8_t>(kBs, fill); }
  uint8_t first_byte(uint64_t addr) {
    // The 0xEE fill makes a read that leaves the buffer untouched differ from a block of zeros. A
    // read of the pending run also sends it, so tests check write counts before calling this.
    std::vector<uint8_t> b(kBs, 0xEE);
    EXPECT_EQ(dev_read(dev, addr, 1, b.data(), nullptr), 0);
    return b[0];
  }
};

TEST_F(Gather, ConsecutiveWritesReachTheDeviceAsOneRun) {
  // Fills start at 1 because a block never written reads as 0.
  for (uint8_t i = 0; i < 5; i++)
    ASSERT_EQ(dev_write(dev, 10 + i, 1, block(i + 1).data(), nullptr), 0);
  EXPECT_EQ(plan->writes(), 0u);
  EXPECT_EQ(gather_dev_flush(dev), 0);
  EXPECT_EQ(plan->writes(), 1u);
  for (uint8_t i = 0; i < 5; i++) EXPECT_EQ(first_byte(10 + i), i + 1);
}

TEST_F(Gather, ReadOfTheRunSeesItAndOtherReadsLeaveIt) {
  ASSERT_EQ(dev_write(dev, 20, 1, block(7).data(), nullptr), 0);
  ASSERT_EQ(dev_write(dev, 21, 1, block(8).data(), nullptr), 0);
  EXPECT_EQ(first_byte(30), 0);  // outside the run: nothing sent
  EXPECT_EQ(plan->writes(), 0u);
  // Block 21 lies in the pending run 20 to 21, so this read sends both blocks in one write.
  EXPECT_EQ(first_byte(21), 8);
  EXPECT_EQ(plan->writes(), 1u);
}

TEST_F(Gather, AWriteElsewhereOrOverTheRunSendsItFirst) {
  ASSERT_EQ(dev_write(dev, 5, 1, block(1).data(), nullptr), 0);
  // Only block 6 would continue the run, so block 5 goes out and block 9 starts a new run.
  ASSERT_EQ(dev_write(dev, 9, 1, block(2).data(), nullptr), 0);
  EXPECT_EQ(plan->writes(), 1u);
  ASSERT_EQ(dev_write(dev, 9, 1, block(3).data(), nullptr), 0);  // the same block again
  EXPECT_EQ(plan->writes(), 2u);
  EXPECT_EQ(first_byte(9), 3);
  EXPECT_EQ(first_byte(5), 1);
}

TEST_F(Gather, LargeWritesAndFullRunsGoStraightThrough) {
  std::vector<uint8_t> big(8 * kBs, 4);  // half the run's size
  ASSERT_EQ(dev_write(dev, 100, 8, big.data(), nullptr), 0);
  EXPECT_EQ(plan->writes(), 1u);
  // Blocks 200 to 215 go out as the second write; 216 stays pending until the flush makes the
  // third.
  for (uint64_t i = 0; i < 17; i++)
    ASSERT_EQ(dev_write(dev, 200 + i, 1, block(5).data(), nullptr), 0);
  EXPECT_EQ(plan->writes(), 2u);  // the first 16 blocks filled the run
  EXPECT_EQ(gather_dev_flush(dev), 0);
  EXPECT_EQ(plan->writes(), 3u);
  EXPECT_EQ(first_byte(216), 5);
}

TEST_F(Gather, ABarrierMakesTheRunDurable) {
  ASSERT_EQ(dev_write(dev, 40, 1, block(9).data(), nullptr), 0);
  ASSERT_EQ(dev_barrier(dev, 0), 0);
  EXPECT_EQ(plan->writes(), 1u);
  EXPECT_EQ(plan->barriers(), 1u);
  ASSERT_EQ(dev_write(dev, 41, 1, block(6).data(), nullptr), 0);
  // Block 41 is still held by the gatherer here, and the new handle reads the disk without passing
  // through it.
  auto after = disk->PowerCut();
  dev_handle_t* again = after->Open(O_RDWR);
  std::vector<uint8_t> b(kBs);
  ASSERT_EQ(dev_read(again, 40, 1, b.data(), nullptr), 0);
  EXPECT_EQ(b[0], 9);
  ASSERT_EQ(dev_read(again, 41, 1, b.data(), nullptr), 0);
  EXPECT_EQ(b[0], 0);  // written after the barrier: not durable
  dev_close(again);
}

TEST_F(Gather, ALostRunFailsEveryLaterWriteAndBarrier) {
  plan->FailWrite(1);
  // This write succeeds because it is only copied into the run; the failure shows when the barrier
  // sends it.
  ASSERT_EQ(dev_write(dev, 50, 1, block(1).data(), nullptr), 0);
  EXPECT_EQ(dev_barrier(dev, 0), 5);
  EXPECT_EQ(plan->barriers(), 0u);  // nothing was ordered after the lost write
  EXPECT_EQ(dev_write(dev, 51, 1, block(2).data(), nullptr), 5);
  EXPECT_EQ(dev_barrier(dev, 1), 5);
  EXPECT_EQ(gather_dev_flush(dev), 5);
}

TEST_F(Gather, OutOfRangeWritesAreRefusedAtOnce) {
  EXPECT_EQ(dev_write(dev, 1024, 1, block(1).data(), nullptr), 6);
  // The last block is 1023, so two blocks from there end one past the device. The flush then shows
  // that a refused write leaves no lasting error.
  EXPECT_EQ(dev_write(dev, 1023, 2, std::vector<uint8_t>(2 * kBs).data(), nullptr), 6);
  EXPECT_EQ(gather_dev_flush(dev), 0);
}

TEST_F(Gather, CloseSendsTheRun) {
  ASSERT_EQ(dev_write(dev, 60, 1, block(3).data(), nullptr), 0);
  EXPECT_EQ(dev_close(dev), 0);
  dev = nullptr;
  EXPECT_EQ(plan->writes(), 1u);
  dev_handle_t* again = disk->Open(O_RDWR);
  std::vector<uint8_t> b(kBs);
  ASSERT_EQ(dev_read(again, 60, 1, b.data(), nullptr), 0);
  EXPECT_EQ(b[0], 3);
  dev_close(again);
}

}  // namespace
