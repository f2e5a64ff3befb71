// The BCH decoder of the 512-byte-sector family over GF(2^13): byte-wise syndromes, the
// inversionless Berlekamp-Massey locator and a Chien search over the whole codeword.
//
// Bit order: the working copy (data, metadata, parity) is one polynomial whose last bit
// (bit 0 of the last parity byte) is x^0 and whose first bit (bit 7 of data byte 0) is the
// highest power, the order in which the encoder's LFSR takes the message.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "hardware/nand/bch/bch.h"
#include "hardware/nand/bch/bch_field.h"

using orvane::bch::GaloisField;

namespace {

constexpr int kSectorBytes = 512;
constexpr int kMaxMetadata = 32;
constexpr int kWorkBytes = 570;  // 512 + 32 + 26

const GaloisField& field() {
  static const GaloisField f(13, 0x201B);
  return f;
}

// For each odd j <= 31, the contribution of one byte b: sum of bit i of b times alpha^(j i).
struct SyndromeTables {
  uint16_t byte_term[16][256];
  uint16_t shift[16];  // alpha^(8 j)
};

const SyndromeTables& syndrome_tables() {
  static const SyndromeTables* st = [] {
    auto* s = new SyndromeTables;
    const GaloisField& f = field();
    for (int idx = 0; idx < 16; ++idx) {
      const int j = 2 * idx + 1;
      s->shift[idx] = f.exp(8 * j);
      for (int b = 0; b < 256; ++b) {
        uint16_t v = 0;
        for (int i = 0; i < 8; ++i)
          if (b & (1 << i)) v ^= f.exp(static_cast<int64_t>(j) * i);
        s->byte_term[idx][b] = v;
      }
    }
    return s;
  }();
  return *st;
}

uint16_t gmul(uint16_t a, uint16_t b) { return field().mul(a, b); }

// Inversionless Berlekamp-Massey for strength t over syndromes S1..S2t.
void berlekamp_massey(int t, const uint16_t* s, uint16_t* lambda) {
  std::vector<uint16_t> lam(static_cast<size_t>(t) + 1, 0), b(static_cast<size_t>(t) + 1, 0),
      nl(static_cast<size_t>(t) + 1, 0);
  lam[0] = 1;
  b[0] = 1;
  uint16_t gamma = 1;
  int k = 0;
  for (int r = 0; r < 2 * t; ++r) {
    uint16_t delta = 0;
    for (int i = 0; i <= t && r - i >= 0; ++i) delta ^= gmul(lam[static_cast<size_t>(i)], s[r - i]);
    for (int i = 0; i <= t; ++i)
      nl[static_cast<size_t>(i)] = gmul(gamma, lam[static_cast<size_t>(i)]) ^
                                   (i > 0 ? gmul(delta, b[static_cast<size_t>(i - 1)]) : 0);
    if (delta != 0 && k >= 0) {
      b = lam;
      gamma = delta;
      k = -k - 1;
    } else {
      for (int i = t; i > 0; --i) b[static_cast<size_t>(i)] = b[static_cast<size_t>(i - 1)];
      b[0] = 0;
      k = k + 1;
    }
    lam = nl;
  }
  for (int i = 0; i <= t; ++i) lambda[i] = lam[static_cast<size_t>(i)];
}

void print_verdict(bool pass, int count) {
  printf("BCH decoding result: %s\n", pass ? "PASS" : "FAIL");
  printf("Corrected Error Count: %d\n", count);
  fflush(stdout);
}

int decode(int t, const uint8_t* data, const uint8_t* metadata, int metadata_len,
           const uint8_t* parity, int* corrected) {
  const int p = (t == 16) ? 26 : 13;
  uint8_t work[kWorkBytes] = {0};
  memcpy(work, data, kSectorBytes);
  if (metadata_len > 0) memcpy(work + kSectorBytes, metadata, static_cast<size_t>(metadata_len));
  const int msg_len = kSectorBytes + metadata_len;
  memcpy(work + msg_len, parity, static_cast<size_t>(p));
  const int total = msg_len + p;
  uint8_t* gpMessage = work;

  // Odd syndromes by Horner's rule a byte at a time, then the even ones by squaring.
  const SyndromeTables& st = syndrome_tables();
  uint16_t s[32] = {0};
  for (int idx = 0; idx < t; ++idx) {
    uint16_t acc = 0;
    const uint16_t sh = st.shift[idx];
    const uint16_t* term = st.byte_term[idx];
    for (int i = 0; i < total; ++i) acc = static_cast<uint16_t>(gmul(acc, sh) ^ term[gpMessage[i]]);
    s[2 * idx] = acc;  // S(2 idx + 1)
  }
  bool clean = true;
  for (int idx = 0; idx < t; ++idx) clean = clean && s[2 * idx] == 0;
  for (int i = 1; i <= t; ++i) s[2 * i - 1] = gmul(s[i - 1], s[i - 1]);  // S(2i) = S(i)^2
  if (clean) {
    print_verdict(true, 0);
    if (corrected) *corrected = 0;
    return 0;
  }
  if (corrected == nullptr) return -1;

  uint16_t lambda[17] = {0};
  if (t == 16)
    bm_16b(s, lambda);
  else
    bm_8b(s, lambda);
  int d = 0;
  for (int i = t; i >= 0; --i)
    if (lambda[i] != 0) {
      d = i;
      break;
    }

  // Chien search: position j is in error when Lambda(alpha^(-j)) is zero; the register of
  // Lambda_i is multiplied by alpha^(-i) at each step.
  const GaloisField& f = field();
  uint16_t reg[17];
  uint16_t step[17];
  for (int i = 0; i <= t; ++i) {
    reg[i] = lambda[i];
    step[i] = f.exp(-static_cast<int64_t>(i));
  }
  int roots = 0;
  const int positions = 8 * total;
  for (int j = 0; j < positions && roots <= d; ++j) {
    uint16_t sum = 0;
    for (int i = 0; i <= t; ++i) sum = gadd_ch_16b(sum, reg[i]);
    if (sum == 0) {
      ++roots;
      gpMessage[total - 1 - j / 8] ^= static_cast<uint8_t>(1u << (j % 8));
    }
    for (int i = 1; i <= t; ++i) reg[i] = gmul(reg[i], step[i]);
  }
  if (d > 0 && roots == d) {
    print_verdict(true, d);
    *corrected = d;
    return 0;
  }
  print_verdict(false, 0);
  return -1;
}

}  // namespace

extern "C" {

uint16_t gadd_8b(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a ^ b); }
uint16_t gadd_16b(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a ^ b); }
uint16_t gadd_ch_8b(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a ^ b); }
uint16_t gadd_ch_16b(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a ^ b); }
uint16_t gmult_8b(uint16_t a, uint16_t b) { return gmul(a & 0x1fff, b & 0x1fff); }
uint16_t gmult_16b(uint16_t a, uint16_t b) { return gmul(a & 0x1fff, b & 0x1fff); }

void bm_8b(const uint16_t* syndromes, uint16_t* locator) {
  berlekamp_massey(8, syndromes, locator);
}
void bm_16b(const uint16_t* syndromes, uint16_t* locator) {
  berlekamp_massey(16, syndromes, locator);
}

int BCH_decode(int t, const uint8_t* data, const uint8_t* metadata, int metadata_len,
               const uint8_t* parity, int* corrected) {
  if (t != 8 && t != 16) return -1;
  if (metadata_len > kMaxMetadata || metadata_len < 0) return -1;
  if (data == nullptr || parity == nullptr || (metadata_len > 0 && metadata == nullptr)) return -1;
  return decode(t, data, metadata, metadata_len, parity, corrected);
}

}  // extern "C"
