// Chunked LZX decoder (see lzx_codec.h).
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "update/archive/codec/codec_bytes.h"
#include "update/archive/codec/lzx_codec.h"

namespace orv_codec {

// Each slot starts where the one before it ends: slot 4 has one extra bit and covers 4 and 5, so
// slot 5 starts at 6. The values are 2 above the real distance, and slot 29 ends at 32767, a
// distance of 32765. The two tables are indexed together.
const uint32_t position_slot_base_position[30] = {
    0,   1,   2,   3,   4,   6,    8,    12,   16,   24,   32,   48,   64,    96,    128,
    192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576};
const uint8_t position_slot_extra_bits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

namespace {

constexpr uint16_t kEmptyEntry = 0xFFE0;  // symbol 2047, length 0: every read fails
constexpr uint32_t kE8FileSize = 12000000;

// Tops the buffer up to at least 49 bits. New words go directly below the valid bits, which works
// because everything under them is zero. A single odd byte at the end is not read and counts as
// lying beyond the input.
inline void refill(lzx_bit_reader* b) {
  while (b->cnt <= 48) {
    uint64_t word = 0;
    if (b->end - b->in >= 2) {
      word = static_cast<uint64_t>(b->in[0]) | static_cast<uint64_t>(b->in[1]) << 8;
      b->in += 2;
    } else {
      b->pad += 16;
    }
    b->buf |= word << (48 - b->cnt);
    b->cnt += 16;
  }
}

inline uint32_t peek(lzx_bit_reader* b, uint32_t n) {
  if (b->cnt < n) refill(b);
  // Zero bits are handled apart because shifting a 64-bit value by 64 is undefined.
  return n ? static_cast<uint32_t>(b->buf >> (64 - n)) : 0;
}

// Consumes n bits; false when they reach beyond the input.
inline bool consume(lzx_bit_reader* b, uint32_t n) {
  if (b->cnt < n) refill(b);
  b->buf = n == 64 ? 0 : b->buf << n;
  b->cnt -= n;
  // Padding is always at the bottom of the buffer, so fewer bits left than padding means that some
  // of it was used. With 32 bits of which 16 are padding, taking 16 succeeds and taking 17 fails.
  return b->cnt >= b->pad;
}

inline bool read_bits(lzx_bit_reader* b, uint32_t n, uint32_t* v) {
  *v = peek(b, n);
  return consume(b, n);
}

void reset_tree(lzx_huffman_tree* t, uint32_t count) {
  // The lengths must start at zero because the first block codes its lengths as differences from
  // them. The table keeps its old content until it is rebuilt.
  memset(t->len, 0, sizeof t->len);
  t->count = count;
}

// Decodes one chunk of `out_len` bytes from [in, in_end). False on any malformed element.
bool decode_chunk(lzx_scratch* s, lzx_huffman_tree* work, uint8_t* out, size_t out_len,
                  const uint8_t* in, const uint8_t* in_end) {
  // Resetting the offsets and trees here is what makes each chunk independent of the one before.
  lzx_decoder_init(s);
  lzx_bit_reader b{in, in_end, 0, 0, 0};
  size_t pos = 0;
  while (pos < out_len) {
    uint32_t type, whole, block;
    if (!read_bits(&b, 3, &type) || !read_bits(&b, 1, &whole)) return false;
    if (type < 1 || type > 3) return false;
    if (whole) {
      block = static_cast<uint32_t>(out_len - pos);
    } else if (!read_bits(&b, 16, &block)) {
      return false;
    }
    // A 16-bit size can exceed what is left of the chunk; this check keeps both the stored copy
    // and the decoding loop inside the output.
    if (block > out_len - pos) return false;

    if (type == 3) {
      // Align to the next 16-bit boundary (a whole word when already on one); what is still
      // buffered is whole unread words of input.
      uint32_t drop = b.cnt % 16;
      if (drop == 0) drop = 16;
      if (!consume(&b, drop)) return false;
      // The reader has already moved past the words it buffered, so the position steps back by the
      // real bytes among them: 48 buffered bits without padding mean 6 bytes. The successful
      // consume ensures that cnt is not below pad.
      const uint8_t* p = b.in - (b.cnt - b.pad) / 8;
      if (in_end - p < 12) return false;
      s->r0 = LoadLe32(p);
      s->r1 = LoadLe32(p + 4);
      s->r2 = LoadLe32(p + 8);
      p += 12;
      if (static_cast<size_t>(in_end - p) < block) return false;
      memcpy(out + pos, p, block);
      p += block;
      pos += block;
      // An odd-sized block is followed by a filler byte that keeps the input on 16-bit words; at
      // the very end of the chunk it may be absent.
      if ((block & 1) && p < in_end) ++p;
      b = lzx_bit_reader{p, in_end, 0, 0, 0};
      continue;
    }

    if (type == 2) {
      for (uint32_t i = 0; i < kLzxAlignedSymbols; ++i) {
        uint32_t v;
        if (!read_bits(&b, 3, &v)) return false;
        s->aligned_tree.len[i] = static_cast<uint8_t>(v);
      }
      if (lzx_huffman_tree_compute_lookup_from_code_len(&s->aligned_tree) != 0) return false;
    }
    // The main tree comes in two parts, 256 literals and 30 slots times 8 length codes, each with
    // its own pre-tree built in `work`. The lengths are updated in place, so those of the previous
    // compressed block in the chunk must still be there.
    if (lzx_huffman_tree_update_tree_using_pre_tree_encoding(&s->main_tree, &b, 0, 256, work) !=
            0 ||
        lzx_huffman_tree_update_tree_using_pre_tree_encoding(&s->main_tree, &b, 256, 240, work) !=
            0 ||
        lzx_huffman_tree_compute_lookup_from_code_len(&s->main_tree) != 0 ||
        lzx_huffman_tree_update_tree_using_pre_tree_encoding(&s->length_tree, &b, 0,
                                                             kLzxLengthSymbols, work) != 0 ||
        lzx_huffman_tree_compute_lookup_from_code_len(&s->length_tree) != 0)
      return false;

    const size_t block_end = pos + block;
    while (pos < block_end) {
      uint32_t sym;
      if (lzx_huffman_tree_read_code(&sym, &b, &s->main_tree) != 0) return false;
      if (sym < 256) {
        out[pos++] = static_cast<uint8_t>(sym);
        continue;
      }
      sym -= 256;
      const uint32_t slot = sym >> 3;
      // Low bits 0 to 6 give lengths 2 to 8; 7 takes the rest from the length tree, up to 9 + 248
      // = 257.
      uint32_t length = (sym & 7) + 2;
      if ((sym & 7) == 7) {
        uint32_t extra_len;
        if (lzx_huffman_tree_read_code(&extra_len, &b, &s->length_tree) != 0) return false;
        length = 9 + extra_len;
      }
      uint32_t offset;
      if (slot == 0) {
        offset = s->r0;
      } else if (slot == 1) {
        offset = s->r1;
        s->r1 = s->r0;
        s->r0 = offset;
      } else if (slot == 2) {
        // The third offset changes places with the first and r1 stays put; it is not a full
        // rotation of the three.
        offset = s->r2;
        s->r2 = s->r0;
        s->r0 = offset;
      } else {
        const uint32_t extra = position_slot_extra_bits[slot];
        uint32_t v = 0;
        // With at least three extra bits, an aligned block codes the lowest three through the
        // aligned tree. Slot 10 (base 32, 4 extra bits) with hi = 1 and lo = 5 gives v = 13 and a
        // distance of 32 + 13 - 2 = 43.
        if (type == 2 && extra >= 3) {
          uint32_t hi, lo;
          if (!read_bits(&b, extra - 3, &hi)) return false;
          if (lzx_huffman_tree_read_code(&lo, &b, &s->aligned_tree) != 0) return false;
          v = (hi << 3) | lo;
        } else if (!read_bits(&b, extra, &v)) {
          return false;
        }
        offset = position_slot_base_position[slot] + v - 2;
        s->r2 = s->r1;
        s->r1 = s->r0;
        s->r0 = offset;
      }
      // A match may neither cross the end of its block nor reach before the chunk. A distance of 0
      // can come from the offsets stored in an uncompressed block.
      if (length > block_end - pos || offset == 0 || offset > pos) return false;
      const uint8_t* from = out + pos - offset;
      // The forward byte copy is needed for overlap: at distance 1 it repeats the last byte, which
      // memcpy would not guarantee.
      for (uint32_t i = 0; i < length; ++i) out[pos + i] = from[i];
      pos += length;
    }
  }
  return true;
}

}  // namespace

void lzx_decoder_init(lzx_scratch* s) {
  s->r0 = s->r1 = s->r2 = 1;
  reset_tree(&s->main_tree, kLzxMainSymbols);
  reset_tree(&s->length_tree, kLzxLengthSymbols);
  reset_tree(&s->aligned_tree, kLzxAlignedSymbols);
}

int lzx_huffman_tree_compute_lookup_from_code_len(lzx_huffman_tree* t) {
  uint32_t bl_count[17] = {};
  for (uint32_t i = 0; i < t->count; ++i) {
    if (t->len[i] > 16) return -1;
    bl_count[t->len[i]]++;
  }
  // A tree without any symbol is accepted, since a block may never need it; only reading from it
  // fails.
  if (bl_count[0] == t->count) {
    for (uint32_t i = 0; i < 65536; ++i) t->table[i] = kEmptyEntry;
    return 0;
  }
  // Canonical codes in symbol order; the code space must be filled exactly.
  uint32_t next[17];
  uint32_t code = 0;
  for (uint32_t l = 1; l <= 16; ++l) {
    next[l] = code;
    // A code of length l owns 2^(16 - l) table entries. Lengths 1, 2, 2 take 32768 + 16384 + 16384
    // = 65536 and pass; a single symbol of length 1 fills only half and is rejected.
    code += bl_count[l] << (16 - l);
  }
  if (code != 65536) return -1;
  for (uint32_t sym = 0; sym < t->count; ++sym) {
    const uint32_t l = t->len[sym];
    if (!l) continue;
    const uint32_t start = next[l];
    next[l] += 1u << (16 - l);
    const uint16_t e = static_cast<uint16_t>(sym << 5 | l);
    for (uint32_t i = start; i < start + (1u << (16 - l)); ++i) t->table[i] = e;
  }
  return 0;
}

int lzx_huffman_tree_read_code(uint32_t* symbol, lzx_bit_reader* b, const lzx_huffman_tree* t) {
  const uint16_t e = t->table[peek(b, 16)];
  const uint32_t l = e & 31;
  const uint32_t sym = e >> 5;
  if (l == 0 || sym >= t->count) return -1;
  // The 16 bits looked up may include padding; only the l bits of the code itself have to be real
  // input.
  if (!consume(b, l)) return -1;
  *symbol = sym;
  return 0;
}

int lzx_huffman_create_pre_tree(lzx_huffman_tree* tree, lzx_bit_reader* b) {
  memset(tree->len, 0, sizeof tree->len);
  tree->count = 20;
  for (uint32_t i = 0; i < 20; ++i) {
    uint32_t v;
    if (!read_bits(b, 4, &v)) return -1;
    tree->len[i] = static_cast<uint8_t>(v);
  }
  return lzx_huffman_tree_compute_lookup_from_code_len(tree);
}

int lzx_huffman_tree_update_tree_using_pre_tree_encoding(lzx_huffman_tree* t, lzx_bit_reader* b,
                                                         uint32_t first, uint32_t count,
                                                         lzx_huffman_tree* pre) {
  if (lzx_huffman_create_pre_tree(pre, b) != 0) return -1;
  const uint32_t end = first + count;
  uint32_t i = first;
  while (i < end) {
    uint32_t code;
    if (lzx_huffman_tree_read_code(&code, b, pre) != 0) return -1;
    if (code <= 16) {
      // Lengths are coded as differences modulo 17 from the old value: old 5 with code 7 gives (5
      // + 17 - 7) % 17 = 15.
      t->len[i] = static_cast<uint8_t>((t->len[i] + 17 - code) % 17);
      ++i;
      continue;
    }
    uint32_t run, extra;
    uint8_t value = 0;
    if (code == 17) {
      if (!read_bits(b, 4, &extra)) return -1;
      run = 4 + extra;
    } else if (code == 18) {
      if (!read_bits(b, 5, &extra)) return -1;
      run = 20 + extra;
    } else {
      if (!read_bits(b, 1, &extra)) return -1;
      run = 4 + extra;
      uint32_t c;
      if (lzx_huffman_tree_read_code(&c, b, pre) != 0 || c >= 17) return -1;
      // The run's value is worked out once, from the old length at its first position, and then
      // applies to all 4 or 5 entries.
      value = static_cast<uint8_t>((t->len[i] + 17 - c) % 17);
    }
    if (run > end - i) return -1;
    memset(t->len + i, value, run);
    i += run;
  }
  return 0;
}

void lzx_e8_translation(uint8_t* chunk, size_t length) {
  if (length < 11) return;
  for (size_t i = 0; i + 10 < length;) {
    if (chunk[i] != 0xE8) {
      ++i;
      continue;
    }
    const int32_t v = static_cast<int32_t>(LoadLe32(chunk + i + 1));
    const int32_t at = static_cast<int32_t>(i);
    if (v >= -at && v < static_cast<int32_t>(kE8FileSize)) {
      // Turns an absolute target back into a relative one: at position 100, 1000 becomes 900 and
      // -50 becomes 11999950. Positions count from the start of the chunk.
      const int32_t r = v < 0 ? v + static_cast<int32_t>(kE8FileSize) : v - at;
      const uint32_t u = static_cast<uint32_t>(r);
      chunk[i + 1] = static_cast<uint8_t>(u);
      chunk[i + 2] = static_cast<uint8_t>(u >> 8);
      chunk[i + 3] = static_cast<uint8_t>(u >> 16);
      chunk[i + 4] = static_cast<uint8_t>(u >> 24);
    }
    // Steps over the operand as well, so that an 0xE8 inside it is not taken for another call.
    i += 5;
  }
}

size_t lzx_decode_scratch_size() { return sizeof(lzx_scratch); }

size_t lzx_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                         void* scratch) {
  if (dst_size == 0 || !scratch) return 0;
  const size_t chunks = (dst_size + kLzxChunk - 1) / kLzxChunk;
  const size_t table = (chunks - 1) * 4;
  // Ensures that the table fits in the input before its size is subtracted below, which could
  // otherwise wrap around. 70000 output bytes mean 3 chunks, a table of 8 bytes and a last chunk
  // of 4464.
  if (chunks - 1 > src_size / 4) return 0;
  const uint8_t* data = src + table;
  const size_t data_size = src_size - table;
  std::unique_ptr<lzx_huffman_tree, decltype(&free)> work(
      static_cast<lzx_huffman_tree*>(malloc(sizeof(lzx_huffman_tree))), &free);
  if (!work) return 0;
  auto* s = static_cast<lzx_scratch*>(scratch);
  size_t start = 0;
  for (size_t c = 0; c < chunks; ++c) {
    const size_t end = c + 1 < chunks ? LoadLe32(src + 4 * c) : data_size;
    // End offsets may not go backwards or past the data, so each chunk's input range is valid
    // before it is used.
    if (end > data_size || end < start) return 0;
    const size_t out_len = c + 1 < chunks ? kLzxChunk : dst_size - kLzxChunk * c;
    uint8_t* out = dst + kLzxChunk * c;
    // Stored chunks skip the E8 translation as well as the decoder.
    if (end - start == out_len) {
      memcpy(out, data + start, out_len);
    } else {
      if (!decode_chunk(s, work.get(), out, out_len, data + start, data + end)) return 0;
      lzx_e8_translation(out, out_len);
    }
    start = end;
  }
  return dst_size;
}

}  // namespace orv_codec
