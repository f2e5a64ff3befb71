// LZ4 codec (0x100 framed, 0x101 raw) checked against liblz4 in both directions, the stream
// coder against one-shot coding under every feeding pattern, and the decoders' limits.
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/lz4_codec.h"
#include "update/archive/codec/stream_test_util.h"
#include "update/archive/codec/test_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using orv_codec_test::corpus;

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_magic(Bytes* b, const char* m) { b->insert(b->end(), m, m + 4); }

Bytes encode(const Bytes& src, int32_t id) {
  Bytes out(src.size() + src.size() / 100 + 1024);
  uint32_t n =
      compression_encode_buffer(out.data(), out.size(), src.data(), src.size(), nullptr, id);
  out.resize(n);
  return out;
}

Bytes decode(const Bytes& src, size_t cap, int32_t id) {
  return orv_codec_test::decode_capped(id, src, cap);
}

// Independent reading of our framing: every "bv41" block goes through liblz4 with the whole
// output so far as its dictionary.
bool unframe_with_liblz4(const Bytes& framed, Bytes* out) {
  size_t i = 0;
  out->clear();
  while (i + 4 <= framed.size()) {
    const uint8_t* p = framed.data() + i;
    if (!memcmp(p, "bv4$", 4)) return i + 4 == framed.size();
    if (!memcmp(p, "bv4-", 4)) {
      uint32_t n = get32(p + 4);
      out->insert(out->end(), p + 8, p + 8 + n);
      i += 8 + n;
    } else if (!memcmp(p, "bv41", 4)) {
      uint32_t usize = get32(p + 4), psize = get32(p + 8);
      size_t at = out->size();
      out->resize(at + usize);
      size_t dict = std::min<size_t>(at, 65536);
      int got = LZ4_decompress_safe_usingDict(
          reinterpret_cast<const char*>(p + 12), reinterpret_cast<char*>(out->data() + at),
          static_cast<int>(psize), static_cast<int>(usize),
          reinterpret_cast<const char*>(out->data() + at - dict), static_cast<int>(dict));
      if (got != static_cast<int>(usize)) return false;
      i += 12 + psize;
    } else {
      return false;
    }
  }
  return false;
}

// Framed data made by liblz4: 64 KiB blocks compressed as one linked stream, so matches reach
// into the previous block, wrapped in our block headers.
Bytes frame_with_liblz4(const Bytes& src) {
  Bytes out;
  LZ4_stream_t* st = LZ4_createStream();
  std::vector<char> tmp(LZ4_compressBound(65536));
  for (size_t at = 0; at < src.size(); at += 65536) {
    int n = static_cast<int>(std::min<size_t>(65536, src.size() - at));
    int c = LZ4_compress_fast_continue(st, reinterpret_cast<const char*>(src.data() + at),
                                       tmp.data(), n, static_cast<int>(tmp.size()), 1);
    if (c >= n) {  // the framing stores what does not compress
      put_magic(&out, "bv4-");
      put32(&out, n);
      out.insert(out.end(), src.begin() + at, src.begin() + at + n);
      continue;
    }
    put_magic(&out, "bv41");
    put32(&out, n);
    put32(&out, c);
    out.insert(out.end(), tmp.begin(), tmp.begin() + c);
  }
  LZ4_freeStream(st);
  put_magic(&out, "bv4$");
  return out;
}

// Runs a stream over `in`, feeding input and output space in chunks drawn by `chunk`.
template <typename Chunk>
int run_stream(int op, const Bytes& in, Bytes* out, Chunk chunk, size_t out_cap) {
  return orv_codec_test::run_stream_capped(op, CODEC_ID_LZ4, in, out, chunk, out_cap);
}

TEST(Lz4Raw, OurOutputDecodesWithLiblz4AndTheirsWithOurs) {
  for (const auto& smp : corpus()) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    Bytes ours = encode(src, CODEC_ID_LZ4_RAW);
    if (src.empty()) {
      EXPECT_TRUE(ours.empty());
      continue;
    }
    ASSERT_FALSE(ours.empty());
    Bytes back(src.size());
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(ours.data()),
                                  reinterpret_cast<char*>(back.data()),
                                  static_cast<int>(ours.size()), static_cast<int>(back.size()));
    ASSERT_EQ(got, static_cast<int>(src.size()));
    ASSERT_EQ(back, src);

    for (int accel : {1, 8}) {
      Bytes theirs(LZ4_compressBound(static_cast<int>(src.size())));
      int c = LZ4_compress_fast(
          reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(theirs.data()),
          static_cast<int>(src.size()), static_cast<int>(theirs.size()), accel);
      theirs.resize(c);
      ASSERT_EQ(decode(theirs, src.size(), CODEC_ID_LZ4_RAW), src);
      ASSERT_EQ(decode(ours, src.size(), CODEC_ID_LZ4_RAW), src);
    }
  }
}

// Real data of every kind from this machine (headers, whole libraries, documentation with
// compressed files, an already-compressed file), both ways against liblz4.
TEST(Lz4Raw, RealDataBothWaysWithLiblz4) {
  for (const auto& smp : orv_codec_test::real_corpus(2u << 20)) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    Bytes ours = encode(src, CODEC_ID_LZ4_RAW);
    ASSERT_FALSE(ours.empty());
    Bytes back(src.size());
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(ours.data()),
                                  reinterpret_cast<char*>(back.data()),
                                  static_cast<int>(ours.size()), static_cast<int>(back.size())),
              static_cast<int>(src.size()));
    ASSERT_EQ(back, src);
    Bytes theirs(LZ4_compressBound(static_cast<int>(src.size())));
    theirs.resize(LZ4_compress_default(
        reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(theirs.data()),
        static_cast<int>(src.size()), static_cast<int>(theirs.size())));
    ASSERT_EQ(decode(theirs, src.size(), CODEC_ID_LZ4_RAW), src);
  }
}

TEST(Lz4Framed, OurOutputDecodesWithLiblz4AndTheirsWithOurs) {
  for (const auto& smp : corpus()) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    Bytes ours = encode(src, CODEC_ID_LZ4);
    ASSERT_GE(ours.size(), 4u);
    EXPECT_LE(ours.size(), src.size() + 8 * ((src.size() + 65535) / 65536) + 4);
    Bytes back;
    ASSERT_TRUE(unframe_with_liblz4(ours, &back));
    ASSERT_EQ(back, src);
    if (src.empty()) continue;
    ASSERT_EQ(decode(ours, src.size() + 100, CODEC_ID_LZ4), src);
    Bytes theirs = frame_with_liblz4(src);
    ASSERT_EQ(decode(theirs, src.size() + 100, CODEC_ID_LZ4), src);
  }
}

TEST(Lz4Stream, EncoderMatchesOneShotUnderAnyFeeding) {
  std::mt19937 rng(5);
  for (const auto& smp : corpus(200000)) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    Bytes one = encode(src, CODEC_ID_LZ4);
    Bytes got;
    size_t cap = src.size() * 2 + 1000;
    ASSERT_EQ(run_stream(
                  0, src, &got, [&] { return size_t(1) + rng() % 70000; }, cap),
              1);
    EXPECT_EQ(got, one);
    if (src.size() <= 70000) {
      ASSERT_EQ(run_stream(
                    0, src, &got, [] { return size_t(1); }, cap),
                1);
      EXPECT_EQ(got, one);
    }
  }
}

TEST(Lz4Stream, DecoderMatchesOneShotUnderAnyFeeding) {
  std::mt19937 rng(6);
  for (const auto& smp : corpus(200000)) {
    SCOPED_TRACE(smp.name);
    const Bytes& src = smp.data;
    for (const Bytes& framed : {encode(src, CODEC_ID_LZ4), frame_with_liblz4(src)})
      EXPECT_TRUE(orv_codec_test::decodes_under_any_feeding(CODEC_ID_LZ4, framed, src, rng, 9000));
  }
}

TEST(Lz4Stream, LargeInputRoundTripsWithWholeBuffers) {
  Bytes src = orv_codec_test::make_mixed(3u << 20, 11);
  Bytes enc, dec;
  ASSERT_EQ(run_stream(
                0, src, &enc, [] { return size_t(1) << 30; }, src.size() * 2),
            1);
  ASSERT_EQ(run_stream(
                1, enc, &dec, [] { return size_t(1) << 30; }, src.size() + 1),
            1);
  EXPECT_EQ(dec, src);
  Bytes viaLib;
  ASSERT_TRUE(unframe_with_liblz4(enc, &viaLib));
  EXPECT_EQ(viaLib, src);
}

TEST(Lz4Framed, EdgeCasesOfTheFraming) {
  Bytes empty;
  Bytes e = encode(empty, CODEC_ID_LZ4);
  EXPECT_EQ(e, Bytes({'b', 'v', '4', '$'}));
  uint8_t small[3];
  EXPECT_EQ(compression_encode_buffer(small, 3, small, 0, nullptr, CODEC_ID_LZ4), 0u);

  Bytes rnd = orv_codec_test::make_random(1000, 3);
  Bytes r = encode(rnd, CODEC_ID_LZ4);
  ASSERT_EQ(r.size(), 1000u + 8 + 4);
  EXPECT_EQ(0, memcmp(r.data(), "bv4-", 4));

  Bytes same(65536, 'x');
  Bytes s = encode(same, CODEC_ID_LZ4);
  ASSERT_EQ(0, memcmp(s.data(), "bv41", 4));
  // One literal, then a single match of offset 1, then the final literals.
  const uint8_t* blk = s.data() + 12;
  EXPECT_EQ(blk[0] >> 4, 1);
  EXPECT_EQ(blk[1], 'x');
  EXPECT_EQ(blk[2], 1);
  EXPECT_EQ(blk[3], 0);
}

TEST(Lz4Framed, TruncatedDestination) {
  Bytes src = orv_codec_test::make_text(200000, 4);
  Bytes enc = encode(src, CODEC_ID_LZ4);
  for (size_t cap : {src.size() - 1, size_t(70000), size_t(65536), size_t(100), size_t(1)}) {
    Bytes got = decode(enc, cap, CODEC_ID_LZ4);
    ASSERT_EQ(got.size(), cap);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
  }
  // Exact size: succeeds without reading the end marker.
  Bytes cut(enc.begin(), enc.end() - 4);
  EXPECT_EQ(decode(cut, src.size(), CODEC_ID_LZ4), src);
  EXPECT_TRUE(decode(cut, src.size() + 1, CODEC_ID_LZ4).empty());
  uint8_t d;
  EXPECT_EQ(compression_decode_buffer(&d, 0, enc.data(), enc.size(), nullptr, CODEC_ID_LZ4), 0u);

  Bytes raw = encode(src, CODEC_ID_LZ4_RAW);
  for (size_t cap : {src.size() - 1, size_t(1000), size_t(129), size_t(128), size_t(1)}) {
    Bytes got = decode(raw, cap, CODEC_ID_LZ4_RAW);
    ASSERT_EQ(got.size(), cap);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
  }
}

TEST(Lz4Framed, BlockDecodingShortOfItsDeclaredSizeFails) {
  Bytes src = orv_codec_test::make_text(5000, 8);
  Bytes enc = encode(src, CODEC_ID_LZ4);
  ASSERT_EQ(0, memcmp(enc.data(), "bv41", 4));
  for (int delta : {+1, -1}) {
    Bytes bad = enc;
    uint32_t usize = get32(bad.data() + 4) + delta;
    for (int i = 0; i < 4; ++i) bad[4 + i] = static_cast<uint8_t>(usize >> (8 * i));
    EXPECT_TRUE(decode(bad, 100000, CODEC_ID_LZ4).empty()) << delta;
    Bytes out;
    EXPECT_EQ(run_stream(
                  1, bad, &out, [] { return size_t(4096); }, 100000),
              -1)
        << delta;
  }
}

TEST(Lz4Stream, BadHeadersFail) {
  Bytes big;
  put_magic(&big, "bv4-");
  put32(&big, 65537);
  Bytes out;
  EXPECT_EQ(run_stream(
                1, big, &out, [] { return size_t(100); }, 100),
            -1);
  Bytes big2;
  put_magic(&big2, "bv41");
  put32(&big2, 65537);
  put32(&big2, 10);
  EXPECT_EQ(run_stream(
                1, big2, &out, [] { return size_t(100); }, 100),
            -1);
  Bytes magic = {'b', 'v', '4', 'x', 0, 0, 0, 0};
  EXPECT_EQ(run_stream(
                1, magic, &out, [] { return size_t(1); }, 100),
            -1);

  // After an error every call returns -1.
  compression_stream s{};
  ASSERT_EQ(compression_stream_init(&s, stream_op_decode, CODEC_ID_LZ4), 0);
  s.src_ptr = magic.data();
  s.src_size = static_cast<uint32_t>(magic.size());
  uint8_t buf[16];
  s.dst_ptr = buf;
  s.dst_size = sizeof buf;
  EXPECT_EQ(compression_stream_process(&s, 0), -1);
  EXPECT_EQ(compression_stream_process(&s, 0), -1);
  EXPECT_EQ(compression_stream_destroy(&s), 0);
}

TEST(Lz4Stream, EncoderAfterEndRejectsInput) {
  compression_stream s{};
  ASSERT_EQ(compression_stream_init(&s, stream_op_encode, CODEC_ID_LZ4), 0);
  EXPECT_EQ(compression_stream_get_state_size(&s), 295224u);
  EXPECT_EQ(compression_stream_is_state_valid(s.state), 1);
  uint8_t in[10] = {1, 2, 3}, out[64];
  s.src_ptr = in;
  s.src_size = 10;
  s.dst_ptr = out;
  s.dst_size = sizeof out;
  EXPECT_EQ(compression_stream_process(&s, 1), 1);
  EXPECT_EQ(compression_stream_process(&s, 1), 1);
  s.src_size = 3;
  EXPECT_EQ(compression_stream_process(&s, 1), -1);
  EXPECT_EQ(compression_stream_process(&s, 0), -1);
  compression_stream_destroy(&s);
}

TEST(Lz4Stream, InputAfterAShortFinalizedBlockKeepsMatchesRight) {
  // A caller that finalizes, then (before the end marker went out) supplies more input: the
  // short block becomes history and matches into it must still be right.
  Bytes a = orv_codec_test::make_text(1000, 3), b = orv_codec_test::make_text(90000, 3);
  compression_stream s{};
  ASSERT_EQ(compression_stream_init(&s, stream_op_encode, CODEC_ID_LZ4), 0);
  Bytes out(300000);
  s.src_ptr = a.data();
  s.src_size = static_cast<uint32_t>(a.size());
  s.dst_ptr = out.data();
  s.dst_size = 5;
  ASSERT_EQ(compression_stream_process(&s, 1), 0);
  s.src_ptr = b.data();
  s.src_size = static_cast<uint32_t>(b.size());
  s.dst_size = static_cast<uint32_t>(out.size() - 5);
  int rc = compression_stream_process(&s, 0);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(s.src_size, 0u);
  rc = compression_stream_process(&s, 1);
  ASSERT_EQ(rc, 1);
  out.resize(static_cast<size_t>(s.dst_ptr - out.data()));
  compression_stream_destroy(&s);
  Bytes want = a, got;
  want.insert(want.end(), b.begin(), b.end());
  ASSERT_TRUE(unframe_with_liblz4(out, &got));
  EXPECT_EQ(got, want);
}

TEST(Lz4Stream, StateWithAnotherOperationIsRejected) {
  for (int op : {0, 1}) {
    compression_stream s{};
    ASSERT_EQ(compression_stream_init(&s, op, CODEC_ID_LZ4), 0);
    EXPECT_EQ(compression_stream_get_state_size(&s), 295224u);
    static_cast<codec_state_header*>(s.state)->op = 3;
    uint8_t buf[8];
    s.dst_ptr = buf;
    s.dst_size = sizeof buf;
    EXPECT_EQ(compression_stream_process(&s, 1), -1);
    EXPECT_EQ(compression_stream_destroy(&s), 0);
  }
}

TEST(Lz4, InterfaceRules) {
  EXPECT_EQ(compression_encode_scratch_buffer_size(CODEC_ID_LZ4), 32768u);
  EXPECT_EQ(compression_decode_scratch_buffer_size(CODEC_ID_LZ4), 0u);
  EXPECT_EQ(compression_encode_scratch_buffer_size(CODEC_ID_LZ4_RAW), 32768u);
  compression_stream s{};
  EXPECT_EQ(compression_stream_init(&s, stream_op_encode, CODEC_ID_LZ4_RAW), -1);
  EXPECT_EQ(compression_stream_init(&s, stream_op_decode, CODEC_ID_LZ4_RAW), -1);
  for (const char* m : {"bv4$", "bv4-", "bv41"})
    EXPECT_EQ(compression_stream_identify_algorithm(m), CODEC_ID_LZ4) << m;
  // A caller's scratch works as well as an allocated one.
  Bytes src = orv_codec_test::make_text(100000, 1);
  Bytes scratch(32768, 0xEE), out(200000);
  uint32_t n = compression_encode_buffer(out.data(), out.size(), src.data(), src.size(),
                                         scratch.data(), CODEC_ID_LZ4);
  out.resize(n);
  EXPECT_EQ(out, encode(src, CODEC_ID_LZ4));
}

TEST(Lz4, OffsetZeroAndBeforeStartAreRejected) {
  // Token: 4 literals and a match of 4; offset 0, then an offset reaching before the start.
  for (uint8_t off : {0, 5}) {
    Bytes raw = {0x40, 'a', 'b', 'c', 'd', off, 0, 0x50, 'a', 'b', 'c', 'd', 'e'};
    EXPECT_TRUE(decode(raw, 100, CODEC_ID_LZ4_RAW).empty());
    Bytes framed;
    put_magic(&framed, "bv41");
    put32(&framed, 13);
    put32(&framed, static_cast<uint32_t>(raw.size()));
    framed.insert(framed.end(), raw.begin(), raw.end());
    put_magic(&framed, "bv4$");
    EXPECT_TRUE(decode(framed, 100, CODEC_ID_LZ4).empty());
    // The stream decoder's output start is its (initially zero) history area.
    Bytes out;
    EXPECT_EQ(run_stream(
                  1, framed, &out, [] { return size_t(64); }, 100),
              off == 0 ? -1 : 1);
  }
  // The same with long blocks so the fast decoder meets the bad offset.
  Bytes lit(300, 'q');
  Bytes raw = {0xF4, 255, 30};
  raw.insert(raw.end(), lit.begin(), lit.end());
  raw.insert(raw.end(), {0, 0});
  raw.insert(raw.end(), 200, 0x10);
  EXPECT_TRUE(decode(raw, 100000, CODEC_ID_LZ4_RAW).empty());
}

TEST(Lz4, TruncatedAndCorruptedInputStaysInBounds) {
  std::mt19937 rng(9);
  Bytes src = orv_codec_test::make_mixed(150000, 2);
  Bytes framed = encode(src, CODEC_ID_LZ4), raw = encode(src, CODEC_ID_LZ4_RAW);
  for (size_t cut : {size_t(0), size_t(3), size_t(11), size_t(12), size_t(500), framed.size() / 2,
                     framed.size() - 5, framed.size() - 1}) {
    Bytes t(framed.begin(), framed.begin() + cut);
    EXPECT_TRUE(decode(t, src.size() + 10, CODEC_ID_LZ4).empty()) << cut;
    Bytes out;
    EXPECT_EQ(run_stream(
                  1, t, &out, [] { return size_t(777); }, src.size() + 10),
              0)
        << cut;
  }
  for (size_t cut : {size_t(1), size_t(50), raw.size() / 3, raw.size() - 1}) {
    Bytes t(raw.begin(), raw.begin() + cut);
    Bytes got = decode(t, src.size(), CODEC_ID_LZ4_RAW);
    EXPECT_LT(got.size(), src.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
  }
  for (int i = 0; i < 300; ++i) {
    Bytes f = framed, r = raw;
    for (int k = 0; k < 1 + i % 4; ++k) {
      f[rng() % f.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      r[rng() % r.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    size_t cap = rng() % (src.size() + 100);
    decode(f, cap, CODEC_ID_LZ4);
    decode(r, cap, CODEC_ID_LZ4_RAW);
    Bytes out;
    run_stream(
        1, f, &out, [&] { return size_t(1) + rng() % 5000; }, cap);
  }
}

}  // namespace

namespace {

// A length field: the token's 4 bits (already placed by the caller) and its extension bytes.
void put_length_ext(Bytes* b, size_t n) {
  if (n < 15) return;
  n -= 15;
  for (; n >= 255; n -= 255) b->push_back(255);
  b->push_back(static_cast<uint8_t>(n));
}

// One sequence made by hand: token, literal length extension, `l` literals from `lits`, the
// offset and the match length (`m` bytes) extension.
template <class Lits>
void put_sequence(Bytes* b, size_t l, size_t m, uint16_t off, Lits&& lits) {
  const size_t mf = m - 4;
  b->push_back(static_cast<uint8_t>((l < 15 ? l : 15) << 4 | (mf < 15 ? mf : 15)));
  put_length_ext(b, l);
  lits(l);
  b->push_back(static_cast<uint8_t>(off));
  b->push_back(static_cast<uint8_t>(off >> 8));
  put_length_ext(b, mf);
}

// The last sequence: `tail` literals alone.
template <class Lits>
void put_tail(Bytes* b, size_t tail, Lits&& lits) {
  b->push_back(static_cast<uint8_t>((tail < 15 ? tail : 15) << 4));
  put_length_ext(b, tail);
  lits(tail);
}

// liblz4's reading of a raw block, the oracle (empty when it refuses the block).
Bytes liblz4_decode(const Bytes& raw) {
  Bytes want(1 << 20);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(raw.data()),
                                    reinterpret_cast<char*>(want.data()),
                                    static_cast<int>(raw.size()), static_cast<int>(want.size()));
  want.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return want;
}

// A raw block made by hand: every pairing of literal and match lengths around the points where
// the length fields gain extension bytes (14/15/16, one byte, exactly 255, 255 then 0, chains),
// with offsets from 1 to 300, then `tail` final literals. liblz4 reads it as the oracle.
Bytes length_field_block(size_t tail, std::mt19937* rng) {
  Bytes b;
  auto lits = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>((*rng)()));
  };
  // A first sequence that leaves 400 bytes of history for every later offset.
  b.push_back(0xF0);
  put_length_ext(&b, 400);
  lits(400);
  b.insert(b.end(), {0x90, 0x01});
  const size_t lit_lens[] = {0, 1, 14, 15, 16, 269, 270, 271, 524, 525, 600};
  const size_t match_lens[] = {4, 5, 18, 19, 20, 273, 274, 275, 528, 529, 700};
  const uint16_t offsets[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 300};
  size_t k = 0;
  for (size_t l : lit_lens) {
    for (size_t m : match_lens)
      put_sequence(&b, l, m, offsets[k++ % (sizeof offsets / sizeof offsets[0])], lits);
  }
  put_tail(&b, tail, lits);
  return b;
}

TEST(Lz4, LengthExtensionsAtEveryDistanceFromTheEnd) {
  std::mt19937 rng(50);
  // The final literal run moves every earlier length field across the point where the fast
  // decoder hands over to the careful one.
  for (size_t tail = 16; tail <= 300; ++tail) {
    const Bytes raw = length_field_block(tail, &rng);
    const Bytes want = liblz4_decode(raw);
    ASSERT_FALSE(want.empty()) << tail;
    EXPECT_EQ(decode(raw, want.size(), CODEC_ID_LZ4_RAW), want) << tail;
    // Cut short by one byte, and truncated inside the last length fields: never more than
    // liblz4 reads, never a wrong byte.
    for (size_t cut : {size_t(1), tail + 1, tail + 2, tail + 3}) {
      const Bytes t(raw.begin(), raw.end() - static_cast<ptrdiff_t>(cut));
      const Bytes got = decode(t, want.size(), CODEC_ID_LZ4_RAW);
      EXPECT_LT(got.size(), want.size()) << tail << " " << cut;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << tail << " " << cut;
    }
  }
}

}  // namespace

namespace {

// A raw block of every match offset from 1 to 40 with every match length from 4 to 40 (each
// after a few literals), then `tail` final literals (at least 12, as liblz4, the oracle,
// wants them).
Bytes short_match_block(size_t tail, std::mt19937* rng) {
  Bytes b;
  auto lits = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>((*rng)() % 3));
  };
  b.push_back(0xF0);
  put_length_ext(&b, 64);
  lits(64);
  b.insert(b.end(), {0x10, 0x00});
  for (uint16_t off = 1; off <= 40; ++off) {
    for (size_t m = 4; m <= 40; ++m) put_sequence(&b, (off + m) % 5, m, off, lits);
  }
  put_tail(&b, tail, lits);
  return b;
}

TEST(Lz4, EveryShortOffsetAndMatchLength) {
  std::mt19937 rng(51);
  for (size_t tail : {size_t(12), size_t(40), size_t(127), size_t(128), size_t(129), size_t(300)}) {
    const Bytes raw = short_match_block(tail, &rng);
    const Bytes want = liblz4_decode(raw);
    ASSERT_FALSE(want.empty()) << tail;
    EXPECT_EQ(decode(raw, want.size(), CODEC_ID_LZ4_RAW), want) << tail;
  }
}

// A raw block of match lengths from 4 to 70 (across 18/19, where the length gains an extension
// byte, and 64/65, past which a one-byte extension is no longer copied in two 32-byte pieces)
// at offsets around 8, 16, 32 and 64 and far back, each after 0, 3, 14 or 15 literals, then
// `tail` final literals.
Bytes medium_match_block(size_t tail, std::mt19937* rng) {
  Bytes b;
  auto lits = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>((*rng)() % 7));
  };
  b.push_back(0xF0);
  put_length_ext(&b, 5000);
  lits(5000);
  b.insert(b.end(), {0x10, 0x00});
  const uint16_t offsets[] = {7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70, 4000};
  const size_t lit_lens[] = {0, 3, 14, 15};
  size_t k = 0;
  for (uint16_t off : offsets) {
    for (size_t m = 4; m <= 70; ++m) put_sequence(&b, lit_lens[k++ % 4], m, off, lits);
  }
  put_tail(&b, tail, lits);
  return b;
}

TEST(Lz4, MediumMatchesAtTheBoundsOfTheFastCopies) {
  std::mt19937 rng(53);
  for (size_t tail :
       {size_t(12), size_t(50), size_t(63), size_t(64), size_t(65), size_t(128), size_t(200)}) {
    const Bytes raw = medium_match_block(tail, &rng);
    const Bytes want = liblz4_decode(raw);
    ASSERT_FALSE(want.empty()) << tail;
    EXPECT_EQ(decode(raw, want.size(), CODEC_ID_LZ4_RAW), want) << tail;
    // Every output room: what fits, byte for byte.
    for (size_t cap = want.size() - 300; cap < want.size(); cap += 7) {
      const Bytes got = decode(raw, cap, CODEC_ID_LZ4_RAW);
      ASSERT_EQ(got.size(), cap) << tail << " " << cap;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << tail << " " << cap;
    }
  }
}

// The careful decoder alone over a whole block, as the one-shot raw decoder reports it.
Bytes careful_decode(const Bytes& src, size_t cap, bool* ok) {
  Bytes out(cap);
  uint8_t* d = out.data();
  const uint8_t* s = src.data();
  *ok = orv_codec::lz4_decode(&d, out.data(), out.data() + cap, &s, src.data() + src.size()) == 0;
  out.resize(static_cast<size_t>(d - out.data()));
  return out;
}

TEST(Lz4, FastDecoderAgreesWithTheCarefulOneOnDamagedBlocks) {
  // Damaged blocks (flipped bytes, lengths and offsets changed, cuts) with every output room:
  // the fast decoder followed by the careful one gives exactly what the careful one gives alone,
  // success or failure, byte for byte.
  std::mt19937 rng(52);
  const Bytes text = orv_codec_test::make_text(20000, 3);
  const Bytes mixed = orv_codec_test::make_mixed(20000, 4);
  std::vector<Bytes> blocks = {encode(text, CODEC_ID_LZ4_RAW), encode(mixed, CODEC_ID_LZ4_RAW),
                               short_match_block(200, &rng), length_field_block(200, &rng)};
  for (int i = 0; i < 3000; ++i) {
    Bytes b = blocks[i % blocks.size()];
    for (int k = 0; k < 1 + i % 3; ++k) {
      const size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0:
          b[at] ^= static_cast<uint8_t>(1 + rng() % 255);
          break;
        case 1:
          b[at] = 255;
          break;
        default:
          b[at] = static_cast<uint8_t>(rng() % 16);
          break;
      }
    }
    if (i % 5 == 0) b.resize(rng() % b.size() + 1);
    const size_t cap = i % 7 == 0 ? rng() % 30000 : 30000;
    bool ok;
    const Bytes want = careful_decode(b, cap, &ok);
    Bytes got(cap + 1);
    const size_t n =
        compression_decode_buffer(got.data(), cap, b.data(), b.size(), nullptr, CODEC_ID_LZ4_RAW);
    if (!ok) {
      EXPECT_EQ(n, 0u) << i;
      continue;
    }
    got.resize(n);
    EXPECT_EQ(got, want) << i;
  }
}

}  // namespace

namespace {

// The raw encoder's rule written plainly, one position at a time, as the oracle for the scan's
// faster forms: every position before the end margin (128 bytes) is entered in a 4096-slot
// table under the multiplicative hash of its 4-byte word; the entry it replaces is a candidate
// when it holds the same word less than 64 KiB back; a candidate's match is extended backwards
// over the pending literals and forwards up to the margin, and the scan resumes after it.
Bytes plain_lz4raw_encode(const Bytes& in) {
  struct Entry {
    uint32_t pos, value;
  };
  std::vector<Entry> table(4096, Entry{0x80000000u, 0});
  auto word = [&](size_t i) {
    uint32_t w;
    memcpy(&w, in.data() + i, 4);
    return w;
  };
  Bytes out;
  auto put_len = [&](size_t n) {
    for (n -= 15; n >= 255; n -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(n));
  };
  const size_t n = in.size();
  size_t lit = 0;
  if (n > 128) {
    const size_t limit = n - 128;
    size_t cur = 0;
    while (cur < limit) {
      const uint32_t w = word(cur);
      Entry& e = table[(w * 0x9E3779B1u) >> 20];
      const Entry old = e;
      e = {static_cast<uint32_t>(cur), w};
      if (old.value != w || old.pos > cur || cur - old.pos >= 65536) {
        ++cur;
        continue;
      }
      size_t p = cur, m = old.pos;
      while (p > lit && m > 0 && in[p - 1] == in[m - 1]) --p, --m;
      size_t q = p + 4, r = m + 4;
      while (q < limit && in[q] == in[r]) ++q, ++r;
      const size_t lit_len = p - lit, ml = q - p - 4;
      out.push_back(static_cast<uint8_t>((lit_len < 15 ? lit_len : 15) << 4 | (ml < 15 ? ml : 15)));
      if (lit_len >= 15) put_len(lit_len);
      out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(lit),
                 in.begin() + static_cast<ptrdiff_t>(p));
      out.push_back(static_cast<uint8_t>(p - m));
      out.push_back(static_cast<uint8_t>((p - m) >> 8));
      if (ml >= 15) put_len(ml);
      lit = cur = q;
    }
  }
  const size_t lit_len = n - lit;
  out.push_back(static_cast<uint8_t>((lit_len < 15 ? lit_len : 15) << 4));
  if (lit_len >= 15) put_len(lit_len);
  out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(lit), in.end());
  return out;
}

TEST(Lz4Raw, EncoderFollowsThePlainRuleAfterRunsOfMisses) {
  // Data that does not compress, with repeats placed where the scan's forms differ in how they
  // test an entry: words seen just under, at and just over 64 KiB back, zero words (an empty
  // entry holds the word 0), and repeats after runs of misses around 64 positions long.
  std::mt19937 rng(54);
  std::vector<Bytes> inputs;
  {
    Bytes b = orv_codec_test::make_random(300000, 8);
    size_t at = 70000;
    for (size_t back : {65535, 65536, 65537, 65534, 70000, 65536, 65535}) {
      memcpy(b.data() + at, b.data() + at - back, 6 + at % 40);
      at += 20000 + rng() % 5000;
    }
    inputs.push_back(b);
  }
  {
    Bytes b = orv_codec_test::make_random(40000, 9);
    for (size_t at : {size_t(5000), size_t(12000), size_t(30000)})
      memset(b.data() + at, 0, 4 + at % 13);
    memset(b.data() + 20000, 0, 3000);
    inputs.push_back(b);
  }
  {
    Bytes b;
    const Bytes phrase = orv_codec_test::make_text(300, 3);
    for (size_t run = 50; run < 90; ++run) {
      const Bytes r = orv_codec_test::make_random(run, static_cast<uint32_t>(run));
      b.insert(b.end(), r.begin(), r.end());
      b.insert(b.end(), phrase.begin(), phrase.begin() + static_cast<ptrdiff_t>(4 + run % 9));
    }
    inputs.push_back(b);
  }
  for (size_t gap : {65535, 65536, 65537}) {
    // A word, then zeros (one long match, which enters no position in the table) and a run of
    // misses up to the word again exactly `gap` bytes on, so that its entry is still there.
    for (uint32_t seed = 20; seed < 24; ++seed) {
      Bytes b = orv_codec_test::make_random(1100, seed);
      b.resize(1000 + gap - 300, 0);
      const Bytes r = orv_codec_test::make_random(600, seed + 100);
      b.insert(b.end(), r.begin(), r.end());
      memcpy(b.data() + 1000 + gap, b.data() + 1000, 8);
      inputs.push_back(b);
    }
  }
  inputs.push_back(orv_codec_test::make_mixed(300000, 12));
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(encode(inputs[i], CODEC_ID_LZ4_RAW), plain_lz4raw_encode(inputs[i])) << i;
  }
}

}  // namespace
