#include "platform/media/io_engine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/media/test_util.h"

namespace orv::media {
namespace {

using testing::MemDisk;
using testing::MemMedium;

std::shared_ptr<MemDisk> Pattern(size_t sectors) {
  auto d = std::make_shared<MemDisk>();
  d->bytes.resize(sectors * kSectorSize);
  uint32_t x = 12345;
  for (auto& b : d->bytes) {
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 16);
  }
  return d;
}

TEST(IOEngine, CopiesZeroesAndChecksumsInInstructionOrder) {
  auto src = Pattern(4096), dst = std::make_shared<MemDisk>();
  dst->bytes.assign(4096 * kSectorSize, 0xEE);
  MediumRef s = MemMedium(src), t = MemMedium(dst);
  JobSetup job;
  job.buffer_size = 64 * 512;  // many pieces per run
  job.buffer_count = 4;
  job.instructions = {{kInstrCopyChecksum, 0, s, 0, t, 1000, kChecksumSHA1},
                      {kInstrZero, 0, nullptr, 1000, t, 500, kChecksumNone},
                      {kInstrCopyChecksum, 1500, s, 1500, t, 2596, kChecksumSHA1}};
  int calls = 0;
  uint32_t last_state = 0;
  std::unique_ptr<IOJob> j;
  ASSERT_EQ(IOJobSetup(job, [&](IOJob&, uint32_t st) { calls++; last_state = st; return 0; }, &j),
            ORV_OK);
  ASSERT_EQ(j->Initiate(), ORV_OK);
  ASSERT_EQ(j->Wait(), ORV_OK);
  EXPECT_EQ(last_state, uint32_t(kJobFinished));
  EXPECT_GE(calls, 2);
  std::vector<uint8_t> want = src->bytes;
  std::fill(want.begin() + 1000 * 512, want.begin() + 1500 * 512, 0);
  EXPECT_EQ(dst->bytes, want);
  // The checksum covers the checksummed runs only, in order.
  std::vector<uint8_t> both(src->bytes.begin(), src->bytes.begin() + 1000 * 512);
  both.insert(both.end(), src->bytes.begin() + 1500 * 512, src->bytes.end());
  uint8_t md[20];
  unsigned int mdlen = 0;
  EVP_Digest(both.data(), both.size(), md, &mdlen, EVP_sha1(), nullptr);
  JobInfo info = j->CopyInfo();
  EXPECT_EQ(info.checksum, std::vector<uint8_t>(md, md + 20));
  EXPECT_EQ(info.processed, 4096u);
}

// Reads of sectors in the "not there yet" set answer ORV_EAGAIN.
MediumRef Patchy(std::shared_ptr<MemDisk> d, std::vector<std::pair<uint64_t, uint64_t>> gaps) {
  MediumOps ops;
  ops.sector_count = d->bytes.size() / kSectorSize;
  ops.read = [d, gaps](uint64_t s, uint64_t n, void* buf) {
    for (auto [a, b] : gaps)
      if (s < b && a < s + n) return int(ORV_EAGAIN);
    memcpy(buf, d->bytes.data() + s * kSectorSize, n * kSectorSize);
    return int(ORV_OK);
  };
  MediumRef m;
  XwMediaCreate(std::move(ops), &m);
  return m;
}

TEST(IOEngine, SkipsComeBackAsInstructionsWhenAllowed) {
  auto src = Pattern(1024), dst = std::make_shared<MemDisk>();
  dst->bytes.assign(2048 * kSectorSize, 0xEE);
  MediumRef s = Patchy(src, {{100, 130}, {600, 601}}), t = MemMedium(dst);
  JobSetup job;
  job.buffer_size = 16 * 512;
  job.buffer_count = 4;
  job.instructions = {{kInstrCopy, 0, s, 1024, t, 512, kChecksumNone},
                      {kInstrCopy, 512, s, 1536, t, 512, kChecksumNone}};
  for (bool allow : {false, true}) {
    job.allow_skips = allow;
    uint64_t seen_skip = 0;
    std::unique_ptr<IOJob> j;
    ASSERT_EQ(IOJobSetup(job, [&](IOJob& jj, uint32_t) {
      seen_skip = std::max(seen_skip, jj.CopyInfo().total_skip_size);
      return 0;
    }, &j), ORV_OK);
    ASSERT_EQ(j->Initiate(), ORV_OK);
    int rc = j->Wait();
    if (!allow) {
      EXPECT_EQ(rc, ORV_EAGAIN);
      continue;
    }
    ASSERT_EQ(rc, ORV_OK);
    JobInfo info = j->CopyInfo();
    // Pieces of 16 sectors: [96, 112), [112, 128), [128, 144) and [592, 608) are skipped.
    EXPECT_EQ(info.total_skip_size, 64u);
    EXPECT_EQ(seen_skip, 64u);
    EXPECT_EQ(info.processed, 1024u);
    ASSERT_EQ(info.skip_instructions.size(), 2u);
    EXPECT_EQ(info.skip_instructions[0].source_offset, 96u);
    EXPECT_EQ(info.skip_instructions[0].target_offset, 1024u + 96);
    EXPECT_EQ(info.skip_instructions[0].block_count, 48u);
    EXPECT_EQ(info.skip_instructions[1].source_offset, 592u);
    EXPECT_EQ(info.skip_instructions[1].target_offset, 1536u + 80);
    EXPECT_EQ(info.skip_instructions[1].block_count, 16u);
    // Everything else arrived; the skipped ranges were left alone.
    EXPECT_EQ(0, memcmp(dst->bytes.data() + 1024 * 512, src->bytes.data(), 96 * 512));
    EXPECT_EQ(dst->bytes[(1024 + 100) * 512], 0xEE);
    EXPECT_EQ(0, memcmp(dst->bytes.data() + (1024 + 144) * 512, src->bytes.data() + 144 * 512,
                        (592 - 144) * 512));
  }
}

TEST(IOEngine, ReadPassMatchesBlockChecksumOfTheData) {
  auto src = Pattern(300);
  MediumRef s = MemMedium(src);
  JobSetup job;
  job.buffer_size = 7 * 512;
  job.buffer_count = 3;
  job.instructions = {{kInstrReadChecksum, 0, s, 0, nullptr, 300, kChecksumBlock}};
  std::unique_ptr<IOJob> j;
  ASSERT_EQ(IOJobSetup(job, nullptr, &j), ORV_OK);
  j->Initiate();
  ASSERT_EQ(j->Wait(), ORV_OK);
  uint32_t crc = XwBlockChecksum(0, src->bytes.data(), src->bytes.size());
  std::vector<uint8_t> want = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                               uint8_t(crc)};
  EXPECT_EQ(j->CopyInfo().checksum, want);
}

TEST(IOEngine, FailuresStopTheJobWithTheirCode) {
  auto src = Pattern(2048), dst = std::make_shared<MemDisk>();
  dst->bytes.assign(2048 * 512, 0);
  src->fail_read_at = 1500;
  MediumRef s = MemMedium(src), t = MemMedium(dst);
  JobSetup job;
  job.buffer_size = 128 * 512;
  job.instructions = {{kInstrCopy, 0, s, 0, t, 2048, kChecksumNone}};
  std::unique_ptr<IOJob> j;
  ASSERT_EQ(IOJobSetup(job, nullptr, &j), ORV_OK);
  j->Initiate();
  EXPECT_EQ(j->Wait(), ORV_EIO);
  src->fail_read_at = -1;
  // A callback answering non-zero stops the job with its answer.
  ASSERT_EQ(IOJobSetup(job, [](IOJob&, uint32_t st) { return st == kJobRunning ? 89 : 0; }, &j),
            ORV_OK);
  job.percent_threshold = 0;
  j->Initiate();
  EXPECT_EQ(j->Wait(), 89);
}

TEST(IOEngine, SetupRefusesBadJobsBeforeAllocating) {
  auto src = Pattern(16);
  MediumRef s = MemMedium(src);
  std::unique_ptr<IOJob> j;
  JobSetup job;
  job.instructions = {{kInstrCopy, 10, s, 0, s, 7, kChecksumNone}};  // past the source
  EXPECT_EQ(IOJobSetup(job, nullptr, &j), ORV_ENXIO);
  job.instructions = {{kInstrReadChecksum, 0, s, 0, nullptr, 4, kChecksumNone}};
  EXPECT_EQ(IOJobSetup(job, nullptr, &j), ORV_EINVAL);
  job.instructions = {};
  job.buffer_size = kMaxBufferSize * 2;
  EXPECT_EQ(IOJobSetup(job, nullptr, &j), ORV_EINVAL);
  job.buffer_size = 1000;
  EXPECT_EQ(IOJobSetup(job, nullptr, &j), ORV_EINVAL);
}

}  // namespace
}  // namespace orv::media
