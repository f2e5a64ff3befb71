/*
 * Runs whole jobs over in-memory disks and compares the target bytes, the checksum and the JobInfo
 * with values worked out directly from the source pattern. Each job goes through IOJobSetup,
 * Initiate and Wait before its results are read, since Wait joins the workers and so makes the
 * plain reads of shared data sound. Patchy supplies a source with sectors that are not there yet,
 * which drives the skip tests; the last test stops at IOJobSetup and starts no thread.
 */
#include "platform/media/io_engine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>

#include "platform/media/test_util.h"

namespace orv::media {
namespace {

using testing::MemDisk;
using testing::MemMedium;

// A fixed seed makes the bytes repeatable from run to run. They come from bits 16 to 23 because
// the low bits of such a generator repeat after short periods.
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
  // The target starts out different from zero, so the zeroed run shows up only if the engine
  // really writes it.
  dst->bytes.assign(4096 * kSectorSize, 0xEE);
  MediumRef s = MemMedium(src), t = MemMedium(dst);
  JobSetup job;
  job.buffer_size = 64 * 512;  // many pieces per run
  job.buffer_count = 4;
  job.instructions = {{kInstrCopyChecksum, 0, s, 0, t, 1000, kChecksumSHA1},
                      {kInstrZero, 0, nullptr, 1000, t, 500, kChecksumNone},
                      {kInstrCopyChecksum, 1500, s, 1500, t, 2596, kChecksumSHA1}};
  // Plain variables are enough here: the engine makes one callback at a time, and the test reads
  // them after Wait. The forced reports at start and finish alone account for two calls.
  int calls = 0;
  uint32_t last_state = 0;
  std::unique_ptr<IOJob> j;
  ASSERT_EQ(IOJobSetup(
                job,
                [&](IOJob&, uint32_t st) {
                  calls++;
                  last_state = st;
                  return 0;
                },
                &j),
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

// Reads of sectors in the "not there yet" set answer ORV_EAGAIN; with `unit` the medium
// reads aligned runs of that many sectors as a whole (as an image reads compressed chunks).
MediumRef Patchy(std::shared_ptr<MemDisk> d, std::vector<std::pair<uint64_t, uint64_t>> gaps,
                 uint64_t unit = 1, std::shared_ptr<std::atomic<int>> reads = nullptr) {
  // Gaps are half-open {first, end} pairs, and a read fails if its range, widened to whole units,
  // touches one. With unit 8 and a gap {100, 130}, reading sector 133 widens to 128..135 and
  // answers ORV_EAGAIN, though 133 itself lies outside the gap.
  MediumOps ops;
  ops.sector_count = d->bytes.size() / kSectorSize;
  ops.read = [d, gaps, unit, reads](uint64_t s, uint64_t n, void* buf) {
    if (reads) ++*reads;
    uint64_t a0 = s / unit * unit, b0 = (s + n + unit - 1) / unit * unit;
    for (auto [a, b] : gaps)
      if (a0 < b && a < b0) return int(ORV_EAGAIN);
    memcpy(buf, d->bytes.data() + s * kSectorSize, n * kSectorSize);
    return int(ORV_OK);
  };
  if (unit > 1)
    ops.read_unit = [unit](uint64_t s, uint64_t* first, uint64_t* count) {
      *first = s / unit * unit;
      *count = unit;
    };
  MediumRef m;
  XwMediaCreate(std::move(ops), &m);
  return m;
}

// Only the missing sectors are skipped (down to the source's read unit); everything else
// of a piece with a hole is copied in the same pass.
TEST(IOEngine, SkipsOnlyWhatIsMissingAndComesBackAsInstructions) {
  // The wanted runs are the gaps {100, 130} and {600, 601} widened to the read unit. Unit 8 gives
  // 96..135 and 600..607, so 40 + 8 = 48 sectors; unit 64 gives 64..191 and 576..639, so 128 + 64
  // = 192.
  struct Case {
    uint64_t unit;
    bool through_subrange;
    uint64_t want_skip;
    std::vector<std::pair<uint64_t, uint64_t>> want;  // {source offset, count}
  } cases[] = {
      {1, false, 31, {{100, 30}, {600, 1}}},
      {1, true, 31, {{100, 30}, {600, 1}}},
      {8, false, 48, {{96, 40}, {600, 8}}},
      {64, false, 192, {{64, 128}, {576, 64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    auto src = Pattern(1024), dst = std::make_shared<MemDisk>();
    dst->bytes.assign(2048 * kSectorSize, 0xEE);
    MediumRef s = Patchy(src, {{100, 130}, {600, 601}}, c.unit), t = MemMedium(dst);
    if (c.through_subrange) {
      // The same data and gaps lie 16 sectors further on in a larger medium: gap 116..145 there is
      // 100..129 in the subrange. The skip list must come back in the subrange's own numbers.
      auto big = std::make_shared<MemDisk>();
      big->bytes.assign(16 * kSectorSize, 0);
      big->bytes.insert(big->bytes.end(), src->bytes.begin(), src->bytes.end());
      MediumRef whole = Patchy(big, {{116, 146}, {616, 617}});
      ASSERT_EQ(XwMediaCreateWithSubRange(whole, 16, 1024, &s), ORV_OK);
    }
    JobSetup job;
    job.buffer_size = 256 * 512;
    job.buffer_count = 4;
    job.instructions = {{kInstrCopy, 0, s, 1024, t, 512, kChecksumNone},
                        {kInstrCopy, 512, s, 1536, t, 512, kChecksumNone}};
    // The pass without skips runs first and must end with ORV_EAGAIN. It may already copy some
    // pieces, but a piece whose read fails is not written, so the missing sectors still hold 0xEE
    // for the second pass.
    for (bool allow : {false, true}) {
      job.allow_skips = allow;
      // Calling CopyInfo inside the callback also shows that the engine does not hold its result
      // lock there. The forced final report makes sure the full total is seen.
      uint64_t seen_skip = 0;
      std::unique_ptr<IOJob> j;
      ASSERT_EQ(IOJobSetup(
                    job,
                    [&](IOJob& jj, uint32_t) {
                      seen_skip = std::max(seen_skip, jj.CopyInfo().total_skip_size);
                      return 0;
                    },
                    &j),
                ORV_OK);
      ASSERT_EQ(j->Initiate(), ORV_OK);
      int rc = j->Wait();
      if (!allow) {
        EXPECT_EQ(rc, ORV_EAGAIN);
        continue;
      }
      ASSERT_EQ(rc, ORV_OK);
      JobInfo info = j->CopyInfo();
      EXPECT_EQ(info.total_skip_size, c.want_skip);
      EXPECT_EQ(seen_skip, c.want_skip);
      EXPECT_EQ(info.processed, 1024u);
      ASSERT_EQ(info.skip_instructions.size(), c.want.size());
      std::vector<bool> skipped(1024, false);
      for (size_t i = 0; i < c.want.size(); i++) {
        const CopyInstruction& in = info.skip_instructions[i];
        EXPECT_EQ(in.source_offset, c.want[i].first);
        EXPECT_EQ(in.block_count, c.want[i].second);
        EXPECT_EQ(in.target_offset, 1024 + in.source_offset);
        for (uint64_t k = 0; k < in.block_count; k++) skipped[in.source_offset + k] = true;
      }
      // Every sector that was not skipped arrived; the skipped ones were left alone.
      for (uint64_t k = 0; k < 1024; k++) {
        const uint8_t* got = dst->bytes.data() + (1024 + k) * 512;
        if (skipped[k])
          EXPECT_EQ(got[0], 0xEE) << k;
        else
          EXPECT_EQ(0, memcmp(got, src->bytes.data() + k * 512, 512)) << k;
      }
    }
  }
}

// A piece that is wholly one read unit is skipped after one read, without narrowing.
TEST(IOEngine, APieceInsideOneReadUnitIsNotNarrowed) {
  auto src = Pattern(2048), dst = std::make_shared<MemDisk>();
  dst->bytes.assign(2048 * kSectorSize, 0);
  auto reads = std::make_shared<std::atomic<int>>(0);
  // One unit spans the whole disk, so the single missing sector makes each of the four 512-sector
  // pieces unreadable. One read per piece gives 4; any retry with a smaller range would raise the
  // count.
  MediumRef s = Patchy(src, {{5, 6}}, 2048, reads), t = MemMedium(dst);
  JobSetup job;
  job.buffer_size = 512 * 512;
  job.buffer_count = 1;
  job.allow_skips = true;
  job.instructions = {{kInstrCopy, 0, s, 0, t, 2048, kChecksumNone}};
  std::unique_ptr<IOJob> j;
  ASSERT_EQ(IOJobSetup(job, nullptr, &j), ORV_OK);
  ASSERT_EQ(j->Initiate(), ORV_OK);
  ASSERT_EQ(j->Wait(), ORV_OK);
  EXPECT_EQ(j->CopyInfo().total_skip_size, 2048u);
  EXPECT_EQ(reads->load(), 4);
}

TEST(IOEngine, ReadPassMatchesBlockChecksumOfTheData) {
  auto src = Pattern(300);
  MediumRef s = MemMedium(src);
  JobSetup job;
  // 300 sectors in pieces of 7 make 43 pieces, the last with 6 sectors. Three workers finish them
  // in varying order, and a CRC fed out of order would not match.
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
  // Each piece is 128 of 2048 sectors, or 6.25 percent, above the default 2 percent threshold. The
  // first finished piece therefore triggers a callback in the running state.
  job.buffer_size = 128 * 512;
  job.instructions = {{kInstrCopy, 0, s, 0, t, 2048, kChecksumNone}};
  std::unique_ptr<IOJob> j;
  ASSERT_EQ(IOJobSetup(job, nullptr, &j), ORV_OK);
  j->Initiate();
  EXPECT_EQ(j->Wait(), ORV_EIO);
  src->fail_read_at = -1;
  // A callback answering non-zero stops the job with its answer.
  ASSERT_EQ(IOJobSetup(
                job, [](IOJob&, uint32_t st) { return st == kJobRunning ? 89 : 0; }, &j),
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
  // An empty instruction list is accepted in itself, so the two refusals below come from the
  // buffer size alone: first above the maximum, then in range but not a multiple of 512.
  job.instructions = {};
  job.buffer_size = kMaxBufferSize * 2;
  EXPECT_EQ(IOJobSetup(job, nullptr, &j), ORV_EINVAL);
  job.buffer_size = 1000;
  EXPECT_EQ(IOJobSetup(job, nullptr, &j), ORV_EINVAL);
}

}  // namespace
}  // namespace orv::media
