/*
 * Checks the PNG and TGA loaders against pixels obtained by another route and against damaged
 * input built by hand. The fixture runs a script once to fill a temporary directory, and its tests
 * compare the loaded words with raw RGBA files from there. The error tables build their bytes in
 * memory with small chunk, zlib and bit writers and compare the exact code returned. A decoder
 * stops at its first fault, so the rows depend on the order of its checks too. The TGA tests split
 * the same way, with PIL supplying the reference pixels.
 */
#include "restore/daemon/display/image_load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "restore/daemon/base/log.h"
#include "restore/daemon/display/png_decode.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty vector, so callers check the size before they index
// the result.
std::vector<uint8_t> ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The corpus of the Python PNG writer, checked there against PIL where PIL agrees.
class PngCorpus : public ::testing::Test {
 public:
  // GoogleTest calls this once before the first test of the suite, so the tests share one
  // directory and must only read from it.
  static void SetUpTestSuite() {
    tolvar_set_syslog_flush_msgs(false);
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/png-corpus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string cmd = std::string("/usr/bin/python3 " ORVANE_SOURCE_DIR_PATH
                                  "/tests/support/images/pngcorpus.py ") +
                      dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string dir_;
};
std::string PngCorpus::dir_;

TEST_F(PngCorpus, EveryImageDecodesPixelEqualAndBadChecksumsDoNotMatter) {
  std::ifstream index(dir_ + "/index.txt");
  std::string name;
  unsigned w = 0, h = 0;
  int count = 0;
  // An index entry is a name, a width and a height; the loop ends when no complete entry can be
  // read.
  while (index >> name >> w >> h) {
    ++count;
    // The reference holds four bytes per pixel in the order red, green, blue, alpha.
    const std::vector<uint8_t> want = ReadFile(dir_ + "/" + name + ".rgba");
    ASSERT_EQ(want.size(), size_t(w) * h * 4) << name;
    // The second file must give the same pixels, since the decoder steps over chunk checksums
    // without comparing them.
    for (const char* suffix : {".png", "-badcrc.png"}) {
      const std::string path = dir_ + "/" + name + suffix;
      uint32_t gw = 0, gh = 0;
      uint32_t* px = nullptr;
      ASSERT_TRUE(tolvar_load_png(path.c_str(), &gw, &gh, &px)) << path;
      EXPECT_EQ(gw, w) << path;
      EXPECT_EQ(gh, h) << path;
      size_t bad = 0;
      for (size_t i = 0; i < size_t(w) * h; ++i) {
        // Rearranges the reference bytes into the loader's word: FF 00 00 80 becomes 0x80FF0000.
        const uint32_t expect = (uint32_t(want[4 * i + 3]) << 24) | (uint32_t(want[4 * i]) << 16) |
                                (uint32_t(want[4 * i + 1]) << 8) | want[4 * i + 2];
        // The increment runs only on a mismatch, so the first wrong pixel of an image is reported
        // and later ones are merely counted.
        if (px[i] != expect && bad++ == 0) {
          ADD_FAILURE() << path << " pixel " << i << " " << std::hex << px[i] << " != " << expect;
        }
      }
      free(px);
    }
  }
  // An empty or cut index would let the loop pass without testing anything, hence a minimum number
  // of images.
  EXPECT_GT(count, 30);
}

TEST_F(PngCorpus, OnePixelRgbaGivesTheDocumentedWord) {
  uint32_t w, h;
  uint32_t* px = nullptr;
  ASSERT_TRUE(tolvar_load_png((dir_ + "/c6-one.png").c_str(), &w, &h, &px));
  // Half-transparent red keeps its full red value: colour is not multiplied by alpha.
  EXPECT_EQ(px[0], 0x80FF0000u);
  free(px);
}

// ---- PNG error table -----------------------------------------------------------------

void Be32(std::string& s, uint32_t v) {
  // Starts with the high byte, so 2 becomes 00 00 00 02.
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The length field counts the data alone, while the checksum covers type and data. A chunk without
// data therefore takes 12 bytes.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string c;
  Be32(c, static_cast<uint32_t>(data.size()));
  c += type + data;
  std::string td = type + data;
  Be32(c, static_cast<uint32_t>(
              crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
  return c;
}

// The fields make 13 data bytes, so the chunk takes 25 and the next one starts at offset 33, after
// the signature. The defaults are the valid plain values; a row changes one of them to reach its
// error.
std::string Ihdr(uint32_t w, uint32_t h, int depth, int color, int comp = 0, int filt = 0,
                 int inter = 0) {
  std::string d;
  Be32(d, w);
  Be32(d, h);
  d += static_cast<char>(depth);
  d += static_cast<char>(color);
  d += static_cast<char>(comp);
  d += static_cast<char>(filt);
  d += static_cast<char>(inter);
  return Chunk("IHDR", d);
}

std::string Zlib(const std::string& raw) {
  // compressBound gives the worst-case size and compress replaces n with the size used, so the
  // string is cut to n afterwards.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(n);
  return z;
}

const std::string kSig("\x89PNG\r\n\x1a\n", 8);

// A 2 x 1 image of the given form with valid data, plus chunks before IDAT.
std::string Png(const std::string& ihdr, const std::string& before, const std::string& zdata) {
  // The argument before takes finished chunks, but zdata is bare zlib data that gets its IDAT
  // wrapping here.
  return kSig + ihdr + before + Chunk("IDAT", zdata) + Chunk("IEND", "");
}

TEST(PngErrors, TableOfCodes) {
  // These literals contain zero bytes, where a plain C string would end, so their lengths are
  // given. Here 00 is the filter byte of the line and 10 20 are its two grey samples.
  const std::string gray2 = Zlib(std::string("\x00\x10\x20", 3));
  const std::string pal8 = Zlib(std::string("\x00\x00\x05", 3));  // index 5 of a 2-entry palette
  // C0 is binary 11000000, and the leftmost pixel sits in the top bit.
  const std::string pal1 = Zlib(std::string("\x00\xC0", 2));      // indices 1, 1 of 1 entry
  const std::string plte1 = Chunk("PLTE", std::string("\x01\x02\x03", 3));
  const std::string plte2 = Chunk("PLTE", std::string(6, 'p'));
  const std::string rgb = Zlib(std::string("\x00", 1) + std::string(6, 'a'));
  struct Case {
    const char* name;
    std::string bytes;
    unsigned want;
  };
  // The zlib header 78 9d is 30877, one more than 31 × 996, and fails the check. 79 18, 88 98 and
  // 78 bb are multiples of 31, so they get past it to the tests of method, window and dictionary
  // bit. "Too little image data" needs two lines of 1 + 2 bytes, 6 in all, and supplies 3. In
  // "stored data past the end" the lengths 0003 and fffc do complement each other, but one data
  // byte follows where three are announced.
  const Case cases[] = {
      {"no input", "", 48},
      {"short", kSig + "0123456789", 27},
      {"signature", std::string("\x89PNG\r\n\x1a\x0b", 8) + Ihdr(2, 1, 8, 0) + "0123", 28},
      {"first chunk", kSig + Chunk("IHDX", std::string(13, '\0')) + "x", 29},
      {"colour type", Png(Ihdr(2, 1, 8, 5), "", gray2), 31},
      {"compression", Png(Ihdr(2, 1, 8, 0, 1), "", gray2), 32},
      {"filter method", Png(Ihdr(2, 1, 8, 0, 0, 1), "", gray2), 33},
      {"interlace", Png(Ihdr(2, 1, 8, 0, 0, 0, 2), "", gray2), 34},
      {"depth", Png(Ihdr(2, 1, 4, 2), "", gray2), 37},
      {"no IEND", kSig + Ihdr(2, 1, 8, 0) + Chunk("IDAT", gray2), 30},
      {"chunk past input", kSig + Ihdr(2, 1, 8, 0) + Chunk("IDAT", gray2).substr(0, 12), 35},
      {"chunk length 2^31", kSig + Ihdr(2, 1, 8, 0) + std::string("\x80\0\0\0IDAT", 8), 63},
      {"width 65536", Png(Ihdr(65536, 1, 8, 0), "", gray2), 63},
      {"width above the display bound", Png(Ihdr(4097, 1, 8, 0), "", gray2), 63},
      {"height 0", Png(Ihdr(2, 0, 8, 0), "", gray2), 63},
      {"unknown critical chunk", Png(Ihdr(2, 1, 8, 0), Chunk("ABCD", ""), gray2), 69},
      {"palette of 257", Png(Ihdr(2, 1, 8, 3), Chunk("PLTE", std::string(771, 'x')), pal8), 38},
      {"tRNS longer than palette",
       Png(Ihdr(2, 1, 8, 3), plte1 + Chunk("tRNS", std::string(2, 'x')), pal8), 39},
      {"grey tRNS of 3 bytes", Png(Ihdr(2, 1, 8, 0), Chunk("tRNS", "abc"), gray2), 40},
      {"rgb tRNS of 2 bytes", Png(Ihdr(2, 1, 8, 2), Chunk("tRNS", "ab"), rgb), 41},
      {"tRNS with alpha", Png(Ihdr(2, 1, 8, 6), Chunk("tRNS", "ab"), rgb), 42},
      {"8-bit index past palette", Png(Ihdr(2, 1, 8, 3), plte2, pal8), 46},
      {"1-bit index past palette", Png(Ihdr(2, 1, 1, 3), plte1, pal1), 47},
      {"filter type 5", Png(Ihdr(2, 1, 8, 0), "", Zlib(std::string("\x05\x10\x20", 3))), 36},
      {"too little image data", Png(Ihdr(2, 2, 8, 0), "", gray2), 90},
      {"one byte of zlib data", Png(Ihdr(2, 1, 8, 0), "", "\x78"), 53},
      {"zlib check", Png(Ihdr(2, 1, 8, 0), "", std::string("\x78\x9d\x03\x00", 4)), 24},
      {"zlib method", Png(Ihdr(2, 1, 8, 0), "", std::string("\x79\x18\x03\x00", 4)), 25},
      {"zlib window", Png(Ihdr(2, 1, 8, 0), "", std::string("\x88\x98\x03\x00", 4)), 25},
      {"preset dictionary", Png(Ihdr(2, 1, 8, 0), "", std::string("\x78\xbb\x03\x00", 4)), 26},
      {"block type 3", Png(Ihdr(2, 1, 8, 0), "", std::string("\x78\x9c\x07", 3)), 20},
      {"no block header", Png(Ihdr(2, 1, 8, 0), "", std::string("\x78\x9c", 2)), 52},
      {"stored length complement",
       Png(Ihdr(2, 1, 8, 0), "", std::string("\x78\x9c\x01\x03\x00\x00\x00", 7)), 21},
      {"stored data past the end",
       Png(Ihdr(2, 1, 8, 0), "", std::string("\x78\x9c\x01\x03\x00\xfc\xff\x00", 8)), 23},
      // Fixed block: literal 0 then length 3 at distance 2 with only 1 byte of output.
      {"distance before the output",
       Png(Ihdr(2, 1, 8, 0), "", std::string("\x78\x9c\x63\x00\x42\x00", 6)), 52},
  };
  for (const auto& c : cases) {
    uint8_t* out = nullptr;
    unsigned w = 0, h = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // The row without bytes passes a null pointer, the others a pointer to their data.
    EXPECT_EQ(png_decode(&out, &w, &h, c.bytes.empty() ? nullptr : in, c.bytes.size(), 1), c.want)
        << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    free(out);
  }
  // The valid form of the same image decodes.
  std::string good = Png(Ihdr(2, 1, 8, 0), Chunk("orVn", "z"), gray2);
  // The lower-case first letter of orVn marks a chunk that a decoder may skip, so it must not
  // disturb the result.
  uint8_t* out = nullptr;
  unsigned w = 0, h = 0;
  ASSERT_EQ(png_decode(&out, &w, &h, reinterpret_cast<const uint8_t*>(good.data()), good.size(), 1),
            0u);
  // With four bytes per pixel, offset 4 is the red of the second pixel, whose grey sample was
  // 0x20.
  EXPECT_EQ(out[4], 0x20);
  free(out);
}

// Deflate streams built bit by bit (least significant bit first; Huffman codes most
// significant bit first), wrapped in a zlib header, for the decompression error rows.
class Bits {
 public:
  // For header fields and extra bits: put(2, 2) writes 0, then 1. Returning the object lets a row
  // chain its calls.
  Bits& put(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bit((v >> i) & 1);
    return *this;
  }
  // For Huffman codes: code(30, 5) writes 1, 1, 1, 1, 0.
  Bits& code(uint32_t c, int n) {
    for (int i = n - 1; i >= 0; --i) bit((c >> i) & 1);
    return *this;
  }
  Bits& repeat(uint32_t c, int n, int times) {
    for (int i = 0; i < times; ++i) code(c, n);
    return *this;
  }
  // Unused bits of the last byte are zero, and no zlib checksum is appended because the decoder
  // does not look for one.
  std::string zlib() const {
    std::string z("\x78\x9c", 2);
    z.append(bytes_.begin(), bytes_.end());
    return z;
  }

 private:
  void bit(uint32_t b) {
    // Opens a new byte at each multiple of eight bits, the very first included, so back() below
    // has an element to refer to.
    if (n_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<char>(bytes_.back() | (b << (n_ % 8)));
    ++n_;
  }
  std::string bytes_;
  // Bits written so far; n_ % 8 is the place of the next bit in its byte.
  int n_ = 0;
};

// Position of each code-length symbol in the order the header lists them.
int ClPos(int sym) {
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int i = 0; i < 19; ++i) {
    if (order[i] == sym) return i;
  }
  // Reached only for a symbol outside 0 to 18.
  return -1;
}

// A dynamic block header (final, type 2) with 257 literal/length and 1 distance codes whose
// code-length code gives a 1-bit code to each of the two symbols a (code 0) and b (code 1).
Bits Dynamic(int a, int b) {
  // a must be the smaller symbol: codes of equal length are handed out in symbol order, so swapped
  // arguments would exchange the two codes.
  Bits w;
  // The two zero fields stand for the minimum counts 257 and 1, so the rows have 258 code lengths
  // to describe.
  w.put(1, 1).put(2, 2).put(0, 5).put(0, 5);
  // Lengths are listed only as far as the later of the two symbols. The field stores the count
  // less 4, so the count must reach 4; symbol 0, at position 3, sees to that in the calls below.
  // Dynamic(0, 16) gives 4 and Dynamic(0, 1) gives 18.
  const int hclen = std::max(ClPos(a), ClPos(b)) + 1;
  w.put(static_cast<uint32_t>(hclen - 4), 4);
  for (int i = 0; i < hclen; ++i) w.put(i == ClPos(a) || i == ClPos(b) ? 1 : 0, 3);
  return w;
}

// The 16 zero bits that close a row keep input available, so it meets its intended error and not
// the one for truncated data. The repeat rows overshoot the 258 lengths with 257 + 6, 256 + 10 and
// 250 + 11. In the distance row nothing has been output yet, but the code number is tested before
// the distance, so 18 comes first.
TEST(PngErrors, TableOfDecompressionCodes) {
  const std::string ihdr = Ihdr(2, 1, 8, 0);
  struct Case {
    const char* name;
    std::string z;
    unsigned want;
  };
  // Code-length symbols: "0" is the first of the pair, "1" the second.
  const Case cases[] = {
      {"input ends inside a code", Bits().put(1, 1).put(1, 2).zlib(), 10},
      {"dynamic header past the data", Bits().put(1, 1).put(2, 2).zlib(), 49},
      {"distance code 30", Bits().put(1, 1).put(1, 2).code(1, 7).code(30, 5).put(0, 16).zlib(), 18},
      {"repeat with no previous length", Dynamic(0, 16).code(1, 1).put(0, 16).zlib(), 54},
      {"symbol 16 past the lengths",
       Dynamic(0, 16).repeat(0, 1, 257).code(1, 1).put(3, 2).put(0, 16).zlib(), 13},
      {"symbol 17 past the lengths",
       Dynamic(0, 17).repeat(0, 1, 256).code(1, 1).put(7, 3).put(0, 16).zlib(), 14},
      {"symbol 18 past the lengths",
       Dynamic(0, 18).repeat(0, 1, 250).code(1, 1).put(0, 7).put(0, 16).zlib(), 15},
      // Literal 0 and end-of-block length 0: the end of a block cannot be coded.
      {"end-of-block without a code",
       Dynamic(0, 1).code(1, 1).repeat(0, 1, 256).code(0, 1).put(0, 16).zlib(), 64},
      // Three 1-bit codes are not a prefix code.
      {"over-subscribed lengths",
       Dynamic(0, 1)
           .code(1, 1)
           .code(1, 1)
           .repeat(0, 1, 254)
           .code(1, 1)
           .code(0, 1)
           .put(0, 16)
           .zlib(),
       55},
      // End-of-block alone with a 2-bit code: the codes 01, 10, 11 lead nowhere.
      {"code outside the tree",
       Dynamic(0, 2).repeat(0, 1, 256).code(1, 1).code(0, 1).code(3, 2).put(0, 16).zlib(), 11},
  };
  for (const auto& c : cases) {
    // The image needs 3 bytes and none of these streams produces one, so decoding cannot end early
    // with a full buffer.
    const std::string png = Png(ihdr, "", c.z);
    uint8_t* out = nullptr;
    unsigned w = 0, h = 0;
    EXPECT_EQ(png_decode(&out, &w, &h, reinterpret_cast<const uint8_t*>(png.data()), png.size(), 1),
              c.want)
        << c.name;
    free(out);
  }
}

// ---- TGA -----------------------------------------------------------------------------

std::vector<uint8_t> Tga(int type, int depth, int w, int h, int desc,
                         const std::vector<uint8_t>& data, int map_type = 0) {
  // Sizes are stored low byte first: width 4097 becomes 01 10. The nine zeros in the middle are
  // the colour map and origin fields.
  std::vector<uint8_t> b = {0,
                            static_cast<uint8_t>(map_type),
                            static_cast<uint8_t>(type),
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(w),
                            static_cast<uint8_t>(w >> 8),
                            static_cast<uint8_t>(h),
                            static_cast<uint8_t>(h >> 8),
                            static_cast<uint8_t>(depth),
                            static_cast<uint8_t>(desc)};
  for (uint8_t x : data) b.push_back(x);  // (insert trips a false -Warray-bounds in gcc 12)
  return b;
}

// A packet byte below 0x80 announces that value plus one literal pixels, and one from 0x80 up a
// run of the value less 127: 0x01 is two literals, 0x89 a run of ten. Pixels are stored blue,
// green, red, so 1, 2, 3 gives 0xFF030201. Descriptor 0x20 means the top row comes first. Alpha 0
// must give a zero word even though the colour bytes are not zero.
TEST(Tga, TableOfForms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int want;
    std::vector<uint32_t> pixels;  // expected, rows top to bottom
  };
  const Case cases[] = {
      {"18 bytes", std::vector<uint8_t>(18, 0), 1, {}},
      {"uncompressed type 2", Tga(2, 24, 1, 1, 0, {1, 2, 3}), 2, {}},
      {"colour-mapped run-length", Tga(9, 8, 1, 1, 0, {0x80, 1}, 1), 2, {}},
      {"16-bit", Tga(10, 16, 1, 1, 0, {0x80, 1, 2}), 2, {}},
      {"descriptor 64", Tga(10, 24, 1, 1, 64, {0x80, 1, 2, 3}), 1, {}},
      {"width 0", Tga(10, 24, 0, 1, 0, {0x80, 1, 2, 3}), 1, {}},
      {"above 4096", Tga(10, 24, 4097, 1, 0, {0x80, 1, 2, 3}), 2, {}},
      {"24-bit pixel", Tga(10, 24, 1, 1, 0x20, {0x80, 1, 2, 3}), 0, {0xFF030201}},
      {"32-bit alpha 0", Tga(10, 32, 1, 1, 0x20, {0x80, 1, 2, 3, 0}), 0, {0}},
      {"bottom row first",
       Tga(10, 24, 1, 2, 0, {0x00, 1, 0, 0, 0x00, 2, 0, 0}),
       0,
       {0xFF000002, 0xFF000001}},
      // A run of 10 that starts 4 pixels before the row end fills those 4 only; the next
      // byte is a packet header.
      {"run cut at the row end",
       Tga(10, 24, 6, 2, 0x20, {0x01, 9, 0, 0, 9, 0, 0, 0x89, 5, 0, 0, 0x85, 7, 0, 0}),
       0,
       {0xFF000009, 0xFF000009, 0xFF000005, 0xFF000005, 0xFF000005, 0xFF000005, 0xFF000007,
        0xFF000007, 0xFF000007, 0xFF000007, 0xFF000007, 0xFF000007}},
      {"data ends a row early", Tga(10, 24, 2, 2, 0x20, {0x81, 1, 2, 3}), 3, {}},
      {"data cannot fill the image", Tga(10, 32, 4000, 4000, 0x20, {0xFF, 1, 2, 3, 4}), 3, {}},
  };
  for (const auto& c : cases) {
    uint32_t w = 0, h = 0;
    uint32_t* px = nullptr;
    EXPECT_EQ(tolvar_decode_tga(c.bytes.data(), c.bytes.size(), &w, &h, &px), c.want) << c.name;
    // For the other codes px is expected to be still null, and free accepts that.
    if (c.want == 0) {
      // This has to stop the test on a mismatch, because the next line reads that many words from
      // px.
      ASSERT_EQ(size_t(w) * h, c.pixels.size()) << c.name;
      EXPECT_EQ(std::vector<uint32_t>(px, px + c.pixels.size()), c.pixels) << c.name;
    }
    free(px);
  }
}

TEST(Tga, ArtworkDecodesEqualToPil) {
  char tmpl[] = "/tmp/tga-art-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string cmd =
      std::string("/usr/bin/python3 " ORVANE_SOURCE_DIR_PATH "/tests/support/images/artwork.py ") +
      dir +
      " && /usr/bin/python3 -c \"import sys; from PIL import Image; "
      "im = Image.open(sys.argv[1]).convert('RGBA'); "
      "open(sys.argv[2], 'wb').write(im.tobytes())\" " +
      dir + "/tavixlogo-regular@2x.tga " + dir + "/logo.rgba";
  // The && in the command makes a failure of either step show up here.
  ASSERT_EQ(system(cmd.c_str()), 0);
  uint32_t w, h;
  uint32_t* px = nullptr;
  ASSERT_TRUE(tolvar_load_tga((dir + "/tavixlogo-regular@2x.tga").c_str(), &w, &h, &px));
  EXPECT_EQ(w, 86u);
  EXPECT_EQ(h, 116u);
  std::vector<uint8_t> want = ReadFile(dir + "/logo.rgba");
  ASSERT_EQ(want.size(), size_t(w) * h * 4);
  size_t mismatches = 0;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    // The loader gives 0 for a fully transparent pixel whatever its colour, so the reference
    // colour is dropped there before comparing.
    const uint32_t a = want[4 * i + 3];
    const uint32_t e = a == 0 ? 0
                              : (a << 24) | (uint32_t(want[4 * i]) << 16) |
                                    (uint32_t(want[4 * i + 1]) << 8) | want[4 * i + 2];
    mismatches += px[i] != e;
  }
  EXPECT_EQ(mismatches, 0u);
  free(px);
  // A path that does not exist and a file of the other format must both be refused.
  EXPECT_FALSE(tolvar_load_tga((dir + "/missing.tga").c_str(), &w, &h, &px));
  EXPECT_FALSE(tolvar_load_png((dir + "/tavixlogo-regular@2x.tga").c_str(), &w, &h, &px));
  fs::remove_all(dir);
}

}  // namespace
