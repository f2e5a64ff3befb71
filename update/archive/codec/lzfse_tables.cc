// LZFSE format tables and tANS building blocks (see lzfse_tables.h).
#include "update/archive/codec/lzfse_tables.h"

#include <algorithm>

namespace orv_codec {

// The ranges tile without gaps: each base is the previous base plus 1 << its extra bits, so 16 + 4
// = 20, 20 + 8 = 28, 28 + 32 = 60, and the last symbol ends at 60 + 255 = 315, which is kMaxL.
// Bits, bases and LSymbolOf must change together.
const uint8_t kLSymbolVBits[kLSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
const int32_t kLSymbolVBase[kLSymbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                          10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
const uint8_t kMSymbolVBits[kMSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
// Same tiling with wider top ranges; the last symbol ends at 312 + 2047 = 2359, which is kMaxM.
const int32_t kMSymbolVBase[kMSymbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                          10, 11, 12, 13, 14, 15, 16, 24, 56, 312};
const uint8_t kDSymbolVBits[kDSymbols] = {
    0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};
const int32_t kDSymbolVBase[kDSymbols] = {
    0,     1,     2,     3,     4,     6,     8,     10,     12,     16,     20,     24,    28,
    36,    44,    52,    60,    76,    92,    108,   124,    156,    188,    220,    252,   316,
    380,   444,   508,   636,   764,   892,   1020,  1276,   1532,   1788,   2044,   2556,  3068,
    3580,  4092,  5116,  6140,  7164,  8188,  10236, 12284,  14332,  16380,  20476,  24572, 28668,
    32764, 40956, 49148, 57340, 65532, 81916, 98300, 114684, 131068, 163836, 196604, 229372};

uint8_t LSymbolOf(uint32_t v) {
  if (v < 16) return static_cast<uint8_t>(v);
  if (v < 20) return 16;
  if (v < 28) return 17;
  if (v < 60) return 18;
  return 19;
}

uint8_t MSymbolOf(uint32_t v) {
  if (v < 16) return static_cast<uint8_t>(v);
  if (v < 24) return 16;
  if (v < 56) return 17;
  if (v < 312) return 18;
  return 19;
}

uint8_t DSymbolOf(uint32_t v) {
  if (v < 4) return static_cast<uint8_t>(v);
  // Group g (g >= 1) holds four symbols with g extra bits from base 2^(g+2) - 4.
  const int g = 31 - __builtin_clz(v + 4) - 2;
  // For v = 100, v + 4 = 104 has its top bit at position 6, so g = 4 and base = 60. (100 - 60) >>
  // 4 = 2 gives symbol 18, whose table base is 92, and the remaining 8 goes into its 4 extra bits.
  const uint32_t base = (1u << (g + 2)) - 4;
  return static_cast<uint8_t>(4 * g + ((v - base) >> g));
}

namespace {

// Lays out the decoding states of a frequency table: symbol i with frequency f owns f
// consecutive states (symbols in order); its state j pulls k bits, or k - 1 from j0 on, and
// adds a delta to form the next state. `fill(entry, symbol, bits, delta)` writes one entry;
// the states no symbol owns are zeroed. -1 when the frequencies add up to more than nstates.
template <typename Entry, typename Fill>
int FillDecoderStates(int nstates, int nsymbols, const uint16_t* freq, Entry* t, Fill fill) {
  const int n_clz = __builtin_clz(static_cast<unsigned>(nstates));
  int sum = 0;
  Entry* p = t;
  for (int i = 0; i < nsymbols; ++i) {
    const int f = freq[i];
    if (f == 0) continue;
    sum += f;
    // Checked before the symbol's states are written, so p cannot pass t + nstates. After a
    // failure the table is left partly filled.
    if (sum > nstates) return -1;
    const int k = __builtin_clz(static_cast<unsigned>(f)) - n_clz;
    // With nstates = 64 and f = 5, k = 4 and j0 = 8 - 5 = 3. States 0 to 2 pull 4 bits with deltas
    // 16, 32 and 48, states 3 and 4 pull 3 bits with deltas 0 and 8, so together they reach each
    // of the 64 next states once. When f is a power of two, j0 equals f and the k - 1 branch is
    // not taken, which also keeps k = 0 from giving -1 bits.
    const int j0 = ((2 * nstates) >> k) - f;
    for (int j = 0; j < f; ++j, ++p) {
      if (j < j0) {
        fill(p, i, k, ((f + j) << k) - nstates);
      } else {
        fill(p, i, k - 1, (j - j0) << (k - 1));
      }
    }
  }
  for (; p < t + nstates; ++p) *p = Entry{};
  return 0;
}

}  // namespace

int FseInitDecoderTable(int nstates, int nsymbols, const uint16_t* freq, FseDecoderEntry* t) {
  return FillDecoderStates(nstates, nsymbols, freq, t,
                           [](FseDecoderEntry* e, int symbol, int bits, int delta) {
                             e->symbol = static_cast<uint8_t>(symbol);
                             e->k = static_cast<int8_t>(bits);
                             e->delta = static_cast<int16_t>(delta);
                           });
}

int FseInitValueDecoderTable(int nstates, int nsymbols, const uint16_t* freq, const uint8_t* vbits,
                             const int32_t* vbase, FseValueDecoderEntry* t) {
  return FillDecoderStates(nstates, nsymbols, freq, t,
                           [&](FseValueDecoderEntry* e, int symbol, int bits, int delta) {
                             e->value_bits = vbits[symbol];
                             e->vbase = vbase[symbol];
                             // State bits and extra bits are counted together so that
                             // FseValueDecode needs one pull: the state bits are the high part and
                             // the extra bits the low part.
                             e->total_bits = static_cast<uint8_t>(bits + vbits[symbol]);
                             e->delta = static_cast<int16_t>(delta);
                           });
}

// Mirrors FillDecoderStates. With nstates = 64, f = 5 and first state o, s0 = 16: states 16 to 63
// emit 4 bits and land on o to o + 2, states 0 to 15 emit 3 bits and land on o + 3 and o + 4. The
// frequencies must not add up to more than nstates.
void FseInitEncoderTable(int nstates, int nsymbols, const uint16_t* freq, FseEncoderEntry* t) {
  const int n_clz = __builtin_clz(static_cast<unsigned>(nstates));
  int offset = 0;
  for (int i = 0; i < nsymbols; ++i) {
    const int f = freq[i];
    if (f == 0) {
      // FseEncode with a zero entry pushes no bits and keeps the state, so a symbol without a
      // frequency would vanish from the stream.
      t[i] = FseEncoderEntry{0, 0, 0, 0};
      continue;
    }
    const int k = __builtin_clz(static_cast<unsigned>(f)) - n_clz;
    t[i].s0 = static_cast<int16_t>((f << k) - nstates);
    t[i].k = static_cast<int16_t>(k);
    t[i].delta0 = static_cast<int16_t>(offset - f + (nstates >> k));
    // With k = 0 (one symbol owns every state) no state is below s0 = 0.
    t[i].delta1 = static_cast<int16_t>(k > 0 ? offset - f + (nstates >> (k - 1)) : 0);
    offset += f;
  }
}

void FseNormalizeFreq(int nstates, int nsymbols, const uint32_t* counts, uint16_t* freq) {
  uint64_t total = 0;
  for (int i = 0; i < nsymbols; ++i) total += counts[i];
  // Scale very large totals down so that count x step stays within 32 bits.
  int scale = 0;
  while ((total >> scale) >= (uint64_t(1) << 31)) ++scale;
  uint32_t scaled_total = 0;
  uint32_t c[kLitSymbols];
  for (int i = 0; i < nsymbols; ++i) {
    uint32_t v = counts[i] >> scale;
    // A used symbol must not be scaled down to zero, or it would end up without a state.
    if (v == 0 && counts[i] != 0) v = 1;
    c[i] = v;
    scaled_total += v;
  }
  const uint32_t step = scaled_total ? (1u << 31) / scaled_total : 0;
  const int shift = __builtin_clz(static_cast<unsigned>(nstates)) - 1;
  int remaining = nstates;
  int max_f = 0, max_sym = 0;
  for (int i = 0; i < nsymbols; ++i) {
    // The shift keeps one bit more than the frequency needs, and adding 1 before halving rounds to
    // nearest. Counts 1000, 1 and 1 with 64 states give 64, 0 and 0 here; the next line lifts the
    // zeros to 1.
    int f = static_cast<int>((((c[i] * step) >> shift) + 1) >> 1);
    if (f == 0 && c[i] != 0) f = 1;
    freq[i] = static_cast<uint16_t>(f);
    remaining -= f;
    if (f > max_f) {
      max_f = f;
      max_sym = i;
    }
  }
  if (max_f == 0) return;  // empty alphabet
  // Taken for any shortfall, and for an excess smaller than a quarter of the largest frequency,
  // which then absorbs the whole difference: 64 + 1 + 1 is 2 too many, so 64 becomes 62.
  if ((max_f >> 2) > -remaining) {
    freq[max_sym] = static_cast<uint16_t>(freq[max_sym] + remaining);
    return;
  }
  int excess = -remaining;
  // Each pass takes a larger share of what symbols hold above 1. Frequencies 512 and 512 plus 254
  // ones exceed 1024 by 254: the first pass takes 63 from each, the second 112 and then the last
  // 16, leaving 337 and 433. No symbol drops below 1.
  for (int s = 3; excess > 0 && s >= 0; --s) {
    for (int i = 0; i < nsymbols && excess > 0; ++i) {
      if (freq[i] < 2) continue;
      int n = (freq[i] - 1) >> s;
      if (n > excess) n = excess;
      freq[i] = static_cast<uint16_t>(freq[i] - n);
      excess -= n;
    }
  }
}

void FseNormalizeFreqSorted(int nstates, int nsymbols, const uint32_t* counts, uint16_t* freq) {
  uint64_t keys[kLitSymbols];
  uint64_t total = 0;
  int used = 0;
  for (int i = 0; i < nsymbols; ++i) {
    keys[i] = (uint64_t(counts[i]) << 32) | static_cast<uint32_t>(i);
    total += counts[i];
    freq[i] = 0;
    if (counts[i]) ++used;
  }
  if (used == 0) return;
  // Unused symbols have the smallest keys and sort to the front, so the used ones start at
  // nsymbols - used. Equal counts are served in symbol order, which makes the result
  // deterministic.
  std::sort(keys, keys + nsymbols);
  uint64_t states_left = static_cast<uint64_t>(nstates), total_left = total;
  for (int k = nsymbols - used; k < nsymbols; ++k) {
    const uint32_t sym = static_cast<uint32_t>(keys[k]);
    const uint64_t c = keys[k] >> 32;
    const int after = nsymbols - 1 - k;  // used symbols still to come
    uint64_t f;
    if (after == 0) {
      f = states_left;
    } else {
      // total_left still includes this symbol's count, so it is not zero.
      f = (c * states_left + total_left / 2) / total_left;
      if (f < 1) f = 1;
      if (f > states_left - static_cast<uint64_t>(after)) f = states_left - after;
    }
    freq[sym] = static_cast<uint16_t>(f);
    states_left -= f;
    total_left -= c;
  }
}

namespace {

// Indexed by the next five bits, low bit first. A code shorter than five bits fills every index
// that shares its low bits, so the bits after it do not matter.
const uint8_t kFreqNBits[32] = {2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14,
                                2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14};
const int8_t kFreqValue[32] = {0, 2, 1, 4, 0, 3, 1, -1, 0, 2, 1, 5, 0, 3, 1, -1,
                               0, 2, 1, 6, 0, 3, 1, -1, 0, 2, 1, 7, 0, 3, 1, -1};

inline uint32_t FreqCode(uint32_t v, int* nbits) {
  static const uint8_t kCode[8] = {0, 2, 1, 5, 3, 11, 19, 27};
  static const uint8_t kBits[8] = {2, 2, 3, 3, 5, 5, 5, 5};
  if (v < 8) {
    *nbits = kBits[v];
    return kCode[v];
  }
  if (v < 24) {
    *nbits = 8;
    // For v = 10 this is 7 | 2 << 4 = 39; DecodeFreqTable sees 39 & 31 = 7, takes 8 bits and
    // returns 8 + 2.
    return 7 | ((v - 8) << 4);
  }
  *nbits = 14;
  return 15 | ((v - 24) << 4);
}

}  // namespace

size_t EncodeFreqTable(const uint16_t* freq, uint8_t* out) {
  uint32_t accum = 0;
  int nbits = 0;
  uint8_t* p = out;
  for (int i = 0; i < kFreqCount; ++i) {
    int n = 0;
    uint32_t code = FreqCode(freq[i], &n);
    // At most 7 bits are left over from the previous value, so with a 14-bit code the accumulator
    // holds at most 21.
    accum |= code << nbits;
    nbits += n;
    while (nbits >= 8) {
      *p++ = static_cast<uint8_t>(accum);
      accum >>= 8;
      nbits -= 8;
    }
  }
  if (nbits > 0) *p++ = static_cast<uint8_t>(accum);
  return static_cast<size_t>(p - out);
}

int DecodeFreqTable(const uint8_t* p, const uint8_t* end, uint16_t* freq) {
  uint32_t accum = 0;
  int nbits = 0;
  for (int i = 0; i < kFreqCount; ++i) {
    while (p < end && nbits + 8 <= 32) {
      accum |= static_cast<uint32_t>(*p++) << nbits;
      nbits += 8;
    }
    const uint32_t b = accum & 31;
    const int n = kFreqNBits[b];
    // Near the end the absent high bits read as zero, so the lookup itself still works; this check
    // rejects a code that needs bits the input did not supply.
    if (n > nbits) return -1;
    uint32_t v;
    if (n == 8) {
      v = 8 + ((accum >> 4) & 15);
    } else if (n == 14) {
      v = 24 + ((accum >> 4) & 1023);
    } else {
      v = static_cast<uint32_t>(kFreqValue[b]);
    }
    freq[i] = static_cast<uint16_t>(v);
    accum = n == 32 ? 0 : accum >> n;
    nbits -= n;
  }
  if (nbits >= 8 || p != end) return -1;
  return 0;
}

void BuildSharedTables(const uint64_t* counts, uint16_t* tables) {
  static const int kSyms[4] = {kLSymbols, kMSymbols, kDSymbols, kLitSymbols};
  static const int kStates[4] = {kLStates, kMStates, kDStates, kLitStates};
  int base = 0;
  for (int a = 0; a < 4; ++a) {
    uint32_t c[kLitSymbols];
    for (int i = 0; i < kSyms[a]; ++i) {
      uint64_t v = counts[base + i];
      // Gives every symbol at least one state, so the shared table can code values that the sample
      // did not contain.
      if (v == 0) v = 1;
      if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
      c[i] = static_cast<uint32_t>(v);
    }
    FseNormalizeFreq(kStates[a], kSyms[a], c, tables + base);
    base += kSyms[a];
  }
}

}  // namespace orv_codec
