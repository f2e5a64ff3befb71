// The BCH parity generator: the 512-byte-sector family over GF(2^13) and the long family
// over GF(2^14). The feedback tables of every strength are built from the generator rule on
// first use.
#include <string.h>

#include <array>
#include <mutex>

#include "hardware/nand/bch/bch.h"
#include "hardware/nand/bch/bch_field.h"

using orvane::bch::ByteLfsrTable;
using orvane::bch::GaloisField;

const int gBchMaxCodeLength = 16383;
const int gBchNumOfT = 5;
const int gBchSymNumPerCycle = 8;
const int gBchLog2OfSymNumPerCycle = 3;
const int gMaxParityByte8Len = 53;
const int gBchStageOfChienSearch = 16;
const int gMemwordNumToReadAtATime = 1;
const int gSymbolCountInMemwords = 32;
const int gLog2OfSymbolCountInMemwords = 5;
// Each max_data_bytes is 2047 (16383 / 8, rounded down) less the row's parity, e.g. 2047 - 27 =
// 2020. Row order matters: the Comb functions pick rows 0 to 4 by number, long_codes follows the
// same order, and the state machine sizes its registers from the last row, so that must stay the
// largest.
const BchEccInfo gBchEccInfo[5] = {
    {2020, 15, 27}, {2019, 16, 28}, {2003, 25, 44}, {1996, 29, 51}, {1994, 30, 53}};

namespace {

constexpr uint32_t kShortPrimitive = 0x201B;  // x^13 + x^4 + x^3 + x + 1
constexpr uint32_t kLongPrimitive = 0x4443;   // x^14 + x^10 + x^6 + x + 1
constexpr int kSectorBytes = 512;
constexpr int kMaxMetadata = 32;
constexpr int kFsmAreaBytes = 4096;

struct Tables {
  ByteLfsrTable short8, short16;
  std::array<ByteLfsrTable, 5> long_codes;
};

// The first call builds all seven tables, whichever family it wants; later calls return the same
// object. The language runs a function-local static's initializer once even with concurrent
// callers, and the object is not deleted, so references into it stay valid.
const Tables& tables() {
  static const Tables* t = [] {
    auto* tb = new Tables;
    GaloisField f13(13, kShortPrimitive);
    tb->short8 = orvane::bch::make_lfsr_table(orvane::bch::bch_generator(f13, 8), 13);
    tb->short16 = orvane::bch::make_lfsr_table(orvane::bch::bch_generator(f13, 16), 26);
    GaloisField f14(14, kLongPrimitive);
    for (int i = 0; i < 5; ++i)
      tb->long_codes[static_cast<size_t>(i)] = orvane::bch::make_lfsr_table(
          orvane::bch::bch_generator(f14, gBchEccInfo[i].t), gBchEccInfo[i].parity_bytes);
    return tb;
  }();
  return *t;
}

int long_row(int t) {
  for (int i = 0; i < gBchNumOfT; ++i)
    if (gBchEccInfo[i].t == t) return i;
  return -1;
}

// One byte step of a P-word register: f = input ^ top word; next = shifted state ^ table[f].
void lfsr_step(const ByteLfsrTable& tab, uint32_t input, const uint32_t* state, uint32_t* next) {
  // next must not overlap state: next[0] is written before state[0] is read for k = 1. Bits above
  // the low 8 of the input and state words are masked off and do not affect the result.
  const int p = tab.parity_bytes;
  const uint8_t fb = static_cast<uint8_t>((input ^ state[p - 1]) & 0xff);
  const auto& row = tab.rows[fb];
  next[0] = row[0];
  for (int k = 1; k < p; ++k) next[k] = (state[k - 1] & 0xff) ^ row[static_cast<size_t>(k)];
}

void long_comb(int row, uint32_t input, const uint32_t* state, uint32_t* next) {
  lfsr_step(tables().long_codes[static_cast<size_t>(row)], input, state, next);
}

// The short family: byte-serial LFSR over the message, uncomplemented, parity top byte first.
void short_encode(const ByteLfsrTable& tab, const uint8_t* msg, int len, uint8_t* parity) {
  const int p = tab.parity_bytes;
  uint8_t reg[64] = {0};  // reg[0] the lowest-order byte
  // Here the register is updated in place. That works because the row is picked from the old top
  // byte first and k runs downwards, so reg[k - 1] still holds its old value when reg[k] takes it.
  for (int i = 0; i < len; ++i) {
    const auto& row = tab.rows[static_cast<uint8_t>(msg[i] ^ reg[p - 1])];
    for (int k = p - 1; k > 0; --k)
      reg[k] = static_cast<uint8_t>(reg[k - 1] ^ row[static_cast<size_t>(k)]);
    reg[0] = row[0];
  }
  for (int i = 0; i < p; ++i) parity[i] = reg[p - 1 - i];
}

}  // namespace

extern "C" {

// The meaning of -1 (16 for the short codes, 30 for the long ones) has to match BCH_encode, which
// writes as many bytes as this function reports.
int BCH_GetParityOutputSize(int family, int t) {
  if (family >= 1 && family <= 3) {
    if (t == 16 || t == -1) return 26;
    if (t == 8) return 13;
    return -1;
  }
  if (family == 4 || family == 5) {
    if (t == -1) return 53;
    int row = long_row(t);
    return row < 0 ? -1 : gBchEccInfo[row].parity_bytes;
  }
  return -1;
}

void AutoGen_BCH_Enc_Comb15(uint32_t input, const uint32_t* state, uint32_t* next) {
  long_comb(0, input, state, next);
}
void AutoGen_BCH_Enc_Comb16(uint32_t input, const uint32_t* state, uint32_t* next) {
  long_comb(1, input, state, next);
}
void AutoGen_BCH_Enc_Comb25(uint32_t input, const uint32_t* state, uint32_t* next) {
  long_comb(2, input, state, next);
}
void AutoGen_BCH_Enc_Comb29(uint32_t input, const uint32_t* state, uint32_t* next) {
  long_comb(3, input, state, next);
}
void AutoGen_BCH_Enc_Comb30(uint32_t input, const uint32_t* state, uint32_t* next) {
  long_comb(4, input, state, next);
}

void AutoGen_BCH_MultiEnc_LFSRSel(int t, uint32_t input, const uint32_t* state, uint32_t* next) {
  switch (t) {
    case 15:
      AutoGen_BCH_Enc_Comb15(input, state, next);
      break;
    case 16:
      AutoGen_BCH_Enc_Comb16(input, state, next);
      break;
    case 25:
      AutoGen_BCH_Enc_Comb25(input, state, next);
      break;
    case 29:
      AutoGen_BCH_Enc_Comb29(input, state, next);
      break;
    case 30:
      AutoGen_BCH_Enc_Comb30(input, state, next);
      break;
    default:
      return;
  }
  // The step wrote p words; the rest of the 53 are cleared so that next is fully defined, e.g.
  // words 27 to 52 for t 15. long_row cannot return -1 here, because the switch lets through just
  // the strengths in the table.
  const int p = gBchEccInfo[long_row(t)].parity_bytes;
  for (int k = p; k < gMaxParityByte8Len; ++k) next[k] = 0;
}

uint32_t AutoGen_BCH_MultiEnc_ParitySel(uint32_t x) { return x; }

int UtilDivCeiling(int a, int b) {
  int64_t q;
  // The b == -1 case negates in 64 bits because INT_MIN / -1 overflows int.
  if (b == 0)
    q = 0;
  else if (b == -1)
    q = -static_cast<int64_t>(a);
  else
    q = a / b;
  // For positive b, division truncates toward zero, so a positive a with a remainder needs one
  // more: 425 / 8 is 53, 53 * 8 = 424 < 425, giving 54. With b 0 the product is 0, so a positive a
  // gives 1.
  if (q * static_cast<int64_t>(b) < a) q += 1;
  return static_cast<int>(q);
}

void ManualGen_BCH_EncFSM(int t, int length, const uint8_t* message, uint8_t* parity) {
  const int reg_words =
      UtilDivCeiling(8 * gBchEccInfo[gBchNumOfT - 1].parity_bytes, gBchSymNumPerCycle);
  const int row = long_row(t);
  if (row < 0) return;
  const int p = UtilDivCeiling(8 * gBchEccInfo[row].parity_bytes, gBchSymNumPerCycle);
  if (length < 0 || message == nullptr || parity == nullptr) return;
  // Register, next state and the staged words share one fixed area.
  if (2 * reg_words * 4 + 4 * static_cast<int64_t>(length) > kFsmAreaBytes) return;
  // Words 0 to 52 are reg, 53 to 105 next, and the message starts at word 106. The two registers
  // take 424 bytes, leaving 3672 for 918 message words, so the size check must come before
  // staging.
  uint32_t area[kFsmAreaBytes / 4];
  uint32_t* reg = area;
  uint32_t* next = area + reg_words;
  uint32_t* staged = area + 2 * reg_words;
  // An 0xff byte is staged as 0. Against a zero register that selects a zero feedback row, so the
  // register stays zero and the final inversion yields 0xff parity.
  for (int i = 0; i < length; ++i) staged[i] = static_cast<uint8_t>(~message[i]);
  for (int k = 0; k < 2 * reg_words; ++k) area[k] = 0;
  for (int i = 0; i < length; ++i) {
    AutoGen_BCH_MultiEnc_LFSRSel(t, AutoGen_BCH_MultiEnc_ParitySel(staged[i]), reg, next);
    for (int k = 0; k < p; ++k) reg[k] = next[k];
  }
  for (int i = 0; i < p; ++i) parity[i] = static_cast<uint8_t>(~reg[p - 1 - i] & 0xff);
}

int BCH_encode(int t, const uint8_t* data, const uint8_t* metadata, int metadata_len,
               uint8_t* parity, int family) {
  if (data == nullptr || parity == nullptr) return -1;
  uint8_t msg[kSectorBytes + kMaxMetadata] = {0};
  memcpy(msg, data, kSectorBytes);
  int len = kSectorBytes;
  // Null metadata with length 0 skips this block, and a non-null pointer with length 0 adds
  // nothing. len ends between 512 and 544, below the state machine's 918-byte limit.
  if (metadata != nullptr || metadata_len != 0) {
    if (metadata_len < 0 || metadata_len > kMaxMetadata) return -1;
    if (metadata_len > 0 && metadata == nullptr) return -1;
    if (metadata_len > 0) memcpy(msg + kSectorBytes, metadata, static_cast<size_t>(metadata_len));
    len += metadata_len;
  }
  if (family == 4 || family == 5) {
    const int tt = (t == -1) ? 30 : t;
    // An unknown strength is refused rather than reported as done with no parity written.
    if (long_row(tt) < 0) return -1;
    ManualGen_BCH_EncFSM(tt, len, msg, parity);
    return 0;
  }
  if (family >= 1 && family <= 3) {
    if (t == 16 || t == -1)
      short_encode(tables().short16, msg, len, parity);
    else if (t == 8)
      short_encode(tables().short8, msg, len, parity);
    else
      return -1;
    return 0;
  }
  return -1;
}

}  // extern "C"
