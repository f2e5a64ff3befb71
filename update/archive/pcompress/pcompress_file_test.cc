// ParallelCompressionFile: the mode table, random reads against the input, cache use, seeks
// and damaged files.
#include "update/archive/pcompress/pcompress_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "update/archive/codec/test_corpus.h"
#include "update/archive/pcompress/pcompress_test_util.h"

namespace {

using namespace orv_pbz_test;

// Gives each test its own temporary file. Tests fill it through the library with write_file or
// with prepared bytes through put, each replacing the previous contents.
class PbzFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the generated name into this array, so it cannot be a pointer to a literal.
    char t[] = "/tmp/pbz_file.XXXXXX";
    int fd = mkstemp(t);
    ASSERT_GE(fd, 0);
    // Only the name is needed; the helpers and the library open the file again by path.
    close(fd);
    path_ = t;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::vector<uint8_t> contents() const {
    std::ifstream f(path_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  void put(const std::vector<uint8_t>& v) const {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
  }
  // Writes in pieces of 100000 bytes, which do not line up with block sizes such as 65536, so
  // blocks have to be assembled across calls. Success includes the result of Close, where a
  // failure of the encoder shows up.
  bool write_file(const std::string& mode, const std::vector<uint8_t>& in) const {
    ParallelCompressionFile* f = ParallelCompressionFileOpen(path_.c_str(), mode.c_str());
    if (!f) return false;
    for (size_t off = 0; off < in.size(); off += 100000) {
      const size_t n = std::min<size_t>(100000, in.size() - off);
      if (ParallelCompressionFileWrite(f, in.data() + off, n) != static_cast<int64_t>(n))
        return false;
    }
    return ParallelCompressionFileClose(f) == 0;
  }
  std::string path_;
};

// Each row must give a null handle and a message containing the given text. Matching a part is
// enough, so rows can stop early, as the one for the empty mode does before the character it
// reports.
TEST_F(PbzFile, ModeTable) {
  // rows: mode, expected message (nullptr: opens)
  const struct {
    const char* mode;
    const char* message;
  } rows[] = {
      {"r,b=1m", "a,b,t options are invalid in read mode"},
      {"r,a=lz4", "a,b,t options are invalid in read mode"},
      {"w,c=2", "c option is invalid in write mode"},
      {"r,w", "mode should specify either 'w' or 'r': r,w"},
      {"v", "mode should specify either 'w' or 'r': v"},
      {"w,a=lzfsex", "invalid character in mode: w,a=lzfsex ('x')"},
      {"", "invalid option in mode:  (was '"},
      {"w,q", "invalid option in mode: w,q (was 'q')"},
      {"w,a", "invalid option in mode: w,a (a requires an arg)"},
      {"w,a=zstd", "invalid compression algorithm in mode: w,a=zstd"},
      {"w,b=", "invalid argument for 'b' in mode: w,b="},
      {"w,t=99999999999999999999999", "invalid argument for 't' in mode"},
      {"w;v", "invalid character in mode: w;v (';')"},
  };
  for (const auto& r : rows) {
    ::testing::internal::CaptureStderr();
    ParallelCompressionFile* f = ParallelCompressionFileOpen(path_.c_str(), r.mode);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, nullptr) << r.mode;
    ParallelCompressionFileClose(f);
    EXPECT_NE(err.find(r.message), std::string::npos) << r.mode << ": " << err;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ParallelCompressionFileOpen(path_.c_str(), std::string(201, 'w').c_str()), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("invalid mode"), std::string::npos);
}

// Looks at the written header directly: byte 3 is the codec letter and bytes 4 to 11 are the
// big-endian block size.
TEST_F(PbzFile, WriteModeHeaders) {
  const std::vector<uint8_t> in = orv_codec_test::make_text(200000, 1);
  // Spaces around options and '=' are skipped, and 64k becomes 64 << 10 = 65536.
  ASSERT_TRUE(write_file(" w , a=zlib, b=64k, t=2", in));
  std::vector<uint8_t> c = contents();
  EXPECT_EQ(c[3], 'z');
  EXPECT_EQ(be64(c.data() + 4), 65536u);
  ASSERT_TRUE(write_file("w", in));
  c = contents();
  EXPECT_EQ(c[3], 'e');
  EXPECT_EQ(be64(c.data() + 4), 8388608u);
  // The m shifts 3 by 20 bits to 3145728, and the b after it changes nothing.
  ASSERT_TRUE(write_file("w,a=lz4,b=3mb", {1, 2, 3}));
  EXPECT_EQ(be64(contents().data() + 4), 3u << 20);
  ASSERT_TRUE(write_file("w,a=lz4,b=2kb,t=1", {1, 2, 3}));
  EXPECT_EQ(be64(contents().data() + 4), 2048u);
  ASSERT_TRUE(write_file("w,a=lzma,b=5000000000", {1}));  // 2^32 or more: not given
  c = contents();
  EXPECT_EQ(c[3], 'x');
  EXPECT_EQ(be64(c.data() + 4), 8388608u);
}

// Compares reads at random places with the same range of the input, for several codecs and block
// sizes. A read of up to 249999 bytes can touch five blocks of 64k, more than either cache size
// holds, so eviction in the middle of a read is covered too.
TEST_F(PbzFile, RandomReadsGiveTheInput) {
  const std::vector<uint8_t> in = orv_codec_test::make_mixed(1300000, 4);
  for (const char* wmode : {"w,a=lzfse,b=64k,t=3", "w,a=zlib,b=100000", "w,a=lz4,b=1m"}) {
    ASSERT_TRUE(write_file(wmode, in));
    for (const char* rmode : {"r,c=1", "r,c=4"}) {
      ParallelCompressionFile* f = ParallelCompressionFileOpen(path_.c_str(), rmode);
      ASSERT_NE(f, nullptr);
      // The fixed seed makes every handle see the same offsets and lengths, so a failure can be
      // repeated.
      std::mt19937 rng(5);
      std::vector<uint8_t> buf(300000);
      for (int i = 0; i < 60; ++i) {
        // Reaches up to 9 bytes past the end. Seek refuses such targets, so the offset is cut to
        // the input size below, and the read there must return 0.
        const size_t off = rng() % (in.size() + 10);
        const size_t len = rng() % 250000;
        ASSERT_EQ(ParallelCompressionFileSeek(f, static_cast<int64_t>(std::min(off, in.size())), 0),
                  static_cast<int64_t>(std::min(off, in.size())));
        const int64_t n = ParallelCompressionFileRead(f, buf.data(), len);
        const size_t expect = off >= in.size() ? 0 : std::min(len, in.size() - off);
        ASSERT_EQ(n, static_cast<int64_t>(expect)) << wmode << " " << rmode << " " << off;
        EXPECT_EQ(memcmp(buf.data(), in.data() + std::min(off, in.size()), expect), 0);
      }
      EXPECT_EQ(ParallelCompressionFileClose(f), 0);
    }
  }
}

// With one slot, the read from 65636 takes 65436 bytes from block 1, 65536 from block 2 and 100
// from block 3, which makes three loads. The position ends at 196708.
TEST_F(PbzFile, ReadOverThreeBlocksDecodesEachOnce) {
  const std::vector<uint8_t> in = orv_codec_test::make_text(5 * 65536, 2);
  ASSERT_TRUE(write_file("w,a=lz4,b=64k", in));
  ParallelCompressionFile* f = ParallelCompressionFileOpen(path_.c_str(), "r,c=1");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> buf(3 * 65536);
  ASSERT_EQ(ParallelCompressionFileSeek(f, 65536 + 100, 0), 65636);
  ASSERT_EQ(ParallelCompressionFileRead(f, buf.data(), 2 * 65536), 2 * 65536);
  EXPECT_EQ(memcmp(buf.data(), in.data() + 65636, 2 * 65536), 0);
  EXPECT_EQ(ParallelCompressionFileBlocksDecoded(f), 3u);
  // Within the cached block: no decoding.
  ASSERT_EQ(ParallelCompressionFileSeek(f, -50, 1), 65636 + 2 * 65536 - 50);
  // Position 196658 lies in block 3 (196608..262143), which is still in the only slot, so the
  // count must stay at 3.
  ASSERT_EQ(ParallelCompressionFileRead(f, buf.data(), 500), 500);
  EXPECT_EQ(ParallelCompressionFileBlocksDecoded(f), 3u);
  // Seeks: to the end reads 0, one further fails and leaves the position.
  EXPECT_EQ(ParallelCompressionFileSeek(f, 0, 2), static_cast<int64_t>(in.size()));
  EXPECT_EQ(ParallelCompressionFileRead(f, buf.data(), 10), 0);
  EXPECT_EQ(ParallelCompressionFileSeek(f, 1, 2), -1);
  EXPECT_EQ(ParallelCompressionFileSeek(f, -1, 0), -1);
  // 3 is not a known origin.
  EXPECT_EQ(ParallelCompressionFileSeek(f, 0, 3), -1);
  // A zero offset from the current position reports it, which shows that the three refused seeks
  // did not move it.
  EXPECT_EQ(ParallelCompressionFileSeek(f, 0, 1), static_cast<int64_t>(in.size()));
  EXPECT_EQ(ParallelCompressionFileWrite(f, "x", 1), -1);
  EXPECT_EQ(ParallelCompressionFileClose(f), 0);
}

// Covers a codec that the mode string cannot name, and a file whose raw size is 0.
TEST_F(PbzFile, CopyCodecAndEmptyFile) {
  const std::vector<uint8_t> in = random_bytes(100000, 3);
  put(encode(in, PCOMPRESS_CODEC_COPY, 30000, 2));
  ParallelCompressionFile* f = ParallelCompressionFileOpen(path_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> buf(200000);
  // The buffer is twice as large as the data, so the read has to stop after the last block and
  // return the short count.
  EXPECT_EQ(ParallelCompressionFileRead(f, buf.data(), buf.size()), 100000);
  EXPECT_EQ(memcmp(buf.data(), in.data(), in.size()), 0);
  ParallelCompressionFileClose(f);
  put(encode({}, PCOMPRESS_CODEC_LZ4, 4096, 1));
  // The three requested slots shrink to one because there are no blocks. The read has to return
  // before it searches the empty table.
  f = ParallelCompressionFileOpen(path_.c_str(), "r,c=3");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ParallelCompressionFileRead(f, buf.data(), 10), 0);
  EXPECT_EQ(ParallelCompressionFileSeek(f, 0, 2), 0);
  ParallelCompressionFileClose(f);
}

// Each variant is a copy of one good file with a single kind of damage. All but the damaged
// payload must be caught while opening, as only the headers are read then.
TEST_F(PbzFile, DamagedFilesFailToOpenOrRead) {
  const std::vector<uint8_t> good =
      encode(orv_codec_test::make_text(100000, 1), PCOMPRESS_CODEC_LZ4, 32768, 1);
  std::vector<uint8_t> extra = good;
  // A single byte is too short for a block header, so the scan stops before it and the end offset
  // no longer equals the file size.
  extra.push_back(0);
  std::vector<uint8_t> letter = good;
  letter[3] = 'q';
  std::vector<uint8_t> magic = good;
  magic[0] = 'q';
  std::vector<uint8_t> huge = good;
  huge[4] = 1;  // block size 2^56 + ...
  std::vector<uint8_t> raw_above = good;
  // This byte of the big-endian raw size has weight 2^16, so 0x80 makes the size at least 8388608.
  raw_above[12 + 5] = 0x80;  // raw size of block 0 above the block size
  // Leaves 10 of the 16 bytes of the first block header, which is reported in the same way as
  // trailing bytes.
  std::vector<uint8_t> cut_header(good.begin(), good.begin() + 12 + 10);
  std::vector<uint8_t> bad_payload = good;
  // Flips bytes inside the payload of block 0. The headers stay valid, so the file opens and the
  // error appears only when a read decodes the block.
  bad_payload[12 + 16 + 3] ^= 0xFF;
  bad_payload[12 + 16 + 4] ^= 0xFF;
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    const char* message;
    bool opens;
  } rows[] = {
      {"extra byte", extra, "extra bytes found in file", false},
      {"unknown letter", letter, "unsupported decoder in file header: q", false},
      {"no magic", magic, "invalid file header", false},
      {"short", {'p', 'b', 'z'}, "reading file header", false},
      {"huge block size", huge, "invalid block size in file header", false},
      {"raw size above the block size", raw_above, "invalid block header at offset 12", false},
      {"cut block header", cut_header, "extra bytes found in file", false},
      {"damaged payload", bad_payload, "error decoding compressed block 0", true},
  };
  for (const auto& r : rows) {
    put(r.data);
    ::testing::internal::CaptureStderr();
    ParallelCompressionFile* f = ParallelCompressionFileOpen(path_.c_str(), "r");
    if (f) {
      std::vector<uint8_t> buf(1000);
      EXPECT_EQ(ParallelCompressionFileRead(f, buf.data(), buf.size()), -1) << r.name;
      ParallelCompressionFileClose(f);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f != nullptr, r.opens) << r.name;
    EXPECT_NE(err.find(r.message), std::string::npos) << r.name << ": " << err;
  }
  ::testing::internal::CaptureStderr();
  // A directory passes stat but is not a regular file.
  EXPECT_EQ(ParallelCompressionFileOpen("/tmp", "r"), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("must be an existing regular file"),
            std::string::npos);
}

}  // namespace
