/*
 * Checks the encoder against a separate bit-by-bit division, and the decoder against sectors that
 * the encoder made and the tests then damaged. Encoder tests fill the parity buffer with a marker
 * byte to show when nothing was written or where writing stopped. Decoder tests go through
 * make_sector, flip_bits and decode in that order, comparing return code, count and the exact
 * printed text. Most random data comes from fixed seeds; the capacity test draws a new seed and
 * reports it.
 */
#include "hardware/nand/bch/bch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hardware/nand/bch/bch_field.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Bit-at-a-time long division of the message bits (first bit highest) by g, as an
// independent reading of the generator rule; returns the 8P-bit register as bytes.
Bytes reference_parity(const std::vector<uint8_t>& g, const Bytes& msg, int p, bool complement) {
  // The remainder has exactly deg bits with no padding, so this path shares the generator with the
  // encoder but not its feedback tables or padded register.
  const int deg = static_cast<int>(g.size()) - 1;
  std::vector<uint8_t> rem(static_cast<size_t>(deg), 0);  // rem[i] coefficient of x^i
  for (uint8_t byte : msg) {
    uint8_t v = complement ? static_cast<uint8_t>(~byte) : byte;
    for (int b = 7; b >= 0; --b) {
      int fb = rem[static_cast<size_t>(deg - 1)] ^ ((v >> b) & 1);
      for (int i = deg - 1; i > 0; --i)
        rem[static_cast<size_t>(i)] =
            rem[static_cast<size_t>(i - 1)] ^ (fb & g[static_cast<size_t>(i)]);
      rem[0] = static_cast<uint8_t>(fb & g[0]);
    }
  }
  Bytes out(static_cast<size_t>(p), 0);
  // Highest coefficient at the top of the register, zero bits below.
  for (int i = 0; i < deg; ++i) {
    // The remainder is aligned to the top of the register. For t 15 (deg 210, p 27), i = 209 gives
    // bitpos 215, which is byte 0 bit 7, and i = 0 gives bitpos 6, which is byte 26 bit 6. The low
    // 6 bits of the last byte stay zero.
    int bitpos = 8 * p - 1 - (deg - 1 - i);  // from the register's top
    int byte = (8 * p - 1 - bitpos) / 8;
    int bit = bitpos % 8;
    if (rem[static_cast<size_t>(i)])
      out[static_cast<size_t>(byte)] |= static_cast<uint8_t>(1u << bit);
  }
  // The padding bits are inverted too, so in the long family they come out as ones.
  if (complement)
    for (auto& x : out) x = static_cast<uint8_t>(~x);
  return out;
}

TEST(BchParitySize, Table) {
  struct Case {
    int family, t, want;
  };
  const Case cases[] = {{1, 16, 26}, {2, 8, 13},  {3, -1, 26}, {1, 12, -1}, {4, 15, 27},
                        {4, 16, 28}, {5, 25, 44}, {4, 29, 51}, {5, 30, 53}, {4, -1, 53},
                        {4, 17, -1}, {0, 8, -1},  {6, 16, -1}, {5, 8, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(BCH_GetParityOutputSize(c.family, c.t), c.want) << c.family << " " << c.t;
}

// A full size of 13t + 1 or 14t + 1 coefficients means that every odd power brought in a new class
// of 13 or 14 roots. For t 30 that is 420 parity bits, which fit in 53 bytes with 4 to spare.
TEST(BchEncode, GeneratorDegrees) {
  orvane::bch::GaloisField f13(13, 0x201B), f14(14, 0x4443);
  EXPECT_EQ(orvane::bch::bch_generator(f13, 8).size(), 105u);
  EXPECT_EQ(orvane::bch::bch_generator(f13, 16).size(), 209u);
  for (int t : {15, 16, 25, 29, 30})
    EXPECT_EQ(orvane::bch::bch_generator(f14, t).size(), static_cast<size_t>(14 * t + 1)) << t;
}

TEST(BchEncode, BadInputWritesNothing) {
  // meta really holds 33 bytes, so the overlong case passes a pointer with that much behind it.
  // Families 0 and 6 are paired with strengths that are valid elsewhere, so it is the family that
  // gets refused.
  Bytes data(512, 0x5a), meta(33, 1), parity(64, 0xee);
  struct Case {
    int t;
    int meta_len;
    int family;
  };
  const Case cases[] = {{8, 33, 1}, {16, 33, 4}, {12, 0, 1}, {8, 0, 0},
                        {16, 0, 6}, {17, 0, 4},  {8, -1, 1}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(BCH_encode(c.t, data.data(), c.meta_len ? meta.data() : nullptr, c.meta_len,
                         parity.data(), c.family),
              -1)
        << c.t << " " << c.meta_len << " " << c.family;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(parity, Bytes(64, 0xee));
  }
}

TEST(BchEncode, ErasedSectorHasErasedParityInLongFamily) {
  Bytes data(512, 0xff);
  for (int t : {15, 16, 25, 29, 30}) {
    // The buffer is longer than the largest parity (53), so parity[p] can be read for every
    // strength, and its 0 fill differs from the expected 0xff.
    Bytes parity(64, 0);
    ASSERT_EQ(BCH_encode(t, data.data(), nullptr, 0, parity.data(), 4), 0);
    const int p = BCH_GetParityOutputSize(4, t);
    for (int i = 0; i < p; ++i) EXPECT_EQ(parity[static_cast<size_t>(i)], 0xff) << t << " " << i;
    EXPECT_EQ(parity[static_cast<size_t>(p)], 0) << "wrote past its parity, t " << t;
  }
}

TEST(BchEncode, StrongestLongIsThirty) {
  std::mt19937 rng(7);
  Bytes data = random_bytes(rng, 512), meta = random_bytes(rng, 32);
  Bytes a(53), b(53);
  // Using family 5 here and family 4 below also checks that both give the same long code.
  ASSERT_EQ(BCH_encode(-1, data.data(), meta.data(), 32, a.data(), 5), 0);
  ASSERT_EQ(BCH_encode(30, data.data(), meta.data(), 32, b.data(), 4), 0);
  EXPECT_EQ(a, b);
}

TEST(BchEncode, MatchesBitwiseDivision) {
  std::mt19937 rng(11);
  orvane::bch::GaloisField f13(13, 0x201B), f14(14, 0x4443);
  for (int round = 0; round < 4; ++round) {
    Bytes data = random_bytes(rng, 512);
    // Lengths 0, 10, 20 and 30 are covered; round 0 passes a non-null metadata pointer with length
    // 0.
    const int meta_len = round * 10;
    Bytes meta = random_bytes(rng, 32);
    Bytes msg = data;
    msg.insert(msg.end(), meta.begin(), meta.begin() + meta_len);
    for (int t : {8, 16}) {
      Bytes parity(26);
      ASSERT_EQ(BCH_encode(t, data.data(), meta.data(), meta_len, parity.data(), 1), 0);
      parity.resize(static_cast<size_t>(BCH_GetParityOutputSize(1, t)));
      EXPECT_EQ(parity, reference_parity(orvane::bch::bch_generator(f13, t), msg,
                                         static_cast<int>(parity.size()), false))
          << "short t " << t;
    }
    for (int t : {15, 16, 25, 29, 30}) {
      Bytes parity(53);
      ASSERT_EQ(BCH_encode(t, data.data(), meta.data(), meta_len, parity.data(), 4), 0);
      parity.resize(static_cast<size_t>(BCH_GetParityOutputSize(4, t)));
      EXPECT_EQ(parity, reference_parity(orvane::bch::bch_generator(f14, t), msg,
                                         static_cast<int>(parity.size()), true))
          << "long t " << t;
    }
  }
}

TEST(BchEncode, StateMachineRefusesOversizedMessage) {
  // 919 message words plus two 53-word registers need 3676 + 424 = 4100 bytes, over the 4096-byte
  // area, while 918 fill it exactly.
  Bytes msg(919, 0x12), parity(53, 0xaa);
  ManualGen_BCH_EncFSM(30, 919, msg.data(), parity.data());
  EXPECT_EQ(parity, Bytes(53, 0xaa));
  ManualGen_BCH_EncFSM(17, 100, msg.data(), parity.data());
  EXPECT_EQ(parity, Bytes(53, 0xaa));
  ManualGen_BCH_EncFSM(30, 918, msg.data(), parity.data());
  EXPECT_NE(parity, Bytes(53, 0xaa));
}

TEST(BchUtil, DivCeiling) {
  EXPECT_EQ(UtilDivCeiling(424, 8), 53);
  EXPECT_EQ(UtilDivCeiling(425, 8), 54);
  EXPECT_EQ(UtilDivCeiling(5, 0), 1);
  EXPECT_EQ(UtilDivCeiling(0, 0), 0);
  EXPECT_EQ(UtilDivCeiling(-3, -1), 3);
  EXPECT_EQ(AutoGen_BCH_MultiEnc_ParitySel(0x1234), 0x1234u);
}

struct Sector {
  Bytes data, meta, parity;
};

Sector make_sector(std::mt19937& rng, int t, int meta_len) {
  // Braced initializers are evaluated left to right, so data is drawn before metadata and a seed
  // reproduces the same sector. Parity starts at 26 bytes, the larger short size, and is trimmed
  // after encoding.
  Sector s{random_bytes(rng, 512), random_bytes(rng, static_cast<size_t>(meta_len)), Bytes(26)};
  EXPECT_EQ(BCH_encode(t, s.data.data(), s.meta.data(), meta_len, s.parity.data(), 1), 0);
  s.parity.resize(t == 16 ? 26 : 13);
  return s;
}

// Flips k distinct bits anywhere in data, metadata and parity.
void flip_bits(std::mt19937& rng, Sector& s, int k) {
  const size_t total = 8 * (s.data.size() + s.meta.size() + s.parity.size());
  std::vector<size_t> chosen;
  while (static_cast<int>(chosen.size()) < k) {
    size_t pos = rng() % total;
    // Flipping the same bit twice would restore it and leave fewer than k errors, so repeats are
    // drawn again.
    if (std::find(chosen.begin(), chosen.end(), pos) != chosen.end()) continue;
    chosen.push_back(pos);
    // With metadata present, pos 4100 is byte 512, mask 0x10, the first metadata byte; without
    // metadata the same position falls in parity byte 0.
    size_t byte = pos / 8;
    uint8_t mask = static_cast<uint8_t>(1u << (pos % 8));
    if (byte < 512)
      s.data[byte] ^= mask;
    else if (byte < 512 + s.meta.size())
      s.meta[byte - 512] ^= mask;
    else
      s.parity[byte - 512 - s.meta.size()] ^= mask;
  }
}

int decode(const Sector& s, int t, int* count, std::string* out) {
  testing::internal::CaptureStdout();
  int rc = BCH_decode(t, s.data.data(), s.meta.data(), static_cast<int>(s.meta.size()),
                      s.parity.data(), count);
  *out = testing::internal::GetCapturedStdout();
  return rc;
}

TEST(BchDecode, CleanSectorPasses) {
  std::mt19937 rng(3);
  for (int t : {8, 16})
    for (int meta_len : {0, 32}) {
      Sector s = make_sector(rng, t, meta_len);
      int count = -5;
      std::string out;
      EXPECT_EQ(decode(s, t, &count, &out), 0);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(out, "BCH decoding result: PASS\nCorrected Error Count: 0\n");
      // A null count is accepted here because a clean sector returns before the decoder needs
      // somewhere to store a count.
      EXPECT_EQ(decode(s, t, nullptr, &out), 0);
      EXPECT_EQ(out, "BCH decoding result: PASS\nCorrected Error Count: 0\n");
    }
}

TEST(BchDecode, CorrectsUpToCapacityAnywhere) {
  // The seed differs on each run, so it is both printed and attached to failures; putting it in
  // place of random_device repeats a failing run.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  printf("bch decode seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int t : {8, 16})
    for (int k = 1; k <= t; ++k)
      for (int rep = 0; rep < 3; ++rep) {
        Sector s = make_sector(rng, t, static_cast<int>(rng() % 33));
        flip_bits(rng, s, k);
        // The copy is taken after the flips: the decoder must leave the caller's damaged bytes as
        // they are and report just the count.
        const Sector before = s;
        int count = -1;
        std::string out;
        ASSERT_EQ(decode(s, t, &count, &out), 0) << "t " << t << " k " << k;
        EXPECT_EQ(count, k);
        EXPECT_EQ(out,
                  "BCH decoding result: PASS\nCorrected Error Count: " + std::to_string(k) + "\n");
        EXPECT_EQ(s.data, before.data);
        EXPECT_EQ(s.meta, before.meta);
        EXPECT_EQ(s.parity, before.parity);
      }
}

TEST(BchDecode, FailsBeyondCapacity) {
  // The seed is fixed because more than t errors can land within t bits of a different codeword,
  // which a decoder would then accept as correctable. Changing the seed or the order of draws
  // could therefore change the outcome.
  std::mt19937 rng(1234);
  for (int t : {8, 16})
    for (int extra : {1, 2, 5}) {
      Sector s = make_sector(rng, t, 16);
      flip_bits(rng, s, t + extra);
      int count = 77;
      std::string out;
      EXPECT_EQ(decode(s, t, &count, &out), -1) << "t " << t << " errors " << t + extra;
      EXPECT_EQ(out, "BCH decoding result: FAIL\nCorrected Error Count: 0\n");
      // On failure the caller's count keeps its old value, although the printed count is 0.
      EXPECT_EQ(count, 77);
    }
}

TEST(BchDecode, CorruptWithoutCountIsSilent) {
  std::mt19937 rng(5);
  Sector s = make_sector(rng, 8, 0);
  flip_bits(rng, s, 2);
  std::string out;
  EXPECT_EQ(decode(s, 8, nullptr, &out), -1);
  EXPECT_EQ(out, "");
}

TEST(BchDecode, BadArgumentsSilent) {
  // All-zero data, metadata and parity form a valid short-family codeword, so -1 and the silence
  // here come from the argument checks and not from a failed decode.
  Bytes data(512), meta(33), parity(26);
  int count = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(BCH_decode(8, data.data(), meta.data(), 33, parity.data(), &count), -1);
  EXPECT_EQ(BCH_decode(12, data.data(), nullptr, 0, parity.data(), &count), -1);
  EXPECT_EQ(BCH_decode(16, data.data(), meta.data(), -1, parity.data(), &count), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
