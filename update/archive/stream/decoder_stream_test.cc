// History stream rows, and the single-thread decoder over the output of xz(1), bzip2(1),
// gzip(1), pigz(1) and zlib itself ("pbz" input is tested with the engine, in pcompress/).
#include "update/archive/stream/decoder_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "update/archive/stream/test_tools.h"

namespace {

using orv_stream_test::text;
using orv_stream_test::tool;

// A source over bytes in memory for the streams under test. `piece` caps what one call returns
// (SIZE_MAX means no cap), so a test can force short reads, and `pulled` totals the bytes handed
// out.
struct Src {
  std::vector<uint8_t> data;
  size_t pos = 0;
  size_t piece = SIZE_MAX;
  uint64_t pulled = 0;
};
int64_t src_read(void* o, void* buf, uint64_t n) {
  Src* s = static_cast<Src*>(o);
  // The smallest of the request, the cap and the bytes left, so a drained source returns 0, which
  // the streams take as the end. It never reports an error.
  size_t k = std::min<size_t>({static_cast<size_t>(n), s->piece, s->data.size() - s->pos});
  // An empty vector may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (k) memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  s->pulled += k;
  return static_cast<int64_t>(k);
}

// Byte i holds i modulo 256, so the expected value of a byte follows from its offset alone.
std::vector<uint8_t> iota(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(HistoryStream, WindowRows) {
  Src src{iota(100)};
  // The rows share this stream, so their order matters. After {5, 16} the source stands at 21 and
  // the 16-byte window starts at 5, which is why {10, 3} still works. {30, 10} moves the source to
  // 40 and the window start to 24: {24, 16} is then the oldest readable range, and offsets 0 and
  // 23 fail.
  IHistoryStream* h = createIHistoryStream(src_read, &src, 16);
  // rows: offset, count, expected result (-1 fails)
  const struct {
    uint64_t offset, count;
    int64_t result;
  } rows[] = {
      {0, 10, 10},  {5, 16, 16}, {10, 3, 3},  {30, 10, 10},  // forward, then a jump past N
      {24, 16, 16}, {0, 1, -1},  {23, 1, -1}, {95, 20, 5},  {120, 4, 0},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> out(r.count);
    ::testing::internal::CaptureStderr();
    const int64_t got = IHistoryStreamPRead(h, out.data(), r.count, r.offset);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // {95, 20} meets the end of the 100 bytes and yields the 5 that exist. {120, 4} starts past
    // the end and yields 0, not a failure.
    EXPECT_EQ(got, r.result) << r.offset << "+" << r.count;
    for (int64_t i = 0; i < got; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(r.offset + i));
    if (r.result < 0 && r.offset == 0) {
      EXPECT_NE(err.find("history stream access out of range, requested 0, available 24"),
                std::string::npos)
          << err;
    }
  }
  destroyIHistoryStream(h);
}

// A window far larger than memory costs only what was read; the ring grows across its first
// allocation and then wraps at the full window like a small one.
TEST(HistoryStream, GrowsWithTheBytesRead) {
  Src small{iota(1000)};
  // A window of 2^62 bytes could not be allocated up front, so a non-null result here already
  // shows that creation does not reserve it.
  IHistoryStream* h = createIHistoryStream(src_read, &small, uint64_t(1) << 62);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> out(1000);
  EXPECT_EQ(IHistoryStreamPRead(h, out.data(), 1000, 0), 1000);
  EXPECT_EQ(out, iota(1000));
  destroyIHistoryStream(h);

  std::vector<uint8_t> data(300000);
  // The i / 256 term makes bytes 256 apart differ by one. With a plain repeating count, a ring
  // position wrong by 256 would go unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  Src src{data};
  // Each 70000-byte read needs more than one pull when its bytes are new, since the source gives
  // at most 50000 at a time.
  src.piece = 50000;
  const uint64_t window = 200000;  // above the first allocation, below the data
  h = createIHistoryStream(src_read, &src, window);
  std::vector<uint8_t> buf(70000);
  // The offsets mix new data with steps back. The read at 229000 takes the source to 299000, so
  // the window of 200000 then starts at 99000: 100000 is still readable, while 98999 below is one
  // byte too old.
  for (uint64_t off : {uint64_t(0), uint64_t(60000), uint64_t(10000), uint64_t(130000),
                       uint64_t(229000), uint64_t(100000)}) {
    ASSERT_EQ(IHistoryStreamPRead(h, buf.data(), buf.size(), off), 70000) << off;
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + off, buf.size())) << off;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(IHistoryStreamPRead(h, buf.data(), 10, 98999), -1);  // fell out of the window
  ::testing::internal::GetCapturedStderr();
  destroyIHistoryStream(h);
}

TEST(HistoryStream, ShortSourceAndMinimalPulls) {
  Src src{iota(7)};
  IHistoryStream* h = createIHistoryStream(src_read, &src, 16);
  uint8_t b[10];
  EXPECT_EQ(IHistoryStreamPRead(h, b, 10, 0), 7);
  // Looking for offset 20 runs the 7-byte source dry. The result is 0, as for a read at the end.
  EXPECT_EQ(IHistoryStreamPRead(h, b, 10, 20), 0);
  EXPECT_EQ(IHistoryStreamPRead(h, b, 0, 0), 0);
  destroyIHistoryStream(h);
  Src big{iota(100)};
  h = createIHistoryStream(src_read, &big, 16);
  EXPECT_EQ(IHistoryStreamPRead(h, b, 3, 0), 3);
  EXPECT_EQ(big.pulled, 3u);  // only what the request needs
  destroyIHistoryStream(h);
}

// Decodes `in` with the single-thread decoder, reading in pieces of `piece`.
int64_t decode(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, size_t piece = 50000,
               size_t src_piece = SIZE_MAX, std::string* err = nullptr) {
  // `src` is declared outside the block that uses the decoder because the decoder pulls from it
  // through a pointer until it is destroyed.
  Src src{in, 0, src_piece};
  ::testing::internal::CaptureStderr();
  ISingleThreadDecoderStream* s = createISingleThreadDecoderStream(src_read, &src, 4096);
  // Stays -1 unless a read returns 0, so a failed creation, a failed read and an exhausted guard
  // look the same to the caller. Bytes decoded before a failure remain in `out`.
  int64_t result = -1;
  if (s) {
    std::vector<uint8_t> buf(piece);
    // The bound turns a decoder that keeps returning data without end into a test failure instead
    // of a hang.
    for (int guard = 0; guard < 1000000; ++guard) {
      const int64_t r = ISingleThreadDecoderStreamRead(s, buf.data(), piece);
      if (r < 0) break;
      if (r == 0) {
        result = static_cast<int64_t>(out->size());
        // The end must be stable: a further read after the first 0 has to return 0 again, not an
        // error or more data.
        EXPECT_EQ(ISingleThreadDecoderStreamRead(s, buf.data(), piece), 0);
        break;
      }
      out->insert(out->end(), buf.begin(), buf.begin() + r);
    }
    destroyISingleThreadDecoderStream(s);
  }
  // Fetched after the decoder is gone, so `err` covers messages from creation, reading and
  // destruction alike. The capture has to be closed on each path, since the next call opens a new
  // one.
  const std::string e = ::testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return result;
}

TEST(SingleThreadDecoder, StandardToolsOutput) {
  const std::vector<uint8_t> raw = text(400000, 3);
  std::vector<std::string> cmds = {"xz -c",
                                   "xz -T4 --block-size=100000 -c",
                                   "xz --check=none -c",
                                   "gzip -c",
                                   "gzip -9 -n -c",
                                   "pigz -c",
                                   "pigz -p 4 -b 128 -c"};
  // The level is the digit in the "BZh" header and sets the block size in units of 100000 bytes,
  // so the 400000 bytes span several blocks at level 1 and fit in one at level 9.
  for (int level = 1; level <= 9; ++level) cmds.push_back("bzip2 -c -" + std::to_string(level));
  for (const std::string& cmd : cmds) {
    const std::vector<uint8_t> c = tool(cmd, raw);
    ASSERT_FALSE(c.empty()) << cmd;
    // A read of 1000 stops in the middle of blocks, while one of 1 << 20 exceeds the whole output,
    // so a single call has to cross every block and reach the end.
    for (size_t piece : {size_t(1000), size_t(1 << 20)}) {
      std::vector<uint8_t> out;
      // The source gives at most 777 bytes per pull against a 4096-byte buffer, so headers and
      // blocks are split at arbitrary places.
      EXPECT_EQ(decode(c, &out, piece, 777), static_cast<int64_t>(raw.size())) << cmd;
      EXPECT_TRUE(out == raw) << cmd << " " << piece;
    }
  }
}

std::vector<uint8_t> zlib_data(const std::vector<uint8_t>& raw, int level) {
  // compressBound is the worst case for this size, so compress2 cannot run out of room. `n` goes
  // in as the capacity and comes back as the length used.
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), level), Z_OK);
  out.resize(n);
  return out;
}

TEST(SingleThreadDecoder, ZlibAtEveryLevel) {
  const std::vector<uint8_t> raw = text(200000, 8);
  // The level also changes the second header byte: level 0 gives 0x78 0x01 and level 6 gives 0x78
  // 0x9C, both multiples of 31 as a 16-bit number. Level 0 also covers stored deflate blocks.
  for (int level = 0; level <= 9; ++level) {
    std::vector<uint8_t> out;
    EXPECT_EQ(decode(zlib_data(raw, level), &out), static_cast<int64_t>(raw.size())) << level;
    EXPECT_TRUE(out == raw) << level;
  }
}

// A gzip member with the given optional header fields around zlib's raw deflate data.
std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& raw, const std::string* name,
                                 const std::string* comment, const std::vector<uint8_t>* extra,
                                 bool hcrc) {
  // The ten fixed header bytes. v[3] is the flag byte, to which each optional field below adds its
  // bit. The fields must be appended in the order used here, because the format fixes it and a
  // reader has no other way to tell them apart.
  std::vector<uint8_t> v = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  if (extra) {
    v[3] |= 4;
    // The length is little-endian: 3000 is 0x0BB8 and goes out as B8 0B.
    v.push_back(static_cast<uint8_t>(extra->size()));
    v.push_back(static_cast<uint8_t>(extra->size() >> 8));
    v.insert(v.end(), extra->begin(), extra->end());
  }
  if (name) {
    v[3] |= 8;
    v.insert(v.end(), name->begin(), name->end());
    v.push_back(0);
  }
  if (comment) {
    v[3] |= 16;
    v.insert(v.end(), comment->begin(), comment->end());
    v.push_back(0);
  }
  if (hcrc) {
    // The flag must be set before the CRC is taken, because the CRC covers all header bytes so
    // far, the flag byte included. Its low 16 bits are stored.
    v[3] |= 2;
    const uLong c = crc32(0, v.data(), static_cast<uInt>(v.size()));
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
  z_stream z = {};
  // Negative window bits ask zlib for bare deflate data, without the zlib header and trailer, as
  // the gzip framing is written by hand here.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With deflateBound bytes of room, the single Z_FINISH call below can complete the stream.
  std::vector<uint8_t> d(deflateBound(&z, raw.size()));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = d.data();
  z.avail_out = static_cast<uInt>(d.size());
  deflate(&z, Z_FINISH);
  d.resize(z.total_out);
  deflateEnd(&z);
  v.insert(v.end(), d.begin(), d.end());
  const uLong crc = crc32(0, raw.data(), static_cast<uInt>(raw.size()));
  // The trailer is the CRC-32 of the uncompressed data, then its length, both little-endian: 30000
  // is 0x7530 and goes out as 30 75 00 00.
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(raw.size() >> (8 * i)));
  return v;
}

TEST(SingleThreadDecoder, GzipHeaderFields) {
  const std::vector<uint8_t> raw = text(30000, 5);
  const std::string name = "file.txt", empty = "", comment = "made by a test";
  const std::vector<uint8_t> extra = {'A', 'B', 4, 0, 1, 2, 3, 4};
  const std::vector<uint8_t> long_extra(3000, 'x');
  // A null pointer leaves a field out, while a pointer to an empty string sets its flag and writes
  // just the terminating zero.
  struct Row {
    const std::string* n;
    const std::string* c;
    const std::vector<uint8_t>* x;
    bool hcrc;
  } rows[] = {{&name, nullptr, nullptr, false},    {&empty, nullptr, nullptr, false},
              {&name, &comment, nullptr, false},   {nullptr, nullptr, &extra, false},
              {&name, &comment, &extra, true},     {nullptr, nullptr, nullptr, true},
              {nullptr, &empty, &long_extra, true}};
  for (const Row& r : rows) {
    std::vector<uint8_t> out;
    EXPECT_EQ(decode(gzip_member(raw, r.n, r.c, r.x, r.hcrc), &out),
              static_cast<int64_t>(raw.size()));
    EXPECT_TRUE(out == raw);
  }
}

// Every member of a multi-member gzip, multi-stream bzip2 and concatenated xz input is
// decoded, as the tools themselves decode it (their output is the oracle); a damaged gzip
// member or xz block fails instead of handing back wrong bytes.
TEST(SingleThreadDecoder, EveryMemberDecodedAndChecked) {
  const std::vector<uint8_t> a = text(200000, 21), b = text(70000, 22), c = text(1000, 23);
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  const std::vector<uint8_t> pad4(4, 0), zeros(1000, 0);
  const struct {
    const char* enc;
    const char* dec;
  } tools[] = {{"gzip -c", "gzip -dc"},
               {"bzip2 -c", "bzip2 -dc"},
               {"xz -c", "xz -dc"},
               {"xz -c --check=sha256", "xz -dc"}};
  for (const auto& t : tools) {
    SCOPED_TRACE(t.enc);
    const std::vector<uint8_t> ca = tool(t.enc, a), cb = tool(t.enc, b), cc = tool(t.enc, c);
    std::vector<uint8_t> joined = cat({ca, cb, cc});
    // Padding between xz streams has to be a multiple of four bytes, hence the four zeros. They
    // are used for xz alone.
    if (std::string(t.enc).rfind("xz", 0) == 0) joined = cat({ca, pad4, cb, cc});
    const std::vector<uint8_t> want = tool(t.dec, joined);
    ASSERT_EQ(want, cat({a, b, c})) << "the tool reads every member";
    for (size_t piece : {size_t(999), size_t(1 << 20)}) {
      std::vector<uint8_t> out;
      EXPECT_EQ(decode(joined, &out, piece, 777), static_cast<int64_t>(want.size()));
      EXPECT_TRUE(out == want) << "got " << out.size() << " of " << want.size() << " bytes";
    }
  }
  const std::vector<uint8_t> gz = cat({tool("gzip -c", a), tool("gzip -c", b)});
  // The size of the first member is also the offset at which the second starts. Counting back from
  // it, the first member's CRC-32 takes bytes -8 to -5 and its size bytes -4 to -1.
  const size_t second = tool("gzip -c", a).size();
  struct Damage {
    const char* what;
    std::vector<uint8_t> data;
    const char* message;  // null: only the failure is checked
  };
  // Flipping one bit always changes the byte, whatever it held.
  auto flip = [](std::vector<uint8_t> v, size_t at) {
    v[at] ^= 0x20;
    return v;
  };
  std::vector<Damage> rows = {
      {"a deflate byte of the first member", flip(gz, second / 2), nullptr},
      {"the first member's CRC-32", flip(gz, second - 8), "gzip CRC-32 mismatch"},
      {"the first member's size", flip(gz, second - 3), "gzip size mismatch"},
      {"the last member's CRC-32", flip(gz, gz.size() - 6), "gzip CRC-32 mismatch"},
      {"the last member's size", flip(gz, gz.size() - 1), "gzip size mismatch"},
      {"a cut in the last trailer", std::vector<uint8_t>(gz.begin(), gz.end() - 3), nullptr},
  };
  // An xz block's CRC-64 (the 8 bytes before the index of a one-block stream): the index
  // and footer of "xz -c" take 12 + 12 bytes after it here (one record).
  const std::vector<uint8_t> xa = tool("xz -c", a);
  rows.push_back({"an xz block check", flip(xa, xa.size() - 24 - 8 - 1), "decoding lzma payload"});
  rows.push_back({"a second xz stream's data", flip(cat({xa, tool("xz -c", b)}), xa.size() + 200),
                  "decoding lzma payload"});
  rows.push_back(
      {"a second bzip2 stream's data",
       flip(cat({tool("bzip2 -c", a), tool("bzip2 -c", b)}), tool("bzip2 -c", a).size() + 100),
       "decoding bzip2 payload"});
  for (const Damage& r : rows) {
    std::vector<uint8_t> out;
    std::string err;
    // Reads before the damage may already have returned good data, and the final result must still
    // be a failure.
    EXPECT_EQ(decode(r.data, &out, 65536, 1000, &err), -1) << r.what;
    // A changed deflate byte may break the decoding itself or merely produce wrong data that the
    // CRC catches, so no fixed message can be expected for it.
    if (r.message) {
      EXPECT_NE(err.find(r.message), std::string::npos) << r.what << ": " << err;
    }
  }
  // After the last gzip member: zeros end the stream quietly, other bytes with a warning.
  for (const auto& tail : {zeros, std::vector<uint8_t>{'j', 'u', 'n', 'k', 0, 1}}) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_EQ(decode(cat({gz, tail}), &out, 65536, 1000, &err),
              static_cast<int64_t>(a.size() + b.size()));
    // The decoded size is the same for both tails. What differs is the warning, expected just when
    // the first byte after the last member is not zero.
    EXPECT_EQ(err.find("trailing garbage") != std::string::npos, tail[0] != 0) << err;
  }
  // The zlib form's Adler-32 trailer is not checked.
  std::vector<uint8_t> z = zlib_data(a, 6);
  // The last byte belongs to the Adler-32 trailer, so the deflate data stays intact.
  z.back() ^= 1;
  std::vector<uint8_t> out;
  EXPECT_EQ(decode(z, &out), static_cast<int64_t>(a.size()));
  EXPECT_TRUE(out == a);
}

TEST(SingleThreadDecoder, BadInputFailsClearly) {
  const std::vector<uint8_t> raw = text(300000, 11);
  // The extra field claims 0x7FFF (32767) bytes and 3 follow. At 15 bytes in all, the input gets
  // past the 12-byte identification and fails in the header parser.
  std::vector<uint8_t> fextra = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 3, 0xFF, 0x7F, 1, 2, 3};
  std::vector<uint8_t> bzh0 = {'B', 'Z', 'h', '0', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Just 10 bytes, fewer than identification needs, so the message is the one for short input, not
  // the one for a gzip header.
  std::vector<uint8_t> fname_at_end = {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3};
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    const char* message;
  } rows[] = {
      {"too short", {1, 2, 3}, "Couldn't read enough header bytes from compressed file"},
      {"unknown", std::vector<uint8_t>(20, 'q'), "couldn't identify compressed stream format"},
      {"BZh0", bzh0, "couldn't identify compressed stream format"},
      {"FEXTRA past the data", fextra, "parsing gzip header"},
      {"FNAME past the data", fname_at_end, "Couldn't read enough header bytes"},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_EQ(decode(r.data, &out, 4096, SIZE_MAX, &err), -1) << r.name;
    EXPECT_NE(err.find(r.message), std::string::npos) << r.name << ": " << err;
  }
  // Cut streams: every one fails, never loops, never ends as if complete.
  for (const char* cmd : {"xz -c", "bzip2 -c -9", "gzip -c"}) {
    const std::vector<uint8_t> c = tool(cmd, raw);
    // 12 bytes are just enough to identify the format. The cuts near the end matter most: 5 bytes
    // short, gzip has 3 of its 8 trailer bytes and xz part of its footer, so all data can be
    // decoded and the stream must still fail.
    for (size_t cut : {size_t(12), size_t(40), c.size() / 3, c.size() - 12, c.size() - 5}) {
      std::vector<uint8_t> cutv(c.begin(), c.begin() + cut);
      std::vector<uint8_t> out;
      std::string err;
      EXPECT_EQ(decode(cutv, &out, 65536, 1000, &err), -1) << cmd << " cut at " << cut;
    }
  }
  std::vector<uint8_t> out;
  Src src{tool("xz -c", raw)};
  // A buffer size of 0 is accepted at creation, and a read of 0 bytes returns 0.
  ISingleThreadDecoderStream* s = createISingleThreadDecoderStream(src_read, &src, 0);
  ASSERT_NE(s, nullptr);
  uint8_t b[1];
  EXPECT_EQ(ISingleThreadDecoderStreamRead(s, b, 0), 0);
  destroyISingleThreadDecoderStream(s);
}

}  // namespace
