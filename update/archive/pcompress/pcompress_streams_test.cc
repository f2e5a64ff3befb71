// The threaded streams and the single-thread decoder with the real engine: round trips, the
// end rules, and failures that must reach the other side instead of leaving it waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/testing/in_child.h"
#include "update/archive/codec/test_corpus.h"
#include "update/archive/pcompress/pcompress_filter.h"
#include "update/archive/pcompress/pcompress_test_util.h"
#include "update/archive/stream/decoder_stream.h"
#include "update/archive/stream/threaded_stream.h"

namespace {

using namespace orv_pbz_test;

// The fixture installs the stream engine before each test body runs, so the install call comes
// ahead of every stream a test creates.
class PbzStreams : public ::testing::Test {
 protected:
  void SetUp() override { PCompressInstallStreamEngine(); }
};

// Calls proc for up to `piece` bytes at a time until the result is 0 or less. That final result
// goes to *last, so a test can tell a normal end (0) from a failure (-1) and still look at the
// bytes that came before it.
std::vector<uint8_t> read_all(IStreamReadProc proc, void* s, size_t piece, int64_t* last) {
  std::vector<uint8_t> out, buf(piece);
  for (;;) {
    const int64_t r = proc(s, buf.data(), piece);
    *last = r;
    if (r <= 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + r);
  }
}

TEST_F(PbzStreams, EncoderThenDecoderStream) {
  const std::vector<uint8_t> in = orv_codec_test::make_mixed(1500000, 2);
  // Both 1 and 4096 are below the 10007-byte writes, so one write has to pass through the buffer
  // in several lots; 1 << 20 takes a whole write but not the whole input.
  for (size_t capacity : {size_t(1), size_t(4096), size_t(1 << 20)}) {
    const size_t n = capacity == 1 ? 20000 : in.size();  // capacity 1 works, only slowly
    Sink enc;
    OEncoderStream* e =
        createOEncoderStream(sink_write, &enc, capacity, PCOMPRESS_CODEC_LZFSE, 65536, 3);
    ASSERT_NE(e, nullptr);
    // The step does not divide the input: 20000 bytes go out as 10007 and 9993, so the last write
    // is a short one.
    for (size_t off = 0; off < n; off += 10007)
      ASSERT_EQ(OEncoderStreamWrite(e, in.data() + off, std::min<size_t>(10007, n - off)),
                static_cast<int64_t>(std::min<size_t>(10007, n - off)));
    ASSERT_EQ(destroyOEncoderStream(e), 0);  // no explicit end: destroy sends it
    const std::vector<uint8_t> want(in.begin(), in.begin() + n);
    // The expected bytes come from a direct run with one thread, while the stream uses three:
    // neither the thread count nor the buffer capacity may show in the output.
    EXPECT_TRUE(enc.data == encode(want, PCOMPRESS_CODEC_LZFSE, 65536, 1)) << capacity;
    Source src{&enc.data};
    IDecoderStream* d = createIDecoderStream(source_read, &src, capacity, 2);
    ASSERT_NE(d, nullptr);
    int64_t last;
    EXPECT_TRUE(read_all(IDecoderStreamRead, d, 7777, &last) == want) << capacity;
    EXPECT_EQ(last, 0);
    destroyIDecoderStream(d);
  }
}

TEST_F(PbzStreams, EncoderEndRules) {
  Sink enc;
  OEncoderStream* e = createOEncoderStream(sink_write, &enc, 1024, PCOMPRESS_CODEC_LZ4, 4096, 1);
  EXPECT_EQ(OEncoderStreamWrite(e, "abc", 3), 3);
  // The first zero-byte write ends the stream; the repeat must be accepted without effect.
  EXPECT_EQ(OEncoderStreamWrite(e, nullptr, 0), 0);
  EXPECT_EQ(OEncoderStreamWrite(e, nullptr, 0), 0);
  ::testing::internal::CaptureStderr();
  // Data after the end is refused with -1 and a message, which is why standard error is captured
  // around this call.
  EXPECT_EQ(OEncoderStreamWrite(e, "d", 1), -1);
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("extra bytes written after EOF has been sent"),
      std::string::npos);
  EXPECT_EQ(destroyOEncoderStream(e), 0);
  // The refused "d" must leave no trace in the output, and the destroy above must still succeed
  // after the refusal.
  EXPECT_TRUE(enc.data == encode({'a', 'b', 'c'}, PCOMPRESS_CODEC_LZ4, 4096, 1));
}

// Only 100 of 2000000 bytes are read before the stream is destroyed. The decoder still has far
// more output than the 4096-byte buffer holds, so destroy has to release it instead of waiting for
// a reader that never comes.
TEST_F(PbzStreams, PartlyReadDecoderStreamIsDrained) {
  const std::vector<uint8_t> in = orv_codec_test::make_text(2000000, 4);
  const std::vector<uint8_t> s = encode(in, PCOMPRESS_CODEC_ZLIB5, 65536, 2);
  Source src{&s};
  IDecoderStream* d = createIDecoderStream(source_read, &src, 4096, 2);
  uint8_t b[100];
  EXPECT_EQ(IDecoderStreamRead(d, b, 100), 100);
  destroyIDecoderStream(d);
  EXPECT_EQ(src.pos, s.size());  // the decoder ran to its end
}

int64_t failing_write(void*, const void*, uint64_t) { return -1; }

TEST_F(PbzStreams, EngineFailuresReachTheOtherSide) {
  // The failure looked for here is a wait that never ends, so the scenarios run in a child with a
  // limit of 60 seconds instead of blocking the test program.
  ASSERT_TRUE(orv::testing::finishes_in_child(
      [] {
        ::testing::internal::CaptureStderr();
        // A decoder stream over data that is not "pbz": the reader gets -1.
        const std::vector<uint8_t> junk(5000, 'j');
        Source src{&junk};
        IDecoderStream* d = createIDecoderStream(source_read, &src, 64, 2);
        uint8_t b[256];
        const int64_t r1 = IDecoderStreamRead(d, b, sizeof b);
        destroyIDecoderStream(d);
        // A cut block after good ones: the reader gets the good bytes, then -1.
        const std::vector<uint8_t> in = orv_codec_test::make_text(300000, 6);
        std::vector<uint8_t> s = encode(in, PCOMPRESS_CODEC_LZ4, 65536, 1);
        // Taking 5 bytes off the end damages only the last block; its header still promises the
        // full payload.
        s.erase(s.end() - 5, s.end());
        Source ssrc{&s};
        d = createIDecoderStream(source_read, &ssrc, 4096, 2);
        int64_t last;
        std::vector<uint8_t> got = read_all(IDecoderStreamRead, d, 1000, &last);
        destroyIDecoderStream(d);
        // An encoder stream whose engine fails at once (its output refuses the header)
        // while the writer faces a full buffer: the writes fail instead of waiting.
        OEncoderStream* e =
            createOEncoderStream(failing_write, nullptr, 16, PCOMPRESS_CODEC_LZ4, 4096, 2);
        int64_t w = 0;
        // The first writes may succeed before the engine's failure arrives, so the loop goes on
        // until one fails. The bound of 1000 rounds ends it even if none does.
        for (int i = 0; i < 1000 && w >= 0; ++i) w = OEncoderStreamWrite(e, in.data(), 1000);
        const int destroyed = destroyOEncoderStream(e);
        ::testing::internal::GetCapturedStderr();
        // 300000 bytes make four full blocks of 65536 and a fifth of 37856. The fifth is the cut
        // one, so exactly 4 * 65536 = 262144 bytes must arrive before the -1.
        const bool ok =
            r1 == -1 && last == -1 && got.size() == 4 * 65536 && w == -1 && destroyed == -1;
        return ok ? 0 : 1;
      },
      std::chrono::seconds(60)));
}

TEST_F(PbzStreams, FileStreams) {
  char path[] = "/tmp/pbz_streams.XXXXXX";
  // mkstemp writes the final name into `path`, which therefore has to be a writable array. The
  // descriptor is closed at once because the streams open the file by name.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::vector<uint8_t> in = orv_codec_test::make_mixed(700000, 7);
  OFileEncoderStream* o = createOFileEncoderStreamWithFilename(path, UINT64_MAX, 65536,
                                                               PCOMPRESS_CODEC_LZMA6, 131072, 2);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(OFileEncoderStreamWrite(o, in.data(), in.size()), static_cast<int64_t>(in.size()));
  // The encoder is destroyed, and its result checked, before the file is opened for reading, so
  // that the decoder meets the finished output.
  EXPECT_EQ(destroyOFileEncoderStream(o), 0);
  IFileDecoderStream* i = createIFileDecoderStreamWithFilename(path, 0, UINT64_MAX, 65536, 3);
  ASSERT_NE(i, nullptr);
  int64_t last;
  EXPECT_TRUE(read_all(IFileDecoderStreamRead, i, 50000, &last) == in);
  destroyIFileDecoderStream(i);
  unlink(path);
}

TEST_F(PbzStreams, SingleThreadDecoderReadsPbz) {
  const std::vector<uint8_t> in = orv_codec_test::make_mixed(600000, 3);
  for (int c = 0; c < PCOMPRESS_CODEC_COUNT; ++c) {
    const std::vector<uint8_t> s = encode(in, c, 100000, 2);
    // The source hands out at most 3333 bytes per call, so payloads larger than that arrive over
    // several reads and the decoder has to put them together.
    Source src{&s, 0, 3333};
    ISingleThreadDecoderStream* d = createISingleThreadDecoderStream(source_read, &src, 4096);
    ASSERT_NE(d, nullptr) << c;
    int64_t last;
    EXPECT_TRUE(read_all(ISingleThreadDecoderStreamRead, d, 65536, &last) == in) << c;
    EXPECT_EQ(last, 0);
    destroyISingleThreadDecoderStream(d);
  }
}

TEST_F(PbzStreams, SingleThreadDecoderBadPbz) {
  // Builds the 12-byte stream header: four leading bytes, then the block size as a big-endian
  // 64-bit number.
  auto hdr = [](uint64_t bs) {
    std::vector<uint8_t> v = {'p', 'b', 'z', 'z'};
    put_be64(&v, bs);
    return v;
  };
  std::vector<uint8_t> raw_above = hdr(4096);
  // The block header claims 4097 raw bytes, one more than the block size of 4096, followed by a
  // payload size of 10 that matches the bytes added.
  put_be64(&raw_above, 4097);
  put_be64(&raw_above, 10);
  raw_above.insert(raw_above.end(), 10, 0);
  // Here the raw size and the payload size are both small and consistent, so the block size of
  // 2^40 is what must be refused.
  std::vector<uint8_t> huge = hdr(uint64_t(1) << 40);
  put_be64(&huge, 10);
  put_be64(&huge, 10);
  huge.insert(huge.end(), 10, 'x');
  const std::vector<uint8_t> good =
      encode(orv_codec_test::make_text(20000, 1), PCOMPRESS_CODEC_ZLIB5, 8192, 1);
  std::vector<uint8_t> short_header(good.begin(), good.end());
  // Offset of the second block: 12 bytes of stream header, 16 of block header and the first
  // payload, whose size is the second number of the block header, at offset 20. The 20000 bytes of
  // text in blocks of 8192 make three blocks, so a second one exists to be cut.
  const size_t first = 12 + 16 + be64(good.data() + 12 + 8);
  short_header.resize(first + 7);
  // Ends 3 bytes before the first payload does.
  std::vector<uint8_t> cut_payload(good.begin(), good.begin() + first - 3);
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    const char* message;
  } rows[] = {
      {"raw size above the block size", raw_above, "invalid block header"},
      {"block size 2^40", huge, "invalid block size in header"},
      {"7 bytes of a block header", short_header, "truncated block header"},
      {"cut payload", cut_payload, "reading block payload"},
  };
  for (const auto& r : rows) {
    Source src{&r.data};
    ::testing::internal::CaptureStderr();
    ISingleThreadDecoderStream* d = createISingleThreadDecoderStream(source_read, &src, 4096);
    // Starting at -1 lets a refusal at creation count as well: when `d` is null nothing is read
    // and `last` keeps this value. Otherwise read_all overwrites it.
    int64_t last = -1;
    if (d) read_all(ISingleThreadDecoderStreamRead, d, 65536, &last);
    destroyISingleThreadDecoderStream(d);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(last, -1) << r.name;
    EXPECT_NE(err.find(r.message), std::string::npos) << r.name << ": " << err;
  }
}

}  // namespace
