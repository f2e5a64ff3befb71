// LZFSE format tables and the finite-state-entropy (tANS) building blocks shared by the
// encoder and the decoder.
//
// Alphabets: L (literal count, 20 symbols, 64 states), M (match length, 20 symbols, 64 states),
// D (distance, 64 symbols, 256 states) and literal bytes (256 symbols, 1024 states). The
// frequency tables of a block list them in that order (360 values). A value of L, M or D is
// coded as a symbol plus extra bits: value = base[symbol] + the extra bits.
//
// States: every symbol with frequency f owns f consecutive states (symbols in order). Decoding
// state s of a symbol pulls k bits (k - 1 for the later states of that symbol) and adds a
// delta to form the next state; encoding is the exact inverse. Bit streams are read backwards:
// the accumulator is loaded from the end of the payload, new bytes enter at the low end and
// bits are pulled from the top.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "update/archive/codec/codec_bytes.h"

namespace orv_codec {

constexpr int kLSymbols = 20;
constexpr int kMSymbols = 20;
constexpr int kDSymbols = 64;
constexpr int kLitSymbols = 256;
constexpr int kLStates = 64;
constexpr int kMStates = 64;
constexpr int kDStates = 256;
constexpr int kLitStates = 1024;
constexpr int kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLitSymbols;  // 360

constexpr uint32_t kMaxL = 315;
constexpr uint32_t kMaxM = 2359;
constexpr uint32_t kMaxD = 262139;
constexpr uint32_t kMatchesPerBlock = 10000;
constexpr uint32_t kLiteralsPerBlock = 40000;
constexpr uint32_t kSmallMatchesPerBlock = 3750;
constexpr uint32_t kSmallLiteralsPerBlock = 15000;

constexpr uint32_t kMagicEnd = 0x24787662;     // "bvx$"
constexpr uint32_t kMagicStored = 0x2d787662;  // "bvx-"
constexpr uint32_t kMagicV1 = 0x31787662;      // "bvx1"
constexpr uint32_t kMagicV2 = 0x32787662;      // "bvx2"
constexpr uint32_t kMagicLzvn = 0x6e787662;    // "bvxn"
constexpr size_t kV1HeaderSize = 772;
constexpr size_t kV2FixedHeaderSize = 32;

extern const uint8_t kLSymbolVBits[kLSymbols];
extern const int32_t kLSymbolVBase[kLSymbols];
extern const uint8_t kMSymbolVBits[kMSymbols];
extern const int32_t kMSymbolVBase[kMSymbols];
extern const uint8_t kDSymbolVBits[kDSymbols];
extern const int32_t kDSymbolVBase[kDSymbols];

// Symbol of a value (L up to 315, M up to 2359, D up to 262139).
uint8_t LSymbolOf(uint32_t v);
uint8_t MSymbolOf(uint32_t v);
uint8_t DSymbolOf(uint32_t v);

// --- Decoding tables --------------------------------------------------------------------

struct FseDecoderEntry {  // literal alphabet
  int8_t k;
  uint8_t symbol;
  int16_t delta;
};
struct FseValueDecoderEntry {  // L, M, D
  uint8_t total_bits;          // state bits + extra value bits
  uint8_t value_bits;
  int16_t delta;
  int32_t vbase;
};
static_assert(sizeof(FseDecoderEntry) == 4 && sizeof(FseValueDecoderEntry) == 8);

// Build the tables; -1 when the frequencies add up to more than nstates.
int FseInitDecoderTable(int nstates, int nsymbols, const uint16_t* freq, FseDecoderEntry* t);
int FseInitValueDecoderTable(int nstates, int nsymbols, const uint16_t* freq, const uint8_t* vbits,
                             const int32_t* vbase, FseValueDecoderEntry* t);

// Backward bit reader. `accum` holds `nbits` valid bits (56..63 after a refill).
struct FseInStream {
  uint64_t accum;
  int32_t nbits;
};

// Starts reading at *pbuf (the payload end) with n in [-7, 0] (bits of the last byte unused
// are -n); fails when that would read before buf_start or the unused top bits are not zero.
inline int FseInInit(FseInStream* s, int32_t n, const uint8_t** pbuf, const uint8_t* buf_start) {
  if (n < -7 || n > 0) return -1;
  if (n) {
    if (*pbuf - buf_start < 8) return -1;
    *pbuf -= 8;
    s->accum = Load64(*pbuf);
    s->nbits = n + 64;
  } else {
    if (*pbuf - buf_start < 7) return -1;
    *pbuf -= 7;
    s->accum = 0;
    memcpy(&s->accum, *pbuf, 7);  // little-endian host
    s->nbits = 56;
  }
  if (s->nbits < 64 && (s->accum >> s->nbits) != 0) return -1;
  return 0;
}

// Refills to at least 56 bits; -1 when that would read before buf_start.
inline int FseInFlush(FseInStream* s, const uint8_t** pbuf, const uint8_t* buf_start) {
  const int32_t nbits = (63 - s->nbits) & -8;
  if (nbits == 0) return 0;
  if (*pbuf - buf_start < (nbits >> 3)) return -1;
  const uint8_t* buf = *pbuf - (nbits >> 3);
  *pbuf = buf;
  // Reads [buf, buf + 8), which ends at most 7 bytes past the old position: still inside.
  const uint64_t incoming = Load64(buf);
  s->accum = (s->accum << nbits) | (incoming & ((uint64_t(1) << nbits) - 1));
  s->nbits += nbits;
  return 0;
}

inline uint64_t FseInPull(FseInStream* s, int32_t n) {
  s->nbits -= n;
  uint64_t r = s->accum >> s->nbits;
  s->accum &= (uint64_t(1) << s->nbits) - 1;
  return r;
}

inline uint8_t FseDecode(uint16_t* state, const FseDecoderEntry* t, FseInStream* in) {
  const FseDecoderEntry e = t[*state];
  *state = static_cast<uint16_t>(e.delta + static_cast<int32_t>(FseInPull(in, e.k)));
  return e.symbol;
}

inline int32_t FseValueDecode(uint16_t* state, const FseValueDecoderEntry* t, FseInStream* in) {
  const FseValueDecoderEntry e = t[*state];
  uint32_t bits = static_cast<uint32_t>(FseInPull(in, e.total_bits));
  *state = static_cast<uint16_t>(e.delta + static_cast<int32_t>(bits >> e.value_bits));
  return e.vbase + static_cast<int32_t>(bits & ((1u << e.value_bits) - 1));
}

// --- Encoding tables --------------------------------------------------------------------

struct FseEncoderEntry {
  int16_t s0;  // states >= s0 emit k bits, the others k - 1
  int16_t k;
  int16_t delta0;  // next state = delta + (state >> bits)
  int16_t delta1;
};

void FseInitEncoderTable(int nstates, int nsymbols, const uint16_t* freq, FseEncoderEntry* t);

// Forward bit writer; the reader above reads its output backwards.
struct FseOutStream {
  uint64_t accum = 0;
  int32_t nbits = 0;
};

inline void FseOutPush(FseOutStream* s, int32_t n, uint64_t b) {
  s->accum |= b << s->nbits;
  s->nbits += n;
}

inline void FseEncode(uint16_t* state, const FseEncoderEntry* t, FseOutStream* out, uint8_t sym) {
  const FseEncoderEntry& e = t[sym];
  int s = *state;
  int hi = s >= e.s0;
  int nbits = hi ? e.k : e.k - 1;
  int delta = hi ? e.delta0 : e.delta1;
  FseOutPush(out, nbits, static_cast<uint64_t>(s) & ((uint64_t(1) << nbits) - 1));
  *state = static_cast<uint16_t>(delta + (s >> nbits));
}

// --- Frequencies ------------------------------------------------------------------------

// Normalises counts to frequencies that add up to exactly nstates (every used symbol >= 1).
void FseNormalizeFreq(int nstates, int nsymbols, const uint32_t* counts, uint16_t* freq);

// The same, by sorted counts: each alphabet's counts are sorted by the key count << 32 | symbol
// and the states handed out from the rarest used symbol up, each its rounded share of the
// states still free (at least 1, leaving 1 for every used symbol after it), the commonest
// taking the rest.
void FseNormalizeFreqSorted(int nstates, int nsymbols, const uint32_t* counts, uint16_t* freq);

// The 360 frequencies in the version-2 variable-length code. EncodeFreqTable writes at most
// 630 bytes and returns the count; DecodeFreqTable reads exactly [p, end) and fails (-1) when
// the table does not end there with at most 7 bits to spare.
size_t EncodeFreqTable(const uint16_t* freq, uint8_t* out);
int DecodeFreqTable(const uint8_t* p, const uint8_t* end, uint16_t* freq);

// Normalises each alphabet of 360 counts (0 taken as 1, capped at 2^32 - 1) into the shared
// table of stream operations 3 and 4.
void BuildSharedTables(const uint64_t* counts, uint16_t* tables);

}  // namespace orv_codec
