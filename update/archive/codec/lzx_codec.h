// LZX decoder of the codec library (identifier 0x407; there is no encoder). The data is a
// chunked LZX form: the output is cut into 32768-byte chunks, each compressed independently
// with LZX for a 32 KiB window (verbatim, aligned-offset and uncompressed blocks, E8 call
// translation). The input starts with a table of C - 1 little-endian 32-bit end offsets
// (counted from the end of the table) for C = ceil(N / 32768) chunks; a chunk whose
// compressed size equals its uncompressed size is stored as plain bytes.
//
// lzx_decode_buffer needs the exact uncompressed size N as the destination size and returns N,
// or 0 for any malformed element (partial output may remain in the destination). The scratch
// (394728 bytes) holds the repeated offsets and the three trees, reset for every chunk.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orv_codec {

constexpr size_t kLzxChunk = 32768;
constexpr uint32_t kLzxMainSymbols = 496;
constexpr uint32_t kLzxLengthSymbols = 249;
constexpr uint32_t kLzxAlignedSymbols = 8;

extern const uint32_t position_slot_base_position[30];
extern const uint8_t position_slot_extra_bits[30];

// A tree: code lengths, a lookup table of {symbol << 5 | length} indexed by the next 16 bits,
// and the number of symbols.
struct lzx_huffman_tree {
  uint8_t len[kLzxMainSymbols];
  uint16_t table[65536];
  uint32_t count;
};

struct lzx_scratch {
  uint32_t r0, r1, r2;
  lzx_huffman_tree main_tree;
  lzx_huffman_tree length_tree;
  lzx_huffman_tree aligned_tree;
};
static_assert(sizeof(lzx_scratch) == 394728);

// Bit reader over 16-bit little-endian words, bits taken from the most significant end.
// Reading beyond the input yields zero bits but marks the read as failed.
struct lzx_bit_reader {
  const uint8_t* in;
  const uint8_t* end;
  uint64_t buf;  // valid bits at the top
  uint32_t cnt;  // bits in buf
  uint32_t pad;  // trailing zero bits in buf that lie beyond the input
};

void lzx_decoder_init(lzx_scratch* scratch);
int lzx_huffman_create_pre_tree(lzx_huffman_tree* tree, lzx_bit_reader* bits);
int lzx_huffman_tree_update_tree_using_pre_tree_encoding(lzx_huffman_tree* tree,
                                                         lzx_bit_reader* bits, uint32_t first,
                                                         uint32_t count, lzx_huffman_tree* work);
int lzx_huffman_tree_compute_lookup_from_code_len(lzx_huffman_tree* tree);
int lzx_huffman_tree_read_code(uint32_t* symbol, lzx_bit_reader* bits,
                               const lzx_huffman_tree* tree);
void lzx_e8_translation(uint8_t* chunk, size_t length);

size_t lzx_decode_scratch_size();
size_t lzx_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                         void* scratch);

}  // namespace orv_codec
