// LZFSE codec: format tables, block-kind choice, block limits, shared tables, bad input and
// round trips through the public interface (one-shot and stream with random chunking).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/lzfse_decode.h"
#include "update/archive/codec/lzfse_encode.h"
#include "update/archive/codec/lzfse_stream.h"
#include "update/archive/codec/lzfse_tables.h"
#include "update/archive/codec/stream_test_util.h"
#include "update/archive/codec/test_corpus.h"

namespace orv_codec {
namespace {

using Bytes = std::vector<uint8_t>;
using orv_codec_test::make_binary;
using orv_codec_test::make_mixed;
using orv_codec_test::make_random;
using orv_codec_test::make_text;
using orv_codec_test::run_stream;
using orv_codec_test::stream_round_trips;
constexpr auto Cat = orv_codec_test::cat;

// The spare room covers framing and data that does not shrink. An encoder failure returns 0 and so
// shows up as an empty vector.
Bytes Encode(int32_t codec, const Bytes& in) {
  Bytes out(in.size() + in.size() / 16 + 4096);
  uint32_t n =
      compression_encode_buffer(out.data(), out.size(), in.data(), in.size(), nullptr, codec);
  out.resize(n);
  return out;
}

// `result` receives the count as returned. An empty vector can mean either a failure or an empty
// output, so callers that care must know which to expect.
Bytes Decode(int32_t codec, const Bytes& in, size_t cap, uint32_t* result = nullptr) {
  Bytes out(cap);
  uint32_t n =
      compression_decode_buffer(out.data(), out.size(), in.data(), in.size(), nullptr, codec);
  if (result) *result = n;
  out.resize(n);
  return out;
}

uint32_t Magic(const char* m) {
  uint32_t v;
  memcpy(&v, m, 4);
  return v;
}

struct BlockInfo {
  uint32_t magic;
  uint32_t n_raw, n_literals, n_matches, header_size;
};

// Walks the block framing of an encoded buffer.
std::vector<BlockInfo> Blocks(const Bytes& enc) {
  std::vector<BlockInfo> out;
  size_t p = 0;
  while (p + 4 <= enc.size()) {
    BlockInfo b{Load32(&enc[p]), 0, 0, 0, 0};
    // Added before the block is measured, so the end marker and a block of a kind not handled
    // below are listed too. One compressed block therefore gives a list of two entries.
    out.push_back(b);
    if (b.magic == kMagicEnd) break;
    if (b.magic == kMagicStored) {
      p += 8 + Load32(&enc[p + 4]);
    } else if (b.magic == kMagicLzvn) {
      p += 12 + Load32(&enc[p + 8]);
    } else if (b.magic == kMagicV2) {
      // The three packed header words. The low 20 bits of v0 are the literal count, bits 20 to 39
      // the literal payload size and bits 40 to 59 the match count; v1 holds the other payload
      // size from bit 40 and v2 starts with the header size.
      uint64_t v0 = Load64(&enc[p + 8]), v1 = Load64(&enc[p + 16]), v2 = Load64(&enc[p + 24]);
      auto& x = out.back();
      x.n_raw = Load32(&enc[p + 4]);
      x.n_literals = v0 & 0xFFFFF;
      x.n_matches = (v0 >> 40) & 0xFFFFF;
      x.header_size = static_cast<uint32_t>(v2);
      // The next block starts after the header, frequency tables included, and both payloads.
      p += x.header_size + ((v0 >> 20) & 0xFFFFF) + ((v1 >> 40) & 0xFFFFF);
    } else {
      break;
    }
  }
  return out;
}

// --- Tables -------------------------------------------------------------------------------

TEST(LzfseTables, SymbolsCoverEveryValue) {
  struct Alphabet {
    uint32_t max;
    uint8_t (*of)(uint32_t);
    const uint8_t* bits;
    const int32_t* base;
  } alphabets[] = {{kMaxL, LSymbolOf, kLSymbolVBits, kLSymbolVBase},
                   {kMaxM, MSymbolOf, kMSymbolVBits, kMSymbolVBase},
                   {kMaxD, DSymbolOf, kDSymbolVBits, kDSymbolVBase}};
  // Walks every legal value, so a gap or an overlap between a symbol function and its two tables
  // fails at the exact value.
  for (const auto& a : alphabets) {
    for (uint32_t v = 0; v <= a.max; ++v) {
      uint8_t s = a.of(v);
      ASSERT_LE(static_cast<uint32_t>(a.base[s]), v);
      ASSERT_LT(v - a.base[s], 1u << a.bits[s]) << v;
    }
    uint8_t top = a.of(a.max);
    // The top symbol must end exactly at the limit, for L 60 + 256 - 1 = 315; a larger reach would
    // let the format express values above the declared maximum.
    EXPECT_EQ(a.base[top] + (1u << a.bits[top]) - 1, a.max);
  }
}

struct NormCase {
  const char* name;
  int nstates;
  std::vector<uint32_t> counts;
  std::vector<uint16_t> expect;  // prefix of the result checked exactly
};

// Runs `normalize` on the row: every used symbol gets a state and only those, the states
// add up to nstates (0 when nothing is used), and the row's expected prefix holds.
void CheckNormalized(const NormCase& c, void (*normalize)(int, int, const uint32_t*, uint16_t*)) {
  std::vector<uint16_t> f(c.counts.size());
  normalize(c.nstates, static_cast<int>(c.counts.size()), c.counts.data(), f.data());
  int sum = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    sum += f[i];
    // Compares both directions: a used symbol without a state could not be coded, and a state
    // given to an unused symbol would be wasted.
    EXPECT_EQ(f[i] == 0, c.counts[i] == 0) << i;
  }
  bool any = false;
  for (uint32_t v : c.counts) any |= v != 0;
  EXPECT_EQ(sum, any ? c.nstates : 0);
  for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(f[i], c.expect[i]) << i;
}

class LzfseNormalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(LzfseNormalize, Frequencies) {
  const NormCase& c = GetParam();
  CheckNormalized(c, FseNormalizeFreq);
}

// Extends a short list of counts to the full alphabet size; `fill` decides whether the remaining
// symbols are unused or equally rare.
std::vector<uint32_t> Pad(std::vector<uint32_t> v, size_t n, uint32_t fill = 0) {
  v.resize(n, fill);
  return v;
}

// The rows reach the different endings of FseNormalizeFreq. Two equal counts need no correction.
// In the huge row the total is scaled by two bits, the third count is lifted from 0 to 1, and 32 +
// 32 + 1 is one too many; the first of the two equal maxima pays, hence 31, 32, 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, LzfseNormalize,
    ::testing::Values(
        NormCase{"two_equal", 64, Pad({1, 1}, 20), {32, 32, 0}},
        NormCase{"minor_overrun_from_largest", 64, Pad({1000, 1, 0, 1}, 20), {62, 1, 0, 1}},
        NormCase{"major_overrun_adjusted", 1024, Pad({500000, 500000}, 256, 1), {337, 433, 1}},
        NormCase{"single_symbol", 256, Pad({0, 0, 7}, 64), {0, 0, 256}},
        NormCase{"empty", 64, Pad({}, 20), {0, 0}},
        NormCase{"huge_counts", 64, Pad({0xFFFFFFFFu, 0xFFFFFFFFu, 1}, 20), {31, 32, 1}}),
    [](const ::testing::TestParamInfo<NormCase>& i) { return std::string(i.param.name); });

// The sorted normalisation (the "pbz" block encoder's choice): states go from the rarest used
// symbol up, each its rounded share, at least 1, the commonest taking the rest.
class LzfseNormalizeSorted : public ::testing::TestWithParam<NormCase> {};

TEST_P(LzfseNormalizeSorted, Frequencies) {
  const NormCase& c = GetParam();
  CheckNormalized(c, FseNormalizeFreqSorted);
}

// Where the two methods differ, the expected values show it. In the row with many rare symbols,
// 254 ones take one state each and the remaining 770 split into 385 and 385. In the huge row the
// rare symbol takes 1, the first large one a rounded half of 63, which is 32, and the last gets
// 31. With twenty equal counts the share rounds to 3 at first and alternates with 4 near the end.
INSTANTIATE_TEST_SUITE_P(
    Rows, LzfseNormalizeSorted,
    ::testing::Values(
        NormCase{"two_equal", 64, Pad({1, 1}, 20), {32, 32, 0}},
        NormCase{"rare_symbols_keep_one_state", 64, Pad({1000, 1, 0, 1}, 20), {62, 1, 0, 1}},
        NormCase{"many_rare", 1024, Pad({500000, 500000}, 256, 1), {385, 385, 1}},
        NormCase{"every_symbol_used", 64, Pad({}, 20, 3), {3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                           3, 3, 4, 3, 4, 3, 4, 3, 4, 3}},
        NormCase{"single_symbol", 256, Pad({0, 0, 7}, 64), {0, 0, 256}},
        NormCase{"empty", 64, Pad({}, 20), {0, 0}},
        NormCase{"huge_counts", 64, Pad({0xFFFFFFFFu, 0xFFFFFFFFu, 1}, 20), {32, 31, 1}}),
    [](const ::testing::TestParamInfo<NormCase>& i) { return std::string(i.param.name); });

TEST(LzfseTables, FrequencyTableRoundTripAndStrictEnd) {
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    uint16_t f[kFreqCount], g[kFreqCount];
    for (int i = 0; i < kFreqCount; ++i) f[i] = static_cast<uint16_t>(rng() % 1048);
    // Pins the values at both ends of the code lengths: 7 is the last short code, 8 and 23 bound
    // the 8-bit codes, and 24 and 1047 bound the 14-bit ones. 1047 is the largest value that fits,
    // 24 + 1023.
    f[0] = 0;
    f[1] = 7;
    f[2] = 8;
    f[3] = 23;
    f[4] = 24;
    f[5] = 1047;
    uint8_t buf[700];
    size_t n = EncodeFreqTable(f, buf);
    ASSERT_LE(n, 630u);
    ASSERT_EQ(DecodeFreqTable(buf, buf + n, g), 0);
    ASSERT_EQ(memcmp(f, g, sizeof f), 0);
    // Dropping the last byte removes bits that the final codes need, so the decoder runs out
    // before it has 360 values.
    EXPECT_EQ(DecodeFreqTable(buf, buf + n - 1, g), -1);  // cut short
    buf[n] = 0;
    // Even a zero byte counts as spare, because at most 7 unused bits may remain.
    EXPECT_EQ(DecodeFreqTable(buf, buf + n + 1, g), -1);  // a spare byte
  }
}

// --- Block kinds and limits ---------------------------------------------------------------

TEST(LzfseEncode, SevenBytesAreStored) {
  Bytes in = {1, 2, 3, 4, 5, 6, 7};
  Bytes enc = Encode(CODEC_ID_LZFSE, in);
  // 8 bytes of block header, 7 of data and 4 of end marker.
  ASSERT_EQ(enc.size(), 19u);
  EXPECT_EQ(Load32(&enc[0]), Magic("bvx-"));
  EXPECT_EQ(Load32(&enc[4]), 7u);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), enc.begin() + 8));
  EXPECT_EQ(Load32(&enc[15]), Magic("bvx$"));
}

struct KindCase {
  const char* name;
  int32_t codec;
  Bytes input;
  uint32_t first_magic;
};

class LzfseBlockKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(LzfseBlockKind, ChosenKindAndRoundTrip) {
  const KindCase& c = GetParam();
  Bytes enc = Encode(c.codec, c.input);
  ASSERT_GE(enc.size(), 8u);
  EXPECT_EQ(Load32(&enc[0]), c.first_magic);
  EXPECT_EQ(Load32(&enc[enc.size() - 4]), Magic("bvx$"));
  // The capacity is larger than the input so that surplus output would show up as a difference and
  // not be cut off.
  EXPECT_EQ(Decode(c.codec, enc, c.input.size() + 10), c.input);
}

// 4095 and 4096 sit on either side of the size switch. Below it, the choice between LZVN and
// stored depends on which is smaller, so text and random data differ; from 4096 on, even random
// data is expected to give a "bvx2" block here.
INSTANTIATE_TEST_SUITE_P(
    Rows, LzfseBlockKind,
    ::testing::Values(
        KindCase{"eight_random_stored", CODEC_ID_LZFSE, make_random(8, 1), Magic("bvx-")},
        KindCase{"text_4095_lzvn", CODEC_ID_LZFSE, make_text(4095, 1), Magic("bvxn")},
        KindCase{"random_4095_stored", CODEC_ID_LZFSE, make_random(4095, 2), Magic("bvx-")},
        KindCase{"text_4096_compressed", CODEC_ID_LZFSE, make_text(4096, 1), Magic("bvx2")},
        KindCase{"random_4096_compressed", CODEC_ID_LZFSE, make_random(4096, 2), Magic("bvx2")},
        KindCase{"hash3_text_4096", CODEC_ID_LZFSE_HASH3, make_text(4096, 3), Magic("bvx2")},
        KindCase{"small_text_4096", CODEC_ID_LZFSE_SMALL, make_text(4096, 4), Magic("bvx2")},
        KindCase{"small_text_4095", CODEC_ID_LZFSE_SMALL, make_text(4095, 4), Magic("bvxn")}),
    [](const ::testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

TEST(LzfseEncode, HundredThousandEqualBytes) {
  Bytes in(100000, 'z');
  Bytes enc = Encode(CODEC_ID_LZFSE, in);
  auto blocks = Blocks(enc);
  // The compressed block and the end marker.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].magic, kMagicV2);
  EXPECT_EQ(blocks[0].n_raw, 100000u);
  // One literal, then 99999 bytes as records of 2359 and the rest, then the end record.
  EXPECT_GE(blocks[0].n_matches, 42u);
  // 42 records of 2359 cover 99078 bytes and one more covers the remaining 921, so 43 matches plus
  // the end record fit inside the accepted range.
  EXPECT_LE(blocks[0].n_matches, 45u);
  // The frequency table alone needs at least 90 bytes, 360 codes of 2 bits or more, on top of the
  // 32-byte fixed header, so the bound leaves little room for payload.
  EXPECT_LT(enc.size(), 200u);
  EXPECT_EQ(Decode(CODEC_ID_LZFSE, enc, in.size()), in);
}

TEST(LzfseEncode, BlockLimitsPerIdentifier) {
  struct Row {
    int32_t codec;
    uint32_t max_matches, max_literals;
  } rows[] = {{CODEC_ID_LZFSE, 10000, 40000},
              {CODEC_ID_LZFSE_HASH3, 10000, 40000},
              {CODEC_ID_LZFSE_SMALL, 3750, 15000}};
  Bytes text = make_text(600000, 8);
  Bytes mixed = make_mixed(600000, 8);
  Bytes bin = make_binary(600000);
  for (const Row& r : rows) {
    for (const Bytes* in : {&text, &mixed, &bin}) {
      Bytes enc = Encode(r.codec, *in);
      auto blocks = Blocks(enc);
      ASSERT_GE(blocks.size(), 2u);
      bool full = false;
      for (const auto& b : blocks) {
        // The counts are read from "bvx2" headers alone; for other kinds Blocks leaves them at
        // zero.
        if (b.magic != kMagicV2) continue;
        EXPECT_LE(b.n_matches, r.max_matches);
        EXPECT_LE(b.n_literals, r.max_literals);
        // A block need not end exactly on a limit, so being within 20 matches or 3000 literals
        // counts as full. Without this check, an encoder that cut its blocks far too early would
        // still pass the upper bounds.
        full |= b.n_matches + 20 > r.max_matches || b.n_literals + 3000 > r.max_literals;
      }
      EXPECT_TRUE(full) << r.codec;  // some block reached a limit
      EXPECT_EQ(Decode(r.codec, enc, in->size()), *in);
    }
  }
}

TEST(LzfseEncode, DestinationTooSmall) {
  Bytes in = make_random(10000, 5);
  // One byte less than the stored form needs: 8 + 10000 + 4 = 10012. The encoder must return 0
  // here and must use an exactly fitting buffer below.
  Bytes out(10000 + 11);
  EXPECT_EQ(compression_encode_buffer(out.data(), out.size(), in.data(), in.size(), nullptr,
                                      CODEC_ID_LZFSE),
            0u);
  out.resize(10012);
  EXPECT_EQ(compression_encode_buffer(out.data(), out.size(), in.data(), in.size(), nullptr,
                                      CODEC_ID_LZFSE),
            10012u);
}

TEST(LzfseEncode, WindowedEncodingRoundTrips) {
  Bytes in = make_mixed(1600000, 21);
  // Repeats reaching across window moves.
  std::copy(in.begin(), in.begin() + 300000, in.begin() + 900000);
  Bytes out(in.size() + 4096);
  std::vector<uint8_t> scratch(lzfse_encode_scratch_size());
  // Calls the windowed encoder directly, since the public one-shot call does not let the test pick
  // it. The ordinary decoder then reads the result, so the windowed form must produce the same
  // format.
  size_t n = lzfseEncodeBufferWindowed(out.data(), out.size(), in.data(), in.size(), scratch.data(),
                                       false, false, 0);
  ASSERT_GT(n, 0u);
  out.resize(n);
  EXPECT_LT(n, in.size());
  EXPECT_EQ(Decode(CODEC_ID_LZFSE, out, in.size()), in);
}

// --- Decoder vectors and bad input --------------------------------------------------------

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Runs the block decoder without the public interface, which reports a byte count, so that the
// tests can tell the failures apart. In the vectors below 0 means the end marker was reached, -1
// that the input ran out, -2 that the output is full and -3 that the data is malformed. `out`
// receives whatever was written up to that point.
int DecodeRc(const Bytes& in, size_t cap, bool small, Bytes* out = nullptr) {
  // The small variant gets its own smaller scratch size, so the `small` flag given to
  // lzfseDecodeInit must match this allocation.
  std::vector<uint8_t> scratch(small ? kLzfseSmallDecodeScratchSize : kLzfseDecodeScratchSize);
  auto* s = reinterpret_cast<LzfseDecoder*>(scratch.data());
  lzfseDecodeInit(s, small, 0, nullptr);
  Bytes o(cap);
  s->src = in.data();
  s->src_end = in.data() + in.size();
  // dst_begin stays at the start of the output while dst advances, which is why the produced
  // length can be taken from dst afterwards.
  s->dst = s->dst_begin = o.data();
  s->dst_end = o.data() + o.size();
  int rc = lzfseDecode(s);
  o.resize(static_cast<size_t>(s->dst - o.data()));
  if (out) *out = o;
  return rc;
}

struct DecCase {
  const char* name;
  Bytes in;
  size_t cap;
  int rc;
  Bytes out;
};

class LzfseDecodeVectors : public ::testing::TestWithParam<DecCase> {};

TEST_P(LzfseDecodeVectors, Result) {
  const DecCase& c = GetParam();
  Bytes out;
  EXPECT_EQ(DecodeRc(c.in, c.cap, false, &out), c.rc);
  // Output is compared for success and for a full destination. After the other codes its content
  // is not specified, so those rows leave `out` empty.
  if (c.rc == 0 || c.rc == -2) {
    EXPECT_EQ(out, c.out);
  }
}

const Bytes kEnd = Le32(kMagicEnd);
// A three-byte literal opcode with its data, then the 8-byte end opcode: 1 + 3 + 8 = 12 bytes, the
// payload size that the correct LZVN rows declare.
const Bytes kLzvnAbc = {0xE3, 'a', 'b', 'c', 0x06, 0, 0, 0, 0, 0, 0, 0};

// The LZVN rows vary one thing at a time around a correct block of 3 output and 12 payload bytes:
// one byte more or less output, one payload byte behind the end opcode, or no end opcode. Each
// must give -3, because the block is complete but contradicts its own header. Inputs that merely
// stop early give -1. A version-2 header of exactly 32 bytes carries no tables, which is an error
// when the decoder has no shared table.
INSTANTIATE_TEST_SUITE_P(
    Vectors, LzfseDecodeVectors,
    ::testing::Values(
        DecCase{"end_only", kEnd, 16, 0, {}},
        DecCase{"empty_stored", Cat({Le32(kMagicStored), Le32(0), kEnd}), 16, 0, {}},
        DecCase{"stored",
                Cat({Le32(kMagicStored), Le32(3), {'x', 'y', 'z'}, kEnd}),
                16,
                0,
                {'x', 'y', 'z'}},
        DecCase{"stored_cut_by_output",
                Cat({Le32(kMagicStored), Le32(3), {'x', 'y', 'z'}, kEnd}),
                2,
                -2,
                {'x', 'y'}},
        DecCase{"stored_input_short", Cat({Le32(kMagicStored), Le32(9), {'x'}}), 16, -1, {}},
        DecCase{"lzvn",
                Cat({Le32(kMagicLzvn), Le32(3), Le32(12), kLzvnAbc, kEnd}),
                16,
                0,
                {'a', 'b', 'c'}},
        DecCase{"lzvn_declares_more_output",
                Cat({Le32(kMagicLzvn), Le32(4), Le32(12), kLzvnAbc, kEnd}),
                16,
                -3,
                {}},
        DecCase{"lzvn_declares_less_output",
                Cat({Le32(kMagicLzvn), Le32(2), Le32(12), kLzvnAbc, kEnd}),
                16,
                -3,
                {}},
        DecCase{"lzvn_payload_after_end",
                Cat({Le32(kMagicLzvn), Le32(3), Le32(13), kLzvnAbc, {0x0E}, kEnd}),
                16,
                -3,
                {}},
        DecCase{"lzvn_without_end_opcode",
                Cat({Le32(kMagicLzvn), Le32(3), Le32(4), {0xE3, 'a', 'b', 'c'}, kEnd}),
                16,
                -3,
                {}},
        DecCase{"unknown_magic", Cat({Le32(Magic("bvx3")), kEnd}), 16, -3, {}},
        DecCase{"short_magic", {'b', 'v'}, 16, -1, {}},
        DecCase{"v2_header_size_below_32",
                Cat({Le32(kMagicV2), Le32(0), Bytes(16, 0), Le32(8), Le32(0)}),
                16,
                -3,
                {}},
        DecCase{"v2_without_tables",
                Cat({Le32(kMagicV2), Le32(0), Bytes(16, 0), Le32(32), Le32(0)}),
                16,
                -3,
                {}}),
    [](const ::testing::TestParamInfo<DecCase>& i) { return std::string(i.param.name); });

// Rewrites the 20-bit literal count of the first "bvx2" block.
Bytes WithLiteralCount(Bytes enc, uint32_t n) {
  uint64_t v0 = Load64(&enc[8]);
  // `n` has to fit in 20 bits, or it would spill into the payload size that follows. The buffer
  // was passed by value, so the caller's copy stays intact.
  v0 = (v0 & ~uint64_t(0xFFFFF)) | n;
  Store64(&enc[8], v0);
  return enc;
}

TEST(LzfseDecode, LiteralCapacityPerVariant) {
  Bytes enc = Encode(CODEC_ID_LZFSE, make_text(20000, 6));
  ASSERT_EQ(Load32(&enc[0]), kMagicV2);
  // One above kLiteralsPerBlock; the next line is one above kSmallLiteralsPerBlock. Both must be
  // refused as malformed because the literals would not fit the variant's buffer.
  EXPECT_EQ(DecodeRc(WithLiteralCount(enc, 40001), 30000, false), -3);
  EXPECT_EQ(DecodeRc(WithLiteralCount(enc, 15001), 30000, true), -3);
  // The larger variant has room for 15001 literals. The altered count no longer matches the
  // payload, so the test does not demand success, just that the decoder does not ask for more
  // input.
  EXPECT_NE(DecodeRc(WithLiteralCount(enc, 15001), 30000, false), -1);
  EXPECT_EQ(Decode(CODEC_ID_LZFSE_SMALL, WithLiteralCount(enc, 15001), 30000), Bytes());
}

// Converts every "bvx2" block to the equivalent "bvx1" block.
Bytes ToV1(const Bytes& enc) {
  Bytes out;
  size_t p = 0;
  while (p + 4 <= enc.size()) {
    uint32_t magic = Load32(&enc[p]);
    if (magic != kMagicV2) {
      // Blocks of other kinds are copied unchanged, so their full length is needed: 4 bytes for
      // the end marker, 8 plus the data for stored and 12 plus the payload for LZVN.
      size_t len = magic == kMagicEnd      ? 4
                   : magic == kMagicStored ? 8 + Load32(&enc[p + 4])
                                           : 12 + Load32(&enc[p + 8]);
      out.insert(out.end(), enc.begin() + p, enc.begin() + p + len);
      p += len;
      if (magic == kMagicEnd) break;
      continue;
    }
    uint64_t v0 = Load64(&enc[p + 8]), v1 = Load64(&enc[p + 16]), v2 = Load64(&enc[p + 24]);
    uint32_t hs = static_cast<uint32_t>(v2);
    uint32_t lit_payload = (v0 >> 20) & 0xFFFFF, lmd_payload = (v1 >> 40) & 0xFFFFF;
    uint16_t freq[kFreqCount];
    // The compressed frequency table fills the header from byte 32 to its end, and the decoder
    // insists on ending exactly there.
    EXPECT_EQ(DecodeFreqTable(&enc[p + 32], &enc[p + hs], freq), 0);
    Bytes h(kV1HeaderSize, 0);
    Store32(&h[0], kMagicV1);
    Store32(&h[4], Load32(&enc[p + 4]));
    // Version 1 also stores the sum of the two payload sizes, which version 2 leaves to be
    // computed.
    Store32(&h[8], lit_payload + lmd_payload);
    Store32(&h[12], v0 & 0xFFFFF);
    Store32(&h[16], (v0 >> 40) & 0xFFFFF);
    Store32(&h[20], lit_payload);
    Store32(&h[24], lmd_payload);
    // Version 2 stores this bit count plus 7 in three bits, while version 1 keeps it as a signed
    // 32-bit number from -7 to 0. A stored 5 becomes -2.
    Store32(&h[28], static_cast<uint32_t>(static_cast<int32_t>((v0 >> 60) & 7) - 7));
    for (int i = 0; i < 4; ++i) {
      // The four literal states are packed as 10-bit fields in v1 and become separate 16-bit
      // values here.
      uint16_t st = (v1 >> (10 * i)) & 0x3FF;
      memcpy(&h[32 + 2 * i], &st, 2);
    }
    Store32(&h[40], static_cast<uint32_t>(static_cast<int32_t>((v1 >> 60) & 7) - 7));
    // The start states of L, M and D sit above the 32-bit header size in v2, again 10 bits each.
    uint16_t ls = (v2 >> 32) & 0x3FF, ms = (v2 >> 42) & 0x3FF, ds = (v2 >> 52) & 0x3FF;
    memcpy(&h[44], &ls, 2);
    memcpy(&h[46], &ms, 2);
    memcpy(&h[48], &ds, 2);
    // 50 + 720 = 770, so the last two bytes of the 772-byte header stay zero.
    memcpy(&h[50], freq, sizeof freq);
    out.insert(out.end(), h.begin(), h.end());
    // The payloads are copied as they are: the versions differ in their headers, not in the coded
    // bits.
    out.insert(out.end(), enc.begin() + p + hs, enc.begin() + p + hs + lit_payload + lmd_payload);
    p += hs + lit_payload + lmd_payload;
  }
  return out;
}

TEST(LzfseDecode, VersionOneBlocks) {
  Bytes in = make_text(300000, 12);
  Bytes enc = Encode(CODEC_ID_LZFSE, in);
  Bytes v1 = ToV1(enc);
  ASSERT_EQ(Load32(&v1[0]), kMagicV1);
  EXPECT_EQ(Decode(CODEC_ID_LZFSE, v1, in.size()), in);
  EXPECT_EQ(compression_stream_identify_algorithm(v1.data()), CODEC_ID_LZFSE);
  // The stream decoder must also accept the longer fixed header when it arrives in pieces.
  auto d = run_stream(stream_op_decode, CODEC_ID_LZFSE, v1, 4, 5000, 5000);
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.out, in);
}

TEST(LzfseDecode, ShortDestinationReturnsItsSize) {
  Bytes in = make_text(100000, 2);
  Bytes enc = Encode(CODEC_ID_LZFSE, in);
  for (size_t cap : {1, 17, 4096, 65537, 99999}) {
    uint32_t r = 0;
    Bytes out = Decode(CODEC_ID_LZFSE, enc, cap, &r);
    // A full destination is reported by its own size, not as a failure, and what was written must
    // be a correct prefix. A caller therefore cannot tell from the count alone whether the data
    // was cut.
    EXPECT_EQ(r, cap);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << cap;
  }
}

TEST(LzfseDecode, TruncatedAndCorruptedInput) {
  Bytes in = make_text(200000, 13);
  Bytes enc = Encode(CODEC_ID_LZFSE, in);
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    // The cut is at most one byte short of the whole, so the end marker is incomplete in each
    // case. The one-shot decoder must then discard everything and return 0.
    size_t cut = rng() % enc.size();
    Bytes t(enc.begin(), enc.begin() + cut);
    EXPECT_EQ(Decode(CODEC_ID_LZFSE, t, in.size() + 10).size(), 0u) << cut;
    // A stream without its end keeps waiting for more.
    if (i < 5) {
      EXPECT_EQ(run_stream(stream_op_decode, CODEC_ID_LZFSE, t, i, 9000, 9000).result, 0);
    }
  }
  for (int i = 0; i < 200; ++i) {
    Bytes c = enc;
    // The mask lies between 1 and 255, so the chosen byte does change.
    c[rng() % c.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    Bytes out = Decode(CODEC_ID_LZFSE, c, in.size());
    (void)out;  // any result; the sanitizers check memory safety
  }
}

TEST(LzfseDecode, OversizedBlockFailsInStream) {
  // A stored block passes through, but a compressed block claiming more than the window fails.
  Bytes big = Cat({Le32(kMagicV2), Le32(0), Bytes(16, 0xFF), Le32(0xFFFFF0), Le32(0)});
  // The input itself must be larger than the window too. With less data the decoder could simply
  // keep waiting instead of reporting the error.
  big.resize(1100000, 0);
  auto d = run_stream(stream_op_decode, CODEC_ID_LZFSE, big, 1, 70000, 70000);
  EXPECT_EQ(d.result, -1);
}

// --- Shared tables ------------------------------------------------------------------------

TEST(LzfseShared, CollectBuildEncodeDecode) {
  Bytes sample = make_text(300000, 30);
  std::vector<uint64_t> counts(360, 0);
  auto c =
      run_stream(stream_op_collect_stats, CODEC_ID_LZFSE, sample, 1, 50000, 50000, counts.data());
  ASSERT_EQ(c.result, 1);
  EXPECT_TRUE(c.out.empty());
  uint64_t total_lit = 0;
  // The literal counts start at 104, after 20 + 20 + 64 counters for L, M and D.
  for (int i = 104; i < 360; ++i) total_lit += counts[i];
  EXPECT_GT(total_lit, 0u);
  std::vector<uint16_t> tables(360);
  ASSERT_EQ(compression_stream_build_shared_dict(CODEC_ID_LZFSE, tables.data(), counts.data()), 0);
  int sums[4] = {};
  for (int i = 0; i < 360; ++i) {
    // The text sample does not use every symbol, but BuildSharedTables treats a zero count as 1,
    // so no entry may be zero.
    EXPECT_GE(tables[i], 1) << i;
    sums[i < 20 ? 0 : i < 40 ? 1 : i < 104 ? 2 : 3] += tables[i];
  }
  EXPECT_EQ(sums[0], 64);
  EXPECT_EQ(sums[1], 64);
  EXPECT_EQ(sums[2], 256);
  EXPECT_EQ(sums[3], 1024);

  // Data that was not part of the sample, so the encoder depends on the table covering symbols the
  // statistics may have missed.
  Bytes other = make_text(250000, 31);
  auto e =
      run_stream(stream_op_encode_shared, CODEC_ID_LZFSE, other, 2, 30000, 30000, tables.data());
  ASSERT_EQ(e.result, 1);
  auto blocks = Blocks(e.out);
  ASSERT_GE(blocks.size(), 2u);
  for (const auto& b : blocks)
    if (b.magic == kMagicV2) {
      // 32 is the fixed header alone, which shows that the block carries no frequency table.
      EXPECT_EQ(b.header_size, 32u);
    }
  auto d =
      run_stream(stream_op_decode_shared, CODEC_ID_LZFSE, e.out, 3, 30000, 30000, tables.data());
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.out, other);
  // Without the tables (or with other tables) those blocks do not decode.
  EXPECT_EQ(run_stream(stream_op_decode, CODEC_ID_LZFSE, e.out, 4, 30000, 30000).result, -1);
  EXPECT_EQ(Decode(CODEC_ID_LZFSE, e.out, other.size()).size(), 0u);
  std::vector<uint16_t> flat(360);
  std::vector<uint64_t> ones(360, 1);
  BuildSharedTables(ones.data(), flat.data());
  auto wrong =
      run_stream(stream_op_decode_shared, CODEC_ID_LZFSE, e.out, 5, 30000, 30000, flat.data());
  // With a valid but different table the decoder may fail or may produce other bytes; both are
  // acceptable as long as the original does not come out.
  EXPECT_NE(wrong.out, other);
}

TEST(LzfseShared, CollectModeWritesNothingAndAddsCounts) {
  Bytes sample = make_binary(5000);
  std::vector<uint64_t> counts(360, 0);
  auto c = run_stream(stream_op_collect_stats, CODEC_ID_LZFSE, sample, 1, 700, 700, counts.data());
  ASSERT_EQ(c.result, 1);
  EXPECT_TRUE(c.out.empty());
  uint64_t lits = 0, lsum = 0;
  for (int i = 104; i < 360; ++i) lits += counts[i];
  for (int i = 0; i < 20; ++i) lsum += counts[i];
  EXPECT_GE(lits, 4u);
  EXPECT_GT(lsum, 0u);
  // A second run adds to the same table.
  auto before = counts;
  run_stream(stream_op_collect_stats, CODEC_ID_LZFSE, sample, 2, 700, 700, counts.data());
  // Exact doubling shows that collecting adds to the caller's counters without clearing them and
  // that the same input gives the same counts again.
  for (int i = 0; i < 360; ++i) EXPECT_EQ(counts[i], 2 * before[i]) << i;
}

TEST(LzfseShared, TablesMissingASymbolFallBackToOwnTables) {
  Bytes in = make_random(20000, 40);
  std::vector<uint16_t> tables(360, 0);
  // Indexes 0, 20, 40 and 104 are the first symbols of the four alphabets. Each takes all states
  // of its alphabet, so the sums are valid while every other symbol has none.
  tables[0] = 64;
  tables[20] = 64;
  tables[40] = 256;
  tables[104] = 1024;  // only literal 0
  auto e = run_stream(stream_op_encode_shared, CODEC_ID_LZFSE, in, 2, 3000, 3000, tables.data());
  ASSERT_EQ(e.result, 1);
  auto d = run_stream(stream_op_decode_shared, CODEC_ID_LZFSE, e.out, 3, 3000, 3000, tables.data());
  ASSERT_EQ(d.result, 1);
  // Random bytes need literals that this table cannot code. Whatever the encoder writes instead
  // must still be readable by operation 4, so a shared-table decoder has to accept more than
  // blocks without tables.
  EXPECT_EQ(d.out, in);
}

TEST(LzfseShared, OptionsChecks) {
  compression_stream s{};
  uint16_t t[360] = {};
  // Each rejected call breaks one rule: plain decoding takes no options, the second codec has no
  // statistics, the three-byte-hash identifier has no shared tables, and the small-block
  // identifier has no stream encoder.
  EXPECT_EQ(compression_stream_init_with_options(&s, stream_op_decode, CODEC_ID_LZFSE, t), -1);
  EXPECT_EQ(compression_stream_init_with_options(&s, stream_op_collect_stats, CODEC_ID_LZ4, t), -1);
  EXPECT_EQ(
      compression_stream_init_with_options(&s, stream_op_encode_shared, CODEC_ID_LZFSE_HASH3, t),
      -1);
  EXPECT_EQ(compression_stream_init(&s, stream_op_encode, CODEC_ID_LZFSE_SMALL), -1);
  // 360 counters of 8 bytes make 2880, and 360 frequencies of 2 bytes make 720.
  EXPECT_EQ(compression_stream_op_data_size(stream_op_collect_stats, CODEC_ID_LZFSE), 2880u);
  EXPECT_EQ(compression_stream_op_data_size(stream_op_decode_shared, CODEC_ID_LZFSE), 720u);
}

// --- Interface, streams and round trips ---------------------------------------------------

TEST(LzfseInterface, SizesAndIdentification) {
  // These sizes are pinned as part of the interface, so a change to the layout of a working state
  // fails here. The two decoder sizes differ by 25000 bytes, the same as the gap between the
  // literal limits of 40000 and 15000.
  EXPECT_EQ(compression_encode_scratch_buffer_size(CODEC_ID_LZFSE), 684356u);
  EXPECT_EQ(compression_encode_scratch_buffer_size(CODEC_ID_LZFSE_SMALL), 684356u);
  EXPECT_EQ(compression_decode_scratch_buffer_size(CODEC_ID_LZFSE), 47344u);
  EXPECT_EQ(compression_decode_scratch_buffer_size(CODEC_ID_LZFSE_HASH3), 47344u);
  EXPECT_EQ(compression_decode_scratch_buffer_size(CODEC_ID_LZFSE_SMALL), 22344u);
  for (const char* m : {"bvx$", "bvx-", "bvx1"})
    EXPECT_EQ(compression_stream_identify_algorithm(m), CODEC_ID_LZFSE) << m;
  for (const char* m : {"bvx2", "bvxn"})
    EXPECT_EQ(compression_stream_identify_algorithm(m), -1) << m;
  compression_stream s{};
  ASSERT_EQ(compression_stream_init(&s, stream_op_encode, CODEC_ID_LZFSE), 0);
  EXPECT_EQ(compression_stream_get_state_size(&s), 2781552u);
  EXPECT_EQ(compression_stream_destroy(&s), 0);
  ASSERT_EQ(compression_stream_init(&s, stream_op_decode, CODEC_ID_LZFSE_HASH3), 0);
  EXPECT_EQ(compression_stream_get_state_size(&s), 2144528u);
  EXPECT_EQ(compression_stream_destroy(&s), 0);
}

// Runs a stream, replacing its state by a byte copy after every call.
Bytes RunCopying(uint32_t op, const Bytes& in, size_t piece, size_t out_cap) {
  compression_stream s{};
  EXPECT_EQ(compression_stream_init(&s, op, CODEC_ID_LZFSE), 0);
  size_t size = compression_stream_get_state_size(&s);
  Bytes out(out_cap);
  s.src_ptr = in.data();
  s.dst_ptr = out.data();
  s.dst_size = static_cast<uint32_t>(out.size());
  size_t pos = 0;
  int r = 0;
  for (int guard = 0; guard < 1000 && r == 0; ++guard) {
    size_t n = std::min(piece, in.size() - pos);
    s.src_ptr = in.data() + pos;
    s.src_size = static_cast<uint32_t>(n);
    r = compression_stream_process(&s, pos + n == in.size() ? COMPRESSION_STREAM_FINALIZE : 0);
    // src_size holds what was not consumed, so the next round offers those bytes again. The output
    // pointer and size are left alone and carry over between calls.
    pos += n - s.src_size;
    void* copy = malloc(size);
    memcpy(copy, s.state, size);
    // The old state is overwritten before it is freed, so a pointer that still leads into it would
    // read garbage and not stale but correct data. From here on the stream owns the malloc'd copy,
    // which the final destroy call receives.
    memset(s.state, 0x5A, size);
    free(s.state);
    s.state = copy;
  }
  // Also catches a stream that stalls: the guard ends the loop after 1000 calls with r still 0.
  EXPECT_EQ(r, 1);
  out.resize(out.size() - s.dst_size);
  compression_stream_destroy(&s);
  return out;
}

TEST(LzfseStream, StateSurvivesByteCopy) {
  Bytes in = make_mixed(900000, 17);
  Bytes enc = RunCopying(stream_op_encode, in, 100000, in.size() + 4096);
  Bytes dec = RunCopying(stream_op_decode, enc, 33333, in.size());
  EXPECT_EQ(dec, in);
}

TEST(LzfseStream, ByteAtATimeMatchesOneShot) {
  Bytes in = make_text(30000, 19);
  Bytes enc = Encode(CODEC_ID_LZFSE, in);
  auto d = run_stream(stream_op_decode, CODEC_ID_LZFSE, enc, 1, 1, 1);
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.out, Decode(CODEC_ID_LZFSE, enc, in.size()));
  auto e = run_stream(stream_op_encode, CODEC_ID_LZFSE, in, 2, 1, 1);
  ASSERT_EQ(e.result, 1);
  // The encoded bytes are not compared with the one-shot result, since how the input arrives may
  // change the matches found; what counts is that they decode to the same data.
  EXPECT_EQ(Decode(CODEC_ID_LZFSE, e.out, in.size()), in);
}

TEST(LzfseStream, ShortInputs) {
  // Zero is included, and it falls under the check for n < 8 below: an empty stream is expected to
  // hold an empty "bvx-" block before the end marker.
  for (size_t n : {0, 3, 7, 100, 4095}) {
    Bytes in = make_text(n, 7);
    auto e = run_stream(stream_op_encode, CODEC_ID_LZFSE, in, 1, 50, 50);
    ASSERT_EQ(e.result, 1) << n;
    ASSERT_GE(e.out.size(), 4u);
    EXPECT_EQ(Load32(&e.out[e.out.size() - 4]), kMagicEnd);
    if (n == 4095) {
      EXPECT_EQ(Load32(&e.out[0]), kMagicLzvn);
    }
    if (n < 8) {
      EXPECT_EQ(Load32(&e.out[0]), kMagicStored);
    }
    auto d = run_stream(stream_op_decode, CODEC_ID_LZFSE, e.out, 2, 50, 50);
    ASSERT_EQ(d.result, 1) << n;
    EXPECT_EQ(d.out, in);
  }
}

TEST(LzfseRoundTrip, CorpusEveryIdentifier) {
  std::mt19937 rng(99);
  for (const auto& sample : orv_codec_test::corpus()) {
    SCOPED_TRACE(sample.name);
    const Bytes& in = sample.data;
    for (int32_t codec : {CODEC_ID_LZFSE, CODEC_ID_LZFSE_HASH3, CODEC_ID_LZFSE_SMALL}) {
      Bytes enc = Encode(codec, in);
      ASSERT_FALSE(enc.empty()) << codec;
      // The extra byte of capacity matters: a decoder that produced too much would be cut at the
      // exact size and look correct.
      ASSERT_TRUE(Decode(codec, enc, in.size() + 1) == in) << codec;
    }
    // Small samples are fed in pieces of at most 900 bytes to cross many call boundaries; large
    // ones get pieces of up to 400000 so that the number of calls stays moderate.
    const size_t piece = in.size() < 70000 ? 1 + rng() % 900 : 1 + rng() % 400000;
    for (int32_t codec : {CODEC_ID_LZFSE, CODEC_ID_LZFSE_HASH3}) {
      const uint32_t enc_seed = rng(), dec_seed = rng();
      Bytes enc;
      ASSERT_TRUE(stream_round_trips(codec, in, enc_seed, dec_seed, piece, piece, &enc)) << codec;
      // The stream's output must also be readable by the one-shot decoder, whichever hashing was
      // used to find the matches.
      ASSERT_TRUE(Decode(CODEC_ID_LZFSE, enc, in.size() + 1) == in) << codec;
    }
  }
}

}  // namespace
}  // namespace orv_codec

namespace orv_codec {
namespace {

// Sizes around the block-kind switch, the literal and window limits, for every identifier.
TEST(LzfseRoundTrip, SizesAroundLimits) {
  std::mt19937 rng(7);
  // Each group straddles a limit: 8 and 4096 for the block kind, 40000 literals per block, 262144
  // bytes of history, 524288 for moving the window and 1048576 for the window itself. Errors of
  // one byte in these comparisons would show up here.
  for (size_t n : {7, 8, 9, 4095, 4096, 4097, 39999, 40000, 40001, 262143, 262144, 262145, 524287,
                   524288, 524289, 1048575, 1048577}) {
    for (int kind = 0; kind < 3; ++kind) {
      Bytes in = orv_codec_test::make_kind(kind, n);
      SCOPED_TRACE(testing::Message() << n << " kind " << kind);
      for (int32_t codec : {CODEC_ID_LZFSE, CODEC_ID_LZFSE_HASH3, CODEC_ID_LZFSE_SMALL})
        ASSERT_TRUE(Decode(codec, Encode(codec, in), n) == in) << codec;
      const uint32_t enc_seed = rng(), dec_seed = rng();
      ASSERT_TRUE(stream_round_trips(CODEC_ID_LZFSE, in, enc_seed, dec_seed, 70000, 70000));
    }
  }
}

}  // namespace
}  // namespace orv_codec

namespace orv_codec {
namespace {

TEST(LzfseEncode, ThreeByteHashingFindsThreeByteMatches) {
  // Three-byte repeats whose fourth byte differs: only 3-byte hashing puts them in one bucket.
  std::mt19937 rng(77);
  Bytes in;
  while (in.size() < 200000) {
    // Each group is one of four letters, then "kq", then a random byte. Three-byte repeats are
    // therefore frequent, while the fourth byte agrees by chance in about 1 of 256 pairs.
    in.push_back('a' + rng() % 4);
    in.push_back('k');
    in.push_back('q');
    in.push_back(static_cast<uint8_t>(rng()));
  }
  Bytes e4 = Encode(CODEC_ID_LZFSE, in), e3 = Encode(CODEC_ID_LZFSE_HASH3, in);
  EXPECT_NE(e4, e3);
  auto records = [](const Bytes& enc) {
    uint64_t n = 0;
    for (const auto& b : Blocks(enc)) n += b.n_matches;
    return n;
  };
  // The input holds 50000 groups, so a margin of 10000 records is well above random variation and
  // requires the three-byte search to find matches that the other one misses.
  EXPECT_GT(records(e3), records(e4) + 10000);
  // Crosses the identifiers: the hashing changes which matches are found, not the format, so each
  // decoder must read the other's output.
  EXPECT_EQ(Decode(CODEC_ID_LZFSE, e3, in.size()), in);
  EXPECT_EQ(Decode(CODEC_ID_LZFSE_HASH3, e4, in.size()), in);
}

}  // namespace
}  // namespace orv_codec

namespace orv_codec {
namespace {

TEST(LzfseStream, OutputBackpressure) {
  // 3 MiB of random data hardly shrinks, so the encoded form exceeds the 1 MiB output buffer and
  // has to be drained repeatedly. The text after it checks that coding continues correctly once
  // the pressure has built up.
  Bytes in = make_random(3u << 20, 43);
  Bytes text = make_text(2u << 20, 44);
  in.insert(in.end(), text.begin(), text.end());
  auto e = orv_codec_test::run_stream_backpressure(stream_op_encode, CODEC_ID_LZFSE, in);
  ASSERT_EQ(e.result, 1);
  auto d = orv_codec_test::run_stream_backpressure(stream_op_decode, CODEC_ID_LZFSE, e.out);
  ASSERT_EQ(d.result, 1);
  EXPECT_TRUE(d.out == in);
}

}  // namespace
}  // namespace orv_codec
