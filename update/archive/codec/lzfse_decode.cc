// LZFSE decoder (see lzfse_decode.h).
#include "update/archive/codec/lzfse_decode.h"

#include <string.h>

#include "update/archive/codec/lzvn_decode.h"

namespace orv_codec {
namespace {

// The fields of a compressed block header, from either version.
struct BlockHeader {
  uint32_t n_raw;
  uint32_t n_literals;
  uint32_t n_matches;
  uint32_t n_literal_payload;
  uint32_t n_lmd_payload;
  int32_t literal_bits;
  int32_t lmd_bits;
  uint16_t literal_state[4];
  uint16_t l_state, m_state, d_state;
  uint32_t header_size;
  // Four tables back to back: L at index 0, M at 20, D at 40 and the literals at 104.
  uint16_t freq[kFreqCount];
};

// A block can start at any byte of the input, so the value is copied rather than read through a
// cast pointer.
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// `bits` must be below 64, because a shift by the full width is undefined. Ten bits give the mask
// 1023; the widest field read here has 32.
inline uint32_t Field(uint64_t w, int shift, int bits) {
  return static_cast<uint32_t>((w >> shift) & ((uint64_t(1) << bits) - 1));
}

// Needs kV1HeaderSize readable bytes at p. Bytes 8 to 11 are passed over: StartCompressed works
// out the block size from the header size and the two payload lengths.
void ParseV1(const uint8_t* p, BlockHeader* h) {
  h->n_raw = Load32(p + 4);
  h->n_literals = Load32(p + 12);
  h->n_matches = Load32(p + 16);
  h->n_literal_payload = Load32(p + 20);
  h->n_lmd_payload = Load32(p + 24);
  h->literal_bits = static_cast<int32_t>(Load32(p + 28));
  for (int i = 0; i < 4; ++i) h->literal_state[i] = Load16(p + 32 + 2 * i);
  h->lmd_bits = static_cast<int32_t>(Load32(p + 40));
  h->l_state = Load16(p + 44);
  h->m_state = Load16(p + 46);
  h->d_state = Load16(p + 48);
  for (int i = 0; i < kFreqCount; ++i) h->freq[i] = Load16(p + 50 + 2 * i);
  h->header_size = kV1HeaderSize;
}

// The fixed part of a version-2 header (frequencies are decoded separately).
void ParseV2(const uint8_t* p, BlockHeader* h) {
  const uint64_t v0 = Load64(p + 8), v1 = Load64(p + 16), v2 = Load64(p + 24);
  h->n_raw = Load32(p + 4);
  h->n_literals = Field(v0, 0, 20);
  h->n_literal_payload = Field(v0, 20, 20);
  h->n_matches = Field(v0, 40, 20);
  // The field stores the count plus 7, so 7 means 0 and 2 means -5.
  h->literal_bits = static_cast<int32_t>(Field(v0, 60, 3)) - 7;
  // Four states of 10 bits fill bits 0 to 39, which is why the next field starts at bit 40.
  for (int i = 0; i < 4; ++i) h->literal_state[i] = static_cast<uint16_t>(Field(v1, 10 * i, 10));
  h->n_lmd_payload = Field(v1, 40, 20);
  h->lmd_bits = static_cast<int32_t>(Field(v1, 60, 3)) - 7;
  // Includes the packed frequency table, so it varies by block; lzfseDecode checks it against the
  // fixed size and the input before using it.
  h->header_size = Field(v2, 0, 32);
  h->l_state = static_cast<uint16_t>(Field(v2, 32, 10));
  h->m_state = static_cast<uint16_t>(Field(v2, 42, 10));
  h->d_state = static_cast<uint16_t>(Field(v2, 52, 10));
}

// Starts a compressed block at s->src whose header is parsed: 0, -1 (input) or -3.
int StartCompressed(LzfseDecoder* s, const BlockHeader& h) {
  // Has to come before the literals are decoded, as they are written to a buffer of
  // literal_capacity entries.
  if (h.n_matches > kMatchesPerBlock || h.n_literals > s->literal_capacity) return -3;
  for (int i = 0; i < 4; ++i)
    if (h.literal_state[i] >= kLitStates) return -3;
  // The states index the decoder tables directly, so each must lie inside its table.
  if (h.l_state >= kLStates || h.m_state >= kMStates || h.d_state >= kDStates) return -3;
  // Summed in 64 bits because header_size alone can fill 32. The whole block must be present,
  // since both payloads are read backward from their ends. On -1 neither s->src nor block_kind has
  // changed, so the next call parses the same header again with more input.
  const uint64_t size = uint64_t(h.header_size) + h.n_literal_payload + h.n_lmd_payload;
  if (size > static_cast<uint64_t>(s->src_end - s->src)) return -1;
  const uint16_t* f = h.freq;
  if (FseInitValueDecoderTable(kLStates, kLSymbols, f, kLSymbolVBits, kLSymbolVBase, s->l_table) ||
      FseInitValueDecoderTable(kMStates, kMSymbols, f + 20, kMSymbolVBits, kMSymbolVBase,
                               s->m_table) ||
      FseInitValueDecoderTable(kDStates, kDSymbols, f + 40, kDSymbolVBits, kDSymbolVBase,
                               s->d_table) ||
      FseInitDecoderTable(kLitStates, kLitSymbols, f + 104, s->lit_table))
    return -3;
  const uint8_t* block = s->src;
  const uint8_t* lit_end = block + h.header_size + h.n_literal_payload;
  if (lzfse_decode_literals(s, block, lit_end, h.literal_bits, h.literal_state, h.n_literals))
    return -3;
  // The (L, M, D) reader starts at the end of its payload.
  FseInStream in;
  const uint8_t* buf = lit_end + h.n_lmd_payload;
  if (FseInInit(&in, h.lmd_bits, &buf, block)) return -3;
  auto& c = s->comp;
  c.accum = in.accum;
  c.nbits = in.nbits;
  // Kept as an offset from the block start, not as a pointer, so the input may sit at another
  // address on the next call, as long as s->src still points to the first byte of this block.
  c.lmd_pos = static_cast<uint32_t>(buf - block);
  c.block_size = static_cast<uint32_t>(size);
  c.n_matches = h.n_matches;
  c.L = c.M = c.D = 0;
  // With no previous distance yet, a block's first match must bring its own; a zero would leave d
  // at 0 and be rejected.
  c.d_prev = 0;
  c.lit_pos = 0;
  c.l_state = h.l_state;
  c.m_state = h.m_state;
  c.d_state = h.d_state;
  s->block_kind = kBlockCompressed;
  return 0;
}

// Copies a match of m bytes from distance d; `room` is the space left at dst. With 16 bytes
// of room beyond the match it copies whole words and may write up to 15 bytes past it.
inline void CopyMatch(uint8_t* dst, size_t d, size_t m, size_t room) {
  // The slack pays for rounding up: a match of 20 bytes at distance 16 or more writes 32.
  if (m + 16 <= room) {
    const uint8_t* s = dst - d;
    if (d >= 16) {
      memcpy(dst, s, 16);
      for (size_t i = 16; i < m; i += 16) memcpy(dst + i, s + i, 16);
    } else if (d >= 8) {
      // At distances 8 to 15 a 16-byte copy would overlap its source, so the step is 8 bytes, and
      // each step may read what the previous one wrote.
      memcpy(dst, s, 8);
      memcpy(dst + 8, s + 8, 8);
      for (size_t i = 16; i < m; i += 8) memcpy(dst + i, s + i, 8);
    } else {
      // Periodic with d, hence with the smallest multiple of d that is at least 8.
      for (size_t i = 0; i < 8; ++i) dst[i] = s[i];
      // For d = 3 this is 3 * (10 / 3) = 9: bytes 8 to 15 come from offsets -1 to 6, which are
      // already written and hold the same pattern. A distance of at least 8 keeps each word copy
      // free of overlap.
      const size_t d2 = d * ((8 + d - 1) / d);
      for (size_t i = 8; i < m; i += 8) memcpy(dst + i, dst + i - d2, 8);
    }
    return;
  }
  // Near the end of the output, bytes go one at a time and in ascending order, so a match longer
  // than its distance repeats the bytes it has just produced.
  for (size_t i = 0; i < m; ++i) dst[i] = (dst - d)[i];
}

int DecodeLzvnBlock(LzfseDecoder* s) {
  auto& b = s->lzvn;
  const size_t avail = static_cast<size_t>(s->src_end - s->src);
  // Saved because b.n_payload shrinks below, while the test for missing input needs the amount at
  // entry.
  const size_t n_payload = b.n_payload;
  const size_t room = static_cast<size_t>(s->dst_end - s->dst);
  LzvnDecoder d;
  d.src = s->src;
  // Both ends are clipped to the smaller of what the block declares and what the buffers hold, so
  // decoding cannot run into the next block or past n_raw. dst_begin stays the start of the whole
  // output, not of this block.
  d.src_end = s->src + (b.n_payload < avail ? b.n_payload : avail);
  d.dst = s->dst;
  d.dst_begin = s->dst_begin;
  d.dst_end = s->dst + (b.n_raw < room ? b.n_raw : room);
  d.L = b.L;
  d.M = b.M;
  d.D = b.D;
  d.end_of_stream = static_cast<int>(b.end_of_stream);
  if (lzvnDecode(&d) < 0) return -3;
  b.n_payload -= static_cast<uint32_t>(d.src - s->src);
  b.n_raw -= static_cast<uint32_t>(d.dst - s->dst);
  s->src = d.src;
  s->dst = d.dst;
  b.L = d.L;
  b.M = d.M;
  b.D = d.D;
  b.end_of_stream = static_cast<uint32_t>(d.end_of_stream);
  // A finished payload must have produced exactly n_raw bytes and ended with the end opcode.
  if (b.n_payload == 0) {
    if (b.n_raw != 0 || !b.end_of_stream) return -3;
    s->block_kind = kBlockNone;
    return 0;
  }
  if (b.end_of_stream) return -3;          // payload left after the end opcode
  const bool limited = avail < n_payload;  // the rest of the payload has not arrived yet
  if (b.n_raw == 0) {
    // Only the end opcode may follow; anything else produces more output than declared.
    if (b.L || b.M || (s->src < s->src_end && *s->src != 0x06)) return -3;
    return limited ? -1 : -3;
  }
  // The output is full but the block is not finished. The remaining counts and L, M, D are already
  // stored, so the next call resumes from there.
  if (s->dst == s->dst_end) return -2;
  return limited ? -1 : -3;
}

}  // namespace

// Leaves the src and dst pointers to the caller, who must set them before lzfseDecode. `shared` is
// kept as a pointer and has to stay valid while decoding.
void lzfseDecodeInit(LzfseDecoder* s, bool small_blocks, int mode, const uint16_t* shared) {
  s->literal_capacity = small_blocks ? kSmallLiteralsPerBlock : kLiteralsPerBlock;
  s->mode = static_cast<uint8_t>(mode);
  s->shared = shared;
  s->block_kind = kBlockNone;
  s->end_of_stream = 0;
}

// Decodes the literals of a block into the literal buffer, reading the payload from its end toward
// `block`. s->lit_table must be built first. Four interleaved states take turns, one refill
// serving each group of four; a count of 5 therefore writes 8 entries, though lit_count stays 5.
int lzfse_decode_literals(LzfseDecoder* s, const uint8_t* block, const uint8_t* payload_end,
                          int32_t literal_bits, const uint16_t* states, uint32_t n_literals) {
  FseInStream in;
  const uint8_t* buf = payload_end;
  if (FseInInit(&in, literal_bits, &buf, block)) return -3;
  uint16_t s0 = states[0], s1 = states[1], s2 = states[2], s3 = states[3];
  const FseDecoderEntry* t = s->lit_table;
  uint8_t* lit = s->literals();
  for (uint32_t i = 0; i < n_literals; i += 4) {
    if (FseInFlush(&in, &buf, block)) return -3;
    lit[i + 0] = FseDecode(&s0, t, &in);
    lit[i + 1] = FseDecode(&s1, t, &in);
    lit[i + 2] = FseDecode(&s2, t, &in);
    lit[i + 3] = FseDecode(&s3, t, &in);
  }
  s->comp.lit_count = n_literals;
  return 0;
}

// Executes the block's (L, M, D) records: copy L literals, then M bytes from distance D. Returns 0
// when all records are done, -2 when the output is full and -3 on bad data. Progress is written
// back to s->comp in each case, so a call after -2 continues in the middle of a record. s->src
// stays at the block start.
int lzfse_decode_lmd(LzfseDecoder* s) {
  auto& c = s->comp;
  const uint8_t* block = s->src;
  const uint8_t* buf = block + c.lmd_pos;
  FseInStream in{c.accum, c.nbits};
  uint16_t ls = c.l_state, ms = c.m_state, ds = c.d_state;
  uint32_t L = c.L, M = c.M, D = c.D, d_prev = c.d_prev;
  uint32_t n_matches = c.n_matches;
  const uint8_t* lit = s->literals() + c.lit_pos;
  const uint8_t* const lit_end = s->literals() + c.lit_count;
  uint8_t* dst = s->dst;
  uint8_t* const dst_end = s->dst_end;
  int rc = 0;
  // Fast loop: whole records while the output has room for the largest one plus slack, with
  // the reader and states in locals.
  constexpr ptrdiff_t kRecordRoom = kMaxL + kMaxM + 32;
  // A record left over from the previous call is finished by the general loop below, since this
  // one handles only whole records.
  if (L == 0 && M == 0 && n_matches > 0 && dst_end - dst >= kRecordRoom) {
    uint64_t acc = in.accum;
    int32_t nb = in.nbits;
    uint32_t l_st = ls, m_st = ms, d_st = ds;
    const FseValueDecoderEntry* const lt = s->l_table;
    const FseValueDecoderEntry* const mt = s->m_table;
    const FseValueDecoderEntry* const dt = s->d_table;
    auto pull = [&](uint32_t* st, const FseValueDecoderEntry* t) -> uint32_t {
      const FseValueDecoderEntry e = t[*st];
      // One table entry covers both the next state and the value. With total_bits 5, value_bits 2
      // and bits 10110, the upper 101 adds 5 to delta for the new state and the lower 10 adds 2 to
      // vbase.
      nb -= e.total_bits;
      const uint64_t bits = acc >> nb;
      acc &= (uint64_t(1) << nb) - 1;
      *st = static_cast<uint32_t>(e.delta + static_cast<int32_t>(bits >> e.value_bits));
      return static_cast<uint32_t>(e.vbase) +
             static_cast<uint32_t>(bits & ((uint64_t(1) << e.value_bits) - 1));
    };
    while (n_matches > 0 && dst_end - dst >= kRecordRoom) {
      // Rounds down to whole bytes and leaves 56 to 63 bits in the accumulator: with nb = 20, 43
      // becomes 40, so 5 bytes are read and nb ends at 60. Staying below 64 keeps the shifts
      // defined.
      const int32_t refill = (63 - nb) & -8;
      if (refill) {
        if (buf - block < (refill >> 3)) {
          rc = -3;
          break;
        }
        buf -= refill >> 3;
        // The stream runs backward, so older bits move up and the bytes just before the old
        // position fill the low end; the mask drops the rest of the 8-byte load.
        acc = (acc << refill) | (Load64(buf) & ((uint64_t(1) << refill) - 1));
        nb += refill;
      }
      const uint32_t l = pull(&l_st, lt);
      const uint32_t m = pull(&m_st, mt);
      const uint32_t dv = pull(&d_st, dt);
      // A decoded distance of 0 means the previous record's distance again.
      const uint32_t d = dv ? dv : d_prev;
      // The literals are written before the match, so they count as history: at the very start of
      // the output with l = 5, distance 5 is accepted and 6 is not. Without a match the distance
      // is not checked.
      if (l > static_cast<size_t>(lit_end - lit) ||
          (m && (d == 0 || d > static_cast<size_t>(dst - s->dst_begin) + l))) {
        rc = -3;
        break;
      }
      d_prev = d;
      --n_matches;
      memcpy(dst, lit, 16);
      for (uint32_t i = 16; i < l; i += 16) memcpy(dst + i, lit + i, 16);
      dst += l;
      lit += l;
      if (m) CopyMatch(dst, d, m, static_cast<size_t>(dst_end - dst));
      dst += m;
      D = d;
    }
    in.accum = acc;
    in.nbits = nb;
    ls = static_cast<uint16_t>(l_st);
    ms = static_cast<uint16_t>(m_st);
    ds = static_cast<uint16_t>(d_st);
  }
  for (;;) {
    // Leaves through the common exit, so an error in the fast loop also stores the state.
    if (rc) break;
    if (L == 0 && M == 0) {
      if (n_matches == 0) break;
      if (FseInFlush(&in, &buf, block)) {
        rc = -3;
        break;
      }
      const uint32_t l = static_cast<uint32_t>(FseValueDecode(&ls, s->l_table, &in));
      const uint32_t m = static_cast<uint32_t>(FseValueDecode(&ms, s->m_table, &in));
      const uint32_t dv = static_cast<uint32_t>(FseValueDecode(&ds, s->d_table, &in));
      const uint32_t d = dv ? dv : d_prev;
      if (l > static_cast<size_t>(lit_end - lit) ||
          (m && (d == 0 || d > static_cast<size_t>(dst - s->dst_begin) + l))) {
        rc = -3;
        break;
      }
      L = l;
      M = m;
      D = d;
      d_prev = d;
      --n_matches;
      const size_t room = static_cast<size_t>(dst_end - dst);
      // Literal copies round up to 16 bytes, and at least 32 bytes beyond the match remain for
      // CopyMatch, so it takes its wide path.
      if (L + M + 32 <= room) {
        // Whole record with slack: wide copies (the literal buffer has 64 bytes of slack).
        memcpy(dst, lit, 16);
        for (uint32_t i = 16; i < L; i += 16) memcpy(dst + i, lit + i, 16);
        dst += L;
        lit += L;
        if (M) CopyMatch(dst, D, M, room - L);
        dst += M;
        L = M = 0;
        continue;
      }
    }
    size_t room = static_cast<size_t>(dst_end - dst);
    if (L) {
      // Copies what fits. With L = 10 and 4 bytes of room, 4 are written, L stays at 6 and the
      // call returns -2; the next call starts here without decoding a new record.
      const uint32_t n = L < room ? L : static_cast<uint32_t>(room);
      memcpy(dst, lit, n);
      dst += n;
      lit += n;
      L -= n;
      room -= n;
      if (L) {
        rc = -2;
        break;
      }
    }
    if (M) {
      const uint32_t n = M < room ? M : static_cast<uint32_t>(room);
      // When the match is cut to fit, n equals room, so CopyMatch goes byte by byte and writes
      // nothing past the end. D stays the same for the rest, as source and destination advance
      // together.
      CopyMatch(dst, D, n, room);
      dst += n;
      M -= n;
      if (M) {
        rc = -2;
        break;
      }
    }
  }
  c.accum = in.accum;
  c.nbits = in.nbits;
  c.lmd_pos = static_cast<uint32_t>(buf - block);
  c.l_state = ls;
  c.m_state = ms;
  c.d_state = ds;
  c.L = L;
  c.M = M;
  c.D = D;
  c.d_prev = d_prev;
  c.n_matches = n_matches;
  c.lit_pos = static_cast<uint32_t>(lit - s->literals());
  s->dst = dst;
  return rc;
}

// Decodes block after block until the end marker. Returns 0 at the end marker, -1 when more input
// is needed, -2 when the output is full and -3 on bad data. After -1 or -2 the caller can supply
// more input or room and call again, keeping the bytes from s->src onward and the output already
// written, which later matches may refer to.
int lzfseDecode(LzfseDecoder* s) {
  for (;;) {
    switch (s->block_kind) {
      case kBlockNone: {
        const size_t avail = static_cast<size_t>(s->src_end - s->src);
        // Nothing is consumed until the header is complete, so a header cut off by the end of the
        // input is read again from its first byte.
        if (avail < 4) return -1;
        const uint32_t magic = Load32(s->src);
        if (magic == kMagicEnd) {
          s->src += 4;
          s->end_of_stream = 1;
          return 0;
        }
        if (magic == kMagicStored) {
          if (avail < 8) return -1;
          s->stored.remaining = Load32(s->src + 4);
          s->src += 8;
          s->block_kind = kBlockStored;
          break;
        }
        if (magic == kMagicLzvn) {
          if (avail < 12) return -1;
          s->lzvn.n_raw = Load32(s->src + 4);
          s->lzvn.n_payload = Load32(s->src + 8);
          s->lzvn.L = s->lzvn.M = s->lzvn.D = 0;
          s->lzvn.end_of_stream = 0;
          s->src += 12;
          s->block_kind = kBlockLzvn;
          break;
        }
        BlockHeader h;
        if (magic == kMagicV1) {
          if (avail < kV1HeaderSize) return -1;
          ParseV1(s->src, &h);
        } else if (magic == kMagicV2) {
          if (avail < kV2FixedHeaderSize) return -1;
          ParseV2(s->src, &h);
          if (h.header_size < kV2FixedHeaderSize) return -3;
          if (avail < h.header_size) return -1;
          // In mode 2 a header with no bytes after the fixed part takes its frequencies from the
          // shared table; otherwise they are unpacked from those bytes.
          if (s->mode == 2 && h.header_size == kV2FixedHeaderSize && s->shared) {
            memcpy(h.freq, s->shared, sizeof h.freq);
          } else if (DecodeFreqTable(s->src + kV2FixedHeaderSize, s->src + h.header_size, h.freq)) {
            return -3;
          }
        } else {
          return -3;
        }
        int rc = StartCompressed(s, h);
        if (rc) return rc;
        break;
      }
      case kBlockStored: {
        size_t n = s->stored.remaining;
        const size_t avail = static_cast<size_t>(s->src_end - s->src);
        const size_t room = static_cast<size_t>(s->dst_end - s->dst);
        if (n > avail) n = avail;
        if (n > room) n = room;
        memcpy(s->dst, s->src, n);
        s->src += n;
        s->dst += n;
        s->stored.remaining -= static_cast<uint32_t>(n);
        if (s->stored.remaining == 0) {
          s->block_kind = kBlockNone;
          break;
        }
        // With 100 bytes remaining, 60 available and room for 80, 60 are copied and -1 asks for
        // input. If both run out together, -2 is returned.
        return s->dst == s->dst_end ? -2 : -1;
      }
      case kBlockLzvn: {
        int rc = DecodeLzvnBlock(s);
        if (rc) return rc;
        break;
      }
      case kBlockCompressed: {
        int rc = lzfse_decode_lmd(s);
        if (rc) return rc;
        // Only now is the block consumed, because its records were still being read from the
        // input.
        s->src += s->comp.block_size;
        s->block_kind = kBlockNone;
        break;
      }
      default:
        return -3;
    }
  }
}

// One-shot decoding in which `scratch` holds the decoder state and must have the size for the
// chosen `small_blocks`. Returns the bytes written, or 0 for a null scratch, incomplete input or
// bad data, even if part of the output was already written.
size_t lzfse_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                           void* scratch, bool small_blocks) {
  if (!scratch) return 0;
  const size_t size = small_blocks ? kLzfseSmallDecodeScratchSize : kLzfseDecodeScratchSize;
  memset(scratch, 0, size);
  auto* s = static_cast<LzfseDecoder*>(scratch);
  lzfseDecodeInit(s, small_blocks, 0, nullptr);
  s->src = src;
  s->src_end = src + src_size;
  s->dst = dst;
  s->dst_begin = dst;
  s->dst_end = dst + dst_size;
  int rc = lzfseDecode(s);
  if (rc == 0) return static_cast<size_t>(s->dst - dst);
  // The output holds the first dst_size bytes of the data. A stream that fits exactly returns the
  // same number, so the caller cannot tell the two apart.
  if (rc == -2) return dst_size;
  return 0;
}

size_t lzfse_decode_scratch_size() { return kLzfseDecodeScratchSize; }
size_t lzfse_small_blocks_decode_scratch_size() { return kLzfseSmallDecodeScratchSize; }

}  // namespace orv_codec
