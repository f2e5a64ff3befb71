// Bit-range operations, a word at a time.
#include "container/space/bitmap/bitmap.h"

namespace {

// Mask of bits [lo, lo + n) of one word, 0 <= lo < 64, 1 <= n <= 64 - lo.
inline uint64_t mask_of(int lo, int n) {
  // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask directly. For lo 62
  // and n 2 the result is 3 << 62, the top two bits.
  uint64_t m = n >= 64 ? ~0ull : ((1ull << n) - 1);
  return m << lo;
}

// Calls fn(word index, mask) for each word that holds bits of [start, start + count).
template <typename Fn>
inline bool for_each_word(int64_t start, int64_t count, Fn fn) {
  // Each pass stops at the next word edge: start 60, count 10 gives word 0 with its top four bits,
  // then word 1 with its low six. With count <= 0 fn is not called and the result is true, which
  // gives the range tests their answer for an empty range.
  while (count > 0) {
    int64_t w = start >> 6;
    int lo = (int)(start & 63);
    int n = (int)(count < 64 - lo ? count : 64 - lo);
    if (!fn(w, mask_of(lo, n))) return false;
    start += n;
    count -= n;
  }
  return true;
}

// The n <= 64 bits at pos, in the low bits of the result.
inline uint64_t get_bits(const uint64_t* bm, int64_t pos, int n) {
  int64_t w = pos >> 6;
  int lo = (int)(pos & 63);
  uint64_t v = bm[w] >> lo;
  // Word w + 1 is read only when the bits cross into it, so a range ending in the last word stays
  // inside the bitmap. Crossing implies lo > 0, which keeps the shift below 64.
  if (lo && lo + n > 64) v |= bm[w + 1] << (64 - lo);
  return n >= 64 ? v : v & ((1ull << n) - 1);
}

// Stores the low n <= 64 bits of v at pos.
inline void put_bits(uint64_t* bm, int64_t pos, int n, uint64_t v) {
  int64_t w = pos >> 6;
  int lo = (int)(pos & 63);
  int first = n < 64 - lo ? n : 64 - lo;
  uint64_t m = mask_of(lo, first);
  // Bits outside the mask are written back unchanged, so neighbours that share the word survive.
  bm[w] = (bm[w] & ~m) | ((v << lo) & m);
  if (first < n) {
    uint64_t m2 = mask_of(0, n - first);
    bm[w + 1] = (bm[w + 1] & ~m2) | ((v >> first) & m2);
  }
}

}  // namespace

extern "C" {

bool bitmap_range_is_set(const uint64_t* bm, int64_t start, int64_t count) {
  return for_each_word(start, count, [&](int64_t w, uint64_t m) { return (bm[w] & m) == m; });
}

bool bitmap_range_is_clear(const uint64_t* bm, int64_t start, int64_t count) {
  return for_each_word(start, count, [&](int64_t w, uint64_t m) { return (bm[w] & m) == 0; });
}

void bitmap_set_range(uint64_t* bm, int64_t start, int64_t count) {
  for_each_word(start, count, [&](int64_t w, uint64_t m) {
    bm[w] |= m;
    return true;
  });
}

void bitmap_clear_range(uint64_t* bm, int64_t start, int64_t count) {
  for_each_word(start, count, [&](int64_t w, uint64_t m) {
    bm[w] &= ~m;
    return true;
  });
}

bool bitmap_find_first(int value, const uint64_t* bm, int64_t start, int64_t count, int64_t* pos) {
  // XOR with flip turns the wanted value into 1, so one test serves both searches.
  const uint64_t flip = value ? 0 : ~0ull;
  while (count > 0) {
    int off = (int)(start & 63);
    // Whole words that hold no wanted bit are passed over four at a time.
    if (off == 0) {
      const uint64_t* p = bm + (start >> 6);
      while (count >= 256 && ((p[0] ^ flip) | (p[1] ^ flip) | (p[2] ^ flip) | (p[3] ^ flip)) == 0) {
        p += 4;
        start += 256;
        count -= 256;
      }
      if (count <= 0) break;
    }
    uint64_t word = bm[start >> 6];
    if (!value) word = ~word;
    word >>= off;
    int64_t candidate = word ? __builtin_ctzll(word) : 64;
    // A hit at or beyond step lies outside the range or comes from the zeros shifted in. Looking
    // for 0 in word 0x0f with start 0, count 4 gives candidate 4 and step 4, so no hit.
    int64_t step = count < 64 - off ? count : 64 - off;
    if (candidate < step) {
      *pos = start + candidate;
      return true;
    }
    start += step;
    count -= step;
  }
  return false;
}

bool bitmap_find_last_set(const uint64_t* bm, int64_t start, int64_t count, int64_t* pos) {
  int64_t end = start + count;
  while (count > 0) {
    // Whole clear words are passed over four at a time.
    if ((end & 63) == 0) {
      const uint64_t* p = bm + (end >> 6);
      while (count >= 256 && (p[-1] | p[-2] | p[-3] | p[-4]) == 0) {
        p -= 4;
        end -= 256;
        count -= 256;
      }
      if (count <= 0) break;
    }
    // end is exclusive; using end - 1 avoids reading the next word when end is on a word edge.
    uint64_t word = bm[(end - 1) >> 6];
    int64_t len = 64;
    if (end & 63) {
      // Drops the bits at and above end and brings bit end - 1 to the top, so the leading zeros
      // count the distance down from it. For end 70 the shift is 58 and len is 6.
      word <<= 64 - (end & 63);
      len = end & 63;
    }
    int64_t step = count < len ? count : len;
    int64_t lz = word ? __builtin_clzll(word) : 64;
    if (lz < step) {
      *pos = end - 1 - lz;
      return true;
    }
    end -= step;
    count -= step;
  }
  return false;
}

bool bitmap_find_clear_run(const uint64_t* bm, int64_t wanted, int64_t start, int64_t end,
                           int64_t* run_start, int64_t* run_len) {
  if (wanted <= 0) {
    *run_start = -1;
    *run_len = 0;
    return true;
  }
  // best and len hold the longest run so far, and a later one must beat it, so the first among
  // equals stays. With clear runs 2-4, 10-14 and 20-24 and wanted 8, len grows 1, 3, 5; at 20 the
  // six-bit test finds bit 25 set, and the result is 10, 5, false.
  int64_t best = -1, len = 0, p = start;
  while (len < wanted) {
    int64_t m;
    if (!bitmap_find_first(0, bm, p, end - p, &m)) break;
    if (m >= end - len) break;  // no longer run can start here
    if (len == 0) {
      best = m;
      len = 1;
      if (m >= end - 1 || len == wanted) break;
    }
    int64_t t = len + 1;
    int64_t v;
    if (bitmap_find_last_set(bm, m, t, &v)) {
      p = v + 1;  // no run starting in [m, v] is longer than len
      continue;
    }
    if (t == wanted) {
      best = m;
      len = wanted;
      break;
    }
    // The t bits from m are known to be clear, so only the rest is searched, up to wanted or end.
    // n is 0 when they already reach end, and r is then t.
    int64_t n = wanted - t < end - m - t ? wanted - t : end - m - t;
    int64_t s;
    int64_t r = bitmap_find_first(1, bm, m + t, n, &s) ? s - m : t + n;
    best = m;
    len = r;
    // Bit m + r is set unless the loop is about to finish, so it is skipped. p can become end + 1;
    // the negative count then makes the next search fail.
    p = m + r + 1;
  }
  *run_start = best;
  *run_len = len;
  return len == wanted;
}

int64_t bitmap_count_bits(const uint64_t* bm, int value, int64_t start, int64_t end) {
  int64_t total = 0, p = start;
  while (p < end) {
    int64_t a;
    if (!bitmap_find_first(value, bm, p, end - p, &a)) break;
    int64_t b;
    // With no opposite bit left, the run extends to end.
    if (!bitmap_find_first(!value, bm, a, end - a, &b)) b = end;
    total += b - a;
    p = b;
  }
  return total;
}

void bitmap_copy_bits(const uint64_t* src, int64_t src_start, uint64_t* dst, int64_t dst_start,
                      int64_t count) {
  if (count <= 0) return;
  if (src == dst && dst_start >= src_start) {
    // From the high end downward, so that no source bit is overwritten before it is read.
    int64_t remaining = count;
    while (remaining > 0) {
      int n = (int)(remaining < 64 ? remaining : 64);
      remaining -= n;
      // The whole piece is read before any of it is written, so it may overlap its own target.
      put_bits(dst, dst_start + remaining, n, get_bits(src, src_start + remaining, n));
    }
  } else {
    for (int64_t done = 0; done < count;) {
      int n = (int)(count - done < 64 ? count - done : 64);
      put_bits(dst, dst_start + done, n, get_bits(src, src_start + done, n));
      done += n;
    }
  }
}

void bitmap_shift_up(uint64_t* bm, int64_t nwords, int64_t k) {
  int64_t bits = 64 * nwords;
  if (k <= 0 || bits <= 0) return;
  if (k >= bits) return bitmap_clear_range(bm, 0, bits);
  // The copy must come first, because the low k bits cleared next are part of its source.
  bitmap_copy_bits(bm, 0, bm, k, bits - k);
  bitmap_clear_range(bm, 0, k);
}

void bitmap_shift_down(uint64_t* bm, int64_t nwords, int64_t k) {
  int64_t bits = 64 * nwords;
  if (k <= 0 || bits <= 0) return;
  if (k >= bits) return bitmap_clear_range(bm, 0, bits);
  bitmap_copy_bits(bm, k, bm, 0, bits - k);
  bitmap_clear_range(bm, bits - k, k);
}

}  // extern "C"
