// LZ4 block encoder and the two block decoders (see lz4_codec.h).
#include <string.h>

#include "update/archive/codec/codec_bytes.h"
#include "update/archive/codec/lz4_codec.h"

namespace orv_codec {
namespace {

constexpr size_t kMargin = 128;

// 16 bytes in a vector register.
typedef uint8_t bytes16 __attribute__((vector_size(16)));

inline void copy8(uint8_t* d, const uint8_t* s) { memcpy(d, s, 8); }
inline void copy16(uint8_t* d, const uint8_t* s) { memcpy(d, s, 16); }
// Copies n bytes (4 <= n <= 32) from a source that ends at or before d: the first 16 bytes and
// the last 16 (or the first 16 again), both loaded before either is stored. A copy below 16
// bytes writes on to 16; the loads read no byte past the source beyond that, so none of them
// waits for the stores just made beyond d.
inline void copy_upto32(uint8_t* d, const uint8_t* s, size_t n) {
  const size_t t = (n > 16 ? n : 16) - 16;
  bytes16 a, b;
  memcpy(&a, s, 16);
  memcpy(&b, s + t, 16);
  memcpy(d, &a, 16);
  memcpy(d + t, &b, 16);
}

// Loads all 32 bytes before storing any (d may lie inside the source's 32 bytes).
inline void copy32(uint8_t* d, const uint8_t* s) {
  bytes16 a, b;
  memcpy(&a, s, 16);
  memcpy(&b, s + 16, 16);
  memcpy(d, &a, 16);
  memcpy(d + 16, &b, 16);
}

// Bytes of length extension for a length field value `n` (after the 4-bit token part).
inline size_t ext_bytes(size_t n) { return n < 15 ? 0 : (n - 15) / 255 + 1; }

inline uint8_t* put_ext(uint8_t* out, size_t n) {
  n -= 15;
  while (n >= 255) {
    *out++ = 255;
    n -= 255;
  }
  *out++ = static_cast<uint8_t>(n);
  return out;
}

// A 255-continued length extension read from `s`: the sum of its bytes and the position after
// it, or a null position when the input ends inside it. Long runs of 255 (a literal run of
// megabytes has thousands) are taken 8 bytes at a time. Kept out of line and returning both
// words in registers: the decoders' loops take a single extension byte below 255 themselves
// and keep their positions in registers.
struct ext_len {
  const uint8_t* s;
  size_t n;
};

__attribute__((noinline)) ext_len read_ext_run(const uint8_t* s, const uint8_t* end) {
  size_t n = 0;
  while (end - s >= 8) {
    // Non-zero in each byte that is not 255.
    const uint64_t stop = ~Load64(s);
    if (stop) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(stop)) >> 3;
      return {s + k + 1, n + 255 * k + s[k]};
    }
    n += 8 * 255;
    s += 8;
  }
  uint8_t b;
  do {
    if (s >= end) return {nullptr, 0};
    b = *s++;
    n += b;
  } while (b == 255);
  return {s, n};
}

// Adds the extension at *src to *n and moves *src past it; false when the input ends inside.
inline bool read_ext(const uint8_t** src, const uint8_t* end, size_t* n) {
  const uint8_t* s = *src;
  if (__builtin_expect(s < end && *s != 255, 1)) {
    *n += *s;
    *src = s + 1;
    return true;
  }
  const ext_len e = read_ext_run(s, end);
  if (!e.s) return false;
  *n += e.n;
  *src = e.s;
  return true;
}

// Match copy for offsets below 16 that may write up to 15 bytes past the match end. Offsets
// below 8 are first widened: after 8 bytes laid down by hand the source is moved back to a
// multiple of the offset at least 8 bytes behind, so 8-byte chunks copy correctly.
inline void copy_near(uint8_t* d, size_t off, size_t ml) {
  const uint8_t* m = d - off;
  if (off >= 8) {
    for (size_t i = 0; i < ml; i += 8) copy8(d + i, m + i);
    return;
  }
  static const uint8_t kInc[8] = {0, 1, 2, 1, 0, 4, 4, 4};
  static const int8_t kDec[8] = {0, 0, 0, -1, -4, 1, 2, 3};
  d[0] = m[0];
  d[1] = m[1];
  d[2] = m[2];
  d[3] = m[3];
  m += kInc[off];
  memcpy(d + 4, m, 4);
  m -= kDec[off];
  for (size_t i = 8; i < ml; i += 8) copy8(d + i, m + i - 8);
}

// One position of the encoder's scan: the word at the position is the low 32 bits of `v` and
// `pos` its offset from the base. Its entry {pos, word} goes into the word's slot; true, with the
// slot's old position in *old, when the old entry is a match candidate: the same word less than
// 64 KiB back. Two forms with the same result. The first moves entries as one 64-bit word (the
// position in the low half and the word in the high half, the entry's layout on a little-endian
// host) and tests the old one with one 64-bit difference: the words' difference lands in the high
// half and a position behind by less than 64 KiB leaves the low half below 65536; with every
// position below 2^31 (the encoders rebase to keep them so) and the empty entry at exactly 2^31,
// an empty entry or one ahead of `pos` leaves at least 2^31 there. Its branch is taken only for a
// candidate.
inline bool swap_in(lz4_hash_entry* table, uint64_t v, uint64_t pos, uint32_t* old) {
  lz4_hash_entry* const e = table + ((static_cast<uint32_t>(v) * 0x9E3779B1u) >> 20);
  uint64_t o;
  memcpy(&o, e, 8);
  const uint64_t entry = (v << 32) + pos;
  memcpy(e, &entry, 8);
  *old = static_cast<uint32_t>(o);
  return entry - o < 65536;
}

// The second compares the stored word first, on its own, and the positions only when the words
// are the same (the 32-bit difference of the positions is below 65536 exactly when the 64-bit one
// above is). A miss costs fewer operations, but a word seen before further back than 64 KiB
// takes the branch: this form is for runs of data that does not compress, where the words
// rarely repeat.
inline bool swap_in_word(lz4_hash_entry* table, uint64_t v, uint32_t pos, uint32_t* old) {
  const uint32_t w = static_cast<uint32_t>(v);
  lz4_hash_entry* const e = table + ((w * 0x9E3779B1u) >> 20);
  if (__builtin_expect(e->value == w, 0)) {
    const uint32_t o = e->pos;
    e->pos = pos;
    *old = o;
    return pos - o < 65536;
  }
  e->value = w;
  e->pos = pos;
  return false;
}

// Pending literals after which the scan takes the second form.
constexpr uint64_t kMissRun = 64;

}  // namespace

void lz4_hash_reset(lz4_hash_entry* table) {
  for (size_t i = 0; i < kLz4HashEntries; ++i) table[i] = {kLz4EmptyPos, 0};
}

void lz4_encode_2gb(uint8_t** dst_ptr, size_t dst_size, const uint8_t** src_ptr,
                    const uint8_t* base, size_t src_size, lz4_hash_entry* table,
                    int no_final_literals) {
  if (dst_size <= kMargin) return;
  uint8_t* out = *dst_ptr;
  uint8_t* const out_end = out + dst_size;
  uint8_t* const out_limit = out_end - kMargin;
  const uint8_t* p = *src_ptr;
  const uint8_t* const in_end = p + src_size;
  const uint8_t* lit = p;

  if (src_size > kMargin) {
    const uint8_t* const limit = in_end - kMargin;
    // Offsets from the base, below 2^31 (held in 64 bits so that an entry is built in one add).
    const uint64_t cur_limit = static_cast<uint64_t>(limit - base);
    uint64_t cur = static_cast<uint64_t>(p - base);
    uint64_t lit_cur = cur;  // the pending literals' start
    for (;;) {
      // Every position is swapped into the table, in order. Five consecutive positions take
      // their words from one 8-byte load; the test of each old entry is a branch that is rarely
      // taken, so a run of misses costs no misprediction. The first form serves the first
      // kMissRun pending literals, the second the rest of a longer run.
      uint32_t old;
      const uint64_t run_limit = lit_cur + kMissRun < cur_limit ? lit_cur + kMissRun : cur_limit;
      while (__builtin_expect(cur + 5 <= run_limit, 1)) {
        const uint64_t v = Load64(base + cur);
#pragma GCC unroll 5
        for (unsigned k = 0; k < 5; ++k) {
          if (__builtin_expect(swap_in(table, v >> (8 * k), cur + k, &old), 0)) {
            cur += k;
            goto found;
          }
        }
        cur += 5;
      }
      while (cur + 5 <= cur_limit) {
        const uint64_t v = Load64(base + cur);
#pragma GCC unroll 5
        for (unsigned k = 0; k < 5; ++k) {
          if (__builtin_expect(
                  swap_in_word(table, v >> (8 * k), static_cast<uint32_t>(cur + k), &old), 0)) {
            cur += k;
            goto found;
          }
        }
        cur += 5;
      }
      for (;;) {
        if (cur >= cur_limit) goto scanned;
        if (swap_in(table, Load32(base + cur), cur, &old)) break;
        ++cur;
      }
    found:
      p = base + cur;
      const uint8_t* m = base + old;
      // Extend backwards, not past the pending literals nor before the base.
      while (p > lit && m > base && p[-1] == m[-1]) {
        --p;
        --m;
      }
      // Extend forwards up to the end margin.
      const uint8_t* q = p + 4;
      const uint8_t* r = m + 4;
      while (q + 8 <= limit) {
        const uint64_t diff = Load64(q) ^ Load64(r);
        if (diff) {
          q += __builtin_ctzll(diff) >> 3;
          goto matched;
        }
        q += 8;
        r += 8;
      }
      while (q < limit && *q == *r) {
        ++q;
        ++r;
      }
    matched:
      const size_t lit_len = static_cast<size_t>(p - lit);
      const size_t ml = static_cast<size_t>(q - p) - 4;
      const size_t need = 1 + ext_bytes(lit_len) + lit_len + 2 + ext_bytes(ml);
      if (need > static_cast<size_t>(out_limit - out)) {
        *dst_ptr = out;
        *src_ptr = lit;
        return;
      }
      uint8_t* token = out++;
      uint8_t t = static_cast<uint8_t>((lit_len < 15 ? lit_len : 15) << 4);
      if (lit_len >= 15) out = put_ext(out, lit_len);
      // Wild copy: the end margin leaves room for the over-write. Long runs (data that does not
      // compress) go to the library copy, which moves them in the widest pieces the CPU has.
      if (lit_len <= 256) {
        for (size_t i = 0; i < lit_len; i += 16) copy16(out + i, lit + i);
      } else {
        memcpy(out, lit, lit_len);
      }
      out += lit_len;
      const uint16_t off = static_cast<uint16_t>(p - m);
      out[0] = static_cast<uint8_t>(off);
      out[1] = static_cast<uint8_t>(off >> 8);
      out += 2;
      t |= static_cast<uint8_t>(ml < 15 ? ml : 15);
      if (ml >= 15) out = put_ext(out, ml);
      *token = t;
      lit = q;
      cur = static_cast<uint64_t>(q - base);
      lit_cur = cur;
    }
  scanned:;
  }
  if (!no_final_literals) {
    const size_t lit_len = static_cast<size_t>(in_end - lit);
    const size_t need = 1 + ext_bytes(lit_len) + lit_len;
    if (need <= static_cast<size_t>(out_end - out)) {
      *out++ = static_cast<uint8_t>((lit_len < 15 ? lit_len : 15) << 4);
      if (lit_len >= 15) out = put_ext(out, lit_len);
      if (lit_len) memcpy(out, lit, lit_len);
      out += lit_len;
      lit = in_end;
    }
  }
  *dst_ptr = out;
  *src_ptr = lit;
}

int lz4_decode(uint8_t** dst_ptr, uint8_t* dst_begin, uint8_t* dst_end, const uint8_t** src_ptr,
               const uint8_t* src_end) {
  uint8_t* d = *dst_ptr;
  const uint8_t* s = *src_ptr;
  int rc = 0;
  while (s < src_end) {
    const uint8_t token = *s++;
    size_t lit_len = token >> 4;
    if (lit_len == 15 && !read_ext(&s, src_end, &lit_len)) {
      rc = 1;
      break;
    }
    if (lit_len > static_cast<size_t>(src_end - s)) {
      rc = 1;
      break;
    }
    const size_t room = static_cast<size_t>(dst_end - d);
    if (lit_len >= room) {
      if (room) memcpy(d, s, room);
      d += room;
      s += room;
      break;
    }
    if (lit_len) memcpy(d, s, lit_len);
    d += lit_len;
    s += lit_len;
    if (s == src_end) break;
    if (src_end - s < 2) {
      rc = 1;
      break;
    }
    const size_t off = static_cast<size_t>(s[0]) | static_cast<size_t>(s[1]) << 8;
    s += 2;
    if (off == 0 || off > static_cast<size_t>(d - dst_begin)) {
      rc = 1;
      break;
    }
    size_t ml = token & 15;
    if (ml == 15 && !read_ext(&s, src_end, &ml)) {
      rc = 1;
      break;
    }
    ml += 4;
    const size_t mroom = static_cast<size_t>(dst_end - d);
    const size_t n = ml < mroom ? ml : mroom;
    const uint8_t* m = d - off;
    for (size_t i = 0; i < n; ++i) d[i] = m[i];
    d += n;
    if (d == dst_end) break;
  }
  *dst_ptr = d;
  *src_ptr = s;
  return rc;
}

int lz4_decode_asm(uint8_t** dst_ptr, uint8_t* dst_begin, uint8_t* dst_end, const uint8_t** src_ptr,
                   const uint8_t* src_end) {
  uint8_t* d = *dst_ptr;
  const uint8_t* s = *src_ptr;
  const uint8_t* seq = s;
  uint8_t* seq_out = d;
  // Every sequence is checked once against the ends; the copies inside it are then wide and
  // unchecked, their over-run taken by the margin the caller keeps past the ends.
  while (s < src_end && d < dst_end) {
    seq = s;
    seq_out = d;
    const unsigned token = *s++;
    size_t lit_len = token >> 4;
    size_t ml = token & 15;
    size_t off;
    if (__builtin_expect(lit_len != 15, 1)) {
      // Up to 14 literals: one 16-byte copy; the offset lies at most 16 bytes past the end.
      copy16(d, s);
      d += lit_len;
      s += lit_len;
      off = static_cast<size_t>(s[0]) | static_cast<size_t>(s[1]) << 8;
      s += 2;
      // off == 0 wraps to the largest value and fails the same test.
      if (__builtin_expect(off - 1 >= static_cast<size_t>(d - dst_begin), 0)) goto bad;
      const uint8_t* const m = d - off;
      if (__builtin_expect(ml != 15, 1)) {
        if (__builtin_expect(off >= 8, 1)) {
          // Most sequences: 4 to 18 bytes, copied as 8, 8 and 2 bytes, each load after the
          // store before it. The source is 8 or more behind, so each piece reads only bytes
          // already written; narrow pieces also let a load take its bytes from one earlier
          // store more often than a 16-byte one would, which saves a wait for the stores to
          // reach the cache on the short repeats of tables and code.
          copy8(d, m);
          copy8(d + 8, m + 8);
          memcpy(d + 16, m + 16, 2);
          d += ml + 4;
          continue;
        }
      } else if (off >= 32 && s < src_end && *s < 46 && dst_end - d >= 64) {
        // A match of 19 to 64 bytes (one extension byte) whose source is 32 or more behind and
        // which ends before the ends: up to two 32-byte pieces.
        ml += *s++ + 4;
        copy_upto32(d, m, ml > 32 ? 32 : ml);
        if (ml > 32) copy_upto32(d + 32, m + 32, ml - 32);
        d += ml;
        continue;
      }
    } else {
      if (__builtin_expect(s < src_end && *s != 255, 1)) {
        lit_len += *s++;
      } else if (!read_ext(&s, src_end, &lit_len)) {
        s = seq;
        break;
      }
      if (lit_len + 2 > static_cast<size_t>(src_end - s) ||
          lit_len > static_cast<size_t>(dst_end - d)) {
        s = seq;
        break;
      }
      // Runs up to a few hundred bytes in 32-byte pieces; longer ones go to the library copy,
      // which moves them in the widest pieces the CPU has.
      if (lit_len <= 512) {
        for (size_t i = 0; i < lit_len; i += 32) copy32(d + i, s + i);
      } else {
        memcpy(d, s, lit_len);
      }
      d += lit_len;
      s += lit_len;
      off = static_cast<size_t>(s[0]) | static_cast<size_t>(s[1]) << 8;
      s += 2;
      if (__builtin_expect(off - 1 >= static_cast<size_t>(d - dst_begin), 0)) goto bad;
    }
    ml += 4;
    if (ml == 19) {
      // A match length of 15 continues in the next bytes (readable: the input margin lies behind
      // them); the match must then end before the ends, else decoding stops at the sequence.
      if (__builtin_expect(*s != 255, 1)) {
        ml += *s++;
      } else {
        const ext_len e = read_ext_run(s, src_end);
        if (!e.s) {
          d = seq_out;
          s = seq;
          break;
        }
        s = e.s;
        ml += e.n;
      }
      if (s > src_end || static_cast<ptrdiff_t>(ml) > dst_end - d) {
        d = seq_out;
        s = seq;
        break;
      }
    }
    {
      const uint8_t* const m = d - off;
      if (ml <= off && ml <= 32) {
        // Up to 32 bytes that do not overlap their source.
        copy_upto32(d, m, ml);
      } else if (off >= 32) {
        // The source ends before the copy starts: 32-byte pieces, or the library copy for a
        // long match whose source ends before it.
        if (ml > 128 && off >= ml) {
          memcpy(d, m, ml);
        } else {
          for (size_t i = 0; i < ml; i += 32) copy32(d + i, m + i);
        }
      } else if (off >= 16) {
        // Each 16-byte piece reads only bytes already written (the source is 16 or more behind).
        for (size_t i = 0; i < ml; i += 16) copy16(d + i, m + i);
      } else if (off == 1 && ml > 32) {
        memset(d, *m, ml);
      } else {
        copy_near(d, off, ml);
      }
      d += ml;
    }
  }
  *dst_ptr = d;
  *src_ptr = s;
  return 0;
bad:
  // A bad offset: both positions are left at the sequence's start.
  *dst_ptr = seq_out;
  *src_ptr = seq;
  return -1;
}

}  // namespace orv_codec
