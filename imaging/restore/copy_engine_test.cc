// Copy instructions built from block tables.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>

#include "imaging/restore/context.h"
#include "imaging/restore/restore.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/io_engine.h"
#include "platform/media/medium.h"
#include "platform/media/plist_build.h"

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
  EXPECT_EQ(
      BuildTableInstructions(t.data(), t.size(), src, dst, nullptr, 0, 0, 0, 0, false, false, &out),
      22);
  auto big = Table({{1, 0, 100}});  // more than the target holds
  EXPECT_EQ(BuildTableInstructions(big.data(), big.size(), src, dst, nullptr, 0, 0, 0, 0, false,
                                   false, &out),
            28);
}

}  // namespace
}  // namespace orv::blockcast

// Streamed copies in passes -------------------------------------------------------------------

namespace orv::blockcast {
namespace {

using media::CopyInstruction;

// A stream whose missing sectors answer "not yet" (35) until the fake brings them.
struct FakeStream : StreamCopySource {
  std::vector<uint8_t> bytes;
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> missing;  // sector ranges
  std::vector<int> collect_answers;                    // popped front to back
  int retrieve_rc = 0;
  bool retry = true;
  bool again = true;  // the stream comes again
  std::vector<std::string> calls;
  media::MediumRef medium;

  explicit FakeStream(uint64_t sectors) : bytes(sectors * 512) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13 + i / 512);
    media::MediumOps ops;
    ops.sector_count = sectors;
    ops.read = [this](uint64_t s, uint64_t n, void* buf) {
      std::lock_guard<std::mutex> l(mu);
      for (auto [a, b] : missing)
        if (s < b && a < s + n) return 35;
      memcpy(buf, bytes.data() + s * 512, n * 512);
      return 0;
    };
    media::XwMediaCreate(ops, &medium);
  }
  void Arrive() {
    std::lock_guard<std::mutex> l(mu);
    missing.clear();
  }
  int StartReceiver() override {
    calls.push_back("start");
    return 0;
  }
  int PauseReceiver() override {
    calls.push_back("pause");
    Arrive();  // the next pass brings what was skipped
    return 0;
  }
  int StopReceiver() override {
    calls.push_back("stop");
    return 0;
  }
  uint64_t HighVirtualTide() override { return 0; }
  int CollectMissing(const std::vector<CopyInstruction>& skipped, bool first,
                     uint64_t* total) override {
    calls.push_back(first ? "collect first" : "collect");
    *total = 0;
    for (const auto& in : skipped) *total += in.block_count * 512;
    int a = collect_answers.empty() ? 0 : collect_answers.front();
    if (!collect_answers.empty()) collect_answers.erase(collect_answers.begin());
    return a;
  }
  int RetrieveMissing() override {
    calls.push_back("retrieve");
    if (retrieve_rc == 0) Arrive();
    return retrieve_rc;
  }
  void FreeMissing() override { calls.push_back("free"); }
  bool may_retry() const override { return retry; }
  bool repeats() const override { return again; }
  // Weighs skips as a disk image over the stream does: by the stream data really lost.
  uint64_t JudgedSkipSectors(uint64_t engine_skipped) override {
    return judged < 0 ? engine_skipped : std::min<uint64_t>(engine_skipped, uint64_t(judged));
  }
  int64_t judged = -1;
};

struct MemTarget {
  std::shared_ptr<std::vector<uint8_t>> bytes;
  media::MediumRef medium;
  explicit MemTarget(uint64_t sectors)
      : bytes(std::make_shared<std::vector<uint8_t>>(sectors * 512, 0xEE)) {
    media::MediumOps ops;
    ops.sector_count = sectors;
    auto b = bytes;
    ops.read = [b](uint64_t s, uint64_t n, void* buf) {
      memcpy(buf, b->data() + s * 512, n * 512);
      return 0;
    };
    ops.write = [b](uint64_t s, uint64_t n, const void* buf) {
      memcpy(b->data() + s * 512, buf, n * 512);
      return 0;
    };
    media::XwMediaCreate(ops, &medium);
  }
};

std::string RunPasses(FakeStream& f, MemTarget& t, int* rc) {
  g_puppet_strings = true;
  ::testing::internal::CaptureStdout();
  uint64_t n = f.bytes.size() / 512;
  *rc = RunStreamCopyPasses({{media::kInstrCopy, 0, f.medium, 0, t.medium, n, 0}}, &f, t.medium, 2,
                            16 * 512);
  g_puppet_strings = false;
  return ::testing::internal::GetCapturedStdout();
}

// A copy without scan information (a volume, an in-partition file) records the block
// checksum of what it read, which the pass over the target is then compared with: a target
// that reads back other bytes than were written is caught.
TEST(CopyChecksum, ACopyWithoutScanInformationRecordsWhatItRead) {
  const uint64_t sectors = 4096;
  auto src = std::make_shared<std::vector<uint8_t>>(sectors * 512);
  uint32_t x = 99;
  for (auto& b : *src) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "target flips a byte" : "sound target");
    auto dst = std::make_shared<std::vector<uint8_t>>(sectors * 512);
    media::MediumOps so;
    so.sector_count = sectors;
    so.read = [src](uint64_t s, uint64_t n, void* b) {
      memcpy(b, src->data() + s * 512, n * 512);
      return 0;
    };
    media::MediumOps to;
    to.sector_count = sectors;
    to.read = [dst, flip](uint64_t s, uint64_t n, void* b) {
      memcpy(b, dst->data() + s * 512, n * 512);
      if (flip && s <= 1000 && 1000 < s + n) static_cast<uint8_t*>(b)[(1000 - s) * 512] ^= 1;
      return 0;
    };
    to.write = [dst](uint64_t s, uint64_t n, const void* b) {
      memcpy(dst->data() + s * 512, b, n * 512);
      return 0;
    };
    media::MediumRef source, target;
    ASSERT_EQ(media::XwMediaCreate(so, &source), 0);
    ASSERT_EQ(media::XwMediaCreate(to, &target), 0);
    auto c = std::make_unique<BlockcastContext>();
    std::vector<uint8_t> result;
    ASSERT_EQ(RunBlockCopyEngine(source, nullptr, 0, target, nullptr, 0, &result,
                                 media::kChecksumBlock, 2, 64 << 10, 1, 64 << 10, c.get(), false),
              0);
    EXPECT_EQ(*dst, *src);
    ASSERT_TRUE(c->scan_info);
    int64_t recorded = 0;
    ASSERT_TRUE(media::pl::get_i64(c->scan_info.get(), "block-checksum-2", &recorded));
    ASSERT_EQ(result.size(), 4u);
    const uint32_t read_back =
        uint32_t(result[0]) << 24 | result[1] << 16 | result[2] << 8 | result[3];
    EXPECT_EQ(uint32_t(int32_t(recorded)) == read_back, !flip);
    EXPECT_EQ(uint32_t(int32_t(recorded)), media::XwBlockChecksum(0, src->data(), src->size()));
  }
}

TEST(StreamCopyPasses, TableOfPassSequences) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> missing;
    std::vector<int> answers;
    bool retry;
    int retrieve_rc;
    int want_rc;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    bool again = true;
    int64_t judged = -1;
  } cases[] = {
      {"nothing missed", {}, {}, true, 0, 0, {"start", "stop"}, {"PSTP\t100\t100\tstop restore\n"}},
      {"loop pass",
       {{40, 50}},
       {-1},
       true,
       0,
       0,
       {"start", "collect first", "pause", "stop"},
       {"PSTT\t0\t100\tstart restore loop\n", "PSTP\t100\t100\tstop restore loop\n"}},
      {"no retries: loop",
       {{40, 50}},
       {},
       false,
       0,
       0,
       {"start", "pause", "stop"},
       {"stop restore loop\n"}},
      {"retry pass",
       {{40, 50}},
       {0},
       true,
       0,
       0,
       {"start", "collect first", "stop", "retrieve", "free"},
       {"XSTA\tRetry <1m\n", "PSTT\t0\t100\tstart restore retry\n", "stop restore retry\n"}},
      {"failed retry",
       {{40, 50}},
       {0},
       true,
       5,
       5,
       {"start", "collect first", "stop", "retrieve", "free"},
       {"XSTA\tfail\n"}},
      {"collect error",
       {{40, 50}},
       {22},
       true,
       0,
       22,
       {"start", "collect first", "stop"},
       {"XSTA\tfail\n"}},
      {"too much skipped",
       {{0, 120}},
       {},
       true,
       0,
       12,
       {"start", "stop", "free"},
       {"XSTA\tfail: packet loss\n"}},
      // Whole units given up for a few lost bytes: judged by those bytes, fetched after.
      {"units skipped, little lost",
       {{0, 120}},
       {0},
       true,
       0,
       0,
       {"start", "collect first", "stop", "retrieve", "free"},
       {"stop restore retry\n"},
       true,
       8},
      {"units skipped, much lost",
       {{0, 120}},
       {},
       true,
       0,
       12,
       {"start", "stop", "free"},
       {"XSTA\tfail: packet loss\n"},
       true,
       110},
      // A stream sent once (over the control connection) is never waited for again.
      {"sent once: retry",
       {{40, 50}},
       {0},
       true,
       0,
       0,
       {"start", "collect first", "stop", "retrieve", "free"},
       {"XSTA\tRetry <1m\n"},
       false},
      {"sent once: too much to fetch",
       {{40, 50}},
       {-1},
       true,
       0,
       5,
       {"start", "collect first", "stop"},
       {"XSTA\tfail\n"},
       false},
      {"sent once, no retries",
       {{40, 50}},
       {},
       false,
       0,
       5,
       {"start", "stop"},
       {"XSTA\tfail\n"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream f(512);
    f.missing = c.missing;
    f.collect_answers = c.answers;
    f.retry = c.retry;
    f.retrieve_rc = c.retrieve_rc;
    f.again = c.again;
    f.judged = c.judged;
    MemTarget t(512);
    int rc = -100;
    std::string out = RunPasses(f, t, &rc);
    EXPECT_EQ(rc, c.want_rc) << out;
    EXPECT_EQ(f.calls, c.calls) << out;
    for (const auto& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    if (rc == 0) {
      EXPECT_EQ(*t.bytes, f.bytes);
    }
  }
}

TEST(StreamCopyPasses, RotationSplitsTheInstructionAtTheStreamPosition) {
  auto m = Blank(1000);
  std::vector<CopyInstruction> v = {{media::kInstrCopy, 0, m, 10, m, 100, 0},
                                    {media::kInstrCopy, 200, m, 210, m, 100, 0},
                                    {media::kInstrCopy, 400, m, 410, m, 100, 0}};
  RotateInstructions(&v, 250);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].source_offset, 250u);
  EXPECT_EQ(v[0].target_offset, 260u);
  EXPECT_EQ(v[0].block_count, 50u);
  EXPECT_EQ(v[1].source_offset, 400u);
  EXPECT_EQ(v[2].source_offset, 0u);
  EXPECT_EQ(v[3].source_offset, 200u);
  EXPECT_EQ(v[3].block_count, 50u);
  // Past the last instruction nothing moves.
  auto w = v;
  RotateInstructions(&w, 5000);
  EXPECT_EQ(w.size(), v.size());
  EXPECT_EQ(w[0].source_offset, 250u);
}

}  // namespace
}  // namespace orv::blockcast
