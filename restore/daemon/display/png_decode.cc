/*
 * Decodes a PNG held in memory into a malloc'ed RGBA buffer with 8 bits per channel. Control runs
 * from the exported function into the chunk walk, which gathers header, palette, transparency and
 * compressed data; the data is then inflated, the line filters are undone and the pixels are
 * converted, pass by pass for interlaced images. The steps return 0 or an error code, and the
 * first error ends the decoding. Output size is fixed before inflating, so the inflater stops once
 * the image has its bytes. Neither chunk checksums nor the zlib checksum are compared.
 */
#include "restore/daemon/display/png_decode.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

// ---- deflate -----------------------------------------------------------------------

constexpr int kMaxBits = 15;
// The densest deflate data codes a 258-byte match in two bits, four matches to the byte: 4 × 258 =
// 1032.
constexpr size_t kMaxDeflateRatio = 1032;

// A flat lookup table: one peek of maxlen bits finds both the symbol and its true length. Real
// entries have a length of at least 1, so an entry of 0 marks bits that belong to no code.
struct Huffman {
  std::vector<uint16_t> table;  // index: next maxlen input bits; entry symbol << 4 | length
  // 0 means that no symbol has a code; the table is then empty and must not be indexed.
  int maxlen = 0;
};

// LSB-first bit reader over the compressed data with a 64-bit buffer. Bytes past the end
// read as zero but never count as available.
struct Reader {
  // Borrowed, so the caller's bytes must outlive the reader.
  const uint8_t* data;
  size_t size;
  size_t pos = 0;  // next byte to load into buf
  uint64_t buf = 0;
  int cnt = 0;  // bits in buf
  // Position of the next unread bit: loaded bytes less what is still buffered. After loading 8
  // bytes and using 3 bits, pos is 8, cnt is 61 and the result is 3.
  size_t BitPos() const { return pos * 8 - static_cast<size_t>(cnt); }
  size_t Avail() const {
    // Refilling moves pos beyond size, so the used count can pass the real end and is clamped to 0
    // left. With 3 bytes of input and a full buffer nothing is used yet, and 24 bits are reported.
    const size_t used = BitPos();
    return used >= size * 8 ? 0 : size * 8 - used;
  }
  void Refill() {
    // Up to 56 buffered bits leave room for one more whole byte in the 64.
    while (cnt <= 56) {
      const uint64_t b = pos < size ? data[pos] : 0;
      buf |= b << cnt;
      // Advances for padding bytes as well, otherwise BitPos would be wrong near the end.
      ++pos;
      cnt += 8;
    }
  }
  uint32_t Peek(int n) {
    // Does not tell real bits from padding; callers compare with Avail before they trust or
    // consume the result.
    if (cnt < n) Refill();
    return static_cast<uint32_t>(buf & ((1ull << n) - 1));
  }
  // The n bits must already be buffered, which a Peek of at least n bits ensures.
  void Skip(int n) {
    buf >>= n;
    cnt -= n;
  }
  // Reads n bits (n <= 16) when available.
  bool Read(int n, uint32_t* v) {
    // On failure nothing is consumed and *v keeps its value. Reading 0 bits succeeds and stores 0.
    if (Avail() < static_cast<size_t>(n)) return false;
    *v = Peek(n);
    Skip(n);
    return true;
  }
  // Moves to byte position p (p <= size + 1).
  void Seek(size_t p) {
    // Drops the buffered bits, so the next Peek loads from byte p.
    pos = p;
    buf = 0;
    cnt = 0;
  }
};

// Huffman codes arrive with their most significant bit first but the reader puts the first bit
// lowest, so table indexes need the code mirrored: 110 becomes 011.
uint32_t Reverse(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) r |= ((code >> i) & 1) << (len - 1 - i);
  return r;
}

// 0 or kPngErrNotPrefixCode (over-subscribed lengths).
unsigned Build(Huffman* h, const uint8_t* lengths, int count) {
  // Lengths must not exceed 15, the last index here. The callers ensure it: their values come from
  // 3-bit fields, symbols below 16 or constants.
  int bl_count[kMaxBits + 1] = {};
  h->maxlen = 0;
  for (int i = 0; i < count; ++i) {
    ++bl_count[lengths[i]];
    if (lengths[i] > h->maxlen) h->maxlen = lengths[i];
  }
  // Length 0 means an unused symbol and must not take part in the code numbering below.
  bl_count[0] = 0;
  // Counts the codes still free at each length. Three symbols of length 1 give 2 - 3 = -1, too
  // many. Leftover codes are accepted here and found only if the data uses one.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - bl_count[len];
    if (left < 0) return kPngErrNotPrefixCode;
  }
  h->table.assign(h->maxlen == 0 ? 0 : (1u << h->maxlen), 0);
  uint32_t next[kMaxBits + 2] = {};
  uint32_t code = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    // First code of each length. For lengths 2, 1, 3, 3 the starts are 0 for length 1, 10 for
    // length 2 and 110 for length 3.
    code = (code + static_cast<uint32_t>(bl_count[len - 1])) << 1;
    next[len] = code;
  }
  for (int s = 0; s < count; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    const uint32_t rev = Reverse(next[len]++, len);
    // A code shorter than maxlen owns all indexes that end in its bits: with maxlen 3, the code 10
    // is mirrored to 01 and fills entries 1 and 5.
    for (uint32_t k = rev; k < h->table.size(); k += 1u << len) {
      h->table[k] = static_cast<uint16_t>((s << 4) | len);
    }
  }
  return 0;
}

// Symbol, or -(error code).
int Decode(const Huffman& h, Reader* r) {
  if (h.maxlen == 0) return -kPngErrCodeOutsideTree;
  const uint32_t e = h.table[r->Peek(h.maxlen)];
  if (e == 0) {
    // Zero padding may have caused the miss, so with fewer than maxlen real bits left the input
    // counts as truncated.
    return r->Avail() < static_cast<size_t>(h.maxlen) ? -kPngErrCodeTruncated
                                                      : -kPngErrCodeOutsideTree;
  }
  const int len = e & 15;
  // A match can also rest on padding: five zero bits at the end of the data look like the 7-bit
  // code 0000000.
  if (r->Avail() < static_cast<size_t>(len)) return -kPngErrCodeTruncated;
  r->Skip(len);
  return static_cast<int>(e >> 4);
}

// Indexed by the length symbol less 257. Symbol 266 has index 9: base 13 and one extra bit, so
// length 13 or 14.
const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol: symbol 4 has base 5 and one extra bit, so distance 5 or 6.
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic header lists the code-length lengths; the ones it leaves out count as
// 0.
const uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Output {
  std::vector<uint8_t> bytes;  // sized to limit once; n bytes produced
  size_t n = 0;
  size_t limit = 0;  // nothing is produced beyond what the image needs
  bool full() const { return n >= limit; }
  void Put(uint8_t b) {
    // Surplus bytes are dropped without an error.
    if (n < limit) bytes[n++] = b;
  }
  // distance must lie between 1 and n, which Codes checks before the call.
  void Copy(size_t distance, size_t len) {
    uint8_t* p = bytes.data();
    const size_t end = n + len < limit ? n + len : limit;
    // Must go byte by byte: source and target overlap when distance is less than len. Distance 1
    // repeats the last byte len times, reading bytes this same loop has just written.
    for (; n < end; ++n) p[n] = p[n - distance];
  }
};

unsigned Codes(Reader* r, const Huffman& lit, const Huffman& dist, Output* out) {
  for (;;) {
    // A full image ends the block without waiting for its end code, so whatever follows is not
    // examined.
    if (out->full()) return 0;
    int sym = Decode(lit, r);
    if (sym < 0) return static_cast<unsigned>(-sym);
    if (sym < 256) {
      out->Put(static_cast<uint8_t>(sym));
      continue;
    }
    if (sym == 256) return 0;
    sym -= 257;
    // The fixed code also has symbols 286 and 287, which lie past the length tables.
    if (sym >= 29) return kPngErrCodeOutsideTree;
    uint32_t extra = 0;
    if (!r->Read(kLenExtra[sym], &extra)) return kPngErrExtraBits;
    const size_t len = kLenBase[sym] + extra;
    int d = Decode(dist, r);
    if (d < 0) return static_cast<unsigned>(-d);
    // Five-bit distance codes reach 31, but the tables end at 29.
    if (d >= 30) return kPngErrDistanceCode;
    // With no extra bits this stores 0, so the extra value of the length does not leak into the
    // distance.
    if (!r->Read(kDistExtra[d], &extra)) return kPngErrExtraBits;
    const size_t distance = kDistBase[d] + extra;
    // A match may not reach back before the first output byte.
    if (distance > out->n) return kPngErrBlockOrDistance;
    out->Copy(distance, len);
  }
}

unsigned Dynamic(Reader* r, Huffman* lit, Huffman* dist) {
  uint32_t hlit = 0, hdist = 0, hclen = 0;
  // Covers the 5 + 5 + 4 bits read next, so those results need no check.
  if (r->Avail() < 14) return kPngErrDynamicHeader;
  r->Read(5, &hlit);
  r->Read(5, &hdist);
  r->Read(4, &hclen);
  // The fields store counts less their minimum. At most 31 + 257 = 288 and 31 + 1 = 32 lengths
  // follow, which together just fit the 320 entries below.
  hlit += 257;
  hdist += 1;
  hclen += 4;
  if (r->Avail() < hclen * 3) return kPngErrDynamicHeader;
  uint8_t cl[19] = {};
  for (uint32_t i = 0; i < hclen; ++i) {
    uint32_t v = 0;
    r->Read(3, &v);
    cl[kClOrder[i]] = static_cast<uint8_t>(v);
  }
  Huffman clh;
  if (Build(&clh, cl, 19) != 0) return kPngErrNotPrefixCode;
  uint8_t lengths[320] = {};
  const uint32_t total = hlit + hdist;
  // Literal and distance lengths form one sequence, so a repeat may run from the first set into
  // the second. Each repeat is compared with total before it is written, which keeps i inside the
  // array.
  for (uint32_t i = 0; i < total;) {
    int sym = Decode(clh, r);
    if (sym < 0) return static_cast<unsigned>(-sym);
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint32_t rep = 0, extra = 0;
    uint8_t value = 0;
    if (sym == 16) {
      // Symbol 16 copies the length before it, so it cannot come first.
      if (i == 0) return kPngErrRepeatNoPrevious;
      if (!r->Read(2, &extra)) return kPngErrRepeatExtraBits;
      rep = 3 + extra;
      value = lengths[i - 1];
      if (i + rep > total) return kPngErrRepeatPrevious;
    } else if (sym == 17) {
      if (!r->Read(3, &extra)) return kPngErrRepeatExtraBits;
      rep = 3 + extra;
      if (i + rep > total) return kPngErrRepeatZeros;
    } else if (sym == 18) {
      if (!r->Read(7, &extra)) return kPngErrRepeatExtraBits;
      rep = 11 + extra;
      if (i + rep > total) return kPngErrRepeatZerosLong;
    } else {
      // The code has only 19 symbols, so Decode gives nothing above 18 here.
      return kPngErrCodeLengthSymbol;
    }
    for (uint32_t k = 0; k < rep; ++k) lengths[i++] = value;
  }
  // Without a code for symbol 256 the block could not signal its end.
  if (lengths[256] == 0) return kPngErrNoEndOfBlock;
  if (Build(lit, lengths, static_cast<int>(hlit)) != 0) return kPngErrNotPrefixCode;
  // A distance set without any codes passes, since a block of literals needs none; a match then
  // fails in Decode.
  if (Build(dist, lengths + hlit, static_cast<int>(hdist)) != 0) return kPngErrNotPrefixCode;
  return 0;
}

// Built on first use and shared by later calls.
const Huffman& FixedLit() {
  static const Huffman h = [] {
    Huffman f;
    uint8_t l[288];
    // These lengths use up the code space exactly: 24 codes of 7 bits, 152 of 8 and 112 of 9.
    // Build therefore cannot fail and its result is not checked.
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    Build(&f, l, 288);
    return f;
  }();
  return h;
}

const Huffman& FixedDist() {
  static const Huffman h = [] {
    Huffman f;
    uint8_t l[32];
    // 32 codes of 5 bits fill the code space as well.
    memset(l, 5, sizeof l);
    Build(&f, l, 32);
    return f;
  }();
  return h;
}

// Output goes on across blocks, so a match may refer to bytes of an earlier block.
unsigned Inflate(const uint8_t* in, size_t n, Output* out) {
  Reader r{in, n};
  for (;;) {
    uint32_t final = 0, type = 0;
    if (!r.Read(1, &final) || !r.Read(2, &type)) return kPngErrBlockOrDistance;
    if (type == 0) {
      // A stored block continues at the next byte boundary. BitPos is used because the reader may
      // have loaded several bytes ahead: after a 3-bit header at the start, the lengths begin at
      // byte 1.
      const size_t pos = (r.BitPos() + 7) / 8;
      if (pos + 4 > n) return kPngErrBlockOrDistance;
      const uint32_t len = in[pos] | (in[pos + 1] << 8);
      const uint32_t nlen = in[pos + 2] | (in[pos + 3] << 8);
      // The second length is the bitwise complement of the first, so the sum is 65535, as with 3
      // and 65532.
      if (len + nlen != 65535) return kPngErrStoredLength;
      if (pos + 4 + len > n) return kPngErrStoredPastData;
      for (uint32_t i = 0; i < len; ++i) out->Put(in[pos + 4 + i]);
      // The bytes were taken directly from the input, so the reader has to be moved past them.
      r.Seek(pos + 4 + len);
    } else if (type == 1) {
      unsigned e = Codes(&r, FixedLit(), FixedDist(), out);
      if (e != 0) return e;
    } else if (type == 2) {
      Huffman lit, dist;
      unsigned e = Dynamic(&r, &lit, &dist);
      if (e != 0) return e;
      e = Codes(&r, lit, dist, out);
      if (e != 0) return e;
    } else {
      return kPngErrBlockType;
    }
    if (final || out->full()) return 0;
  }
}

unsigned Zlib(const std::vector<uint8_t>& in, Output* out) {
  if (in.size() < 2) return kPngErrZlibTooShort;
  // The two header bytes read as one number must divide by 31: 78 9c is 30876 = 31 × 996.
  if ((in[0] * 256u + in[1]) % 31 != 0) return kPngErrZlibCheck;
  const unsigned method = in[0] & 15, info = (in[0] >> 4) & 15;
  // Method 8 is deflate, and info 7 stands for the largest window, 32 KiB.
  if (method != 8 || info > 7) return kPngErrZlibMethod;
  if ((in[1] >> 5) & 1) return kPngErrPresetDictionary;
  return Inflate(in.data() + 2, in.size() - 2, out);
}

// ---- PNG ---------------------------------------------------------------------------

uint32_t Be32(const uint8_t* p) {
  // The bytes are widened first because shifting a promoted int by 24 could reach its sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct Info {
  uint32_t width = 0, height = 0;
  unsigned depth = 0, color = 0, interlace = 0;
  // Red, green, blue, alpha. Only the first palette_size entries are filled in, so an index needs
  // checking before use.
  uint8_t palette[256][4];
  unsigned palette_size = 0;
  // Set when tRNS names one transparent colour; key_r, key_g and key_b hold it at the image's own
  // sample depth.
  bool key = false;
  uint16_t key_r = 0, key_g = 0, key_b = 0;
};

unsigned Channels(unsigned color) {
  switch (color) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    // Colour type 6; Decode has refused the remaining values by then.
    default:
      return 4;
  }
}

// Picks the neighbour nearest to a + b - c, with ties going to a, then b. For 10, 20 and 15 the
// estimate is 15, so c wins. The estimate can leave the byte range, hence int.
int Paeth(int a, int b, int c) {
  int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Reverses the filters of h lines of `len` bytes each (each preceded by its filter byte)
// from src into dst (h × len bytes).
unsigned Unfilter(uint8_t* dst, const uint8_t* src, size_t len, uint32_t h, size_t bpp) {
  // Starts as null on each call, so the first line of an interlace pass does not refer to the pass
  // before.
  const uint8_t* prev = nullptr;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t f = src[y * (len + 1)];
    const uint8_t* in = src + y * (len + 1) + 1;
    uint8_t* o = dst + y * len;
    if (f > 4) return kPngErrFilterType;
    // These first bytes have no left neighbour.
    const size_t lead = bpp < len ? bpp : len;
    switch (f) {
      case 0:
        memcpy(o, in, len);
        break;
      case 1:
        memcpy(o, in, lead);
        // Adds output bytes already restored, not input bytes, so the order from left to right
        // matters.
        for (size_t i = lead; i < len; ++i) o[i] = static_cast<uint8_t>(in[i] + o[i - bpp]);
        break;
      case 2:
        if (prev == nullptr) {
          memcpy(o, in, len);
        } else {
          for (size_t i = 0; i < len; ++i) o[i] = static_cast<uint8_t>(in[i] + prev[i]);
        }
        break;
      case 3:
        for (size_t i = 0; i < len; ++i) {
          const int a = i >= bpp ? o[i - bpp] : 0;
          const int b = prev != nullptr ? prev[i] : 0;
          // The sum is formed in int and does not wrap: 200 and 100 average to 150.
          o[i] = static_cast<uint8_t>(in[i] + (a + b) / 2);
        }
        break;
      default:
        if (prev == nullptr) {
          // Without a prior line the predictor is the left byte.
          memcpy(o, in, lead);
          for (size_t i = lead; i < len; ++i) o[i] = static_cast<uint8_t>(in[i] + o[i - bpp]);
        } else {
          // Left and upper-left count as 0 here, so the predictor reduces to the byte above.
          for (size_t i = 0; i < lead; ++i) o[i] = static_cast<uint8_t>(in[i] + prev[i]);
          for (size_t i = lead; i < len; ++i) {
            o[i] = static_cast<uint8_t>(in[i] + Paeth(o[i - bpp], prev[i], prev[i - bpp]));
          }
        }
        break;
    }
    prev = o;
  }
  return 0;
}

// index counts samples, not pixels. Packed samples start at the top bit: for depth 1 and byte C0,
// index 1 shifts by 6 and yields 1.
uint32_t Sample(const uint8_t* line, size_t index, unsigned depth) {
  if (depth == 8) return line[index];
  if (depth == 16) return (uint32_t(line[2 * index]) << 8) | line[2 * index + 1];
  const size_t bit = index * depth;
  return (line[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// Converts pixel x of a reduced line to RGBA8.
unsigned Convert(const Info& info, const uint8_t* line, uint32_t x, uint8_t* o) {
  const unsigned d = info.depth;
  // Keeps the high byte of 16-bit samples and stretches small ones over the full range: at depth
  // 2, sample 1 becomes 255 / 3 = 85.
  auto to8 = [&](uint32_t s) -> uint8_t {
    if (d == 16) return static_cast<uint8_t>(s >> 8);
    if (d == 8) return static_cast<uint8_t>(s);
    return static_cast<uint8_t>(s * 255 / ((1u << d) - 1));
  };
  switch (info.color) {
    case 0: {
      const uint32_t g = Sample(line, x, d);
      o[0] = o[1] = o[2] = to8(g);
      // Compared before the reduction to 8 bits, so 16-bit greys that share a high byte stay
      // distinct.
      o[3] = info.key && g == info.key_r ? 0 : 255;
      return 0;
    }
    case 2: {
      const uint32_t r = Sample(line, 3 * x, d), g = Sample(line, 3 * x + 1, d),
                     b = Sample(line, 3 * x + 2, d);
      o[0] = to8(r);
      o[1] = to8(g);
      o[2] = to8(b);
      o[3] = info.key && r == info.key_r && g == info.key_g && b == info.key_b ? 0 : 255;
      return 0;
    }
    case 3: {
      const uint32_t i = Sample(line, x, d);
      // Without a PLTE chunk the size is 0 and any index fails here.
      if (i >= info.palette_size) return d == 8 ? kPngErrPaletteIndex : kPngErrPaletteIndexPacked;
      memcpy(o, info.palette[i], 4);
      return 0;
    }
    case 4:
      o[0] = o[1] = o[2] = to8(Sample(line, 2 * x, d));
      o[3] = to8(Sample(line, 2 * x + 1, d));
      return 0;
    default:
      for (int k = 0; k < 4; ++k) o[k] = to8(Sample(line, 4 * x + k, d));
      return 0;
  }
}

// First column and row of each interlace pass and, below, its steps; non-interlaced images use
// neither for placing pixels.
const uint32_t kAdamX[7] = {0, 4, 0, 2, 0, 1, 0}, kAdamY[7] = {0, 0, 4, 0, 2, 0, 1};
const uint32_t kAdamDX[7] = {8, 8, 4, 4, 2, 2, 1}, kAdamDY[7] = {8, 8, 8, 4, 4, 2, 2};

unsigned Decode(std::vector<uint8_t>* rgba, Info* info, const uint8_t* in, size_t n) {
  if (in == nullptr || n == 0) return kPngErrNoInput;
  // Signature, chunk length, type and 13 header bytes: 8 + 4 + 4 + 13 = 29, which covers the fixed
  // offsets read below.
  if (n < 29) return kPngErrTooShort;
  static const uint8_t kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (memcmp(in, kSig, 8) != 0) return kPngErrSignature;
  if (memcmp(in + 12, "IHDR", 4) != 0) return kPngErrFirstNotIhdr;
  info->width = Be32(in + 16);
  info->height = Be32(in + 20);
  info->depth = in[24];
  info->color = in[25];
  if (in[26] != 0) return kPngErrCompressionMethod;
  if (in[27] != 0) return kPngErrFilterMethod;
  if (in[28] > 1) return kPngErrInterlaceMethod;
  info->interlace = in[28];
  const unsigned d = info->depth;
  switch (info->color) {
    case 0:
      if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16) return kPngErrBitDepth;
      break;
    case 3:
      if (d != 1 && d != 2 && d != 4 && d != 8) return kPngErrBitDepth;
      break;
    case 2:
    case 4:
    case 6:
      if (d != 8 && d != 16) return kPngErrBitDepth;
      break;
    default:
      return kPngErrColourType;
  }
  std::vector<uint8_t> idat;
  // Signature plus the 25-byte IHDR chunk.
  size_t pos = 33;
  for (;;) {
    if (pos + 8 > n || pos + 8 < pos) return kPngErrNoIend;
    const uint32_t len = Be32(in + pos);
    if (len >= 0x80000000u) return kPngErrSize;
    const uint8_t* type = in + pos + 4;
    const uint8_t* data = in + pos + 8;
    // The subtraction cannot wrap, because the check above left at least 8 bytes.
    if (len > n - pos - 8) return kPngErrChunkPastInput;
    if (memcmp(type, "IDAT", 4) == 0) {
      // The zlib stream may be split between chunks at any byte, so it is joined before
      // decompression.
      idat.insert(idat.end(), data, data + len);
    } else if (memcmp(type, "IEND", 4) == 0) {
      break;
    } else if (memcmp(type, "PLTE", 4) == 0) {
      const unsigned count = len / 3;
      if (count > 256) return kPngErrPaletteSize;
      info->palette_size = count;
      for (unsigned i = 0; i < count; ++i) {
        info->palette[i][0] = data[3 * i];
        info->palette[i][1] = data[3 * i + 1];
        info->palette[i][2] = data[3 * i + 2];
        // Entries start opaque, and tRNS then lowers the first ones. PLTE must therefore come
        // first; before it, a tRNS with data is longer than the empty palette and is refused.
        info->palette[i][3] = 255;
      }
    } else if (memcmp(type, "tRNS", 4) == 0) {
      if (info->color == 3) {
        if (len > info->palette_size) return kPngErrTrnsPastPalette;
        for (uint32_t i = 0; i < len; ++i) info->palette[i][3] = data[i];
      } else if (info->color == 0) {
        if (len != 2) return kPngErrTrnsGrey;
        info->key = true;
        info->key_r = info->key_g = info->key_b = static_cast<uint16_t>((data[0] << 8) | data[1]);
      } else if (info->color == 2) {
        if (len != 6) return kPngErrTrnsTrueColour;
        info->key = true;
        info->key_r = static_cast<uint16_t>((data[0] << 8) | data[1]);
        info->key_g = static_cast<uint16_t>((data[2] << 8) | data[3]);
        info->key_b = static_cast<uint16_t>((data[4] << 8) | data[5]);
      } else {
        return kPngErrTrnsWithAlpha;
      }
    } else if (type[0] >= 'A' && type[0] <= 'Z') {
      // An upper-case first letter marks a chunk needed to show the image; others are skipped.
      return kPngErrUnknownCriticalChunk;
    }
    pos += 12 + static_cast<size_t>(len);  // length, type, data, checksum (not verified)
  }
  const uint32_t w = info->width, h = info->height;
  // Checked after the chunk walk, so a chunk error is reported ahead of a bad size.
  if (w == 0 || h == 0 || w > kPngMaxSide || h > kPngMaxSide) return kPngErrSize;
  const size_t bpp_bits = static_cast<size_t>(d) * Channels(info->color);
  // Filters work on whole bytes, so packed pixels round up to 1.
  const size_t bpp = (bpp_bits + 7) / 8;

  // Scanline bytes of every pass (or of the whole image).
  size_t need = 0;
  uint32_t pw[7], ph[7];
  const int passes = info->interlace ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    // Rounds up the number of columns from the pass's start: width 5 gives (5 + 8 - 1 - 4) / 8 = 1
    // for the second pass, the pixel at column 4.
    pw[p] = info->interlace ? (w + kAdamDX[p] - 1 - kAdamX[p]) / kAdamDX[p] : w;
    ph[p] = info->interlace ? (h + kAdamDY[p] - 1 - kAdamY[p]) / kAdamDY[p] : h;
    if (w <= kAdamX[p]) pw[p] = 0;
    if (h <= kAdamY[p]) ph[p] = 0;
    // An empty pass has no filter bytes either. A 2 × 1 grey image at depth 8 needs 1 × (1 + 2) =
    // 3 bytes.
    if (pw[p] != 0 && ph[p] != 0) need += ph[p] * (1 + (pw[p] * bpp_bits + 7) / 8);
  }
  // Deflate expands by at most 1032 : 1, so the compressed data bounds what the image can
  // really deliver: a small file claiming a large image never gets a large buffer.
  const size_t deliverable = idat.size() * kMaxDeflateRatio + kMaxDeflateRatio;
  Output out;
  out.limit = need < deliverable ? need : deliverable;
  out.bytes.resize(out.limit);
  unsigned e = Zlib(idat, &out);
  if (e != 0) return e;
  // Also catches the case where the limit was set below need.
  if (out.n < need) return kPngErrShortData;

  rgba->assign(static_cast<size_t>(w) * h * 4, 0);
  std::vector<uint8_t> lines;
  size_t off = 0;
  for (int p = 0; p < passes; ++p) {
    if (pw[p] == 0 || ph[p] == 0) continue;
    const size_t len = (pw[p] * bpp_bits + 7) / 8;
    lines.resize(len * ph[p]);
    e = Unfilter(lines.data(), out.bytes.data() + off, len, ph[p], bpp);
    if (e != 0) return e;
    off += ph[p] * (len + 1);
    // A transparent colour needs a test per pixel, so such images take the general path below.
    if (!info->interlace && d == 8 && (info->color == 6 || info->color == 2) && !info->key) {
      // The common forms: RGBA copied, RGB widened with opaque alpha.
      uint8_t* o = rgba->data();
      if (info->color == 6) {
        memcpy(o, lines.data(), lines.size());
      } else {
        const uint8_t* src = lines.data();
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i, src += 3, o += 4) {
          o[0] = src[0];
          o[1] = src[1];
          o[2] = src[2];
          o[3] = 255;
        }
      }
      continue;
    }
    for (uint32_t y = 0; y < ph[p]; ++y) {
      for (uint32_t x = 0; x < pw[p]; ++x) {
        // Spreads the pass over the full image: in the second pass, x = 1 lands in column 4 + 8 =
        // 12.
        const uint32_t X = info->interlace ? kAdamX[p] + x * kAdamDX[p] : x;
        const uint32_t Y = info->interlace ? kAdamY[p] + y * kAdamDY[p] : y;
        e = Convert(*info, lines.data() + y * len, x,
                    &(*rgba)[(static_cast<size_t>(Y) * w + X) * 4]);
        if (e != 0) return e;
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" unsigned png_decode(uint8_t** out, unsigned* width, unsigned* height, const uint8_t* in,
                               size_t in_size, int /*convert*/) {
  Info info;
  std::vector<uint8_t> rgba;
  unsigned e = Decode(&rgba, &info, in, in_size);
  // Set even on failure, to what the header gave, or 0 if it was not reached.
  if (width != nullptr) *width = info.width;
  if (height != nullptr) *height = info.height;
  // Cleared before the error return, so a failed call does not leave an old pointer in *out.
  if (out != nullptr) *out = nullptr;
  // A caller that passes no out still gets the full decoding result as a code.
  if (e != 0 || out == nullptr) return e;
  *out = static_cast<uint8_t*>(malloc(rgba.size()));
  if (*out == nullptr) return kPngErrNoMemory;
  memcpy(*out, rgba.data(), rgba.size());
  return 0;
}
