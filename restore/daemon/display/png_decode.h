// A small PNG decoder with its own zlib and deflate decompression.
//
// png_decode decodes a PNG held in memory into 8-bit red, green, blue, alpha bytes per pixel
// (with the convert flag; without it the same output is produced). *out is a malloc'ed
// buffer the caller frees (NULL on failure); width and height are written on every return.
// Result 0 or one of the error codes below. Chunk checksums and the zlib checksum are not
// verified. Images above kPngMaxSide in either direction are refused with 63, so an image
// never costs more than a bounded amount of memory; decompression never writes past the
// size the image geometry needs.
//
//  10 input ends inside a Huffman code        11 a code leads outside the code tree
//  13/14/15 code-length symbol 16/17/18 repeats past the number of code lengths
//  16 code-length symbol above 18             18 distance code 30 or 31
//  20 block type 3                            21 stored length and complement disagree
//  23 stored data past the compressed data    24 zlib header check not a multiple of 31
//  25 zlib method not 8 or window above 32 KiB
//  26 preset dictionary                       27 input shorter than 29 bytes
//  28 signature missing                       29 first chunk not IHDR
//  30 input ends before IEND                  31 colour type not 0, 2, 3, 4 or 6
//  32 compression method not 0                33 filter method not 0
//  34 interlace method above 1                35 chunk data past the input
//  36 filter type above 4                     37 bit depth not allowed for the colour type
//  38 palette above 256 entries               39 tRNS longer than the palette
//  40 tRNS of a grey image not 2 bytes        41 tRNS of a true-colour image not 6 bytes
//  42 tRNS with an alpha channel              46 8-bit palette index beyond the palette
//  47 1/2/4-bit palette index beyond the palette
//  48 no input                                49 dynamic block header past the data
//  50 code-length repeat extra bits past the data
//  51 length or distance extra bits past the data
//  52 data ends before a block header or stored length, or a distance before the output
//  53 fewer than 2 bytes of compressed data    54 symbol 16 with no previous length
//  55 code lengths that are not a prefix code
//  63 chunk length of 2^31 or more; width or height 0 or above kPngMaxSide; size overflow
//  64 the end-of-block symbol has code length 0
//  69 unknown critical chunk
//  90 the decompressed data is shorter than the image's scanlines
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define kPngMaxSide 4096u

unsigned png_decode(uint8_t** out, unsigned* width, unsigned* height, const uint8_t* in,
                    size_t in_size, int convert);

#ifdef __cplusplus
}
#endif
