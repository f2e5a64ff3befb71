// LZVN codec: opcode writer and decoder vectors, edge cases, bad input and round trips through
// the public interface (one-shot and stream with random chunking).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/lzvn_decode.h"
#include "update/archive/codec/lzvn_encode.h"
#include "update/archive/codec/stream_test_util.h"
#include "update/archive/codec/test_corpus.h"

namespace orv_codec {
namespace {

using Bytes = std::vector<uint8_t>;
using orv_codec_test::make_random;
using orv_codec_test::make_text;
using orv_codec_test::run_stream;
using orv_codec_test::stream_round_trips;
// A short local name for the shared concatenation helper, which the vectors below use to put an
// end marker behind a list of opcode bytes.
constexpr auto Cat = orv_codec_test::cat;

// The end-of-stream opcode takes eight bytes, 0x06 and seven zeros, so coded data that ends
// properly is at least this long.
const Bytes kEos = {0x06, 0, 0, 0, 0, 0, 0, 0};

// The destination has an eighth more room than the input plus 64 bytes, for example 1189 bytes for
// 1000, so data that does not compress still fits. A failed encode returns 0 and therefore shows
// up as an empty vector.
Bytes Encode(const Bytes& in) {
  Bytes out(in.size() + in.size() / 8 + 64);
  std::vector<uint8_t> scratch(lzvn_encode_scratch_size());
  size_t n = lzvn_encode_buffer(out.data(), out.size(), in.data(), in.size(), scratch.data());
  out.resize(n);
  return out;
}

// Decodes with a destination of `cap` bytes; returns the result and the bytes.
size_t Decode(const Bytes& in, size_t cap, Bytes* out) {
  // The 0xAA fill makes a byte that is counted in the result but never written differ from the
  // expected output.
  out->assign(cap, 0xAA);
  size_t n = lzvn_decode_buffer(out->data(), cap, in.data(), in.size());
  out->resize(n);
  return n;
}

// An encoder over all of `src` writing into all of `dst`.
LzvnEncoder EncoderOver(const Bytes& src, Bytes& dst) {
  // The encoder holds raw pointers into both vectors, so neither may be resized or destroyed while
  // it is in use.
  LzvnEncoder e;
  e.src = src.data();
  e.src_end = static_cast<int32_t>(src.size());
  e.dst = e.dst_begin = dst.data();
  e.dst_end = dst.data() + dst.size();
  return e;
}

// A decoder reading all of `in` into all of `out`.
LzvnDecoder DecoderOver(const Bytes& in, Bytes& out) {
  // As with the encoder, `in` and `out` must stay alive and keep their size. Tests that resume
  // decoding set these fields by hand so that they can move src_end and dst_end between calls.
  LzvnDecoder d;
  d.src = in.data();
  d.src_end = in.data() + in.size();
  d.dst = d.dst_begin = out.data();
  d.dst_end = out.data() + out.size();
  return d;
}

// --- Opcode writer ------------------------------------------------------------------------

struct EmitCase {
  const char* name;
  int literals;  // pending literal bytes before the match
  int length;
  uint32_t distance;
  // Distance of the match before this one. Where it equals `distance`, the opcode can leave the
  // distance out; the cases with 0 force it to be written.
  uint32_t d_prev;
  Bytes expect_ops;  // opcode bytes with the literal bytes left out
};

// Strips literal payloads: `lit_runs` lists (opcode index, literal count) of the expectation.
class EmitMatchTest : public ::testing::TestWithParam<EmitCase> {};

TEST_P(EmitMatchTest, WritesExpectedOpcodes) {
  const EmitCase& c = GetParam();
  // The match is handed to emitMatch directly, so the source need not contain it: a distance of
  // 1535 is tested over a source of only 21 bytes. What matters are the lengths and the literal
  // bytes.
  Bytes src(c.literals + c.length + 16, 'x');
  for (int i = 0; i < c.literals; ++i) src[i] = static_cast<uint8_t>('a' + i % 26);
  Bytes dst(4096, 0);
  LzvnEncoder e = EncoderOver(src, dst);
  e.d_prev = c.d_prev;
  LzvnMatch m;
  m.start = c.literals;
  m.end = c.literals + c.length;
  m.length = c.length;
  m.distance = c.distance;
  ASSERT_EQ(emitMatch(&e, m), 1);
  // After a successful write nothing is pending up to the end of the match, and its distance
  // becomes the one that a following opcode may reuse.
  EXPECT_EQ(e.src_literal, m.end);
  EXPECT_EQ(e.d_prev, c.distance);
  // Walk the output, dropping literal payloads, to compare opcode bytes only.
  Bytes ops;
  const uint8_t* p = dst.data();
  while (p < e.dst) {
    // The order of these tests matters, because the high ranges must be ruled out before the low
    // three bits mean anything. 0xA4 is a three-byte header without literals; judged by its low
    // bits alone it would pass for a two-byte header with two literals, and the walk would lose
    // its place.
    uint8_t op = *p;
    ops.push_back(op);
    size_t hdr = 1, lit = 0;
    if (op == 0xE0) {
      hdr = 2;
      lit = p[1] + 16u;
    } else if (op > 0xE0 && op < 0xF0) {
      lit = op & 15;
    } else if (op == 0xF0) {
      hdr = 2;
    } else if (op > 0xF0) {
    } else if (op >= 0xA0 && op < 0xC0) {
      hdr = 3;
      lit = (op >> 3) & 3;
    } else if ((op & 7) == 7) {
      hdr = 3;
      lit = op >> 6;
    } else if ((op & 7) == 6) {
      lit = op >> 6;
    } else {
      hdr = 2;
      lit = op >> 6;
    }
    for (size_t i = 1; i < hdr; ++i) ops.push_back(p[i]);
    p += hdr + lit;
  }
  EXPECT_EQ(ops, c.expect_ops);
}

// Most pairs sit on either side of a limit. Distance 1535 is 0x5FF, so its high bits 5 fit beside
// length 5 as 0x15 0xFF; 1536 would need high bits 6, which mark the previous-distance form, so a
// longer form is used. Long matches are split: 300 at the previous distance becomes 0xFA (10),
// 0xF0 0xFF (271) and 0xF0 0x03 (19). Long literal runs split likewise, 290 into 271 and 19, and
// up to three literals travel inside the match opcode.
INSTANTIATE_TEST_SUITE_P(
    Vectors, EmitMatchTest,
    ::testing::Values(
        EmitCase{"small_d_1535", 0, 5, 1535, 0, {0x15, 0xFF}},
        EmitCase{"large_d_1536_short", 0, 5, 1536, 0, {0x17, 0x00, 0x06}},
        EmitCase{"medium_d_1536", 0, 20, 1536, 0, {0xA4, 0x01, 0x18}},
        EmitCase{"medium_d_16383", 2, 34, 16383, 0, {0xB7, 0xFF, 0xFF}},
        EmitCase{"large_d_16384", 0, 20, 16384, 0, {0x3F, 0x00, 0x40, 0xFA}},
        EmitCase{"prev_d_no_literals", 0, 7, 100, 100, {0xF7}},
        EmitCase{"prev_d_with_literals", 1, 7, 100, 100, {0x66}},
        EmitCase{"prev_d_long", 0, 300, 100, 100, {0xFA, 0xF0, 0xFF, 0xF0, 0x03}},
        EmitCase{"three_literals_carried", 3, 4, 10, 0, {0xC8, 0x0A}},
        EmitCase{"four_literals_small_run", 4, 4, 10, 0, {0xE4, 0x08, 0x0A}},
        EmitCase{"sixteen_literals_large_run", 16, 3, 2, 0, {0xE0, 0x00, 0x00, 0x02}},
        EmitCase{"literal_runs_of_271", 290, 3, 2, 0, {0xE0, 0xFF, 0xE0, 0x03, 0x00, 0x02}},
        EmitCase{"long_small_d", 0, 40, 3, 0, {0x38, 0x03, 0xF0, 0x0E}},
        EmitCase{"one_literal_m8", 1, 12, 5, 0, {0x68, 0x05, 0xF4}}),
    [](const ::testing::TestParamInfo<EmitCase>& i) { return std::string(i.param.name); });

TEST(LzvnEncode, OutOfSpaceWritesNothing) {
  Bytes src(64, 'q');
  Bytes dst(20, 0);
  LzvnEncoder e = EncoderOver(src, dst);
  LzvnMatch m;
  m.start = 20;  // 20 literals need a 22-byte run plus 10 bytes of margin
  m.end = 30;
  m.length = 10;
  m.distance = 1;
  EXPECT_EQ(emitMatch(&e, m), 0);
  // A refused match leaves the output position and the pending literals as they were, so a caller
  // can offer the same match again with more room.
  EXPECT_EQ(e.dst, dst.data());
  EXPECT_EQ(e.src_literal, 0);
}

// --- One-shot encoder edge cases ----------------------------------------------------------

TEST(LzvnEncode, SevenBytesGiveZero) {
  Bytes in(7, 'a');
  EXPECT_TRUE(Encode(in).empty());
}

TEST(LzvnEncode, EightEqualBytesAreLiteralsAndEnd) {
  Bytes in(8, 'a');
  // Although the bytes repeat, no match is expected at this size: one literal opcode, the 8 bytes
  // and the end marker make 17 bytes.
  EXPECT_EQ(Encode(in), Cat({{0xE8}, in, kEos}));
}

TEST(LzvnEncode, TinyDestinationGivesZero) {
  Bytes in = make_text(100, 1);
  // Seven bytes cannot hold even the end marker. The 40 bytes below can, but not the whole coded
  // text, and the one-shot call then gives 0 instead of a partial size.
  Bytes out(7);
  std::vector<uint8_t> scratch(lzvn_encode_scratch_size());
  EXPECT_EQ(lzvn_encode_buffer(out.data(), out.size(), in.data(), in.size(), scratch.data()), 0u);
  Bytes small(40);
  EXPECT_EQ(lzvn_encode_buffer(small.data(), small.size(), in.data(), in.size(), scratch.data()),
            0u);
}

TEST(LzvnEncode, IncompressibleRunsGoOutAsTheParseGoes) {
  Bytes in = make_random(1000, 7);
  Bytes out = Encode(in);
  // Each run is a two-byte header and 271 literals, 273 bytes in all. Three of them cover 813 of
  // the 1000 input bytes, and writing one brings the pending count down from 400 to 129.
  ASSERT_GE(out.size(), 3u * 273);
  // Three full 271-byte runs, each written as soon as 400 literals were pending.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(out[k * 273], 0xE0) << k;
    EXPECT_EQ(out[k * 273 + 1], 0xFF) << k;
  }
  Bytes back;
  EXPECT_EQ(Decode(out, in.size(), &back), in.size());
  EXPECT_EQ(back, in);
}

TEST(LzvnEncode, PartialReportsConsumedInput) {
  Bytes in = make_random(5000, 3);
  // Random input hardly shrinks, so 1200 bytes cannot hold 5000 and the encoder has to stop
  // partway, with `consumed` strictly between 0 and the input size.
  Bytes out(1200);
  std::vector<uint8_t> scratch(lzvn_encode_scratch_size());
  size_t consumed = 0;
  size_t n =
      lzvn_encode_partial(out.data(), out.size(), in.data(), in.size(), &consumed, scratch.data());
  ASSERT_GT(consumed, 0u);
  ASSERT_LT(consumed, in.size());
  // The part written decodes (after an end marker) to exactly the consumed input.
  Bytes part(out.begin(), out.begin() + n);
  // The partial call writes no end marker, and the decoder returns 0 for input without one, so it
  // is added here.
  part.insert(part.end(), kEos.begin(), kEos.end());
  Bytes back;
  // The 100 spare bytes let a decode that runs past the consumed input show as a larger result
  // instead of being cut off by the destination.
  EXPECT_EQ(Decode(part, consumed + 100, &back), consumed);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin()));
}

// --- Decoder vectors ----------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  Bytes in;
  size_t cap;
  // 0 stands for rejected input as well as for a valid stream without output, as in eos_only; the
  // one-shot result cannot tell them apart.
  size_t result;
  Bytes out;  // checked when result > 0
};

class LzvnDecodeVectors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LzvnDecodeVectors, Decode) {
  const DecodeCase& c = GetParam();
  Bytes out;
  EXPECT_EQ(Decode(c.in, c.cap, &out), c.result);
  if (c.result) {
    EXPECT_EQ(out, c.out);
  }
}

// In medium_d, 0xA0 0x0A 0x00 means no literals, length 3 + 2 = 5 from the low two bits of 0x0A,
// and distance 0x0A >> 2 = 2, which extends "ab" to seven bytes. In prev_d_and_match_only, 0x40
// 0x01 gives one literal and three copies, 0xF2 two more copies, and 0x46 the literal 'y' with
// three copies, all at distance 1. In opcode_into_margin the opcode and its 8 literals reach into
// the last 8 bytes of a 12-byte input, where the end marker has to fit.
INSTANTIATE_TEST_SUITE_P(
    Vectors, LzvnDecodeVectors,
    ::testing::Values(
        DecodeCase{"eos_only", kEos, 16, 0, {}},
        DecodeCase{"literals", Cat({{0xE3, 'a', 'b', 'c'}, kEos}), 16, 3, {'a', 'b', 'c'}},
        DecodeCase{"small_d", Cat({{0x40, 0x01, 'z'}, kEos}), 16, 4, {'z', 'z', 'z', 'z'}},
        DecodeCase{"prefix_nops", Cat({{0x0E, 0x16, 0x16, 0x0E, 0xE1, 'k'}, kEos}), 16, 1, {'k'}},
        DecodeCase{"medium_d",
                   Cat({{0xE2, 'a', 'b', 0xA0, 0x0A, 0x00}, kEos}),
                   16,
                   7,
                   {'a', 'b', 'a', 'b', 'a', 'b', 'a'}},
        DecodeCase{"large_d",
                   Cat({{0xE2, 'a', 'b', 0x07, 0x02, 0x00}, kEos}),
                   16,
                   5,
                   {'a', 'b', 'a', 'b', 'a'}},
        DecodeCase{"prev_d_and_match_only",
                   Cat({{0x40, 0x01, 'x', 0xF2, 0x46, 'y'}, kEos}),
                   16,
                   10,
                   {'x', 'x', 'x', 'x', 'x', 'x', 'y', 'y', 'y', 'y'}},
        DecodeCase{"large_match_only", Cat({{0x40, 0x01, 'r', 0xF0, 0x00}, kEos}), 64, 20,
                   Bytes(20, 'r')},
        DecodeCase{"truncated_output_fills_destination", Cat({{0xE0, 0x00}, Bytes(16, 'm'), kEos}),
                   8, 8, Bytes(8, 'm')},
        DecodeCase{"invalid_1e", Cat({{0xE1, 'a', 0x1E}, kEos}), 16, 0, {}},
        DecodeCase{"match_before_any_distance", Cat({{0xE1, 'a', 0xF3}, kEos}), 16, 0, {}},
        DecodeCase{"distance_zero", Cat({{0xE1, 'a', 0x40, 0x00, 'b'}, kEos}), 16, 0, {}},
        DecodeCase{"distance_before_start", Cat({{0xE1, 'a', 0x40, 0x03, 'b'}, kEos}), 16, 0, {}},
        DecodeCase{
            "missing_end_marker", {0xE3, 'a', 'b', 'c', 0x0E, 0x0E, 0x0E, 0x0E, 0x0E}, 16, 0, {}},
        DecodeCase{"opcode_into_margin", {0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0}, 16, 0, {}},
        DecodeCase{"source_below_8", {0x06, 0, 0}, 16, 0, {}},
        DecodeCase{"destination_below_8", Cat({{0xE1, 'a'}, kEos}), 7, 0, {}}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// A hand-assembled stream of every opcode kind, long enough that most of it runs through the
// decoder's fast loop and its tail through the careful one. The expected output follows from
// what each opcode means (literals, then a match of M bytes D back), not from its bytes.
class OpcodeWriter {
 public:
  // Each method of the writer appends the coded form to `ops` and the bytes it stands for to
  // `out`, so the two stay in step. The literal count must be 1 to 271: zero would produce 0xE0,
  // which announces a large run.
  void literals_only(const Bytes& lit) {  // small (1-15) or large (16-271) literal opcode
    if (lit.size() < 16) {
      ops.push_back(static_cast<uint8_t>(0xE0 | lit.size()));
    } else {
      ops.push_back(0xE0);
      ops.push_back(static_cast<uint8_t>(lit.size() - 16));
    }
    emit(lit, 0, 0);
  }
  // With L literals the one-byte-header opcodes carry matches of 3 to 10, 8, 6 or 4 bytes (the
  // other first bytes belong to other opcodes or are invalid).
  static int fit(const Bytes& lit, int m) {
    // Indexed by the literal count, which must not exceed 3. One literal with length 9 would give
    // 0x70 and three with length 5 would give 0xD0, both invalid; two with length 7 would give
    // 0xA0, a medium-distance opcode.
    const int most[] = {10, 8, 6, 4};
    return std::min(m, most[lit.size()]);
  }
  // The distance has to stay below 1536 because its high part shares the low three bits with the
  // markers 6 (previous distance) and 7 (large distance).
  void small_distance(const Bytes& lit, int m, uint32_t d) {  // L 0-3, M 3-10, D < 1536
    m = fit(lit, m);
    ops.push_back(static_cast<uint8_t>(lit.size() << 6 | (m - 3) << 3 | d >> 8));
    ops.push_back(static_cast<uint8_t>(d & 0xFF));
    emit(lit, m, d);
  }
  // Length minus 3 is five bits, the upper three in the first byte and the lower two in the
  // second; the 14-bit distance is split 6 and 8. One literal, length 10 and distance 100 give
  // 0xA9 0x93 0x01. All 32 lengths are valid with each literal count, so fit is not needed.
  void medium_distance(const Bytes& lit, int m, uint32_t d) {  // L 0-3, M 3-34, D < 16384
    ops.push_back(static_cast<uint8_t>(0xA0 | lit.size() << 3 | (m - 3) >> 2));
    ops.push_back(static_cast<uint8_t>((d & 0x3F) << 2 | ((m - 3) & 3)));
    ops.push_back(static_cast<uint8_t>(d >> 6));
    emit(lit, m, d);
  }
  void large_distance(const Bytes& lit, int m, uint32_t d) {  // L 0-3, M 3-10, D < 65536
    m = fit(lit, m);
    ops.push_back(static_cast<uint8_t>(lit.size() << 6 | (m - 3) << 3 | 7));
    ops.push_back(static_cast<uint8_t>(d & 0xFF));
    ops.push_back(static_cast<uint8_t>(d >> 8));
    emit(lit, m, d);
  }
  // At least one literal is required: with none, low bits 6 would give 0x06, 0x0E or 0x16, the end
  // marker and the no-operations, or an invalid opcode. An earlier match must have set last_d.
  void previous_distance(const Bytes& lit, int m) {  // L 1-3, M 3-8
    m = fit(lit, m);
    ops.push_back(static_cast<uint8_t>(lit.size() << 6 | (m - 3) << 3 | 6));
    emit(lit, m, last_d);
  }
  // A length of 0 is not allowed, since 0xF0 | 0 is the large form. last_d stays as it is because
  // the match reuses it.
  void match_only(int m) {  // small (1-15) or large (16-271) match at the previous distance
    if (m < 16) {
      ops.push_back(static_cast<uint8_t>(0xF0 | m));
    } else {
      ops.push_back(0xF0);
      ops.push_back(static_cast<uint8_t>(m - 16));
    }
    for (int i = 0; i < m; i++) out.push_back(out[out.size() - last_d]);
  }
  void nop(bool second) { ops.push_back(second ? 0x16 : 0x0E); }
  void end() { ops.insert(ops.end(), kEos.begin(), kEos.end()); }

  Bytes ops, out;
  uint32_t last_d = 0;

 private:
  // Literals go out before the match because the distance is counted from the position after them.
  // Bytes are copied one at a time so that a match longer than its distance repeats what it has
  // just written. A literal-only call returns early and leaves last_d alone. A failed ASSERT_LE
  // leaves only this helper; the calling test goes on.
  void emit(const Bytes& lit, int m, uint32_t d) {
    ops.insert(ops.end(), lit.begin(), lit.end());
    out.insert(out.end(), lit.begin(), lit.end());
    if (m == 0) return;
    ASSERT_LE(d, out.size());
    for (int i = 0; i < m; i++) out.push_back(out[out.size() - d]);
    last_d = d;
  }
};

TEST(LzvnDecode, EveryOpcodeKindThroughBothLoops) {
  std::mt19937 rng(77);
  auto lit = [&](size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>('a' + rng() % 26);
    return b;
  };
  OpcodeWriter w;
  w.literals_only(lit(271));  // large literals: a history to reach back into
  for (int round = 0; round < 40; round++) {
    // Taken before the round adds anything, so a distance up to `far` stays inside the output at
    // each later step of the round. The whole output stays under 10000 bytes, which also keeps
    // `far` below the 16384 limit of the medium form.
    const uint32_t far = static_cast<uint32_t>(w.out.size());
    w.small_distance(lit(round % 4), 3 + round % 8,
                     1 + (round * 37) % std::min<uint32_t>(far, 1535));
    w.match_only(1 + round % 15);
    w.medium_distance(lit((round + 1) % 4), 3 + round % 32, 1 + (round * 331) % far);
    w.match_only(16 + round * 6);
    // Reaches back close to the start of all output, where a wrong limit on the distance would
    // show.
    w.large_distance(lit((round + 2) % 4), 3 + (round + 3) % 8, far - round % 7);
    w.previous_distance(lit(1 + round % 3), 3 + round % 8);
    w.nop(round & 1);
    w.small_distance({}, 10, 1 + round % 16);  // overlapping copies, D below 8 and 16
    w.literals_only(lit(1 + round % 15));
  }
  w.end();
  ASSERT_GT(w.ops.size(), 1000u);
  ASSERT_GT(w.out.size(), 8000u);
  Bytes out;
  EXPECT_EQ(Decode(w.ops, w.out.size(), &out), w.out.size());
  EXPECT_EQ(out, w.out);
  // A destination just large enough and one with room to spare give the same.
  EXPECT_EQ(Decode(w.ops, w.out.size() + 500, &out), w.out.size());
  EXPECT_EQ(out, w.out);
  // Resumed a few bytes at a time, everything goes through the careful loop.
  Bytes slow(w.out.size());
  LzvnDecoder d;
  d.dst = d.dst_begin = slow.data();
  // Decoding starts with no room for output; each pass then opens 5 more bytes of output and 3 of
  // input. The buffers never move, so earlier output remains in place as match history.
  d.dst_end = slow.data();
  d.src = w.ops.data();
  size_t in_avail = 0;
  // The limit on calls turns a decoder that stops making progress into a test failure instead of
  // an endless loop.
  for (int calls = 0; !d.end_of_stream && calls < 100000; calls++) {
    in_avail = std::min(in_avail + 3, w.ops.size());
    d.src_end = w.ops.data() + in_avail;
    d.dst_end = std::min(d.dst_end + 5, slow.data() + slow.size());
    ASSERT_EQ(lzvnDecode(&d), 0);
  }
  EXPECT_TRUE(d.end_of_stream);
  EXPECT_EQ(slow, w.out);
}

TEST(LzvnDecode, TruncatedOutputKeepsPrefix) {
  // Five literals and then 0x38 0x01, a match of length 10 at distance 1, would make 15 bytes; the
  // 9-byte destination cuts the match after four copies.
  Bytes in = Cat({{0xE5, '1', '2', '3', '4', '5', 0x38, 0x01}, kEos});
  Bytes out;
  ASSERT_EQ(Decode(in, 9, &out), 9u);
  EXPECT_EQ(out, (Bytes{'1', '2', '3', '4', '5', '5', '5', '5', '5'}));
}

TEST(LzvnDecode, EveryInvalidOpcodeStopsWithoutStateChange) {
  // These five have low bits 6 and no literals, like the end marker and the no-operations. The two
  // ranges below are one literal with length 9 or 10 and three literals with length 5 or 6.
  std::vector<int> invalid = {0x1E, 0x26, 0x2E, 0x36, 0x3E};
  for (int b = 0x70; b <= 0x7F; ++b) invalid.push_back(b);
  for (int b = 0xD0; b <= 0xDF; ++b) invalid.push_back(b);
  for (int op : invalid) {
    Bytes in = {0xE2, 'a', 'b', static_cast<uint8_t>(op), 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes out(64);
    LzvnDecoder d = DecoderOver(in, out);
    EXPECT_EQ(lzvnDecode(&d), -1) << op;
    // The position stays on the invalid opcode itself, after the two literals before it were
    // delivered, so a repeated call meets the same byte and fails again.
    EXPECT_EQ(d.src, in.data() + 3) << op;
    EXPECT_EQ(d.dst, out.data() + 2) << op;
    EXPECT_EQ(lzvnDecode(&d), -1) << op;  // stays stuck, nothing moves
    EXPECT_EQ(d.src, in.data() + 3) << op;
  }
}

TEST(LzvnDecode, OpcodeClassTableCoversEveryByte) {
  // Every first byte either decodes, waits for more bytes or is rejected; none reads past the
  // input or writes past the output.
  for (int b = 0; b < 256; ++b) {
    Bytes in = {static_cast<uint8_t>(b), 1, 1};
    Bytes out(4);
    LzvnDecoder d = DecoderOver(in, out);
    int r = lzvnDecode(&d);
    EXPECT_TRUE(r == 0 || r == -1) << b;
    EXPECT_LE(d.dst, d.dst_end);
    EXPECT_LE(d.src, d.src_end);
  }
}

TEST(LzvnDecode, ResumableByteAtATimeMatchesOneShot) {
  Bytes data = make_text(50000, 5);
  Bytes enc = Encode(data);
  ASSERT_FALSE(enc.empty());
  Bytes out(data.size());
  LzvnDecoder d;
  d.dst = d.dst_begin = out.data();
  d.dst_end = out.data();
  d.src = enc.data();
  std::mt19937 rng(11);
  // Grow input by one byte and output by a random amount per call.
  size_t in_avail = 0;
  while (!d.end_of_stream) {
    if (in_avail < enc.size()) ++in_avail;
    d.src_end = enc.data() + in_avail;
    // Growth may be 0, so some calls bring only new input, and once the input is complete some
    // bring nothing new at all.
    size_t grow = rng() % 3;
    d.dst_end = std::min(d.dst_end + grow, out.data() + out.size());
    ASSERT_EQ(lzvnDecode(&d), 0);
    // Leaves the loop when input and output are fully open and the input is used up without an end
    // marker; otherwise such a failure would loop forever.
    if (in_avail == enc.size() && d.dst_end == out.data() + out.size() && !d.end_of_stream &&
        d.src == d.src_end)
      break;
  }
  EXPECT_TRUE(d.end_of_stream);
  EXPECT_EQ(out, data);
}

// --- Round trips through the interface ----------------------------------------------------

Bytes OneShot(int32_t codec, const Bytes& in, size_t extra = 1024) {
  // The fixed extra room is for small inputs, where the end marker outweighs any share of the
  // input size.
  Bytes out(in.size() + in.size() / 16 + extra);
  uint32_t n =
      compression_encode_buffer(out.data(), out.size(), in.data(), in.size(), nullptr, codec);
  out.resize(n);
  return out;
}

TEST(LzvnRoundTrip, CorpusOneShotAndStream) {
  std::mt19937 rng(2024);
  for (const auto& sample : orv_codec_test::corpus()) {
    SCOPED_TRACE(sample.name);
    const Bytes& in = sample.data;
    Bytes enc = OneShot(CODEC_ID_LZVN, in);
    if (in.size() >= 8) {
      ASSERT_FALSE(enc.empty());
      // One byte more than needed, so that a result equal to the input size comes from the end
      // marker and not from a full destination.
      Bytes back(in.size() + 1);
      uint32_t n = compression_decode_buffer(back.data(), back.size(), enc.data(), enc.size(),
                                             nullptr, CODEC_ID_LZVN);
      ASSERT_EQ(n, in.size());
      back.resize(n);
      ASSERT_TRUE(back == in);
    } else {
      EXPECT_TRUE(enc.empty());
    }
    // Stream: random chunking of both sides; small pieces for small samples.
    const size_t piece = in.size() < 70000 ? 1 + rng() % 700 : 1 + rng() % 300000;
    auto s_enc = run_stream(stream_op_encode, CODEC_ID_LZVN, in, rng(), piece, piece);
    // The two forms have different minimum sizes: samples of 4 to 7 bytes fail one-shot but still
    // go through the stream checks.
    if (in.size() < 4) {
      EXPECT_EQ(s_enc.result, -1);
      continue;
    }
    ASSERT_EQ(s_enc.result, 1);
    ASSERT_GE(s_enc.out.size(), 4u);
    EXPECT_EQ(compression_stream_identify_algorithm(s_enc.out.data()), CODEC_ID_LZVN);
    auto s_dec = run_stream(stream_op_decode, CODEC_ID_LZVN, s_enc.out, rng(), piece, piece);
    ASSERT_EQ(s_dec.result, 1);
    ASSERT_TRUE(s_dec.out == in);
    // A stream decodes with the one-shot decoder too (its prefix is four no-operations).
    if (in.size() >= 8) {
      // Samples under 8 bytes are left out because the one-shot decoder refuses a destination that
      // small.
      Bytes back(in.size());
      EXPECT_EQ(lzvn_decode_buffer(back.data(), back.size(), s_enc.out.data(), s_enc.out.size()),
                in.size());
      EXPECT_TRUE(back == in);
    }
  }
}

TEST(LzvnStream, ByteAtATime) {
  Bytes in = make_text(20000, 9);
  EXPECT_TRUE(stream_round_trips(CODEC_ID_LZVN, in, 1, 2, 1, 1));
}

TEST(LzvnStream, ShortInputsFail) {
  for (size_t n : {0, 1, 3}) {
    Bytes in(n, 'a');
    EXPECT_EQ(run_stream(stream_op_encode, CODEC_ID_LZVN, in, 1, 8, 64).result, -1) << n;
  }
  auto four = run_stream(stream_op_encode, CODEC_ID_LZVN, Bytes(4, 'a'), 1, 8, 64);
  // Four bytes are the smallest stream: prefix, one literal opcode with the four bytes and the end
  // marker, 17 bytes in all.
  ASSERT_EQ(four.result, 1);
  EXPECT_EQ(four.out,
            (Bytes{0x0E, 0x16, 0x16, 0x0E, 0xE4, 'a', 'a', 'a', 'a', 6, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(LzvnStream, DecoderFailsAtInvalidOpcodeAndStaysFailed) {
  Bytes bad = {0x0E, 0x16, 0x16, 0x0E, 0xE2, 'a', 'b', 0x7A, 0, 0, 0, 0, 0, 0, 0, 0};
  compression_stream s{};
  ASSERT_EQ(compression_stream_init(&s, stream_op_decode, CODEC_ID_LZVN), 0);
  Bytes out(64);
  s.src_ptr = bad.data();
  s.src_size = static_cast<uint32_t>(bad.size());
  s.dst_ptr = out.data();
  s.dst_size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(compression_stream_process(&s, 0), -1);
  // The failure has to persist across calls, and destroying the failed stream must still succeed.
  EXPECT_EQ(compression_stream_process(&s, 0), -1);
  EXPECT_EQ(compression_stream_destroy(&s), 0);
}

TEST(LzvnStream, TruncatedFinalizedInputFails) {
  Bytes in = make_text(30000, 4);
  auto e = run_stream(stream_op_encode, CODEC_ID_LZVN, in, 1, 4096, 4096);
  ASSERT_EQ(e.result, 1);
  // Nine bytes remove the 8-byte end marker and the last byte before it.
  Bytes cut(e.out.begin(), e.out.end() - 9);
  auto d = run_stream(stream_op_decode, CODEC_ID_LZVN, cut, 3, 4096, 4096);
  EXPECT_EQ(d.result, -1);
  // Without finalize the decoder only waits.
  auto w = run_stream(stream_op_decode, CODEC_ID_LZVN, cut, 3, 4096, 4096, nullptr, false);
  EXPECT_EQ(w.result, 0);
}

TEST(LzvnStream, InitClearsWindowFieldsAndRejectsOtherOps) {
  // Left uninitialized on purpose of the check: init has to clear the window fields set here, not
  // rely on the caller having zeroed them.
  compression_stream s;
  uint8_t b[4];
  s.dst_ptr = b;
  s.dst_size = 4;
  s.src_ptr = b;
  s.src_size = 4;
  ASSERT_EQ(compression_stream_init(&s, stream_op_encode, CODEC_ID_LZVN), 0);
  EXPECT_EQ(s.dst_ptr, nullptr);
  EXPECT_EQ(s.src_ptr, nullptr);
  EXPECT_EQ(s.dst_size, 0u);
  EXPECT_EQ(s.src_size, 0u);
  EXPECT_EQ(compression_stream_get_state_size(&s), 0u);
  EXPECT_EQ(compression_stream_destroy(&s), 0);
  EXPECT_EQ(compression_stream_init_with_options(&s, stream_op_collect_stats, CODEC_ID_LZVN, b),
            -1);
}

TEST(LzvnInterface, ScratchSizes) {
  EXPECT_EQ(compression_encode_scratch_buffer_size(CODEC_ID_LZVN), 524288u);
  EXPECT_EQ(compression_decode_scratch_buffer_size(CODEC_ID_LZVN), 0u);
}

}  // namespace
}  // namespace orv_codec

namespace orv_codec {
namespace {

// Sizes around the stream window and its moves, and the one-shot minimum.
TEST(LzvnRoundTrip, SizesAroundLimits) {
  std::mt19937 rng(8);
  // 400 is the distance the parse keeps from the buffered end, 262144 the window, 131072 half of
  // it, 196608 the window less 65536 bytes of history, and 524289 two windows and a byte.
  for (size_t n :
       {4, 5, 8, 9, 400, 401, 131071, 131072, 131073, 196608, 262143, 262144, 262145, 524289}) {
    for (int kind = 0; kind < 3; ++kind) {
      Bytes in = orv_codec_test::make_kind(kind, n);
      SCOPED_TRACE(testing::Message() << n << " kind " << kind);
      if (n >= 8) {
        Bytes back;
        ASSERT_EQ(Decode(OneShot(CODEC_ID_LZVN, in), n, &back), n);
        ASSERT_TRUE(back == in);
      }
      // Both seeds are drawn here, left to right. As call arguments their order of evaluation
      // would be unspecified, and a failure might not repeat with another compiler.
      const uint32_t enc_seed = rng(), dec_seed = rng();
      ASSERT_TRUE(stream_round_trips(CODEC_ID_LZVN, in, enc_seed, dec_seed, 50000, 50000));
    }
  }
}

}  // namespace
}  // namespace orv_codec

namespace orv_codec {
namespace {

TEST(LzvnDecode, TruncatedAndCorruptedInput) {
  Bytes in = make_text(100000, 14);
  Bytes enc = Encode(in);
  std::mt19937 rng(6);
  for (int i = 0; i < 40; ++i) {
    // The cut is always shorter than the encoding, so the end marker is never complete. The 10
    // spare bytes in the destination matter too: a destination that fills up would count as a
    // success.
    size_t cut = rng() % enc.size();
    Bytes t(enc.begin(), enc.begin() + cut);
    Bytes out;
    EXPECT_EQ(Decode(t, in.size() + 10, &out), 0u) << cut;
  }
  for (int i = 0; i < 300; ++i) {
    Bytes c = enc;
    // The mask is 1 to 255 and never 0, so the byte really changes. Damaged data may still decode
    // to something, hence only the upper limit is checked.
    c[rng() % c.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    Bytes out;
    size_t n = Decode(c, in.size(), &out);
    EXPECT_LE(n, in.size());  // memory safety is checked by the sanitizers
  }
}

}  // namespace
}  // namespace orv_codec

namespace orv_codec {
namespace {

TEST(LzvnStream, OutputBackpressure) {
  // With the random megabyte appended, the input is 4 MiB, sixteen times the 262144-byte window,
  // so the window has to move many times while output is held back.
  Bytes in = orv_codec_test::make_mixed(3u << 20, 41);
  Bytes rnd = make_random(1u << 20, 42);
  in.insert(in.end(), rnd.begin(), rnd.end());
  auto e = orv_codec_test::run_stream_backpressure(stream_op_encode, CODEC_ID_LZVN, in);
  ASSERT_EQ(e.result, 1);
  auto d = orv_codec_test::run_stream_backpressure(stream_op_decode, CODEC_ID_LZVN, e.out);
  ASSERT_EQ(d.result, 1);
  EXPECT_TRUE(d.out == in);
}

}  // namespace
}  // namespace orv_codec
