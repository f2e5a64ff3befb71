// Copy instructions built from block tables.
#include <gtest/gtest.h>
#include <string.h>

#include "imaging/restore/restore.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/medium.h"

namespace orv::blockcast {
namespace {

using media::CopyInstruction;

struct Chunk {
  uint32_t type;
  uint64_t first, count;
};

std::vector<uint8_t> Table(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> t(204 + 40 * chunks.size(), 0);
  uint32_t n = uint32_t(chunks.size());
  memcpy(t.data() + 200, &n, 4);
  for (size_t i = 0; i < chunks.size(); i++) {
    uint8_t* e = t.data() + 204 + 40 * i;
    memcpy(e, &chunks[i].type, 4);
    memcpy(e + 8, &chunks[i].first, 8);
    memcpy(e + 16, &chunks[i].count, 8);
  }
  return t;
}

media::MediumRef Blank(uint64_t sectors) {
  media::MediumOps ops;
  ops.sector_count = sectors;
  ops.read = [](uint64_t, uint64_t, void*) { return 0; };
  ops.write = [](uint64_t, uint64_t, const void*) { return 0; };
  media::MediumRef m;
  media::XwMediaCreate(ops, &m);
  return m;
}

std::vector<CopyInstruction> Build(const std::vector<Chunk>& c, uint64_t split_offset = 0,
                                   media::MediumRef split = nullptr, uint64_t tidemark = 0,
                                   bool verify_block = false) {
  auto src = Blank(100000), dst = Blank(100000);
  auto t = Table(c);
  std::vector<CopyInstruction> out;
  EXPECT_EQ(BuildTableInstructions(t.data(), t.size(), src, dst, split, split_offset, 0, 0,
                                   tidemark, verify_block, false, &out),
            0);
  return out;
}

TEST(CopyInstructions, MergingZeroRunsAndHoles) {
  // Two adjacent compressed chunks of the same code give one instruction.
  auto a = Build({{0x80000005, 0, 100}, {0x80000005, 100, 50}, {0xFFFFFFFF, 150, 0}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code, media::kInstrCopy);
  EXPECT_EQ(a[0].block_count, 150u);
  // A zero chunk between two data chunks gives three instructions.
  auto b = Build({{1, 0, 10}, {0, 10, 10}, {0x80000005, 20, 10}});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].code, media::kInstrCopy);
  EXPECT_EQ(b[1].code, media::kInstrZero);
  EXPECT_EQ(b[2].code, media::kInstrCopy);
  // An ignored chunk leaves a hole and no instruction; comments are skipped.
  auto c = Build({{1, 0, 10}, {2, 10, 10}, {0x7FFFFFFE, 20, 0}, {1, 20, 10}});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].source_offset, 20u);
  EXPECT_EQ(c[1].target_offset, 20u);
}

TEST(CopyInstructions, SplitOffsetCutsAChunkOntoTheSplitMedium) {
  auto split = Blank(1000);
  auto out = Build({{1, 0, 100}, {1, 100, 100}}, 150, split);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].block_count, 150u);
  EXPECT_NE(out[0].target, split);
  EXPECT_EQ(out[1].source_offset, 150u);
  EXPECT_EQ(out[1].target_offset, 0u);
  EXPECT_EQ(out[1].block_count, 50u);
  EXPECT_EQ(out[1].target, split);
}

TEST(CopyInstructions, TidemarkMovesLaterDataAndVerifyStopsThere) {
  // Data beyond the tidemark follows the last run below it with no gap.
  auto out = Build({{1, 0, 100}, {0x80000005, 500, 10}}, 0, nullptr, 200);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].source_offset, 500u);
  EXPECT_EQ(out[1].target_offset, 100u);
  // A verify-only pass with the block checksum reads nothing beyond the tidemark.
  auto v = Build({{1, 0, 100}, {0x80000005, 500, 10}}, 0, nullptr, 200, true);
  ASSERT_EQ(v.size(), 1u);
}

TEST(CopyInstructions, TablesThatLieAreRefused) {
  auto src = Blank(1000), dst = Blank(50);
  std::vector<CopyInstruction> out;
  auto t = Table({{1, 0, 10}});
  uint32_t n = 2;  // count past the table
  memcpy(t.data() + 200, &n, 4);
  EXPECT_EQ(BuildTableInstructions(t.data(), t.size(), src, dst, nullptr, 0, 0, 0, 0, false,
                                   false, &out),
            22);
  auto big = Table({{1, 0, 100}});  // more than the target holds
  EXPECT_EQ(BuildTableInstructions(big.data(), big.size(), src, dst, nullptr, 0, 0, 0, 0, false,
                                   false, &out),
            28);
}

}  // namespace
}  // namespace orv::blockcast
