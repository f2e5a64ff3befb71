// LZFSE encoder (see lzfse_encode.h).
#include "update/archive/codec/lzfse_encode.h"

#include <string.h>

#include "update/archive/codec/lzvn_encode.h"

namespace orv_codec {
namespace {

// Turns a byte buffer into LZFSE blocks. lzfseEncodeBase searches for matches and hands them to
// lzfseBackendMatch, which adds them to the open block through lzfsePushMatch and, when that is
// full, has lzfseEncodeMatches write the block before pushing again. lzfseEncodeFinish adds the
// pending match, the tail and the end marker. LzfseEncoder carries the state between calls: init
// comes first, then base as often as there is input, then finish, with lzfseEncodeTranslateState
// rebasing positions in between. lzfseEncodeBufferWith runs this for a whole buffer and falls back
// to a stored block.
constexpr int32_t kImmediateMatch = 40;
constexpr int32_t kLiteralFlush = 2521;
constexpr uint32_t kWindowStep = 262144;

// The shift keeps the top 14 bits of the product, so the result is 0 to 16383, one index for each
// bucket.
inline uint32_t Hash(uint32_t h) { return (h * 0x9E3779B1u) >> 18; }

// Forward length of a candidate agreeing in 4 bytes, stopping 8 bytes before the end.
inline int32_t MeasureForward(const uint8_t* src, int32_t i, int32_t ref, int32_t limit) {
  int32_t p = i + 4, q = ref + 4;
  while (p < limit) {
    const uint64_t x = Load64(src + p) ^ Load64(src + q);
    if (x) {
      // The lowest set bit of x lies in the first byte that differs: x = 0x50000 has 16 trailing
      // zeros, so 16 >> 3 = 2 more bytes match.
      p += __builtin_ctzll(x) >> 3;
      break;
    }
    p += 8;
    q += 8;
  }
  // The last 8-byte step can overshoot, and i + 4 may already lie past the limit. With i = limit -
  // 1 the result is 1, so a length below 4 is possible.
  if (p > limit) p = limit;
  return p - i;
}

// Writes the whole bytes of the writer; false when they do not fit before `end`.
inline bool OutFlush(FseOutStream* o, uint8_t** p, uint8_t* end) {
  const int32_t n = o->nbits & -8;
  const ptrdiff_t bytes = n >> 3;
  if (end - *p >= 8) {
    // All 8 bytes are stored, but *p advances only over the complete ones; the next write may
    // cover the rest.
    Store64(*p, o->accum);
  } else {
    if (end - *p < bytes) return false;
    for (ptrdiff_t i = 0; i < bytes; ++i) (*p)[i] = static_cast<uint8_t>(o->accum >> (8 * i));
  }
  *p += bytes;
  o->accum = n >= 64 ? 0 : o->accum >> n;
  o->nbits -= n;
  return true;
}

// Writes the last partial byte; afterwards nbits is in [-7, 0].
inline bool OutFinish(FseOutStream* o, uint8_t** p, uint8_t* end) {
  // Rounds up: 3 bits left give one byte and nbits = 3 - 8 = -5, the unused bits as a negative
  // number. The header stores it plus 7, here 2, which fits in three bits.
  const int32_t n = (o->nbits + 7) & -8;
  const ptrdiff_t bytes = n >> 3;
  if (end - *p < bytes) return false;
  for (ptrdiff_t i = 0; i < bytes; ++i) (*p)[i] = static_cast<uint8_t>(o->accum >> (8 * i));
  *p += bytes;
  o->accum = 0;
  o->nbits -= n;
  return true;
}

// Checks that `freq` (360 shared frequencies) can code every symbol counted.
bool SharedUsable(const uint16_t* freq, const uint32_t* const* counts) {
  static const int kSyms[4] = {kLSymbols, kMSymbols, kDSymbols, kLitSymbols};
  static const int kStates[4] = {kLStates, kMStates, kDStates, kLitStates};
  int base = 0;
  for (int a = 0; a < 4; ++a) {
    int sum = 0;
    for (int i = 0; i < kSyms[a]; ++i) {
      // A counted symbol with frequency 0 has no state and could not be coded, so the table is
      // refused for this block.
      if (counts[a][i] && !freq[base + i]) return false;
      sum += freq[base + i];
    }
    if (sum > kStates[a]) return false;
    base += kSyms[a];
  }
  return true;
}

// Callers must have tested for n + 12 bytes of room: 8 of header, the data and the 4-byte end
// marker.
void StoredBlock(uint8_t* dst, const uint8_t* src, size_t n) {
  Store32(dst, kMagicStored);
  Store32(dst + 4, static_cast<uint32_t>(n));
  if (n) memcpy(dst + 8, src, n);
  Store32(dst + 8 + n, kMagicEnd);
}

}  // namespace

void lzfseEncodeInitState(LzfseEncoder* s, const uint8_t* src, int32_t src_size, uint8_t* dst,
                          uint8_t* dst_end, bool three_byte_hash, bool small_blocks, int mode,
                          void* op_data) {
  s->src = src;
  s->src_end = src_size;
  s->src_encode_end = src_size - 8;
  s->src_current = 0;
  s->src_literal = 0;
  s->pending = LzfseMatch();
  s->n_matches = 0;
  s->n_literals = 0;
  s->max_matches = small_blocks ? kSmallMatchesPerBlock : kMatchesPerBlock;
  s->max_literals = small_blocks ? kSmallLiteralsPerBlock : kLiteralsPerBlock;
  s->mode = mode;
  s->three_byte_hash = three_byte_hash;
  s->sorted_normalization = 0;
  s->op_data = op_data;
  s->dst = dst;
  s->dst_begin = dst;
  s->dst_end = dst_end;
  for (size_t b = 0; b < kLzfseHashBuckets; ++b) {
    for (int k = 0; k < 4; ++k) {
      // A negative position marks the slot as unusable. The value alone could not do so, since 0
      // is also the word of four zero bytes.
      s->table[b].pos[k] = kLzfseEmptyPos;
      s->table[b].value[k] = 0;
    }
  }
}

// Splits one match, with the literals before it, into records and adds all of them or none. L =
// 700 gives literal runs of 315, 315 and 70; M = 5000 gives lengths of 2359, 2359 and 282. The
// longest match, 235900, is exactly 100 x 2359 and so makes 100 records.
int lzfsePushMatch(LzfseEncoder* s, const LzfseMatch& m) {
  const uint32_t saved_matches = s->n_matches, saved_literals = s->n_literals;
  uint32_t L = static_cast<uint32_t>(m.pos - s->src_literal);
  uint32_t M = static_cast<uint32_t>(m.length);
  const uint32_t D = static_cast<uint32_t>(m.pos - m.ref);
  const uint8_t* lit = s->src + s->src_literal;
  auto record = [&](uint32_t l, uint32_t mm, uint32_t d) -> bool {
    // Checked before the copy. The margin of 16 keeps a block of 40000 at 39984 literals at most,
    // which leaves room for the zeros lzfseEncodeMatches appends.
    if (s->n_matches + 9 > s->max_matches || s->n_literals + l + 16 > s->max_literals) return false;
    memcpy(s->literals + s->n_literals, lit, l);
    lit += l;
    s->n_literals += l;
    s->l_values[s->n_matches] = static_cast<uint16_t>(l);
    s->m_values[s->n_matches] = static_cast<uint16_t>(mm);
    s->d_values[s->n_matches] = d;
    ++s->n_matches;
    return true;
  };
  bool ok = true;
  while (ok && L > kMaxL) {
    ok = record(kMaxL, 0, 1);
    L -= kMaxL;
  }
  while (ok && M > kMaxM) {
    ok = record(L, kMaxM, D);
    L = 0;
    M -= kMaxM;
  }
  if (ok) ok = record(L, M, D);
  if (!ok) {
    // Restoring the counts drops the records added so far. src_literal has not moved yet, so the
    // same match can be pushed again into an emptied block.
    s->n_matches = saved_matches;
    s->n_literals = saved_literals;
    return -2;
  }
  s->src_literal = m.pos + m.length;
  return 0;
}

int lzfseBackendMatch(LzfseEncoder* s, const LzfseMatch& m) {
  if (lzfsePushMatch(s, m) == 0) return 0;
  if (lzfseEncodeMatches(s)) return -2;
  return lzfsePushMatch(s, m);
}

// Codes the open block at s->dst. The position dst and the two counts change only after everything
// has fit, so a return of -2 leaves the block ready to be coded again.
int lzfseEncodeMatches(LzfseEncoder* s) {
  const uint32_t n_matches = s->n_matches;
  if (n_matches == 0 && s->n_literals == 0) return 0;
  // Literals are coded in groups of four, so the local count is padded with zero bytes;
  // s->n_literals keeps the true count for a retry.
  uint32_t n_literals = s->n_literals;
  while (n_literals & 3) s->literals[n_literals++] = 0;

  // Symbol counts; D equal to the previous record's D is coded as 0.
  uint32_t l_counts[kLSymbols] = {}, m_counts[kMSymbols] = {}, d_counts[kDSymbols] = {};
  uint32_t lit_counts[kLitSymbols] = {};
  uint32_t n_raw = 0;
  for (uint32_t i = 0; i < n_matches; ++i) {
    const uint32_t d = s->d_values[i];
    const uint32_t prev = i ? s->d_values[i - 1] : 0;
    ++l_counts[LSymbolOf(s->l_values[i])];
    ++m_counts[MSymbolOf(s->m_values[i])];
    ++d_counts[DSymbolOf(d == prev ? 0 : d)];
    // Only L + M counts as output, so n_raw leaves out the padding zeros although the header's
    // literal count includes them.
    n_raw += s->l_values[i] + s->m_values[i];
  }
  for (uint32_t i = 0; i < n_literals; ++i) ++lit_counts[s->literals[i]];

  if (s->mode == 1) {
    auto* acc = static_cast<uint64_t*>(s->op_data);
    for (int i = 0; i < kLSymbols; ++i) acc[i] += l_counts[i];
    for (int i = 0; i < kMSymbols; ++i) acc[20 + i] += m_counts[i];
    for (int i = 0; i < kDSymbols; ++i) acc[40 + i] += d_counts[i];
    for (int i = 0; i < kLitSymbols; ++i) acc[104 + i] += lit_counts[i];
    s->n_matches = 0;
    s->n_literals = 0;
    return 0;
  }

  uint16_t freq[kFreqCount];
  bool shared = false;
  if (s->mode == 2) {
    const uint32_t* counts[4] = {l_counts, m_counts, d_counts, lit_counts};
    const auto* table = static_cast<const uint16_t*>(s->op_data);
    if (SharedUsable(table, counts)) {
      memcpy(freq, table, sizeof freq);
      shared = true;
    }
  }
  if (!shared) {
    auto norm = s->sorted_normalization ? FseNormalizeFreqSorted : FseNormalizeFreq;
    norm(kLStates, kLSymbols, l_counts, freq);
    norm(kMStates, kMSymbols, m_counts, freq + 20);
    norm(kDStates, kDSymbols, d_counts, freq + 40);
    norm(kLitStates, kLitSymbols, lit_counts, freq + 104);
  }
  FseEncoderEntry l_enc[kLSymbols], m_enc[kMSymbols], d_enc[kDSymbols], lit_enc[kLitSymbols];
  FseInitEncoderTable(kLStates, kLSymbols, freq, l_enc);
  FseInitEncoderTable(kMStates, kMSymbols, freq + 20, m_enc);
  FseInitEncoderTable(kDStates, kDSymbols, freq + 40, d_enc);
  FseInitEncoderTable(kLitStates, kLitSymbols, freq + 104, lit_enc);

  uint8_t table_bytes[640];
  const size_t table_size = shared ? 0 : EncodeFreqTable(freq, table_bytes);
  // Shared frequencies leave the header at exactly kV2FixedHeaderSize, and that size tells the
  // decoder to use its own shared table.
  const size_t header_size = kV2FixedHeaderSize + table_size;
  uint8_t* const block = s->dst;
  uint8_t* const end = s->dst_end;
  if (static_cast<size_t>(end - block) < header_size) return -2;
  uint8_t* p = block + header_size;

  // Literals, four interleaved states, last group first.
  FseOutStream out;
  uint16_t ls0 = 0, ls1 = 0, ls2 = 0, ls3 = 0;
  const uint8_t* lit = s->literals;
  // Coding runs from the end because the decoder reads the bits backwards: the last symbol written
  // is the first one read, so state 0 goes last in each group.
  for (int32_t i = static_cast<int32_t>(n_literals) - 4; i >= 0; i -= 4) {
    FseEncode(&ls3, lit_enc, &out, lit[i + 3]);
    FseEncode(&ls2, lit_enc, &out, lit[i + 2]);
    FseEncode(&ls1, lit_enc, &out, lit[i + 1]);
    FseEncode(&ls0, lit_enc, &out, lit[i + 0]);
    if (!OutFlush(&out, &p, end)) return -2;
  }
  if (!OutFinish(&out, &p, end)) return -2;
  const int32_t literal_bits = out.nbits;
  const size_t lit_payload = static_cast<size_t>(p - (block + header_size));
  uint8_t* const lmd_start = p;

  // (L, M, D) records, last first; within a record D, M, L (each: extra bits, then state).
  FseOutStream o2;
  uint16_t lst = 0, mst = 0, dst_ = 0;
  for (int32_t i = static_cast<int32_t>(n_matches) - 1; i >= 0; --i) {
    const uint32_t dv = s->d_values[i];
    // This test must agree with the one used for counting, or a symbol could come up that has no
    // states in d_enc.
    const uint32_t d = (i > 0 && s->d_values[i - 1] == dv) ? 0 : dv;
    const uint8_t dsym = DSymbolOf(d);
    FseOutPush(&o2, kDSymbolVBits[dsym], d - static_cast<uint32_t>(kDSymbolVBase[dsym]));
    FseEncode(&dst_, d_enc, &o2, dsym);
    const uint32_t m = s->m_values[i];
    const uint8_t msym = MSymbolOf(m);
    FseOutPush(&o2, kMSymbolVBits[msym], m - static_cast<uint32_t>(kMSymbolVBase[msym]));
    FseEncode(&mst, m_enc, &o2, msym);
    const uint32_t l = s->l_values[i];
    const uint8_t lsym = LSymbolOf(l);
    FseOutPush(&o2, kLSymbolVBits[lsym], l - static_cast<uint32_t>(kLSymbolVBase[lsym]));
    FseEncode(&lst, l_enc, &o2, lsym);
    if (!OutFlush(&o2, &p, end)) return -2;
  }
  if (!OutFinish(&o2, &p, end)) return -2;
  const int32_t lmd_bits = o2.nbits;
  const size_t lmd_payload = static_cast<size_t>(p - lmd_start);

  // Header.
  Store32(block, kMagicV2);
  Store32(block + 4, n_raw);
  // Counts and payload sizes get 20 bits each (40000 literals is well below 1048576) and each
  // state 10 bits; a wider value would run into the next field.
  const uint64_t v0 = uint64_t(n_literals) | (uint64_t(lit_payload) << 20) |
                      (uint64_t(n_matches) << 40) | (uint64_t(literal_bits + 7) << 60);
  const uint64_t v1 = uint64_t(ls0) | (uint64_t(ls1) << 10) | (uint64_t(ls2) << 20) |
                      (uint64_t(ls3) << 30) | (uint64_t(lmd_payload) << 40) |
                      (uint64_t(lmd_bits + 7) << 60);
  const uint64_t v2 = uint64_t(header_size) | (uint64_t(lst) << 32) | (uint64_t(mst) << 42) |
                      (uint64_t(dst_) << 52);
  Store64(block + 8, v0);
  Store64(block + 16, v1);
  Store64(block + 24, v2);
  memcpy(block + kV2FixedHeaderSize, table_bytes, table_size);
  s->dst = p;
  s->n_matches = 0;
  s->n_literals = 0;
  return 0;
}

// Searches from src_current up to src_encode_end. On -2 the failing position is kept in
// src_current; it is not yet in the table and the pending match is unchanged, so the next call
// repeats the same decision.
int lzfseEncodeBase(LzfseEncoder* s) {
  const uint8_t* src = s->src;
  // With three-byte hashing the fourth byte is masked off, so words that agree in only three bytes
  // share a bucket and the 3-byte search below can find them.
  const uint32_t hash_mask = s->three_byte_hash ? 0xFFFFFFu : 0xFFFFFFFFu;
  const int32_t limit = s->src_end - 8;
  for (int32_t i = s->src_current; i < s->src_encode_end; ++i) {
    const uint32_t w = Load32(src + i);
    LzfseBucket& b = s->table[Hash(w & hash_mask)];
    LzfseMatch incoming;
    // Positions inside a match already pushed are not searched, only entered in the table for
    // later matches.
    if (i >= s->src_literal) {
      int32_t best_len = 0, best_ref = 0;
      for (int k = 0; k < 4; ++k) {
        const int32_t ref = b.pos[k];
        if (ref < 0 || b.value[k] != w || i - ref > static_cast<int32_t>(kMaxD)) continue;
        const int32_t len = MeasureForward(src, i, ref, limit);
        if (len > best_len) {
          best_len = len;
          best_ref = ref;
        }
      }
      if (best_len == 0) {
        for (int k = 0; k < 4; ++k) {
          const int32_t ref = b.pos[k];
          if (ref < 0 || ((b.value[k] ^ w) & 0xFFFFFFu) || i - ref > static_cast<int32_t>(kMaxD))
            continue;
          best_len = 3;
          best_ref = ref;
          break;
        }
      }
      if (best_len > 0) {
        if (best_len > static_cast<int32_t>(kLzfseMaxMatch)) best_len = kLzfseMaxMatch;
        int32_t pos = i, ref = best_ref;
        // Both ends move together, so the distance is unchanged. Stopping at src_literal keeps the
        // match out of bytes already recorded, and ref > 0 keeps reads inside the window.
        while (pos > s->src_literal && ref > 0 && src[pos - 1] == src[ref - 1] &&
               best_len < static_cast<int32_t>(kLzfseMaxMatch)) {
          --pos;
          --ref;
          ++best_len;
        }
        incoming.pos = pos;
        incoming.ref = ref;
        incoming.length = best_len;
      }
    }
    if (incoming.length >= kImmediateMatch) {
      if (lzfseBackendMatch(s, incoming)) {
        s->src_current = i;
        return -2;
      }
      // The pending match is dropped unwritten. src_literal still lay before it, so this push
      // covers its bytes as literals or as part of the match.
      s->pending = LzfseMatch();
    } else if (incoming.length > 0) {
      LzfseMatch& pm = s->pending;
      if (pm.length == 0) {
        pm = incoming;
      } else if (pm.pos + pm.length <= incoming.pos) {
        if (lzfseBackendMatch(s, pm)) {
          s->src_current = i;
          return -2;
        }
        pm = incoming;
      } else {
        // They overlap, so only one is used; a tie keeps the older. With pending 100 to 105 and
        // incoming 103 to 111, the incoming one (9 bytes) is pushed and 100 to 102 become
        // literals.
        const LzfseMatch& keep = incoming.length > pm.length ? incoming : pm;
        if (lzfseBackendMatch(s, keep)) {
          s->src_current = i;
          return -2;
        }
        pm = LzfseMatch();
      }
    } else if (i - s->src_literal >= kLiteralFlush) {
      if (s->pending.length) {
        if (lzfseBackendMatch(s, s->pending)) {
          s->src_current = i;
          return -2;
        }
        s->pending = LzfseMatch();
      } else {
        // A match of length 0 that only moves literals: at 2521 unrecorded bytes, 315 are pushed
        // and 2206 stay, so the next such push is at least 315 positions away.
        LzfseMatch run;
        run.pos = s->src_literal + static_cast<int32_t>(kMaxL);
        run.ref = run.pos - 1;
        if (lzfseBackendMatch(s, run)) {
          s->src_current = i;
          return -2;
        }
      }
    }
    // Insert this position at the front of its bucket.
    // (Explicit moves: a loop here is turned into a call to memmove.)
    const int32_t p0 = b.pos[0], p1 = b.pos[1], p2 = b.pos[2];
    const uint32_t v0 = b.value[0], v1 = b.value[1], v2 = b.value[2];
    // Done after the search, so a position cannot find itself as a candidate.
    b.pos[0] = i;
    b.pos[1] = p0;
    b.pos[2] = p1;
    b.pos[3] = p2;
    b.value[0] = w;
    b.value[1] = v0;
    b.value[2] = v1;
    b.value[3] = v2;
  }
  if (s->src_current < s->src_encode_end) s->src_current = s->src_encode_end;
  return 0;
}

// Each step clears what it has finished, so the call can be repeated after -2: a pending match is
// not pushed twice, and an already written block is empty when the end marker is tried again.
int lzfseEncodeFinish(LzfseEncoder* s) {
  if (s->pending.length) {
    if (lzfseBackendMatch(s, s->pending)) return -2;
    s->pending = LzfseMatch();
  }
  if (s->src_literal < s->src_end) {
    LzfseMatch last;
    last.pos = s->src_end;
    last.ref = s->src_end - 1;
    if (lzfseBackendMatch(s, last)) return -2;
  }
  if (lzfseEncodeMatches(s)) return -2;
  if (s->mode != 1) {
    if (s->dst_end - s->dst < 4) return -2;
    Store32(s->dst, kMagicEnd);
    s->dst += 4;
  }
  return 0;
}

// Moves the origin of all positions forward by delta. With delta 262144, table position 300000
// becomes 37856, while 1000 becomes -261144, which the search skips as negative.
void lzfseEncodeTranslateState(LzfseEncoder* s, int32_t delta) {
  s->src += delta;
  s->src_end -= delta;
  s->src_encode_end -= delta;
  s->src_current -= delta;
  s->src_literal -= delta;
  if (s->pending.length) {
    s->pending.pos -= delta;
    s->pending.ref -= delta;
  }
  for (size_t b = 0; b < kLzfseHashBuckets; ++b) {
    for (int k = 0; k < 4; ++k) {
      const int64_t p = int64_t(s->table[b].pos[k]) - delta;
      // The floor stops old entries from sinking further at each call until they leave the 32-bit
      // range.
      s->table[b].pos[k] = p < kLzfseEmptyPos ? kLzfseEmptyPos : static_cast<int32_t>(p);
    }
  }
}

size_t lzfseEncodeBufferWindowed(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                                 void* scratch, bool three_byte_hash, bool small_blocks,
                                 size_t window_threshold) {
  LzfseEncodeParams p;
  p.three_byte_hash = three_byte_hash;
  p.small_blocks = small_blocks;
  return lzfseEncodeBufferWith(dst, dst_size, src, src_size, scratch, p, window_threshold);
}

size_t lzfseEncodeBufferWith(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                             void* scratch, const LzfseEncodeParams& params,
                             size_t window_threshold) {
  const bool three_byte_hash = params.three_byte_hash, small_blocks = params.small_blocks;
  if (!scratch) return 0;
  if (src_size < 8) {
    if (src_size + 12 > dst_size) return 0;
    StoredBlock(dst, src, src_size);
    return src_size + 12;
  }
  if (src_size < 4096 && params.lzvn_below_4096) {
    if (dst_size > 16) {
      size_t n = lzvn_encode_buffer(dst + 12, dst_size - 16, src, src_size, scratch);
      if (n && n < src_size) {
        Store32(dst, kMagicLzvn);
        Store32(dst + 4, static_cast<uint32_t>(src_size));
        Store32(dst + 8, static_cast<uint32_t>(n));
        Store32(dst + 12 + n, kMagicEnd);
        return n + 16;
      }
    }
  } else {
    memset(scratch, 0, kLzfseEncodeScratchSize);
    auto* s = static_cast<LzfseEncoder*>(scratch);
    int rc;
    if (src_size <= window_threshold || src_size < 3 * kWindowStep) {
      lzfseEncodeInitState(s, src, static_cast<int32_t>(src_size), dst, dst + dst_size,
                           three_byte_hash, small_blocks, 0, nullptr);
      // lzfseEncodeInitState clears this field, so it has to be set afterwards.
      s->sorted_normalization = params.sorted_normalization;
      rc = lzfseEncodeBase(s);
    } else {
      // Moving window: each pass sees at most 524288 bytes from the window start.
      lzfseEncodeInitState(s, src, static_cast<int32_t>(kWindowStep), dst, dst + dst_size,
                           three_byte_hash, small_blocks, 0, nullptr);
      s->sorted_normalization = params.sorted_normalization;
      s->src_encode_end = static_cast<int32_t>(kWindowStep - 8);
      rc = lzfseEncodeBase(s);
      size_t off = 0;
      // For 1000000 bytes the loop runs once (737856 left is enough, 475712 is not), and the final
      // pass gets off = 524288 and src_end = 475712.
      while (rc == 0 && src_size - (off + kWindowStep) >= 2 * kWindowStep) {
        // After the first pass src_current becomes 262136 - 262144 = -8. This is valid because src
        // moves forward by the same amount, so the position still names the same byte of the
        // caller's buffer.
        lzfseEncodeTranslateState(s, static_cast<int32_t>(kWindowStep));
        off += kWindowStep;
        s->src_end = static_cast<int32_t>(2 * kWindowStep);
        s->src_encode_end = static_cast<int32_t>(2 * kWindowStep - 8);
        rc = lzfseEncodeBase(s);
      }
      if (rc == 0) {
        lzfseEncodeTranslateState(s, static_cast<int32_t>(kWindowStep));
        off += kWindowStep;
        s->src_end = static_cast<int32_t>(src_size - off);
        s->src_encode_end = s->src_end - 8;
        rc = lzfseEncodeBase(s);
      }
    }
    if (rc == 0) rc = lzfseEncodeFinish(s);
    if (rc == 0) return static_cast<size_t>(s->dst - dst);
  }
  // Also reached when the coded output did not fit: the stored block then overwrites it from dst
  // on, provided src_size + 12 bytes are available.
  if (src_size > 0x7FFFFFFEu || src_size + 12 > dst_size) return 0;
  StoredBlock(dst, src, src_size);
  return src_size + 12;
}

size_t lzfse_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                           void* scratch, bool three_byte_hash, bool small_blocks) {
  return lzfseEncodeBufferWindowed(dst, dst_size, src, src_size, scratch, three_byte_hash,
                                   small_blocks, 0x7FFFFFFEu);
}

size_t lzfse_encode_scratch_size() { return kLzfseEncodeScratchSize; }

}  // namespace orv_codec
