// Interface rules of the codec library that hold whatever codecs are built: identifier
// checks, op-data rules, state validity, identification and the LZMA identifier.
#include "update/archive/codec/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "update/archive/codec/exact_decode.h"
#include "update/archive/codec/test_corpus.h"

namespace {

// The identifiers include near misses, 0x102 just after raw LZ4 and 0x204 just before deflate, as
// well as zero, a negative number and the largest int32_t. They show that the lookup compares the
// whole value.
TEST(CodecInterface, UnknownIdentifierFailsEverywhere) {
  for (int32_t id : {0, 0x102, 0x204, 0x400, -1, 0x7fffffff}) {
    SCOPED_TRACE(id);
    uint8_t src[16] = {1, 2, 3};
    uint8_t dst[64];
    EXPECT_EQ(compression_encode_scratch_buffer_size(id), 0u);
    EXPECT_EQ(compression_decode_scratch_buffer_size(id), 0u);
    EXPECT_EQ(compression_encode_buffer(dst, sizeof dst, src, sizeof src, nullptr, id), 0u);
    EXPECT_EQ(compression_decode_buffer(dst, sizeof dst, src, sizeof src, nullptr, id), 0u);
    compression_stream s{};
    EXPECT_EQ(compression_stream_init(&s, stream_op_encode, id), -1);
    EXPECT_EQ(compression_stream_init(&s, stream_op_decode, id), -1);
    // The state was null before both calls, so this checks that a failed init stores nothing
    // there.
    EXPECT_EQ(s.state, nullptr);
  }
}

TEST(CodecInterface, LzmaIsAcceptedButEveryOperationFails) {
  uint8_t src[32] = {0x5d, 0, 0, 0x80};
  // The fill pattern makes any write visible: the comparison after both calls demands that a
  // failing operation leaves the destination untouched, beyond returning 0.
  std::vector<uint8_t> dst(256, 0xA5);
  EXPECT_EQ(
      compression_encode_buffer(dst.data(), dst.size(), src, sizeof src, nullptr, CODEC_ID_LZMA),
      0u);
  EXPECT_EQ(
      compression_decode_buffer(dst.data(), dst.size(), src, sizeof src, nullptr, CODEC_ID_LZMA),
      0u);
  EXPECT_EQ(std::vector<uint8_t>(256, 0xA5), dst);
  compression_stream s{};
  EXPECT_EQ(compression_stream_init(&s, stream_op_encode, CODEC_ID_LZMA), -1);
  EXPECT_EQ(compression_stream_init(&s, stream_op_decode, CODEC_ID_LZMA), -1);
  // These are the first four bytes of the xz signature. The LZMA row does have an identify
  // function, so this checks that it does not claim them.
  uint8_t xz[4] = {0xFD, '7', 'z', 'X'};
  EXPECT_EQ(compression_stream_identify_algorithm(xz), -1);
}

TEST(CodecInterface, OpDataRules) {
  compression_stream s{};
  uint8_t data[2880] = {};
  // Plain decode takes no op data, so a non-null pointer is refused even though the codec can
  // decode.
  EXPECT_EQ(compression_stream_init_with_options(&s, stream_op_decode, CODEC_ID_LZFSE, data), -1);
  // Refused because the LZ4 row's mask holds only bits 0 and 1, whatever data is passed.
  EXPECT_EQ(compression_stream_init_with_options(&s, stream_op_collect_stats, CODEC_ID_LZ4, data),
            -1);
  EXPECT_EQ(compression_stream_init_with_options(&s, 5, CODEC_ID_LZFSE, data), -1);
  // LZFSE accepts this operation, but init without options has no way to pass the 2880-byte counts
  // it needs.
  EXPECT_EQ(compression_stream_init(&s, stream_op_collect_stats, CODEC_ID_LZFSE), -1);

  EXPECT_EQ(compression_stream_op_data_size(stream_op_collect_stats, CODEC_ID_LZFSE), 2880u);
  // The size is reported for the whole LZFSE family, although the HASH3 row does not accept
  // operation 3 and the SMALL row has no streams at all. A non-zero size therefore does not
  // promise that init will succeed.
  EXPECT_EQ(compression_stream_op_data_size(stream_op_encode_shared, CODEC_ID_LZFSE_HASH3), 720u);
  EXPECT_EQ(compression_stream_op_data_size(stream_op_decode_shared, CODEC_ID_LZFSE_SMALL), 720u);
  EXPECT_EQ(compression_stream_op_data_size(stream_op_encode, CODEC_ID_LZFSE), 0u);
  EXPECT_EQ(compression_stream_op_data_size(stream_op_collect_stats, CODEC_ID_LZ4), 0u);
  // One buffer can serve as both tables and counts because LZ4 has no build function and the call
  // has to fail.
  EXPECT_EQ(compression_stream_build_shared_dict(CODEC_ID_LZ4, data, data), -1);
}

TEST(CodecInterface, NullStateIsRejected) {
  compression_stream s{};
  EXPECT_EQ(compression_stream_process(&s, 0), -1);
  EXPECT_EQ(compression_stream_destroy(&s), -1);
  EXPECT_EQ(compression_stream_get_state_size(&s), 0u);
  EXPECT_EQ(compression_stream_is_state_valid(nullptr), 0);
}

// Only families 0 and 1 are valid in a header, so the shared and statistics operations must be
// stored as one of these.
TEST(CodecInterface, StateValidityLooksAtOperationAndMark) {
  codec_state_header h{1, CODEC_ID_LZ4, CODEC_STATE_MARK};
  EXPECT_EQ(compression_stream_is_state_valid(&h), 1);
  h.op = 0;
  EXPECT_EQ(compression_stream_is_state_valid(&h), 1);
  h.op = 2;
  EXPECT_EQ(compression_stream_is_state_valid(&h), 0);
  // Restores a valid operation so that the next failure can come only from the mark, in which a
  // single bit is flipped.
  h.op = 1;
  h.mark ^= 0x100;
  EXPECT_EQ(compression_stream_is_state_valid(&h), 0);
}

// The operation and mark are valid here, so rejection has to come from the identifier lookup. The
// header lives on the stack: destroy must fail without freeing it.
TEST(CodecInterface, StateWithUnknownIdentifierIsRejected) {
  codec_state_header h{1, 0x555, CODEC_STATE_MARK};
  compression_stream s{};
  s.state = &h;
  EXPECT_EQ(compression_stream_process(&s, 0), -1);
  EXPECT_EQ(compression_stream_destroy(&s), -1);
  EXPECT_EQ(compression_stream_get_state_size(&s), 0u);
}

TEST(CodecInterface, IdentifyRejectsUnframedData) {
  // The last two entries are the openings of gzip and zlib wrappers, which the deflate codec does
  // not recognize since it handles raw deflate. Their zero bytes cut the trace text short, but
  // identification still gets all four bytes.
  for (const char* m : {"bvx2", "bvxn", "abcd", "bv4x", "\x1f\x8b\x08\x00", "\x78\x9c\x00\x00"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(compression_stream_identify_algorithm(m), -1);
  }
}

}  // namespace

namespace {

// Exact decoding: the data's end must come within the room and be its last byte. The
// interface's one-shot call fills a room one byte short and returns its size; the exact call
// fails there, as it does for a byte after the end and for data cut before it.
TEST(CodecExactDecode, DataMustEndWithinTheRoomAndAtTheLastByte) {
  const std::vector<uint8_t> text = orv_codec_test::make_text(200000, 4);
  for (int32_t id : {CODEC_ID_LZ4, CODEC_ID_DEFLATE, CODEC_ID_LZFSE, CODEC_ID_LZVN}) {
    SCOPED_TRACE(id);
    std::vector<uint8_t> enc(text.size() + 4096);
    const size_t n =
        compression_encode_buffer(enc.data(), enc.size(), text.data(), text.size(), nullptr, id);
    // Stops before a failed encoding is resized to nothing, which would also make the `n - cut`
    // sizes below wrap around.
    ASSERT_GT(n, 0u);
    enc.resize(n);
    std::vector<uint8_t> out(text.size() + 16);
    EXPECT_EQ(orv_codec::decode_buffer_exact(out.data(), text.size(), enc.data(), n, id),
              text.size());
    EXPECT_TRUE(std::equal(text.begin(), text.end(), out.begin()));
    // With 16 spare bytes the result is still 200000, the decoded size and not the room offered.
    EXPECT_EQ(orv_codec::decode_buffer_exact(out.data(), out.size(), enc.data(), n, id),
              text.size());
    // The same room of 199999 bytes gives two answers: the interface fills it and returns 199999,
    // the exact call returns 0.
    EXPECT_EQ(compression_decode_buffer(out.data(), text.size() - 1, enc.data(), n, nullptr, id),
              text.size() - 1);
    EXPECT_EQ(orv_codec::decode_buffer_exact(out.data(), text.size() - 1, enc.data(), n, id), 0u);
    std::vector<uint8_t> longer = enc;
    longer.push_back(0);
    EXPECT_EQ(
        orv_codec::decode_buffer_exact(out.data(), out.size(), longer.data(), longer.size(), id),
        0u);
    // The cuts remove the last byte, the last four and half of the data, so both a damaged ending
    // and missing content must be noticed.
    for (size_t cut : {size_t(1), size_t(4), n / 2}) {
      EXPECT_EQ(orv_codec::decode_buffer_exact(out.data(), out.size(), enc.data(), n - cut, id), 0u)
          << cut;
    }
  }
  uint8_t dst[8];
  const uint8_t src[8] = {};
  // LZX has a one-shot decoder but no stream functions; the exact call must return 0 for it, just
  // as for the unknown identifier that follows.
  EXPECT_EQ(orv_codec::decode_buffer_exact(dst, 8, src, 8, CODEC_ID_LZX), 0u);
  EXPECT_EQ(orv_codec::decode_buffer_exact(dst, 8, src, 8, 0x12345), 0u);
}

}  // namespace
