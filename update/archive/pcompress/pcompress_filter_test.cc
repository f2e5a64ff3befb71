// The threaded filter: stream layout, thread-count independence, the parameter rules, bad
// input and injected failures (each in bounded time).
#include "update/archive/pcompress/pcompress_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/testing/in_child.h"
#include "update/archive/codec/test_corpus.h"
#include "update/archive/pcompress/pcompress_test_util.h"

namespace {

using namespace orv_pbz_test;

TEST(PbzFilter, EmptyInputIsTheHeaderAndOneEndCall) {
  std::vector<uint8_t> in;
  Source src{&in};
  Sink sink;
  PCompressFilterParams p = {PCOMPRESS_CODEC_LZ4, 0, 3, 1, 1, 65536, 0};
  PCompressFilterIO io = {source_read, nullptr, &src, sink_write, nullptr, &sink};
  PCompressFilterStats st;
  ASSERT_EQ(PCompressFilter(&p, &io, &st), 0);
  ASSERT_EQ(sink.data.size(), 12u);
  EXPECT_EQ(std::string(sink.data.begin(), sink.data.begin() + 4), "pbz4");
  EXPECT_EQ(be64(sink.data.data() + 4), 65536u);
  EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), 0u), 1);
  EXPECT_EQ(sink.calls.back(), 0u);
  EXPECT_EQ(st.bytesWritten, 12u);
}

TEST(PbzFilter, BlocksInInputOrder) {
  const std::vector<uint8_t> in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<uint8_t> out = encode(in, PCOMPRESS_CODEC_COPY, 4, 3);
  const auto b = blocks_of(out);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].first, 4u);
  EXPECT_EQ(b[1].first, 4u);
  EXPECT_EQ(b[2].first, 2u);
  EXPECT_EQ(out.size(), 12u + 3 * 16 + 10);
  // Two raw bytes with "copy" and 4096-byte blocks: 30 bytes in all.
  EXPECT_EQ(encode({7, 8}, PCOMPRESS_CODEC_COPY, 4096, 1).size(), 30u);
  // More workers than blocks still ends.
  int rc;
  EXPECT_EQ(decode(encode(in, PCOMPRESS_CODEC_LZ4, 4, 15), 15, &rc), in);
  EXPECT_EQ(rc, 0);
}

TEST(PbzFilter, SameBytesForEveryThreadCount) {
  const std::vector<uint8_t> in = orv_codec_test::make_mixed(3 << 20, 5);
  for (int c = 0; c < PCOMPRESS_CODEC_COUNT; ++c) {
    const std::vector<uint8_t> one = encode(in, c, 262144, 1);
    for (int t : {2, 4, 15}) EXPECT_TRUE(encode(in, c, 262144, t) == one) << c << " " << t;
    int rc;
    EXPECT_TRUE(decode(one, 4, &rc) == in) << c;
    EXPECT_EQ(rc, 0);
  }
}

// A sink that works over every block it takes before keeping it, so that the writer lags
// and the workers run ahead of it with outputs still held.
struct LaggingSink {
  Sink sink;
  uint64_t spent = 0;
};

int64_t lagging_write(void* o, const void* b, uint64_t n) {
  LaggingSink* s = static_cast<LaggingSink*>(o);
  const uint8_t* p = static_cast<const uint8_t*>(b);
  for (int round = 0; round < 64; ++round)
    for (uint64_t i = 0; i < n; i += 61) s->spent += p[i] ^ static_cast<uint8_t>(round);
  return sink_write(&s->sink, b, n);
}

std::vector<uint8_t> encode_lagging(const std::vector<uint8_t>& in, PCompressCodec codec,
                                    uint64_t block, int threads) {
  Source src{&in};
  LaggingSink sink;
  ParallelCompressionParams p = {0, threads, codec, block, source_read, &src, lagging_write, &sink};
  EXPECT_EQ(ParallelCompressionEncode(&p), 0);
  return sink.sink.data;
}

// Blocks that compress well, not at all, by half and to almost nothing, in an order that
// makes workers finish out of turn: a worker coding after held outputs of its own gets
// less room than a block, and a block that does not fit there is coded again from the
// start of the buffer. Every stream must be the one a single worker writes.
TEST(PbzFilter, SameBytesWhenWorkersRunAheadOfTheWriter) {
  const size_t B = 65536;
  const std::vector<uint8_t> text = orv_codec_test::make_mixed(40 * B, 7);
  const std::vector<uint8_t> noise = random_bytes(40 * B, 3);
  std::vector<uint8_t> in;
  for (size_t k = 0; k < 40; ++k) {
    const uint8_t* t = text.data() + k * B;
    const uint8_t* r = noise.data() + k * B;
    switch (k % 5) {
      case 0:
      case 3:
        in.insert(in.end(), t, t + B);
        break;
      case 1:
        in.insert(in.end(), r, r + B);
        break;
      case 2:
        in.insert(in.end(), t, t + B / 2);
        in.insert(in.end(), r, r + B / 2);
        break;
      default:
        in.insert(in.end(), B, static_cast<uint8_t>(k));
        break;
    }
  }
  in.insert(in.end(), text.begin(), text.begin() + 1000);  // a short last block
  for (int c = 0; c < PCOMPRESS_CODEC_COUNT; ++c) {
    const std::vector<uint8_t> one = encode(in, c, B, 1);
    const std::vector<int> counts =
        c == PCOMPRESS_CODEC_LZMA6 ? std::vector<int>{2, 3} : std::vector<int>{2, 3, 8};
    for (int t : counts) {
      EXPECT_TRUE(encode_lagging(in, c, B, t) == one) << c << " " << t;
      EXPECT_TRUE(encode(in, c, B, t) == one) << c << " " << t;
    }
    int rc;
    EXPECT_TRUE(decode(one, 3, &rc) == in) << c;
    EXPECT_EQ(rc, 0);
  }
}

// Every way the input may arrive, in pieces of one byte up to whole blocks, gives the stream
// one worker writes from whole reads, whatever the worker count; and the stream decodes from
// such pieces too.
TEST(PbzFilter, SameBytesWhateverTheReadPieces) {
  const uint64_t B = 16384;
  std::vector<uint8_t> in = orv_codec_test::make_mixed(9 * B, 11);
  const std::vector<uint8_t> noise = random_bytes(2 * B + 777, 12);
  in.insert(in.begin() + 3 * B, noise.begin(), noise.end());
  const PCompressCodec codecs[] = {PCOMPRESS_CODEC_ZLIB5, PCOMPRESS_CODEC_LZ4,
                                   PCOMPRESS_CODEC_LZFSE, PCOMPRESS_CODEC_COPY};
  for (PCompressCodec c : codecs) {
    const std::vector<uint8_t> one = encode(in, c, B, 1);
    for (size_t piece : {size_t(1), size_t(3000), size_t(B + 1), SIZE_MAX}) {
      for (int t : {1, 3, 8}) {
        Source src{&in};
        src.piece = piece;
        Sink sink;
        ParallelCompressionParams p = {0, t, c, B, source_read, &src, sink_write, &sink};
        EXPECT_EQ(ParallelCompressionEncode(&p), 0) << c << " " << piece << " " << t;
        EXPECT_TRUE(sink.data == one) << c << " " << piece << " " << t;
        Source esrc{&one};
        esrc.piece = piece;
        Sink dec;
        ParallelDecompressionParams d = {0, t, source_read, &esrc, sink_write, &dec};
        EXPECT_EQ(ParallelCompressionDecode(&d), 0) << c << " " << piece << " " << t;
        EXPECT_TRUE(dec.data == in) << c << " " << piece << " " << t;
      }
    }
  }
}

TEST(PbzFilter, IncompressibleInputIsStored) {
  const std::vector<uint8_t> in = random_bytes(200000, 9);
  for (int c = 0; c < PCOMPRESS_CODEC_COUNT; ++c) {
    for (const auto& b : blocks_of(encode(in, c, 65536, 2))) EXPECT_EQ(b.first, b.second) << c;
  }
}

TEST(PbzFilter, ParameterRules) {
  std::vector<uint8_t> in(10);
  Source src{&in};
  Sink sink;
  const struct {
    int decode, workers, readers, writers;
    bool pread, pwrite;
    const char* message;
  } rows[] = {
      {1, 1, 1, 2, false, false, "ERROR: nWriterThreads>1 requires random output callback\n"},
      {1, 1, 2, 1, false, false, "ERROR: nReaderThreads>1 is invalid for decoding\n"},
      {0, 1, 2, 1, false, false, "ERROR: nReaderThreads>1 requires random input callback\n"},
      {0, 1, 1, 2, false, false, "ERROR: nWriterThreads>1 is invalid for encoding\n"},
      {0, 0, 1, 1, false, false, "ERROR: a thread count is <1\n"},
      {1, 1, 0, 1, false, false, "ERROR: a thread count is <1\n"},
  };
  for (const auto& r : rows) {
    PCompressFilterParams p = {0, r.decode, r.workers, r.readers, r.writers, 4096, 1};
    PCompressFilterIO io = {source_read, r.pread ? source_pread : nullptr, &src,
                            sink_write,  r.pwrite ? sink_pwrite : nullptr, &sink};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(PCompressFilter(&p, &io, nullptr), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
    EXPECT_NE(err.find("PCompressCheckFilterParameters"), std::string::npos);
  }
  EXPECT_TRUE(sink.calls.empty());  // nothing written, no thread started
}

TEST(PbzFilter, PositionalReadersAndWriters) {
  const std::vector<uint8_t> in = orv_codec_test::make_text(1000000, 2);
  // Encoding with three positional readers gives the same stream as one sequential reader.
  Source src{&in};
  Sink enc;
  PCompressFilterParams p = {PCOMPRESS_CODEC_ZLIB5, 0, 4, 3, 1, 65536, 0};
  PCompressFilterIO io = {nullptr, source_pread, &src, sink_write, nullptr, &enc};
  ASSERT_EQ(PCompressFilter(&p, &io, nullptr), 0);
  EXPECT_TRUE(enc.data == encode(in, PCOMPRESS_CODEC_ZLIB5, 65536, 1));
  // So does one reader with only a positional procedure.
  Source src1{&in};
  Sink enc1;
  PCompressFilterParams p1 = {PCOMPRESS_CODEC_ZLIB5, 0, 4, 1, 1, 65536, 0};
  PCompressFilterIO io1 = {nullptr, source_pread, &src1, sink_write, nullptr, &enc1};
  ASSERT_EQ(PCompressFilter(&p1, &io1, nullptr), 0);
  EXPECT_TRUE(enc1.data == enc.data);
  // Decoding with two positional writers places block k at k x block size.
  Source esrc{&enc.data};
  Sink dec;
  PCompressFilterParams d = {0, 1, 3, 1, 2, 0, 0};
  PCompressFilterIO dio = {source_read, nullptr, &esrc, nullptr, sink_pwrite, &dec};
  ASSERT_EQ(PCompressFilter(&d, &dio, nullptr), 0);
  EXPECT_EQ(d.codec, PCOMPRESS_CODEC_ZLIB5);
  EXPECT_EQ(d.blockSize, 65536u);
  EXPECT_TRUE(dec.data == in);
}

TEST(PbzFilter, CutLastBlockKeepsEarlierBlocks) {
  const std::vector<uint8_t> in = orv_codec_test::make_text(300000, 8);
  std::vector<uint8_t> s = encode(in, PCOMPRESS_CODEC_LZ4, 100000, 2);
  s.erase(s.end() - 5, s.end());
  int rc;
  ::testing::internal::CaptureStderr();
  const std::vector<uint8_t> out = decode(s, 2, &rc, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(err.find("ERROR: failed to read the entire block to decode\n"), std::string::npos);
  EXPECT_NE(err.find("readers errors"), std::string::npos);
  ASSERT_EQ(out.size(), 200000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

std::vector<uint8_t> header(char letter, uint64_t block) {
  std::vector<uint8_t> v = {'p', 'b', 'z', static_cast<uint8_t>(letter)};
  put_be64(&v, block);
  return v;
}

TEST(PbzFilter, BadStreamsFailInBoundedTimeAndMemory) {
  std::vector<uint8_t> ten_bytes_block = header('-', uint64_t(1) << 40);
  put_be64(&ten_bytes_block, 10);
  put_be64(&ten_bytes_block, 10);
  ten_bytes_block.insert(ten_bytes_block.end(), 10, 'a');
  std::vector<uint8_t> raw_above = header('4', 4096);
  put_be64(&raw_above, 4097);
  put_be64(&raw_above, 100);
  raw_above.insert(raw_above.end(), 100, 0);
  std::vector<uint8_t> payload_above = header('4', 4096);
  put_be64(&payload_above, 4096);
  put_be64(&payload_above, 4097);
  payload_above.insert(payload_above.end(), 4097, 0);
  std::vector<uint8_t> damaged =
      encode(orv_codec_test::make_text(50000, 1), PCOMPRESS_CODEC_LZ4, 65536, 1);
  damaged[40] ^= 0xFF;
  damaged[41] ^= 0x55;
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    const char* message;
  } rows[] = {
      {"block size 0", header('z', 0), "ERROR: invalid blockSize in input stream\n"},
      {"unknown letter", header('q', 4096), "ERROR: invalid header in input stream\n"},
      {"block size 2^40", ten_bytes_block, "is above the limit"},
      {"raw size above the block size", raw_above, "ERROR: invalid block header"},
      {"payload above the block size", payload_above, "ERROR: invalid block header"},
      {"damaged payload", damaged, "invalid output size"},
      {"short header", {'p', 'b', 'z'}, "PCompressProcessFileHeader"},
  };
  for (const auto& r : rows) {
    int rc = 0;
    ::testing::internal::CaptureStderr();
    decode(r.data, 2, &rc, 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1) << r.name;
    EXPECT_NE(err.find(r.message), std::string::npos) << r.name << ": " << err;
  }
}

// Streams whose blocks do not decode to exactly their raw size: a header that states fewer
// raw bytes than the payload holds (what single-bit flips of a size or of the payload give),
// a payload with bytes after its data's end, and a header with raw bytes and no payload. Each
// must fail, never give short or wrong output with success.
std::vector<uint8_t> with_raw_size(std::vector<uint8_t> s, size_t block_at, uint64_t raw) {
  for (int i = 0; i < 8; ++i) s[block_at + i] = static_cast<uint8_t>(raw >> (56 - 8 * i));
  return s;
}

TEST(PbzFilter, BlocksMustDecodeToExactlyTheirRawSize) {
  const std::vector<uint8_t> in = orv_codec_test::make_text(300000, 8);
  const uint64_t B = 131072;
  std::vector<uint8_t> lz4 = encode(in, PCOMPRESS_CODEC_LZ4, B, 1);
  std::vector<uint8_t> zlib = encode(in, PCOMPRESS_CODEC_ZLIB5, B, 1);
  const auto lz4_blocks = blocks_of(lz4);
  ASSERT_EQ(lz4_blocks.size(), 3u);
  ASSERT_LT(lz4_blocks[1].second, lz4_blocks[1].first);
  const size_t second = 12 + 16 + lz4_blocks[0].second;  // the second block's header
  const size_t zlib_second = 12 + 16 + blocks_of(zlib)[0].second;
  // The payload with three bytes after its end (payload size grown to match).
  std::vector<uint8_t> trailing = lz4;
  trailing.insert(trailing.begin() + second + 16 + lz4_blocks[1].second, {1, 2, 3});
  for (int i = 0; i < 8; ++i)
    trailing[second + 8 + i] = static_cast<uint8_t>((lz4_blocks[1].second + 3) >> (56 - 8 * i));
  // The second block's payload size zeroed: its payload then reads as the next header.
  std::vector<uint8_t> zero_payload(lz4.begin(), lz4.begin() + second + 8);
  zero_payload.insert(zero_payload.end(), 8, 0);
  zero_payload.insert(zero_payload.end(), lz4.begin() + second + 16, lz4.end());
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    const char* message;
  } rows[] = {
      {"lz4: raw size 4096 short", with_raw_size(lz4, second, B - 4096), "invalid output size"},
      {"lz4: raw size 1", with_raw_size(lz4, second, 1), "invalid output size"},
      {"zlib: raw size 4096 short", with_raw_size(zlib, zlib_second, B - 4096),
       "invalid output size"},
      {"lz4: bytes after the payload's end", trailing, "invalid output size"},
      {"payload size 0", zero_payload, "ERROR: invalid block header"},
  };
  for (const auto& r : rows) {
    for (int threads : {1, 3}) {
      int rc = 0;
      ::testing::internal::CaptureStderr();
      const std::vector<uint8_t> out = decode(r.data, threads, &rc, 1);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(rc, -1) << r.name << " " << threads;
      EXPECT_NE(err.find(r.message), std::string::npos) << r.name << ": " << err;
      // What was written is the input's first block, then the third when the damaged block
      // was read whole and dropped: never bytes of the damaged one.
      std::vector<uint8_t> kept(in.begin(), in.begin() + B);
      if (out.size() > B) kept.insert(kept.end(), in.begin() + 2 * B, in.end());
      EXPECT_TRUE(out == kept) << r.name << " " << out.size();
    }
  }
  // An all-zero block header still ends a stream without failure.
  std::vector<uint8_t> ended = lz4;
  ended.insert(ended.end(), 16, 0);
  int rc = -1;
  EXPECT_TRUE(decode(ended, 2, &rc) == in);
  EXPECT_EQ(rc, 0);
}

// A stream cut anywhere inside a block header fails and keeps the blocks before it, read in
// one piece or in pieces of the cut's size (a short first read of a header is no whole one).
TEST(PbzFilter, CutBlockHeaderFails) {
  const std::vector<uint8_t> in = orv_codec_test::make_text(300000, 3);
  const std::vector<uint8_t> s = encode(in, PCOMPRESS_CODEC_LZ4, 131072, 2);
  const auto b = blocks_of(s);
  ASSERT_EQ(b.size(), 3u);
  const size_t second = 12 + 16 + b[0].second;
  for (size_t keep : {1, 7, 8, 9, 15}) {
    const std::vector<uint8_t> cut(s.begin(), s.begin() + second + keep);
    for (size_t piece : {SIZE_MAX, keep, size_t(1)}) {
      Source src{&cut};
      src.piece = piece;
      Sink sink;
      ParallelDecompressionParams p = {1, 2, source_read, &src, sink_write, &sink};
      ::testing::internal::CaptureStderr();
      const int rc = ParallelCompressionDecode(&p);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(rc, -1) << keep << " header bytes, pieces of " << piece;
      EXPECT_NE(err.find("ERROR: failed to read the entire block to decode\n"), std::string::npos)
          << keep << ": " << err;
      EXPECT_EQ(err.find("invalid block header"), std::string::npos) << keep << ": " << err;
      ASSERT_EQ(sink.data.size(), 131072u) << keep;
      EXPECT_TRUE(std::equal(sink.data.begin(), sink.data.end(), in.begin())) << keep;
    }
  }
}

// Sets an environment variable for one scope.
struct ScopedEnv {
  const char* name;
  ScopedEnv(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~ScopedEnv() { unsetenv(name); }
};

// Decoding memory stays within ORVANE_PBZ_DECODE_MEMORY: a header whose block size needs more
// than the budget for one worker is refused before any block is read, and a stream of large
// blocks (a few bytes of payload each, as a hostile stream has) decodes on no more workers than
// the budget holds.
TEST(PbzFilter, DecodingMemoryStaysWithinItsBudget) {
  ScopedEnv budget("ORVANE_PBZ_DECODE_MEMORY", "33554432");  // 32 MiB
  std::vector<uint8_t> huge = header('4', uint64_t(1) << 30);
  put_be64(&huge, uint64_t(1) << 30);
  put_be64(&huge, 100);
  huge.insert(huge.end(), 100, 0);
  int rc = 0;
  ::testing::internal::CaptureStderr();
  std::vector<uint8_t> out = decode(huge, 4, &rc, 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(err.find("above the decoding memory budget of 33554432 bytes"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("Worker: decode block"), std::string::npos);

  // 8 MiB blocks of one byte value: 16 MiB a worker, so two of the fifteen asked for.
  const uint64_t B = 8 << 20;
  std::vector<uint8_t> big(3 * B + 5);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i / B);
  const std::vector<uint8_t> s = encode(big, PCOMPRESS_CODEC_LZ4, B, 2);
  ASSERT_LT(s.size(), size_t(1) << 20);
  ::testing::internal::CaptureStderr();
  out = decode(s, 15, &rc, 1);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0) << err;
  EXPECT_TRUE(out == big);
  EXPECT_NE(err.find("Decoder: 2 worker threads instead of 15 (memory budget 33554432 bytes)"),
            std::string::npos)
      << err;
}

int64_t zero_write(void*, const void*, uint64_t) { return 0; }

TEST(PbzFilter, WriterTakingNothingFails) {
  ASSERT_TRUE(orv::testing::finishes_in_child(
      [] {
        const std::vector<uint8_t> in = orv_codec_test::make_text(100000, 1);
        Source src{&in};
        ParallelCompressionParams p = {0,           2,    PCOMPRESS_CODEC_LZ4, 16384,
                                       source_read, &src, zero_write,          nullptr};
        ::testing::internal::CaptureStderr();
        const int rc = ParallelCompressionEncode(&p);
        ::testing::internal::GetCapturedStderr();
        return rc == -1 ? 0 : 1;
      },
      std::chrono::seconds(30)));
}

TEST(PbzFilter, ThreadStartFailureEndsTheOthers) {
  // Fail the first worker, a later worker, the reader and the writer in turn.
  for (int n : {0, 2, 4, 5}) {
    EXPECT_TRUE(orv::testing::finishes_in_child(
        [n] {
          const std::vector<uint8_t> in = orv_codec_test::make_text(100000, 1);
          Source src{&in};
          Sink sink;
          PCompressTestFailThreadStart(n);
          ParallelCompressionParams p = {0,           4,    PCOMPRESS_CODEC_LZ4, 16384,
                                         source_read, &src, sink_write,          &sink};
          ::testing::internal::CaptureStderr();
          const int rc = ParallelCompressionEncode(&p);
          const std::string err = ::testing::internal::GetCapturedStderr();
          PCompressTestFailThreadStart(-1);
          // A second call in the same process works again.
          int rc2;
          const std::vector<uint8_t> round =
              decode(encode(in, PCOMPRESS_CODEC_LZ4, 16384, 4, &rc2), 4, &rc2);
          return rc == -1 && err.find("PCompressCreateFilterThreads") != std::string::npos &&
                         round == in && rc2 == 0
                     ? 0
                     : 1;
        },
        std::chrono::seconds(30)))
        << n;
  }
}

TEST(PbzFilter, CompressedSizeEstimate) {
  const std::vector<uint8_t> small(1000, 'a');
  EXPECT_EQ(getCompressedSize(small.data(), small.size(), PCOMPRESS_CODEC_LZMA6), 1000u);
  const std::vector<uint8_t> noise = random_bytes(100000, 3);
  EXPECT_EQ(getCompressedSize(noise.data(), noise.size(), PCOMPRESS_CODEC_ZLIB5), noise.size());
  const std::vector<uint8_t> text = orv_codec_test::make_text(100000, 3);
  const size_t est = getCompressedSize(text.data(), text.size(), PCOMPRESS_CODEC_LZ4);
  EXPECT_LT(est, text.size() / 2);
  const std::vector<uint8_t> big(11u << 20, 'z');
  const size_t big_est = getCompressedSize(big.data(), big.size(), PCOMPRESS_CODEC_LZ4);
  EXPECT_LT(big_est, 200000u);
  EXPECT_GT(big_est, 12u + 6 * 16);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(getCompressedSize(text.data(), text.size(), 9), SIZE_MAX);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("invalid algorithm: 9"),
            std::string::npos);
}

}  // namespace
