// Raw deflate codec (0x205): our deflate front end checked with zlib's inflate, our inflate fed
// by zlib at several levels and strategies and by libdeflate, one-shot against stream decoding
// under every feeding pattern, and malformed streams built bit by bit.
#include "update/archive/codec/zlib_codec.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/inflate.h"
#include "update/archive/codec/stream_test_util.h"
#include "update/archive/codec/test_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using orv_codec_test::corpus;

Bytes zlib_raw_deflate(const Bytes& src, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, src.size()) + 16);
  z.next_in = const_cast<Bytef*>(src.data());
  z.avail_in = static_cast<uInt>(src.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool zlib_raw_inflate(const Bytes& src, size_t expect, Bytes* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out->assign(expect + 1, 0);
  z.next_in = const_cast<Bytef*>(src.data());
  z.avail_in = static_cast<uInt>(src.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  int rc = inflate(&z, Z_FINISH);
  out->resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.avail_in == 0;
}

Bytes libdeflate_compress(const Bytes& src, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, src.size()));
  size_t n = libdeflate_deflate_compress(c, src.data(), src.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

Bytes decode(const Bytes& src, size_t cap) {
  return orv_codec_test::decode_capped(CODEC_ID_DEFLATE, src, cap);
}

template <typename Chunk>
int run_stream(int op, const Bytes& in, Bytes* out, Chunk chunk, size_t out_cap) {
  return orv_codec_test::run_stream_capped(op, CODEC_ID_DEFLATE, in, out, chunk, out_cap);
}

TEST(Deflate, OurOutputInflatesWithZlib) {
  for (const auto& smp : corpus()) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    Bytes enc(src.size() + src.size() / 100 + 64);
    uint32_t n = compression_encode_buffer(enc.data(), enc.size(), src.data(), src.size(), nullptr,
                                           CODEC_ID_DEFLATE);
    ASSERT_GT(n, 0u);
    enc.resize(n);
    EXPECT_EQ(enc, zlib_raw_deflate(src, 5));  // the same parameters give zlib's own output
    Bytes back;
    ASSERT_TRUE(zlib_raw_inflate(enc, src.size(), &back));
    ASSERT_EQ(back, src);
    ASSERT_EQ(decode(enc, src.size()), src);
  }
}

// Real data of every kind from this machine: our deflate output inflates with zlib, and
// zlib's at levels 1 and 9 inflates with ours.
TEST(Deflate, RealDataBothWaysWithZlib) {
  for (const auto& smp : orv_codec_test::real_corpus(2u << 20)) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    Bytes enc(src.size() + src.size() / 100 + 64);
    uint32_t n = compression_encode_buffer(enc.data(), enc.size(), src.data(), src.size(), nullptr,
                                           CODEC_ID_DEFLATE);
    ASSERT_GT(n, 0u);
    enc.resize(n);
    Bytes back;
    ASSERT_TRUE(zlib_raw_inflate(enc, src.size(), &back));
    ASSERT_EQ(back, src);
    for (int level : {1, 9}) ASSERT_EQ(decode(zlib_raw_deflate(src, level), src.size()), src);
  }
}

TEST(Deflate, EncodeFailsWhenOutputDoesNotFit) {
  Bytes src = orv_codec_test::make_random(5000, 1);
  Bytes enc(4000);
  EXPECT_EQ(compression_encode_buffer(enc.data(), enc.size(), src.data(), src.size(), nullptr,
                                      CODEC_ID_DEFLATE),
            0u);
  Bytes scratch(270336);
  enc.resize(6000);
  EXPECT_GT(compression_encode_buffer(enc.data(), enc.size(), src.data(), src.size(),
                                      scratch.data(), CODEC_ID_DEFLATE),
            0u);
}

TEST(Inflate, DecodesZlibAndLibdeflateOutput) {
  for (const auto& smp : corpus()) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    std::vector<Bytes> inputs = {
        zlib_raw_deflate(src, 1),          zlib_raw_deflate(src, 5),
        zlib_raw_deflate(src, 9),          zlib_raw_deflate(src, 0),
        zlib_raw_deflate(src, 6, Z_FIXED), zlib_raw_deflate(src, 6, Z_HUFFMAN_ONLY),
        zlib_raw_deflate(src, 6, Z_RLE),   libdeflate_compress(src, 1),
        libdeflate_compress(src, 6),       libdeflate_compress(src, 12)};
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(i);
      if (src.empty()) {
        // Empty content decodes to zero bytes, which the one-shot call reports as 0.
        EXPECT_TRUE(decode(inputs[i], 10).empty());
        continue;
      }
      ASSERT_EQ(decode(inputs[i], src.size()), src);
      ASSERT_EQ(decode(inputs[i], src.size() + 1000), src);
    }
  }
}

TEST(InflateStream, MatchesOneShotUnderAnyFeeding) {
  std::mt19937 rng(3);
  for (const auto& smp : corpus(200000)) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    for (const Bytes& enc :
         {zlib_raw_deflate(src, 9), zlib_raw_deflate(src, 0), libdeflate_compress(src, 12)})
      ASSERT_TRUE(
          orv_codec_test::decodes_under_any_feeding(CODEC_ID_DEFLATE, enc, src, rng, 20000));
  }
}

TEST(InflateStream, LargeInputWithWholeBuffers) {
  Bytes src = orv_codec_test::make_mixed(4u << 20, 5);
  Bytes enc = zlib_raw_deflate(src, 6), got;
  ASSERT_EQ(run_stream(
                1, enc, &got, [] { return size_t(1) << 30; }, src.size() + 1),
            1);
  EXPECT_EQ(got, src);
}

TEST(DeflateStream, EncoderOutputInflatesWithZlibUnderAnyFeeding) {
  std::mt19937 rng(4);
  for (const auto& smp : corpus(200000)) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    Bytes enc, back;
    size_t cap = src.size() + src.size() / 50 + 1000;
    ASSERT_EQ(run_stream(
                  0, src, &enc, [&] { return size_t(1) + rng() % 30000; }, cap),
              1);
    ASSERT_TRUE(zlib_raw_inflate(enc, src.size(), &back));
    ASSERT_EQ(back, src);
    if (src.size() <= 20000) {
      ASSERT_EQ(run_stream(
                    0, src, &enc, [] { return size_t(1); }, cap),
                1);
      ASSERT_TRUE(zlib_raw_inflate(enc, src.size(), &back));
      ASSERT_EQ(back, src);
    }
  }
}

TEST(InflateStream, ByteCopyOfStateIsUsable) {
  Bytes src = orv_codec_test::make_text(300000, 2);
  Bytes enc = zlib_raw_deflate(src, 6);
  compression_stream s{};
  ASSERT_EQ(compression_stream_init(&s, stream_op_decode, CODEC_ID_DEFLATE), 0);
  ASSERT_EQ(compression_stream_get_state_size(&s), 327788u);
  Bytes out(src.size());
  s.src_ptr = enc.data();
  s.src_size = static_cast<uint32_t>(enc.size() / 2);
  s.dst_ptr = out.data();
  s.dst_size = 100000;
  ASSERT_EQ(compression_stream_process(&s, 0), 0);
  void* copy = malloc(327788);
  memcpy(copy, s.state, 327788);
  free(s.state);
  s.state = copy;
  int rc = 0;
  while (rc == 0) {
    s.src_size = static_cast<uint32_t>(enc.data() + enc.size() - s.src_ptr);
    s.dst_size = static_cast<uint32_t>(out.data() + out.size() - s.dst_ptr);
    rc = compression_stream_process(&s, 0);
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, src);
  EXPECT_EQ(compression_stream_destroy(&s), 0);
}

TEST(Inflate, TruncatedDestinationIsFilled) {
  Bytes src = orv_codec_test::make_mixed(300000, 6);
  for (const Bytes& enc : {zlib_raw_deflate(src, 6), zlib_raw_deflate(src, 0)}) {
    for (size_t cap : {src.size() - 1, size_t(65537), size_t(1000), size_t(1)}) {
      Bytes got = decode(enc, cap);
      ASSERT_EQ(got.size(), cap);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
    }
  }
}

// Bit writer for hand-made streams, least significant bit first as deflate defines.
struct BitWriter {
  Bytes out;
  uint32_t acc = 0, n = 0;
  void put(uint32_t v, uint32_t bits) {
    for (uint32_t i = 0; i < bits; ++i) {
      acc |= ((v >> i) & 1) << n;
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = n = 0;
      }
    }
  }
  // Huffman codes are sent most significant bit first.
  void code(uint32_t c, uint32_t len) {
    for (uint32_t i = len; i-- > 0;) put((c >> i) & 1, 1);
  }
  Bytes done() {
    if (n) out.push_back(static_cast<uint8_t>(acc));
    return out;
  }
};

// A dynamic block whose 257 literal/length lengths are all `lit_len` and whose one distance
// length is 1, sent with a two-symbol code-length code {1, lit_len}.
Bytes dynamic_header_block(uint32_t lit_len) {
  static const uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(0, 5);   // 257 literal/length codes
  w.put(0, 5);   // 1 distance code
  w.put(14, 4);  // 18 code-length codes
  for (int i = 0; i < 18; ++i) w.put(order[i] == 1 || order[i] == lit_len ? 1 : 0, 3);
  // Canonical: symbol 1 -> code 0, symbol lit_len -> code 1.
  for (int i = 0; i < 257; ++i) w.code(1, 1);
  w.code(0, 1);
  w.put(0, 16);
  return w.done();
}

TEST(Inflate, RejectsMalformedCodesAndStoredLength) {
  EXPECT_TRUE(decode(dynamic_header_block(8), 1000).empty());  // over-subscribed
  EXPECT_TRUE(decode(dynamic_header_block(9), 1000).empty());  // incomplete

  Bytes good = {0x01, 3, 0, 0xFC, 0xFF, 'a', 'b', 'c'};
  EXPECT_EQ(decode(good, 100), Bytes({'a', 'b', 'c'}));
  Bytes bad = {0x01, 3, 0, 0x00, 0x00, 'a', 'b', 'c'};
  EXPECT_TRUE(decode(bad, 100).empty());
  Bytes out;
  EXPECT_EQ(run_stream(
                1, bad, &out, [] { return size_t(2); }, 100),
            -1);

  // Fixed block: literal 'a' then length 3 distance 2 -> reaches before the output.
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);
  w.code(0x30 + 'a', 8);
  w.code(1, 7);  // length symbol 257 (length 3)
  w.code(1, 5);  // distance symbol 1 (distance 2)
  w.code(0, 7);  // end of block
  EXPECT_TRUE(decode(w.done(), 100).empty());
  // Distance 1 at the very first output byte.
  BitWriter w2;
  w2.put(1, 1);
  w2.put(1, 2);
  w2.code(1, 7);
  w2.code(0, 5);
  w2.code(0, 7);
  EXPECT_TRUE(decode(w2.done(), 100).empty());
  // Literal/length symbol 286 and distance symbol 30 of the fixed code.
  BitWriter w3;
  w3.put(1, 1);
  w3.put(1, 2);
  w3.code(0xC6, 8);
  EXPECT_TRUE(decode(w3.done(), 100).empty());
  BitWriter w4;
  w4.put(1, 1);
  w4.put(1, 2);
  w4.code(0x30 + 'a', 8);
  w4.code(1, 7);
  w4.code(30, 5);
  w4.code(0, 7);
  EXPECT_TRUE(decode(w4.done(), 100).empty());
}

TEST(Inflate, Type3BlockFailsWithMessage) {
  Bytes b3 = {0x07, 0, 0, 0};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(decode(b3, 100).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid BTYPE 3 block\n");
}

TEST(Inflate, TruncatedAndCorruptedInputStaysInBounds) {
  std::mt19937 rng(8);
  Bytes src = orv_codec_test::make_mixed(100000, 9);
  Bytes enc = zlib_raw_deflate(src, 6);
  for (size_t cut : {size_t(0), size_t(1), size_t(2), enc.size() / 2, enc.size() - 1}) {
    Bytes t(enc.begin(), enc.begin() + cut);
    EXPECT_TRUE(decode(t, src.size() + 10).empty()) << cut;
    Bytes out;
    EXPECT_EQ(run_stream(
                  1, t, &out, [] { return size_t(999); }, src.size() + 10),
              0)
        << cut;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin()));
  }
  // A stored block cut short returns what it copied.
  Bytes stored = zlib_raw_deflate(src, 0);
  Bytes part(stored.begin(), stored.begin() + 30000);
  Bytes got = decode(part, src.size());
  EXPECT_GT(got.size(), 20000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
  for (int i = 0; i < 300; ++i) {
    Bytes f = enc;
    for (int k = 0; k < 1 + i % 4; ++k)
      f[rng() % f.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    decode(f, rng() % (src.size() + 100));
    Bytes out;
    run_stream(
        1, f, &out, [&] { return size_t(1) + rng() % 5000; }, src.size() + 10);
  }
  for (int i = 0; i < 200; ++i) decode(orv_codec_test::make_random(1 + rng() % 3000, i), 5000);
}

TEST(Deflate, InterfaceRules) {
  EXPECT_EQ(compression_encode_scratch_buffer_size(CODEC_ID_DEFLATE), 270336u);
  EXPECT_EQ(compression_decode_scratch_buffer_size(CODEC_ID_DEFLATE), 131072u);
  compression_stream s{};
  ASSERT_EQ(compression_stream_init(&s, stream_op_encode, CODEC_ID_DEFLATE), 0);
  EXPECT_EQ(compression_stream_get_state_size(&s), 0u);
  EXPECT_EQ(compression_stream_is_state_valid(s.state), 1);
  compression_stream_destroy(&s);
  Bytes src = orv_codec_test::make_text(1000, 1), enc(2000);
  uint32_t n = compression_encode_buffer(enc.data(), enc.size(), src.data(), src.size(), nullptr,
                                         CODEC_ID_DEFLATE);
  ASSERT_GT(n, 2u);
  EXPECT_EQ(compression_stream_identify_algorithm(enc.data()), -1);
  EXPECT_NE(enc[0] & 0x0F, 0x08);  // not a zlib header
}

// Both builds of the decoder (the one using BMI2 where the processor has it, and the generic
// one) step alike: same states, positions and output bytes after every run, with input
// handed over in pieces and the output window grown in steps, on good and damaged data.
using RunFn = uint32_t (*)(orv_codec::inflate_control*, orv_codec::inflate_tables*,
                           orv_codec::inflate_io*);
struct Trace {
  std::vector<uint64_t> steps;
  Bytes out;
};

Trace trace_runs(RunFn run, const Bytes& in, size_t cap, size_t piece, size_t window) {
  Trace t;
  t.out.assign(cap, 0);
  auto ctl = std::make_unique<orv_codec::inflate_control>();
  auto tab = std::make_unique<orv_codec::inflate_tables>();
  size_t at = 0, made = 0, given = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    given = std::min(in.size(), given + piece);
    const size_t room = std::min(cap, made + window);
    orv_codec::inflate_io io{in.data() + at, in.data() + given, t.out.data() + made, t.out.data(),
                             t.out.data() + room};
    const uint32_t m = run(ctl.get(), tab.get(), &io);
    const size_t new_at = static_cast<size_t>(io.in - in.data());
    const size_t new_made = static_cast<size_t>(io.out - t.out.data());
    t.steps.insert(t.steps.end(),
                   {m, new_at, new_made, ctl->bitbuf, ctl->bitcnt, ctl->length, ctl->distance});
    const bool stuck = new_at == at && new_made == made && given == in.size();
    at = new_at;
    made = new_made;
    if (m == orv_codec::kInflateDone || m == orv_codec::kInflateFailed || stuck) break;
  }
  t.out.resize(made);
  return t;
}

TEST(Inflate, ProcessorSpecificBuildStepsLikeTheGenericOne) {
  std::mt19937 rng(50);
  std::vector<Bytes> inputs;
  for (const auto& smp : corpus(140000)) {
    for (int level : {1, 6, 9}) inputs.push_back(zlib_raw_deflate(smp.data, level));
    inputs.push_back(zlib_raw_deflate(smp.data, 6, Z_HUFFMAN_ONLY));
    inputs.push_back(libdeflate_compress(smp.data, 12));
  }
  const size_t good = inputs.size();
  for (size_t i = 0; i < good; ++i) {
    Bytes cut(inputs[i].begin(), inputs[i].begin() + inputs[i].size() / 2);
    inputs.push_back(cut);
    Bytes bad = inputs[i];
    for (int k = 0; k < 3 && !bad.empty(); ++k)
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    inputs.push_back(bad);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Bytes& in = inputs[i];
    const size_t cap = 140000 + 1000;
    const bool small = in.size() < 20000;
    for (auto [piece, window] : {std::pair<size_t, size_t>{in.size() + 1, cap},
                                 {small ? 7 : 997, small ? 300 : 3000},
                                 {4096, 70000}}) {
      const Trace a = trace_runs(orv_codec::inflate_run, in, cap, piece, window);
      const Trace b = trace_runs(orv_codec::inflate_run_generic, in, cap, piece, window);
      EXPECT_EQ(a.steps, b.steps) << "input " << i << " piece " << piece;
      EXPECT_EQ(a.out, b.out) << "input " << i << " piece " << piece;
      if (i < good) {
        EXPECT_EQ(a.steps[a.steps.size() - 7], orv_codec::kInflateDone) << i;
      }
    }
  }
}

// Hand-made dynamic blocks over codes of every shape the decode tables must hold: codes of
// up to 15 bits (second-level tables of each size under both first levels), flat codes that
// need none, random complete codes, a single one-bit distance code and no distance code at
// all. Each stream is checked against zlib (where it has no more symbols than zlib takes),
// decoded in one go and fed in pieces, and stepped by both builds of the decoder alike.
const uint16_t kTestLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kTestLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kTestDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kTestDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Lengths of a complete code over the symbols `syms` (a single symbol gets one bit): leaves split
// from a single root until there is one per symbol, never deeper than 15; `deepest` always splits
// the deepest leaf above 15 bits (a chain of lengths 1, 2, ..., 15, then 15-bit codes), else a
// random one.
std::vector<uint8_t> code_lengths(size_t count, const std::vector<int>& syms, bool deepest,
                                  std::mt19937& rng) {
  std::vector<uint8_t> depth = {0};
  while (depth.size() < syms.size()) {
    size_t i = 0;
    if (deepest) {
      for (size_t k = 0; k < depth.size(); ++k)
        if (depth[k] < 15 && depth[k] >= depth[i]) i = k;
    } else {
      do i = rng() % depth.size();
      while (depth[i] >= 15);
    }
    depth.push_back(++depth[i]);
  }
  std::shuffle(depth.begin(), depth.end(), rng);
  std::vector<uint8_t> len(count, 0);
  for (size_t k = 0; k < syms.size(); ++k) len[syms[k]] = depth[k];
  if (syms.size() == 1) len[syms[0]] = 1;  // a lone code of one bit, the other bit unused
  return len;
}

// Canonical codes of `len` (0 where a symbol has no code).
std::vector<uint32_t> canonical(const std::vector<uint8_t>& len) {
  uint32_t count[16] = {}, next[16] = {};
  for (uint8_t l : len) count[l]++;
  count[0] = 0;
  for (int l = 1; l < 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
  std::vector<uint32_t> code(len.size(), 0);
  for (size_t s = 0; s < len.size(); ++s)
    if (len[s]) code[s] = next[len[s]]++;
  return code;
}

// One final dynamic block with the given codes (the code-length code gives lengths 0-15 four
// bits each), then `ops` random elements the codes allow, then the end of the block; the
// content it stands for goes to `content`.
Bytes hand_made_block(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist, int ops,
                      std::mt19937& rng, Bytes* content) {
  static const uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(static_cast<uint32_t>(lit.size() - 257), 5);
  w.put(static_cast<uint32_t>(dist.size() - 1), 5);
  w.put(15, 4);
  for (uint8_t sym : order) w.put(sym < 16 ? 4 : 0, 3);
  for (uint8_t l : lit) w.code(l, 4);
  for (uint8_t l : dist) w.code(l, 4);
  const std::vector<uint32_t> lc = canonical(lit), dc = canonical(dist);
  std::vector<int> lits, lens, dists;
  for (int s = 0; s < 256; ++s)
    if (lit[s]) lits.push_back(s);
  for (int s = 257; s < static_cast<int>(std::min<size_t>(lit.size(), 286)); ++s)
    if (lit[s]) lens.push_back(s);
  for (int s = 0; s < static_cast<int>(std::min<size_t>(dist.size(), 30)); ++s)
    if (dist[s]) dists.push_back(s);
  content->clear();
  for (int i = 0; i < ops; ++i) {
    std::vector<int> fit;  // distance symbols that reach no further than the content
    for (int d : dists)
      if (kTestDistBase[d] <= content->size()) fit.push_back(d);
    if (lits.empty() && (lens.empty() || fit.empty())) break;
    if (!lits.empty() && (lens.empty() || fit.empty() || rng() % 2)) {
      const int s = lits[rng() % lits.size()];
      w.code(lc[s], lit[s]);
      content->push_back(static_cast<uint8_t>(s));
      continue;
    }
    const int ls = lens[rng() % lens.size()], ds = fit[rng() % fit.size()];
    const uint32_t lx = rng() % (1u << kTestLenExtra[ls - 257]);
    const size_t room = content->size() - kTestDistBase[ds] + 1;
    const uint32_t dx =
        static_cast<uint32_t>(rng() % std::min<size_t>(size_t(1) << kTestDistExtra[ds], room));
    w.code(lc[ls], lit[ls]);
    w.put(lx, kTestLenExtra[ls - 257]);
    w.code(dc[ds], dist[ds]);
    w.put(dx, kTestDistExtra[ds]);
    const size_t length = kTestLenBase[ls - 257] + lx, distance = kTestDistBase[ds] + dx;
    for (size_t k = 0; k < length; ++k) content->push_back((*content)[content->size() - distance]);
  }
  w.code(lc[256], lit[256]);
  return w.done();
}

TEST(Inflate, DecodesHandMadeCodesOfEveryShape) {
  std::mt19937 rng(66);
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int s = from; s < to; ++s) v.push_back(s);
    return v;
  };
  auto with_end = [&](std::vector<int> v) {
    v.push_back(256);
    return v;
  };
  // 286 symbols: 226 of 8 bits and 60 of 9 bits.
  std::vector<uint8_t> flat(286, 9);
  std::fill(flat.begin(), flat.begin() + 226, 8);
  // 30 symbols: 2 of 4 bits and 28 of 5 bits.
  std::vector<uint8_t> flat_dist(30, 5);
  flat_dist[0] = flat_dist[29] = 4;
  std::vector<uint8_t> one_dist(1, 1), no_dist(1, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> lit, dist;
  };
  std::vector<Case> cases = {
      {"flat literal code, distance chain to 15 bits", flat,
       code_lengths(30, range(0, 30), true, rng)},
      {"literal chain to 15 bits, flat distance code",
       code_lengths(
           286, with_end({'a', 'b', 'c', 'd', 'e', 'f', 'g', 257, 258, 265, 270, 280, 284, 285, 0}),
           true, rng),
       flat_dist},
      {"one distance code of one bit",
       code_lengths(260, with_end(range(250, 256)), false, rng),
       {0, 0, 0, 1}},
      {"one-bit distance code alone", code_lengths(258, with_end({'x', 257}), false, rng),
       one_dist},
      {"no distance code", code_lengths(257, with_end({'p', 'q', 'r'}), false, rng), no_dist},
      {"end of block only", code_lengths(257, {256}, false, rng), no_dist},
  };
  for (int k = 0; k < 8; ++k) {
    // Random complete codes, some over all 288 literal/length and 32 distance symbols.
    std::vector<int> lit_syms = range(0, k % 2 ? 288 : 286), dist_syms = range(0, 30 + k % 3);
    std::shuffle(lit_syms.begin(), lit_syms.end(), rng);
    std::shuffle(dist_syms.begin(), dist_syms.end(), rng);
    lit_syms.resize(20 + rng() % 250);
    if (std::find(lit_syms.begin(), lit_syms.end(), 256) == lit_syms.end()) lit_syms.push_back(256);
    dist_syms.resize(2 + rng() % 28);
    cases.push_back({"random codes", code_lengths(k % 2 ? 288 : 286, lit_syms, false, rng),
                     code_lengths(30 + k % 3, dist_syms, false, rng)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes content;
    const Bytes in = hand_made_block(c.lit, c.dist, 3000, rng, &content);
    if (c.lit.size() <= 286 && c.dist.size() <= 30) {  // zlib takes no more symbols
      Bytes ref;
      ASSERT_TRUE(zlib_raw_inflate(in, content.size(), &ref));
      ASSERT_EQ(ref, content);
    }
    if (content.empty()) {
      EXPECT_TRUE(decode(in, 10).empty());
    } else {
      EXPECT_EQ(decode(in, content.size()), content);
      EXPECT_TRUE(
          orv_codec_test::decodes_under_any_feeding(CODEC_ID_DEFLATE, in, content, rng, 300));
    }
    const size_t cap = content.size() + 300;
    for (size_t piece : {in.size() + 1, size_t(5)}) {
      const Trace a = trace_runs(orv_codec::inflate_run, in, cap, piece, 97);
      const Trace b = trace_runs(orv_codec::inflate_run_generic, in, cap, piece, 97);
      EXPECT_EQ(a.steps, b.steps);
      EXPECT_EQ(a.out, content);
      EXPECT_EQ(b.out, content);
    }
  }
}

}  // namespace
