// Bitmap operations against a naive bit-by-bit model over random ranges.
#include "container/space/bitmap/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using Words = std::vector<uint64_t>;

bool bit(const Words& w, int64_t i) { return (w[i / 64] >> (i % 64)) & 1; }
void put(Words& w, int64_t i, bool v) {
  if (v)
    w[i / 64] |= 1ull << (i % 64);
  else
    w[i / 64] &= ~(1ull << (i % 64));
}

// Random bitmap with long runs of both values, so that runs cross word boundaries.
Words random_bitmap(std::mt19937_64& rng, size_t nwords) {
  Words w(nwords);
  int mode = (int)(rng() % 3);
  if (mode == 0) {
    for (auto& x : w) x = rng();
  } else {
    bool v = rng() & 1;
    for (int64_t i = 0; i < (int64_t)nwords * 64;) {
      int64_t run = 1 + (int64_t)(rng() % (mode == 1 ? 8 : 200));
      for (int64_t j = 0; j < run && i < (int64_t)nwords * 64; j++, i++) put(w, i, v);
      v = !v;
    }
  }
  return w;
}

// A range [start, start + count) inside nbits, often ending on the last bit or on word edges.
void random_range(std::mt19937_64& rng, int64_t nbits, int64_t* start, int64_t* count) {
  int64_t s = (int64_t)(rng() % nbits);
  switch (rng() % 5) {
    case 0:
      s = s / 64 * 64;
      break;
    case 1:
      s = s / 64 * 64 + 63 < nbits ? s / 64 * 64 + 63 : s;
      break;
    default:
      break;
  }
  int64_t c = (int64_t)(rng() % (nbits - s + 1));
  if (rng() % 4 == 0) c = nbits - s;  // ends on the last bit
  *start = s;
  *count = c;
}

struct BitmapModel : testing::Test {
  std::mt19937_64 rng{2024};
  // Exact-size heap bitmaps: a read or write past the last word is caught by the sanitizer.
  static constexpr size_t kWords[] = {1, 2, 3, 5, 17};

  // Case iter: a random bitmap of one of the sizes and a random range [s, s + c) in it.
  struct Case {
    size_t nw;
    int64_t nbits;
    Words w;
    int64_t s, c;
  };
  Case random_case(int iter) {
    Case k;
    k.nw = kWords[iter % 5];
    k.nbits = (int64_t)k.nw * 64;
    k.w = random_bitmap(rng, k.nw);
    random_range(rng, k.nbits, &k.s, &k.c);
    return k;
  }
};

// find_first of both values and find_last_set over [s, s + c) against the bit model.
void check_searches(const Words& w, int64_t s, int64_t c) {
  for (int value = 0; value < 2; value++) {
    int64_t want = -1;
    for (int64_t i = s; i < s + c; i++)
      if (bit(w, i) == (bool)value) {
        want = i;
        break;
      }
    int64_t got = -7;
    ASSERT_EQ(bitmap_find_first(value, w.data(), s, c, &got), want >= 0);
    ASSERT_EQ(got, want >= 0 ? want : -7) << value << " " << s << "+" << c;
  }
  int64_t last = -1;
  for (int64_t i = s + c - 1; i >= s; i--)
    if (bit(w, i)) {
      last = i;
      break;
    }
  int64_t got = -7;
  ASSERT_EQ(bitmap_find_last_set(w.data(), s, c, &got), last >= 0);
  ASSERT_EQ(got, last >= 0 ? last : -7) << s << "+" << c;
}

TEST_F(BitmapModel, RangeTestsSetAndClearMatchModel) {
  for (int iter = 0; iter < 4000; iter++) {
    auto [nw, nbits, w, s, c] = random_case(iter);
    bool all1 = true, all0 = true;
    for (int64_t i = s; i < s + c; i++) (bit(w, i) ? all0 : all1) = false;
    // Make fully set or clear ranges common.
    if (iter % 3 == 0) {
      for (int64_t i = s; i < s + c; i++) put(w, i, iter % 2);
      all1 = iter % 2 || c == 0;
      all0 = !(iter % 2) || c == 0;
    }
    ASSERT_EQ(bitmap_range_is_set(w.data(), s, c), all1) << s << "+" << c;
    ASSERT_EQ(bitmap_range_is_clear(w.data(), s, c), all0) << s << "+" << c;
    Words a = w, b = w, ma = w, mb = w;
    bitmap_set_range(a.data(), s, c);
    bitmap_clear_range(b.data(), s, c);
    for (int64_t i = s; i < s + c; i++) put(ma, i, true), put(mb, i, false);
    ASSERT_EQ(a, ma) << s << "+" << c;
    ASSERT_EQ(b, mb) << s << "+" << c;
  }
}

TEST_F(BitmapModel, SearchesMatchModel) {
  for (int iter = 0; iter < 4000; iter++) {
    auto [nw, nbits, w, s, c] = random_case(iter);
    ASSERT_NO_FATAL_FAILURE(check_searches(w, s, c));
    for (int value = 0; value < 2; value++) {
      int64_t n = 0;
      for (int64_t i = s; i < s + c; i++) n += bit(w, i) == (bool)value;
      ASSERT_EQ(bitmap_count_bits(w.data(), value, s, s + c), n);
    }
  }
}

// The first clear run of `wanted` bits, else the first longest clear run.
void model_clear_run(const Words& w, int64_t wanted, int64_t start, int64_t end, int64_t* rs,
                     int64_t* rl, bool* ok) {
  *rs = -1;
  *rl = 0;
  if (wanted <= 0) {
    *ok = true;
    return;
  }
  for (int64_t i = start; i < end;) {
    if (bit(w, i)) {
      i++;
      continue;
    }
    int64_t j = i;
    while (j < end && !bit(w, j)) j++;
    if (j - i >= wanted) {
      *rs = i;
      *rl = wanted;
      *ok = true;
      return;
    }
    if (j - i > *rl) *rs = i, *rl = j - i;
    i = j;
  }
  *ok = false;
}

TEST_F(BitmapModel, FindClearRunMatchesModel) {
  for (int iter = 0; iter < 6000; iter++) {
    auto [nw, nbits, w, s, c] = random_case(iter);
    int64_t wanted = (int64_t)(rng() % 80) - 2;
    int64_t rs = -9, rl = -9, ms, ml;
    bool ok = bitmap_find_clear_run(w.data(), wanted, s, s + c, &rs, &rl), mok;
    model_clear_run(w, wanted, s, s + c, &ms, &ml, &mok);
    ASSERT_EQ(ok, mok) << "wanted " << wanted << " in [" << s << "," << s + c << ")";
    ASSERT_EQ(rs, ms) << "wanted " << wanted << " in [" << s << "," << s + c << ")";
    ASSERT_EQ(rl, ml) << "wanted " << wanted << " in [" << s << "," << s + c << ")";
  }
}

// Chunk-sized bitmaps that are nearly uniform (a used head, a free tail, a few stray bits),
// where the searches pass over whole words in groups: every answer matches the bit model.
TEST_F(BitmapModel, SearchesOverLongUniformRunsMatchModel) {
  for (int iter = 0; iter < 600; iter++) {
    const size_t nw = 8 + rng() % 120;
    const int64_t nbits = (int64_t)nw * 64;
    Words w(nw, 0);
    const int64_t used = (int64_t)(rng() % nbits);
    for (int64_t i = 0; i < used; i++) put(w, i, true);
    for (int k = (int)(rng() % 4); k > 0; k--) {
      const int64_t i = (int64_t)(rng() % nbits);
      put(w, i, !bit(w, i));
    }
    if (iter % 3 == 0)
      for (auto& x : w) x = ~x;
    int64_t s = 0, c = 0;
    random_range(rng, nbits, &s, &c);
    ASSERT_NO_FATAL_FAILURE(check_searches(w, s, c));
    // The longest free run, as a chunk's summary asks for it, and a run of a few blocks.
    for (int64_t wanted : {c + 1, (int64_t)(1 + rng() % 300)}) {
      int64_t rs = -9, rl = -9, ms, ml;
      bool mok;
      const bool ok = bitmap_find_clear_run(w.data(), wanted, s, s + c, &rs, &rl);
      model_clear_run(w, wanted, s, s + c, &ms, &ml, &mok);
      ASSERT_EQ(ok, mok);
      ASSERT_EQ(rs, ms);
      ASSERT_EQ(rl, ml);
    }
  }
}

TEST_F(BitmapModel, CopyAndShiftMatchModel) {
  for (int iter = 0; iter < 3000; iter++) {
    auto [nw, nbits, src, s, c] = random_case(iter);
    Words dst = random_bitmap(rng, nw);
    int64_t d = (int64_t)(rng() % (nbits - c + 1));
    // Into another bitmap.
    Words a = dst, ma = dst;
    bitmap_copy_bits(src.data(), s, a.data(), d, c);
    for (int64_t i = 0; i < c; i++) put(ma, d + i, bit(src, s + i));
    ASSERT_EQ(a, ma);
    // Within one bitmap, overlapping either way: as through a scratch copy.
    Words b = src, mb = src;
    bitmap_copy_bits(b.data(), s, b.data(), d, c);
    for (int64_t i = 0; i < c; i++) put(mb, d + i, bit(src, s + i));
    ASSERT_EQ(b, mb) << s << "->" << d << " x" << c;
    // Shifts.
    int64_t k = (int64_t)(rng() % (nbits + 2));
    Words up = src, down = src, mup(nw), mdown(nw);
    bitmap_shift_up(up.data(), (int64_t)nw, k);
    bitmap_shift_down(down.data(), (int64_t)nw, k);
    for (int64_t i = 0; i + k < nbits; i++) put(mup, i + k, bit(src, i));
    for (int64_t i = k; i < nbits; i++) put(mdown, i - k, bit(src, i));
    ASSERT_EQ(up, mup) << k;
    ASSERT_EQ(down, mdown) << k;
  }
}

TEST(Bitmap, RangeAcrossWordEdgeTouchesOnlyItsTwoBits) {
  Words w(2, 0);
  bitmap_set_range(w.data(), 63, 2);
  EXPECT_EQ(w[0], 1ull << 63);
  EXPECT_EQ(w[1], 1ull);
  EXPECT_TRUE(bitmap_range_is_set(w.data(), 63, 2));
  bitmap_clear_range(w.data(), 63, 2);
  EXPECT_EQ(w[0] | w[1], 0u);
}

TEST(Bitmap, FindFirstIgnoresBitsBeyondRange) {
  Words w{0x0full};  // bits 0-3 set, higher bits clear
  int64_t pos = -1;
  EXPECT_FALSE(bitmap_find_first(0, w.data(), 0, 4, &pos));
  EXPECT_EQ(pos, -1);
  EXPECT_TRUE(bitmap_find_first(0, w.data(), 0, 5, &pos));
  EXPECT_EQ(pos, 4);
}

TEST(Bitmap, FindLastSetOnlyStartBit) {
  Words w(3, 0);
  bitmap_set_range(w.data(), 70, 1);
  int64_t pos = -1;
  EXPECT_TRUE(bitmap_find_last_set(w.data(), 70, 100, &pos));
  EXPECT_EQ(pos, 70);
  pos = -1;
  EXPECT_FALSE(bitmap_find_last_set(w.data(), 70, 0, &pos));
  EXPECT_EQ(pos, -1);
}

TEST(Bitmap, ClearRunEdgeCases) {
  int64_t rs, rl;
  // w = 1, the first clear bit is the last bit of the range.
  Words w{~0ull >> 1};  // bit 63 clear
  EXPECT_TRUE(bitmap_find_clear_run(w.data(), 1, 0, 64, &rs, &rl));
  EXPECT_EQ(rs, 63);
  EXPECT_EQ(rl, 1);
  // Clear runs of 3, 5 and 5; asked for 8: the first run of 5, false.
  Words v(1, ~0ull);
  bitmap_clear_range(v.data(), 2, 3);
  bitmap_clear_range(v.data(), 10, 5);
  bitmap_clear_range(v.data(), 20, 5);
  EXPECT_FALSE(bitmap_find_clear_run(v.data(), 8, 0, 64, &rs, &rl));
  EXPECT_EQ(rs, 10);
  EXPECT_EQ(rl, 5);
  // Nothing clear; non-positive wanted.
  Words full(1, ~0ull);
  EXPECT_FALSE(bitmap_find_clear_run(full.data(), 4, 0, 64, &rs, &rl));
  EXPECT_EQ(rs, -1);
  EXPECT_EQ(rl, 0);
  EXPECT_TRUE(bitmap_find_clear_run(full.data(), 0, 0, 64, &rs, &rl));
  EXPECT_EQ(rs, -1);
  EXPECT_EQ(rl, 0);
}

TEST(Bitmap, CountBitsEdges) {
  Words w(2, 0);
  bitmap_set_range(w.data(), 0, 1);
  bitmap_set_range(w.data(), 127, 1);
  EXPECT_EQ(bitmap_count_bits(w.data(), 1, 0, 128), 2);
  EXPECT_EQ(bitmap_count_bits(w.data(), 0, 0, 128), 126);
  EXPECT_EQ(bitmap_count_bits(w.data(), 1, 5, 5), 0);
  EXPECT_EQ(bitmap_count_bits(w.data(), 1, 9, 5), 0);
}

TEST(Bitmap, CopyOntoItselfShiftedByOne) {
  std::mt19937_64 rng(9);
  Words w{rng(), rng(), rng()};
  Words scratch = w, via = w;
  bitmap_copy_bits(w.data(), 0, scratch.data(), 0, 191);
  bitmap_copy_bits(scratch.data(), 0, via.data(), 1, 191);
  bitmap_copy_bits(w.data(), 0, w.data(), 1, 191);
  EXPECT_EQ(w, via);
}

}  // namespace
