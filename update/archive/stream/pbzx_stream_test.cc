// "pbzx" memory stream: containers built here around xz(1) output, decoded and compared.
#include "update/archive/stream/pbzx_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/archive/stream/test_tools.h"

namespace {

using orv_stream_test::put_be64;
using orv_stream_test::text;
using orv_stream_test::tool;

// One block to pack: stored as it is, or compressed with xz.
struct Block {
  std::vector<uint8_t> raw;
  bool stored;
};

std::vector<uint8_t> pbzx(const std::vector<Block>& blocks, std::vector<uint8_t>* expect) {
  std::vector<uint8_t> v = {'p', 'b', 'z', 'x'};
  // The reader skips this value, so it has no influence on the tests.
  put_be64(&v, 0x800000);
  for (const Block& b : blocks) {
    // A stored block gets two equal sizes, which is what tells the reader to copy it.
    const std::vector<uint8_t> payload = b.stored ? b.raw : tool("xz -6 -c", b.raw);
    put_be64(&v, b.raw.size());
    put_be64(&v, payload.size());
    v.insert(v.end(), payload.begin(), payload.end());
    // Appends without clearing, so callers pass an empty vector to get the whole expected output.
    expect->insert(expect->end(), b.raw.begin(), b.raw.end());
  }
  return v;
}

// Reads everything in pieces of `piece` bytes; -1 on failure.
int64_t read_all(ILZMAMemStream* s, size_t piece, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf(piece);
  for (int guard = 0; guard < 1000000; ++guard) {
    int64_t r = ILZMAMemStreamRead(s, buf.data(), piece);
    if (r < 0) return -1;
    if (r == 0) return static_cast<int64_t>(out->size());
    out->insert(out->end(), buf.begin(), buf.begin() + r);
  }
  // A value of its own, so a stream that never ends is not mistaken for the failure that the
  // bad-input rows expect.
  return -2;
}

TEST(Pbzx, MixedBlocksInAnyReadSize) {
  std::vector<uint8_t> expect;
  // Compressed and stored blocks alternate, so the decoder is started, dropped and started again
  // within one stream.
  const std::vector<uint8_t> c = pbzx({{text(70000, 1), false},
                                       {text(5000, 2), true},
                                       {text(100000, 3), false},
                                       {std::vector<uint8_t>(300, 0xFD), true}},
                                      &expect);
  // A read of 1 << 20 crosses all four blocks in one call. Reads of 7 need about 25000 calls for
  // the 175300 bytes, well under the guard.
  for (size_t piece : {size_t(1000), size_t(65536), size_t(1 << 20), size_t(7)}) {
    ILZMAMemStream* s = createILZMAMemStream(c.data(), c.size());
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> out;
    EXPECT_EQ(read_all(s, piece, &out), static_cast<int64_t>(expect.size())) << piece;
    EXPECT_EQ(out, expect) << piece;
    destroyILZMAMemStream(s);
  }
}

TEST(Pbzx, StoredBlockThatLooksLikeXzIsCopied) {
  std::vector<uint8_t> expect;
  // The payload begins with the xz signature, but its two sizes are equal. The sizes decide, so
  // the bytes must come back still compressed.
  std::vector<uint8_t> xzlike = tool("xz -c", text(1000));
  const std::vector<uint8_t> c = pbzx({{xzlike, true}}, &expect);
  ILZMAMemStream* s = createILZMAMemStream(c.data(), c.size());
  std::vector<uint8_t> out;
  EXPECT_EQ(read_all(s, 4096, &out), static_cast<int64_t>(xzlike.size()));
  EXPECT_EQ(out, xzlike);
  destroyILZMAMemStream(s);
}

TEST(Pbzx, PlainXzAndEmptyContainers) {
  const std::vector<uint8_t> raw = text(300000, 9);
  // The second command splits the 300000 bytes into five blocks inside one xz stream.
  for (const char* cmd : {"xz -c", "xz -T4 --block-size=65536 -c", "xz --format=lzma -c"}) {
    const std::vector<uint8_t> x = tool(cmd, raw);
    ILZMAMemStream* s = createILZMAMemStream(x.data(), x.size());
    ASSERT_NE(s, nullptr) << cmd;
    std::vector<uint8_t> out;
    EXPECT_EQ(read_all(s, 10000, &out), static_cast<int64_t>(raw.size())) << cmd;
    EXPECT_EQ(out, raw) << cmd;
    destroyILZMAMemStream(s);
  }
  // The smallest valid container: 12 bytes and no blocks, which reads as an immediate end. One
  // byte less is refused, as is any range under 6 bytes.
  std::vector<uint8_t> empty = {'p', 'b', 'z', 'x'};
  put_be64(&empty, 0);
  ILZMAMemStream* s = createILZMAMemStream(empty.data(), empty.size());
  ASSERT_NE(s, nullptr);
  uint8_t b[8];
  EXPECT_EQ(ILZMAMemStreamRead(s, b, 8), 0);
  destroyILZMAMemStream(s);
  EXPECT_EQ(createILZMAMemStream(empty.data(), 11), nullptr);
  EXPECT_EQ(createILZMAMemStream(empty.data(), 5), nullptr);
}

TEST(Pbzx, BadInputFailsInBoundedTime) {
  std::vector<uint8_t> expect;
  const std::vector<uint8_t> good = pbzx({{text(50000, 4), false}, {text(100, 5), true}}, &expect);
  // What remains after the 12-byte container header, two 16-byte block headers and the 100 stored
  // bytes is the compressed size of the first block.
  const size_t first_payload = good.size() - 12 - 16 - 16 - 100;
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    const char* message;
  };
  std::vector<Row> rows;
  for (size_t k = 1; k <= 15; ++k) {  // k bytes where the next block header belongs
    std::vector<uint8_t> v(good.begin(), good.begin() + 12 + 16 + first_payload);
    v.insert(v.end(), good.begin() + 12 + 16 + first_payload,
             good.begin() + 12 + 16 + first_payload + k);
    rows.push_back({"partial header", v, "invalid block header"});
  }
  {
    // Keeps the container header and the raw size, then claims a payload of 1 << 30 bytes with
    // nothing behind it.
    std::vector<uint8_t> v(good.begin(), good.begin() + 12 + 8);
    put_be64(&v, 1u << 30);
    rows.push_back({"payload beyond the range", v, "block payload size invalid"});
  }
  {  // an xz payload cut short, with its sizes adjusted to the shorter payload
    std::vector<uint8_t> v(good.begin(), good.begin() + 12);
    put_be64(&v, 50000);
    // Offset 28 is where the first payload starts (12 + 16). Dropping 20 bytes removes the xz
    // footer and the end of the index, so the data itself decodes and the missing end of the
    // stream is what must be noticed.
    put_be64(&v, first_payload - 20);
    v.insert(v.end(), good.begin() + 28, good.begin() + 28 + first_payload - 20);
    rows.push_back({"cut xz payload", v, "truncated compressed block"});
  }
  {  // bytes after the block's xz stream
    std::vector<uint8_t> v(good.begin(), good.begin() + 12);
    put_be64(&v, 50000);
    // The three zeros are counted in the payload size, so they are left over in this block and
    // must not be taken for the start of another header.
    put_be64(&v, first_payload + 3);
    v.insert(v.end(), good.begin() + 28, good.begin() + 28 + first_payload);
    v.push_back(0);
    v.push_back(0);
    v.push_back(0);
    rows.push_back({"bytes after the xz stream", v, "truncated compressed block"});
  }
  {  // not xz at all in a compressed block
    std::vector<uint8_t> v(good.begin(), good.begin() + 12);
    // The sizes differ (500 and 100), which sends the bytes to the decoder instead of the copy
    // path.
    put_be64(&v, 500);
    put_be64(&v, 100);
    v.insert(v.end(), 100, 0x41);
    rows.push_back({"garbage payload", v, "lzma_code"});
  }
  for (const Row& r : rows) {
    ILZMAMemStream* s = createILZMAMemStream(r.data.data(), r.data.size());
    ASSERT_NE(s, nullptr) << r.name;
    std::vector<uint8_t> out;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_all(s, 4096, &out), -1) << r.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.message), std::string::npos) << r.name << ": " << err;
    destroyILZMAMemStream(s);
  }
  // A truncated plain xz stream.
  const std::vector<uint8_t> x = tool("xz -c", text(200000, 6));
  // 6 bytes is the least that creation accepts. Cutting a single byte leaves all the data
  // decodable with an incomplete footer, which must still end in -1.
  for (size_t cut : {size_t(6), size_t(40), x.size() / 2, x.size() - 1}) {
    ILZMAMemStream* s = createILZMAMemStream(x.data(), cut);
    if (!s) continue;
    std::vector<uint8_t> out;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_all(s, 65536, &out), -1) << cut;
    ::testing::internal::GetCapturedStderr();
    destroyILZMAMemStream(s);
  }
}

}  // namespace
