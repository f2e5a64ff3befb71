// LZVN encoder (see lzvn_encode.h).
#include "update/archive/codec/lzvn_encode.h"

#include <string.h>

#include "update/archive/codec/codec_bytes.h"

namespace orv_codec {
namespace {

// Turns input bytes into LZVN opcodes, for one-shot calls and for a caller that slides a window.
// The parse hashes each position, extends table and previous-distance candidates, and holds one
// match back to weigh it against the next. Emitting a match also writes the literals before it, so
// dst, src_literal and d_prev advance together. The tail step must follow a completed parse, since
// it drains the held match and the last literals.
constexpr int32_t kMaxDistance = 65535;
constexpr int32_t kLiteralFlush = 400;

// Only the low 3 bytes count, the shortest match an opcode carries, so words differing in the top
// byte share a bucket. The multiply may wrap; the mask keeps the index in 0..16383.
inline uint32_t Bucket(uint32_t w) { return (((w & 0xFFFFFFu) * 4161u) >> 12) & 16383u; }

// Extends a candidate at position i with reference ref both ways.
LzvnMatch Extend(const LzvnEncoder* s, int32_t i, int32_t ref, uint32_t distance) {
  const uint8_t* src = s->src;
  const int32_t limit = s->src_end - 4;
  int32_t p = i, q = ref;
  while (p + 8 <= limit) {
    uint64_t x = Load64(src + p) ^ Load64(src + q);
    if (x) {
      // The lowest set bit lies in the first differing byte: x = 0x50000 has 16 trailing zeros, so
      // 2 more bytes match.
      p += __builtin_ctzll(x) >> 3;
      goto forward_done;
    }
    p += 8;
    q += 8;
  }
  while (p < limit && src[p] == src[q]) {
    ++p;
    ++q;
  }
forward_done:
  int32_t start = i, rstart = ref;
  while (start > s->src_literal && rstart > s->src_begin && src[start - 1] == src[rstart - 1]) {
    --start;
    --rstart;
  }
  LzvnMatch m;
  m.start = start;
  m.end = p;
  m.distance = distance;
  m.length = p - start;
  return m;
}

inline bool Better(const LzvnMatch& c, const LzvnMatch& best) {
  return c.K > best.K || (c.K == best.K && c.end > best.end + 1);
}

// Writes a literal run of n (1..271) bytes at *d, which the caller checked fits.
inline uint8_t* PutLiterals(uint8_t* d, const uint8_t* lit, int32_t n) {
  if (n > 15) {
    *d++ = 0xE0;
    *d++ = static_cast<uint8_t>(n - 16);
  } else {
    *d++ = static_cast<uint8_t>(0xE0 | n);
  }
  memcpy(d, lit, static_cast<size_t>(n));
  return d + n;
}

}  // namespace

void lzvnTableReset(LzvnBucket* table, int32_t pos, uint32_t value) {
  for (size_t b = 0; b < kLzvnHashBuckets; ++b) {
    for (int k = 0; k < 4; ++k) {
      table[b].pos[k] = pos;
      table[b].value[k] = value;
    }
  }
}

// Works on local copies and stores dst, src_literal and d_prev only at the end, so after a 0 the
// same match can be tried again. For 20 literals, length 50 and a new distance of 3000 it writes
// E0 04 and the literals, 3F B8 0B for 10 match bytes, then F0 18 for the other 40.
int emitMatch(LzvnEncoder* s, const LzvnMatch& m) {
  uint8_t* d = s->dst;
  uint8_t* const end = s->dst_end;
  const uint8_t* src = s->src;
  int32_t lit = s->src_literal;
  int32_t n = m.start - lit;
  // Literal runs while more than 15 remain, then one small run for 4..15.
  while (n > 15) {
    int32_t r = n > 271 ? 271 : n;
    if (end - d < 2 + r + 10) return 0;
    d = PutLiterals(d, src + lit, r);
    lit += r;
    n -= r;
  }
  if (n >= 4) {
    if (end - d < 1 + n + 10) return 0;
    d = PutLiterals(d, src + lit, n);
    lit += n;
    n = 0;
  }
  const uint32_t L = static_cast<uint32_t>(n);
  const uint32_t M = static_cast<uint32_t>(m.length);
  const uint32_t D = m.distance;
  // Caps the length field so the opcode byte stays clear of other forms: with L = 2 the cap is 6
  // and the highest byte is 0x9F, just below the medium-distance opcodes at 0xA0.
  uint32_t M1 = 10 - 2 * L;
  if (M < M1) M1 = M;
  if (end - d < static_cast<ptrdiff_t>(3 + L + 8)) return 0;
  if (D == s->d_prev) {
    // Without literals the general form would turn length 3 into 0x06, the end-of-stream opcode,
    // so a match-only opcode is used.
    if (L == 0) {
      *d++ = static_cast<uint8_t>(0xF0 + M1);
    } else {
      *d++ = static_cast<uint8_t>((L << 6) | ((M1 - 3) << 3) | 6);
    }
  } else if (D < 1536) {
    *d++ = static_cast<uint8_t>((L << 6) | ((M1 - 3) << 3) | (D >> 8));
    *d++ = static_cast<uint8_t>(D & 0xFF);
  } else if (M <= 34 && D <= 16383 && M > M1) {
    M1 = M;
    const uint32_t mm = M - 3;
    *d++ = static_cast<uint8_t>(0xA0 | (L << 3) | (mm >> 2));
    const uint32_t w = (D << 2) | (mm & 3);
    *d++ = static_cast<uint8_t>(w & 0xFF);
    *d++ = static_cast<uint8_t>(w >> 8);
  } else {
    *d++ = static_cast<uint8_t>((L << 6) | ((M1 - 3) << 3) | 7);
    *d++ = static_cast<uint8_t>(D & 0xFF);
    *d++ = static_cast<uint8_t>(D >> 8);
  }
  memcpy(d, src + lit, L);
  d += L;
  // The match-only opcodes reuse the distance just written, which the decoder now holds as its
  // previous one.
  uint32_t rem = M - M1;
  while (rem > 15) {
    uint32_t r = rem > 271 ? 271 : rem;
    if (end - d < 2 + 8) return 0;
    *d++ = 0xF0;
    *d++ = static_cast<uint8_t>(r - 16);
    rem -= r;
  }
  if (rem) {
    if (end - d < 1 + 8) return 0;
    *d++ = static_cast<uint8_t>(0xF0 | rem);
  }
  s->dst = d;
  s->src_literal = m.end;
  s->d_prev = D;
  return 1;
}

int lzvnEncode(LzvnEncoder* s) {
  const uint8_t* src = s->src;
  LzvnBucket* table = s->table;
  for (int32_t i = s->src_current; i < s->src_current_end; ++i) {
    const uint32_t w = Load32(src + i);
    LzvnBucket& b = table[Bucket(w)];
    LzvnMatch best;
    // Positions inside a match already written are not searched, but still enter the table below
    // so that later data can refer to them.
    if (i >= s->src_literal) {
      for (int k = 0; k < 4; ++k) {
        if ((b.value[k] ^ w) & 0xFFFFFFu) continue;
        const int32_t d = i - b.pos[k];
        // Distance 0 turns up when a position is parsed again after a full output, as it was
        // already inserted.
        if (d < 1 || d > kMaxDistance || b.pos[k] < s->src_begin) continue;
        LzvnMatch c = Extend(s, i, b.pos[k], static_cast<uint32_t>(d));
        if (c.length < 3) continue;  // the opcodes carry matches of 3 bytes or more
        c.K = c.length - (d < 1536 ? 2 : 3);
        if (Better(c, best)) best = c;
      }
      const int32_t dp = static_cast<int32_t>(s->d_prev);
      if (dp > 0 && i - dp >= s->src_begin && ((Load32(src + i - dp) ^ w) & 0xFFFFFFu) == 0) {
        LzvnMatch c = Extend(s, i, i - dp, s->d_prev);
        c.K = c.length - 1;
        if (c.length >= 3 && Better(c, best)) best = c;
      }
    }
    // Insert this position at the front of its bucket.
    b.pos[3] = b.pos[2];
    b.value[3] = b.value[2];
    b.pos[2] = b.pos[1];
    b.value[2] = b.value[1];
    b.pos[1] = b.pos[0];
    b.value[1] = b.value[0];
    b.pos[0] = i;
    b.value[0] = w;

    if (best.end > 0) {
      if (s->pending.end == 0) {
        s->pending = best;
      } else if (s->pending.end <= best.start) {
        if (!emitMatch(s, s->pending)) {
          s->src_current = i;
          return 0;
        }
        s->pending = best;
      } else {
        // The two matches overlap, so only the one with the larger gain is written; a tie keeps
        // the older.
        const LzvnMatch& keep = best.K > s->pending.K ? best : s->pending;
        if (!emitMatch(s, keep)) {
          s->src_current = i;
          return 0;
        }
        s->pending = LzvnMatch();
      }
    } else if (i - s->src_literal >= kLiteralFlush) {
      if (s->pending.end == 0) {
        if (s->dst_end - s->dst < 281) {
          s->src_current = i;
          return 0;
        }
        s->dst = PutLiterals(s->dst, src + s->src_literal, 271);
        s->src_literal += 271;
      } else {
        if (!emitMatch(s, s->pending)) {
          s->src_current = i;
          return 0;
        }
        s->pending = LzvnMatch();
      }
    }
  }
  // The test keeps src_current from moving back when the range was empty.
  if (s->src_current < s->src_current_end) s->src_current = s->src_current_end;
  return 1;
}

int lzvnEncodeTail(LzvnEncoder* s, bool end_of_stream) {
  if (s->pending.end != 0) {
    if (!emitMatch(s, s->pending)) return 0;
    s->pending = LzvnMatch();
  }
  uint8_t* d = s->dst;
  int32_t n = s->src_end - s->src_literal;
  while (n > 0) {
    const int32_t r = n > 271 ? 271 : n;
    if (s->dst_end - d < 2 + r + 8) {
      s->dst = d;
      return 0;
    }
    d = PutLiterals(d, s->src + s->src_literal, r);
    s->src_literal += r;
    n -= r;
  }
  s->dst = d;
  if (end_of_stream) {
    // Matches end at least 4 bytes before src_end, so a literal run comes before this opcode, and
    // the 8-byte margin of that run is the room used here.
    if (s->dst_end - d < 8) return 0;
    memset(d, 0, 8);
    d[0] = 0x06;
    s->dst = d + 8;
  }
  return 1;
}

// src moves up as the positions move down, so src + position still names the same byte until the
// caller relocates the data.
void lzvnEncodeTranslate(LzvnEncoder* s, int32_t delta) {
  s->src += delta;
  s->src_begin -= delta;
  s->src_end -= delta;
  s->src_current -= delta;
  s->src_current_end -= delta;
  s->src_literal -= delta;
  if (s->pending.end != 0) {
    s->pending.start -= delta;
    s->pending.end -= delta;
  }
  for (size_t b = 0; b < kLzvnHashBuckets; ++b)
    for (int k = 0; k < 4; ++k) s->table[b].pos[k] -= delta;
}

size_t lzvn_encode_partial(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                           size_t* consumed, void* scratch) {
  *consumed = 0;
  if (dst_size < 8 || src_size < 8 || src_size > 0x7FFFFFF0u || !scratch) return 0;
  LzvnEncoder s;
  s.src = src;
  s.src_begin = 0;
  s.src_end = static_cast<int32_t>(src_size);
  s.src_current = 0;
  s.src_current_end = static_cast<int32_t>(src_size - 8);
  s.src_literal = 0;
  s.dst = dst;
  s.dst_begin = dst;
  s.dst_end = dst + dst_size;
  s.table = static_cast<LzvnBucket*>(scratch);
  // Every entry starts as position 0 with its real word, so unused slots are valid candidates and
  // need no empty mark.
  lzvnTableReset(s.table, 0, Load32(src));
  if (lzvnEncode(&s) && lzvnEncodeTail(&s, true)) {
    *consumed = src_size;
  } else {
    *consumed = static_cast<size_t>(s.src_literal);
  }
  return static_cast<size_t>(s.dst - dst);
}

size_t lzvn_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch) {
  size_t consumed = 0;
  size_t n = lzvn_encode_partial(dst, dst_size, src, src_size, &consumed, scratch);
  return consumed == src_size ? n : 0;
}

size_t lzvn_encode_scratch_size() { return kLzvnEncodeScratchSize; }

}  // namespace orv_codec
