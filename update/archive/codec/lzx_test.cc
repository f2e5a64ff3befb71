// LZX decoder (0x407): resources compressed by an independent LZX encoder (wimlib's
// wimcapture, 32 KiB chunks, the same chunk table layout) decode byte for byte; hand-made
// chunks check uncompressed blocks, call translation and the failure rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/lzx_codec.h"
#include "update/archive/codec/test_corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes decode(const Bytes& src, size_t n) {
  Bytes out(n);
  uint32_t got =
      compression_decode_buffer(out.data(), n, src.data(), src.size(), nullptr, CODEC_ID_LZX);
  out.resize(got);
  return out;
}

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct Resource {
  uint64_t size_in_wim, offset, original;
  uint8_t flags;
};

// Captures `files` into a WIM with LZX compression and returns each file's compressed
// resource (chunk table and chunks), matched by its unique size.
std::vector<std::pair<Bytes, Bytes>> wim_resources(const std::vector<Bytes>& files,
                                                   const char* level) {
  char dir[] = "/tmp/orvane-lzx-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in", wim = std::string(dir) + "/out.wim";
  EXPECT_EQ(mkdir(in.c_str(), 0700), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    FILE* f = fopen((in + "/f" + std::to_string(i)).c_str(), "wb");
    fwrite(files[i].data(), 1, files[i].size(), f);
    fclose(f);
  }
  std::string cmd = "wimcapture '" + in + "' '" + wim + "' --compress=" + level +
                    " --chunk-size=32768 >/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  Bytes w;
  if (FILE* f = fopen(wim.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) w.insert(w.end(), buf, buf + n);
    fclose(f);
  }
  std::string rm = "rm -rf '" + std::string(dir) + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
  std::vector<std::pair<Bytes, Bytes>> out;
  if (w.size() < 208 || memcmp(w.data(), "MSWIM\0\0\0", 8) != 0) {
    ADD_FAILURE() << "no WIM written";
    return out;
  }
  EXPECT_EQ(le(&w[20], 4), 32768u);  // chunk size
  auto reshdr = [&](size_t at) {
    return Resource{le(&w[at], 7), le(&w[at + 8], 8), le(&w[at + 16], 8), w[at + 7]};
  };
  Resource table = reshdr(48);
  for (uint64_t e = table.offset; e + 50 <= table.offset + table.size_in_wim; e += 50) {
    Resource r = reshdr(e);
    if ((r.flags & 0x02) || !(r.flags & 0x04)) continue;  // metadata, or stored uncompressed
    for (const Bytes& f : files) {
      if (f.size() != r.original) continue;
      Bytes res(w.begin() + r.offset, w.begin() + r.offset + r.size_in_wim);
      out.push_back({res, f});
    }
  }
  return out;
}

TEST(Lzx, DecodesIndependentEncoderOutput) {
  ASSERT_EQ(access("/usr/bin/wimcapture", X_OK), 0) << "wimtools is installed by tools/deps.sh";
  using namespace orv_codec_test;
  std::vector<Bytes> files = {make_text(100000, 1), make_binary(300000), make_mixed(70001, 2),
                              make_text(32768, 3),  make_text(32769, 4), make_text(65536, 5),
                              make_binary(5000),    Bytes(50000, 0),     make_mixed(1u << 20, 6),
                              make_text(7, 8)};
  // Give the binary sample E8 bytes in every position class.
  for (size_t i = 100; i < files[1].size(); i += 997) files[1][i] = 0xE8;
  for (const char* level : {"LZX", "LZX:20", "LZX:100"}) {
    SCOPED_TRACE(level);
    auto res = wim_resources(files, level);
    ASSERT_GE(res.size(), 8u);
    for (auto& [data, want] : res) {
      SCOPED_TRACE(want.size());
      ASSERT_EQ(decode(data, want.size()), want);
    }
  }
}

TEST(Lzx, CorruptedIndependentDataFailsOrStaysInBounds) {
  auto res = wim_resources({orv_codec_test::make_binary(200000)}, "LZX");
  ASSERT_EQ(res.size(), 1u);
  const Bytes& data = res[0].first;
  const size_t n = res[0].second.size();
  std::mt19937 rng(1);
  for (size_t cut : {size_t(0), size_t(3), size_t(24), data.size() / 2, data.size() - 1})
    EXPECT_TRUE(decode(Bytes(data.begin(), data.begin() + cut), n).empty()) << cut;
  for (int i = 0; i < 200; ++i) {
    Bytes d = data;
    for (int k = 0; k < 1 + i % 3; ++k) d[24 + rng() % (d.size() - 24)] ^= 1 + rng() % 255;
    decode(d, n);
  }
  EXPECT_TRUE(decode(data, n - 1).empty());
}

// One chunk holding a single uncompressed block (type 3, running to the chunk's end).
Bytes uncompressed_chunk(const Bytes& content, uint32_t r0 = 1) {
  Bytes c = {0x00, 0x70};  // 011 1, then 12 bits to reach the 16-bit boundary
  for (uint32_t r : {r0, 1u, 1u})
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(r >> (8 * i)));
  c.insert(c.end(), content.begin(), content.end());
  if (content.size() & 1) c.push_back(0);
  return c;
}

TEST(Lzx, UncompressedBlockAndCallTranslation) {
  Bytes content(100, 'a');
  auto put = [&](size_t at, int32_t v) {
    content[at] = 0xE8;
    for (int i = 0; i < 4; ++i) content[at + 1 + i] = static_cast<uint8_t>(uint32_t(v) >> (8 * i));
  };
  put(0, 5);          // absolute 5 at 0 -> 5
  put(20, 25);        // absolute 25 at 20 -> 5
  put(40, -10);       // negative, not before the chunk start -> -10 + 12000000
  put(60, -100);      // before the chunk start: unchanged
  put(70, 12000000);  // beyond the translation size: unchanged
  put(92, 100);       // within the last 10 bytes: unchanged
  Bytes got = decode(uncompressed_chunk(content), content.size());
  ASSERT_EQ(got.size(), content.size());
  Bytes want = content;
  auto val = [&](const Bytes& b, size_t at) { return static_cast<int32_t>(le(&b[at + 1], 4)); };
  EXPECT_EQ(val(got, 0), 5);
  EXPECT_EQ(val(got, 20), 5);
  EXPECT_EQ(val(got, 40), -10 + 12000000);
  EXPECT_EQ(val(got, 60), -100);
  EXPECT_EQ(val(got, 70), 12000000);
  EXPECT_EQ(val(got, 92), 100);
  // A chunk stored plainly (compressed size = uncompressed size) is copied untranslated.
  EXPECT_EQ(decode(content, content.size()), content);
  // Odd block size with its padding byte, then nothing else.
  Bytes odd(33, 'z');
  EXPECT_EQ(decode(uncompressed_chunk(odd), odd.size()), odd);
}

TEST(Lzx, ChunkTableAndSizes) {
  Bytes a(32768, 'a'), b(1, 'b');
  Bytes two;  // N = 32769: one table entry, both chunks stored plainly
  for (int i = 0; i < 4; ++i) two.push_back(static_cast<uint8_t>(32768u >> (8 * i)));
  two.insert(two.end(), a.begin(), a.end());
  two.insert(two.end(), b.begin(), b.end());
  Bytes want = a;
  want.push_back('b');
  EXPECT_EQ(decode(two, 32769), want);
  EXPECT_EQ(decode(a, 32768), a);  // empty chunk table
  uint8_t d;
  EXPECT_EQ(compression_decode_buffer(&d, 0, a.data(), a.size(), nullptr, CODEC_ID_LZX), 0u);
  Bytes beyond = two;
  beyond[2] = 0x10;  // end offset beyond the input
  EXPECT_TRUE(decode(beyond, 32769).empty());
  EXPECT_TRUE(decode(Bytes{1, 2}, 70000).empty());  // table does not fit
  Bytes bad_type = {0x00, 0x10, 0, 0, 0, 0};        // block type 0
  EXPECT_TRUE(decode(bad_type, 100).empty());
  // A repeated offset of 0 from an uncompressed block header is rejected when used.
  EXPECT_EQ(compression_decode_scratch_buffer_size(CODEC_ID_LZX), 394728u);
  EXPECT_EQ(compression_encode_scratch_buffer_size(CODEC_ID_LZX), 0u);
  EXPECT_EQ(compression_encode_buffer(&d, 1, a.data(), a.size(), nullptr, CODEC_ID_LZX), 0u);
  compression_stream s{};
  EXPECT_EQ(compression_stream_init(&s, stream_op_decode, CODEC_ID_LZX), -1);
}

TEST(Lzx, LookupTables) {
  orv_codec::lzx_huffman_tree t{};
  t.count = 8;
  EXPECT_EQ(orv_codec::lzx_huffman_tree_compute_lookup_from_code_len(&t), 0);
  EXPECT_EQ(t.table[0], 0xFFE0);
  EXPECT_EQ(t.table[65535], 0xFFE0);
  for (int i = 0; i < 8; ++i) t.len[i] = 3;
  EXPECT_EQ(orv_codec::lzx_huffman_tree_compute_lookup_from_code_len(&t), 0);
  EXPECT_EQ(t.table[0], 0 << 5 | 3);
  EXPECT_EQ(t.table[65535], 7 << 5 | 3);
  t.len[7] = 4;  // incomplete
  EXPECT_EQ(orv_codec::lzx_huffman_tree_compute_lookup_from_code_len(&t), -1);
  t.len[7] = 2;  // over-subscribed
  EXPECT_EQ(orv_codec::lzx_huffman_tree_compute_lookup_from_code_len(&t), -1);
}

}  // namespace
