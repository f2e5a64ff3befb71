/*
 * Exercises PagedFile on files in a temporary root, comparing the outcome with buffers built in
 * memory. Most of the work goes through apply(), which replays a list of moves in the call order
 * the header asks for: retain, release all, then read and write move by move. One test replays the
 * same moves on a plan and then on the real file and expects one verdict from both. The remaining
 * tests call the operations directly to pin down completeness counting, refused ranges and refused
 * creation.
 */
#include "update/patch/paged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"
#include "update/patch/patch_test_util.h"

namespace {

using orv_patch::testing::Bytes;
using orv_patch::testing::pseudo_random;

class PagedFileTest : public orv::testing::TempRootTest {
 protected:
  PagedFileTest() : TempRootTest("paged_file") {}
  void put(const Bytes& b) {
    // The stream is a temporary, so it is flushed and closed when the statement ends, before a
    // test opens the file.
    std::ofstream(host("/f"), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  Bytes get() {
    std::string s = read("/f");
    return Bytes(s.begin(), s.end());
  }
  off_t size() {
    struct stat st;
    return stat(host("/f").c_str(), &st) == 0 ? st.st_size : -1;
  }
};

// One move: output bytes [out, out + len) come from input [in, in + len).
struct Move {
  uint64_t out, in, len;
};

struct Case {
  const char* name;
  size_t in_size, out_size, cache_bytes;
  std::vector<Move> moves;
};

// Applies the moves the way an in-place patch does: retain all, release all, then read
// and write in output order.
bool apply(PagedFile* pf, const std::vector<Move>& moves) {
  // The retains must come before the general release: that release drops the initial reference of
  // each byte, and a page left without references gives up its position. A byte used by three
  // moves holds four references here, three after the release and none after its last read.
  for (const Move& m : moves)
    if (PagedFileRetainIn(pf, m.in, m.len) != 0) return false;
  if (PagedFileReleaseAllIn(pf) != 0) return false;
  Bytes buf;
  for (const Move& m : moves) {
    buf.resize(m.len);
    if (PagedFileReadAndReleaseIn(pf, m.in, m.len, buf.data()) != 0) return false;
    if (PagedFileRetainAndWriteOut(pf, m.out, m.len, buf.data()) != 0) return false;
  }
  // Both checks run before destroy, while the last output pages may still sit in the cache.
  return PagedFileHasNoIn(pf) && PagedFileHasAllOut(pf);
}

TEST_F(PagedFileTest, MovesGiveTheExpectedFile) {
  const std::vector<Case> cases = {
      {"output above input",
       10000,
       30000,
       1 << 20,
       {{0, 5000, 5000}, {5000, 0, 5000}, {10000, 0, 10000}, {20000, 0, 10000}}},
      {"cache under one page", 40000, 40000, 100, {{0, 20000, 20000}, {20000, 0, 20000}}},
      {"output over a referenced input page (reversed pages)",
       8 * 4096,
       8 * 4096,
       2 * 4096,
       {{0, 7 * 4096, 4096},
        {4096, 6 * 4096, 4096},
        {2 * 4096, 5 * 4096, 4096},
        {3 * 4096, 4 * 4096, 4096},
        {4 * 4096, 3 * 4096, 4096},
        {5 * 4096, 2 * 4096, 4096},
        {6 * 4096, 4096, 4096},
        {7 * 4096, 0, 4096}}},
      {"output below input, unaligned", 50001, 7777, 4096, {{0, 42224, 7777}}},
      {"one input byte read many times",
       4096,
       9000,
       4096,
       {{0, 17, 3000}, {3000, 17, 3000}, {6000, 17, 3000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = pseudo_random(c.in_size, 7);
    Bytes want(c.out_size);
    // The expectation is built from the untouched input, so a page overwritten before its last
    // read shows up as a difference.
    for (const Move& m : c.moves) memcpy(want.data() + m.out, in.data() + m.in, m.len);
    put(in);
    PagedFile* pf = PagedFileCreate("/f", c.out_size, c.cache_bytes, 0);
    ASSERT_NE(pf, nullptr);
    const uint64_t larger = std::max(c.in_size, c.out_size);
    // For the first case 30000 bytes round up to 8 pages, and 8 + 16 pages give 98304 bytes.
    EXPECT_EQ(size(), off_t(((larger + 4095) / 4096 + 16) * 4096)) << "extended at creation";
    EXPECT_TRUE(apply(pf, c.moves));
    EXPECT_EQ(PagedFileDestroy(pf), 0);
    // The content is compared after destroy, since destroy stores the cached pages and cuts the
    // file to the output size.
    EXPECT_EQ(get(), want);
  }
}

// A plan runs the same operations to the same outcome and leaves the file as it was; a
// plan that runs out of file pages fails where the real file would.
TEST_F(PagedFileTest, APlanAgreesAndTouchesNothing) {
  // Every input page half needed while half the output waits: 64 pages do not fit a file of
  // 64 + 16 pages with a 4-page cache; 16 pages do.
  auto halves_first = [](uint64_t pages) {
    // After the first loop each input page is still half referenced and half the output is
    // written. With 64 pages that needs 64 + 32 = 96 places, more than the 80 file pages and 4
    // cache pages; with 16 pages it needs 24, and the file has 32.
    std::vector<Move> m;
    for (uint64_t i = 0; i < pages; i++) m.push_back({i * 2048, i * 4096, 2048});
    for (uint64_t i = 0; i < pages; i++) m.push_back({(pages + i) * 2048, i * 4096 + 2048, 2048});
    return m;
  };
  for (const auto& [pages, fits] :
       std::vector<std::pair<uint64_t, bool>>{{16, true}, {64, false}}) {
    SCOPED_TRACE(pages);
    const Bytes in = pseudo_random(pages * 4096, 9);
    put(in);
    const std::vector<Move> moves = halves_first(pages);
    PagedFile* plan = PagedFileCreatePlan("/f", in.size(), 4 * 4096);
    ASSERT_NE(plan, nullptr);
    bool planned = apply(plan, moves);
    // Destroy stands first in the condition so that it also runs when the moves failed.
    planned = PagedFileDestroy(plan) == 0 && planned;
    EXPECT_EQ(planned, fits);
    EXPECT_EQ(get(), in) << "the plan reads and writes nothing";
    PagedFile* pf = PagedFileCreate("/f", in.size(), 4 * 4096, 0);
    ASSERT_NE(pf, nullptr);
    bool real = apply(pf, moves);
    real = PagedFileDestroy(pf) == 0 && real;
    EXPECT_EQ(real, fits) << "the real file gives the plan's outcome";
  }
}

TEST_F(PagedFileTest, CompletenessDetectsBytesWrittenTwiceOrNever) {
  const Bytes data = pseudo_random(10000, 3);
  struct Row {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // (offset, size)
    int all_out;
  } rows[] = {
      {"every byte once", {{0, 6000}, {6000, 4000}}, 1},
      {"one byte never", {{0, 6000}, {6001, 3999}}, 0},
      {"one byte twice", {{0, 6000}, {5999, 4001}}, 0},
      // Counts alone cannot see a byte written twice and its neighbour never on one page;
      // across pages they do, also while both pages are still in the cache.
      {"one byte twice, one never, two cached pages",
       {{0, 100}, {99, 1}, {100, 4000}, {4101, 5899}},
       0},
      {"last byte never", {{0, 9999}}, 0},
  };
  // In the fourth row page 0 counts 100 + 1 + 3996 = 4097 bytes and page 1 counts 4 + 4091 = 4095.
  // The total is still 10000, so only the count per page reveals the mistake.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    put(data);
    PagedFile* pf = PagedFileCreate("/f", 10000, 1 << 16, 0);
    ASSERT_NE(pf, nullptr);
    for (auto [off, n] : r.writes)
      ASSERT_EQ(PagedFileRetainAndWriteOut(pf, off, n, data.data() + off), 0);
    EXPECT_EQ(PagedFileHasAllOut(pf), r.all_out);
    PagedFileDestroy(pf);
  }
}

TEST_F(PagedFileTest, RefusesRangesOutsideAndUnretainedInput) {
  put(pseudo_random(9000, 1));
  PagedFile* pf = PagedFileCreate("/f", 5000, 4096, 0);
  ASSERT_NE(pf, nullptr);
  uint8_t buf[16];
  EXPECT_EQ(PagedFileRetainIn(pf, 8999, 2), -1);
  // Offset plus size wraps round to 1 here, so a bounds check on the plain sum would accept the
  // range.
  EXPECT_EQ(PagedFileRetainIn(pf, UINT64_MAX, 2), -1);
  EXPECT_EQ(PagedFileRetainAndWriteOut(pf, 4990, 16, buf), -1);
  EXPECT_EQ(PagedFileRetainIn(pf, 0, 16), 0);
  EXPECT_EQ(PagedFileReleaseAllIn(pf), 0);
  EXPECT_EQ(PagedFileReadAndReleaseIn(pf, 0, 16, buf), 0);
  // This also shows that the two refused retains above left no reference behind.
  EXPECT_EQ(PagedFileHasNoIn(pf), 1);
  EXPECT_EQ(PagedFileReadAndReleaseIn(pf, 4096, 16, buf), -1) << "page 1 was never retained";
  EXPECT_EQ(PagedFileReadAndReleaseIn(pf, 0, 16, buf), -1) << "read once only";
  PagedFileDump(pf, nullptr);
  EXPECT_EQ(PagedFileDestroy(pf), 0);
  EXPECT_EQ(size(), 5000);
  EXPECT_EQ(PagedFileDestroy(nullptr), 0);
}

TEST_F(PagedFileTest, MissingFileAndHugeOutputAreRefused) {
  EXPECT_EQ(PagedFileCreate("/missing", 10, 4096, 0), nullptr);
  put(Bytes(10));
  EXPECT_EQ(PagedFileCreate("/f", uint64_t(1) << 60, 4096, 0), nullptr);
  EXPECT_EQ(size(), 10) << "untouched";
}

}  // namespace
