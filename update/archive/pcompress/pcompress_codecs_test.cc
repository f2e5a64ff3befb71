// The codec table, headers and per-block filters; the LZFSE block encoder of the format
// against the codec library's decoder.
#include "update/archive/pcompress/pcompress_codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/test_corpus.h"
#include "update/archive/pcompress/pcompress_test_util.h"

namespace {

using orv_pbz_test::random_bytes;

TEST(PbzCodecs, TableAndHeaders) {
  const char* keys[] = {"zlib5", "lzma6", "lzvn", "lz4", "lzfse", "copy"};
  const char letters[] = {'z', 'x', 'f', '4', 'e', '-'};
  for (int c = 0; c < 6; ++c) {
    EXPECT_STREQ(PCompressGetEncoderKey(c), keys[c]);
    EXPECT_EQ(PCompressGetDecoderKey(c), letters[c]);
    EXPECT_EQ(PCompressGetEncoderDecoder(c), c);
    EXPECT_NE(PCompressGetEncoderFilter(c), nullptr);
    EXPECT_NE(PCompressGetDecoderFilter(c), nullptr);
    EXPECT_EQ(PCompressCodecFromKey(keys[c]), c);
  }
  EXPECT_STREQ(PCompressGetEncoderDescription(0), "zlib, level 5 (alias: zlib)");
  EXPECT_STREQ(PCompressGetDecoderDescription(1), "lzma");
  EXPECT_EQ(PCompressGetEncoderKey(6), nullptr);
  EXPECT_EQ(PCompressGetDecoderKey(6), '?');
  EXPECT_EQ(PCompressGetEncoderDecoder(6), -1);
  EXPECT_EQ(PCompressGetEncoderFilter(-1), nullptr);
  EXPECT_EQ(PCompressCodecFromKey("zlib"), 0);
  EXPECT_EQ(PCompressCodecFromKey("lzma"), 1);
  EXPECT_EQ(PCompressCodecFromKey("zstd"), -1);
  uint8_t h[4] = {1, 1, 1, 1};
  ASSERT_EQ(PCompressGetHeader(5, h), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "pbz-");
  uint8_t keep[4] = {9, 9, 9, 9};
  EXPECT_EQ(PCompressGetHeader(6, keep), -1);
  EXPECT_EQ(keep[0], 9);
}

TEST(PbzCodecs, EveryFilterRoundTripsAndIncompressibleFails) {
  const std::vector<uint8_t> text = orv_codec_test::make_text(100000, 3);
  const std::vector<uint8_t> noise = random_bytes(50000, 4);
  for (int c = 0; c < 6; ++c) {
    std::vector<uint8_t> enc(text.size()), dec(text.size());
    const size_t n = PCompressGetEncoderFilter(c)(enc.data(), enc.size(), text.data(), text.size());
    ASSERT_NE(n, SIZE_MAX) << c;
    if (c != 5) {
      EXPECT_LT(n, text.size() / 2) << c;
    }
    EXPECT_EQ(PCompressGetDecoderFilter(c)(dec.data(), dec.size(), enc.data(), n), text.size());
    EXPECT_EQ(dec, text) << c;
    // Not smaller than the input: the encoder fails or gives at least the size (then stored).
    std::vector<uint8_t> room(noise.size());
    const size_t m =
        PCompressGetEncoderFilter(c)(room.data(), room.size(), noise.data(), noise.size());
    EXPECT_TRUE(m == SIZE_MAX || m >= noise.size() - 0) << c << " " << m;
  }
  uint8_t one[1];
  EXPECT_EQ(PCompressGetEncoderFilter(0)(one, 1, text.data(), 10), SIZE_MAX);
  EXPECT_EQ(PCompressGetDecoderFilter(0)(one, 1, text.data(), 1), SIZE_MAX);
}

TEST(PbzLzfse, TinyInputsAreStored) {
  const uint8_t src[7] = {1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> scratch(PC_LZFSE_SCRATCH_SIZE);
  uint8_t out[32];
  ASSERT_EQ(pc_lzfse_encode_buffer(out, 19, src, 7, scratch.data()), 19u);
  EXPECT_EQ(memcmp(out, "bvx-", 4), 0);
  EXPECT_EQ(out[4], 7);
  EXPECT_EQ(memcmp(out + 8, src, 7), 0);
  EXPECT_EQ(memcmp(out + 15, "bvx$", 4), 0);
  EXPECT_EQ(pc_lzfse_encode_buffer(out, 18, src, 7, scratch.data()), 0u);
}

// The format's LZFSE output decodes with the codec library's decoder: over the codec corpus
// and at sizes around the block limits (the 4096-byte LZVN threshold of the library encoder,
// and the 10000-match and 40000-literal limits of a compressed block).
TEST(PbzLzfse, DecodesWithTheLibraryDecoder) {
  std::vector<orv_codec_test::Sample> samples = orv_codec_test::corpus(1u << 20);
  for (size_t n :
       {size_t(8), size_t(9), size_t(100), size_t(4095), size_t(4096), size_t(4097), size_t(39999),
        size_t(40000), size_t(40001), size_t(80000), size_t(262144), size_t(524289)}) {
    for (int kind = 0; kind < 3; ++kind)
      samples.push_back({"kind" + std::to_string(kind) + "/" + std::to_string(n),
                         orv_codec_test::make_kind(kind, n)});
  }
  // Many short matches: the 10000-record limit of a block is reached before the literals.
  std::vector<uint8_t> records;
  for (uint32_t i = 0; records.size() < 300000; ++i) {
    const uint8_t w[5] = {uint8_t(i), uint8_t(i >> 8), 'a', 'b', 'c'};
    records.insert(records.end(), w, w + 5);
  }
  samples.push_back({"records", records});
  std::vector<uint8_t> scratch(PC_LZFSE_SCRATCH_SIZE);
  int lzfse_blocks = 0;
  for (const auto& s : samples) {
    const size_t cap = s.data.size() + 64;
    std::vector<uint8_t> enc(cap), dec(s.data.size() + 1);
    const size_t n =
        pc_lzfse_encode_buffer(enc.data(), cap, s.data.data(), s.data.size(), scratch.data());
    ASSERT_GT(n, 0u) << s.name;
    if (s.data.size() >= 8 && s.data.size() < 4096) {
      EXPECT_NE(memcmp(enc.data(), "bvxn", 4), 0) << s.name << ": no LZVN path";
    }
    if (memcmp(enc.data(), "bvx2", 4) == 0) ++lzfse_blocks;
    const uint32_t m =
        compression_decode_buffer(dec.data(), dec.size(), enc.data(), n, nullptr, CODEC_ID_LZFSE);
    ASSERT_EQ(m, s.data.size()) << s.name;
    dec.resize(m);
    EXPECT_TRUE(dec == s.data) << s.name;
  }
  EXPECT_GT(lzfse_blocks, 20);
}

}  // namespace

namespace {

// LZMA blocks encoded and decoded by a thread that keeps codec memory between blocks give the
// same bytes as a thread that allocates afresh every time, whatever the order of block sizes
// (the kept pieces are handed out by exact size only; a wrong hand-out trips the address
// checker), and the memory goes back when keeping stops.
TEST(PbzCodecs, LzmaBlocksAlikeWithKeptCodecMemory) {
  const PCompressFilterProc enc = PCompressGetEncoderFilter(PCOMPRESS_CODEC_LZMA6);
  const PCompressFilterProc dec = PCompressGetDecoderFilter(PCOMPRESS_CODEC_LZMA6);
  const size_t sizes[] = {1 << 20, 1, 70000, 3 << 20, 1 << 20, 4096, 1 << 20};
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
    inputs.push_back(orv_codec_test::make_mixed(sizes[i], static_cast<uint32_t>(i + 1)));
  auto run = [&](bool keep, std::vector<std::vector<uint8_t>>* out) {
    std::thread t([&] {
      PCompressKeepCodecMemory(keep ? 1 : 0);
      for (const auto& in : inputs) {
        std::vector<uint8_t> e(in.size() + 65536);
        const size_t n = enc(e.data(), e.size(), in.data(), in.size());
        ASSERT_NE(n, SIZE_MAX);
        e.resize(n);
        std::vector<uint8_t> back(in.size());
        EXPECT_EQ(dec(back.data(), back.size(), e.data(), e.size()), in.size());
        EXPECT_EQ(back, in);
        out->push_back(std::move(e));
      }
      PCompressKeepCodecMemory(0);
    });
    t.join();
  };
  std::vector<std::vector<uint8_t>> plain, kept;
  run(false, &plain);
  run(true, &kept);
  EXPECT_EQ(kept, plain);
}

}  // namespace
