// A small PNG decoder with its own zlib and deflate decompression.
//
// png_decode decodes a PNG held in memory into 8-bit red, green, blue, alpha bytes per pixel
// (with the convert flag; without it the same output is produced). *out is a malloc'ed
// buffer the caller frees (NULL on failure); width and height are written on every return.
// Result 0 or one of the png_decode_error codes below. Chunk checksums and the zlib checksum
// are not verified. Images above kPngMaxSide in either direction are refused with
// kPngErrSize, so an image never costs more than a bounded amount of memory; decompression
// never writes past the size the image geometry needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define kPngMaxSide 4096u

// The decoder's reasons for refusing an input. The numbers are part of the interface
// (callers and tests compare them) and never change.
enum png_decode_error {
  kPngErrCodeTruncated = 10,         // input ends inside a Huffman code
  kPngErrCodeOutsideTree = 11,       // a code leads outside the code tree
  kPngErrRepeatPrevious = 13,        // code-length symbol 16 repeats past the number of lengths
  kPngErrRepeatZeros = 14,           // code-length symbol 17 repeats past the number of lengths
  kPngErrRepeatZerosLong = 15,       // code-length symbol 18 repeats past the number of lengths
  kPngErrCodeLengthSymbol = 16,      // code-length symbol above 18
  kPngErrDistanceCode = 18,          // distance code 30 or 31
  kPngErrBlockType = 20,             // block type 3
  kPngErrStoredLength = 21,          // stored length and its complement disagree
  kPngErrStoredPastData = 23,        // stored data past the compressed data
  kPngErrZlibCheck = 24,             // zlib header check not a multiple of 31
  kPngErrZlibMethod = 25,            // zlib method not 8 or window above 32 KiB
  kPngErrPresetDictionary = 26,      // zlib preset dictionary
  kPngErrTooShort = 27,              // input shorter than 29 bytes
  kPngErrSignature = 28,             // signature missing
  kPngErrFirstNotIhdr = 29,          // first chunk not IHDR
  kPngErrNoIend = 30,                // input ends before IEND
  kPngErrColourType = 31,            // colour type not 0, 2, 3, 4 or 6
  kPngErrCompressionMethod = 32,     // compression method not 0
  kPngErrFilterMethod = 33,          // filter method not 0
  kPngErrInterlaceMethod = 34,       // interlace method above 1
  kPngErrChunkPastInput = 35,        // chunk data past the input
  kPngErrFilterType = 36,            // filter type above 4
  kPngErrBitDepth = 37,              // bit depth not allowed for the colour type
  kPngErrPaletteSize = 38,           // palette above 256 entries
  kPngErrTrnsPastPalette = 39,       // tRNS longer than the palette
  kPngErrTrnsGrey = 40,              // tRNS of a grey image not 2 bytes
  kPngErrTrnsTrueColour = 41,        // tRNS of a true-colour image not 6 bytes
  kPngErrTrnsWithAlpha = 42,         // tRNS with an alpha channel
  kPngErrPaletteIndex = 46,          // 8-bit palette index beyond the palette
  kPngErrPaletteIndexPacked = 47,    // 1/2/4-bit palette index beyond the palette
  kPngErrNoInput = 48,               // no input
  kPngErrDynamicHeader = 49,         // dynamic block header past the data
  kPngErrRepeatExtraBits = 50,       // code-length repeat extra bits past the data
  kPngErrExtraBits = 51,             // length or distance extra bits past the data
  kPngErrBlockOrDistance = 52,       // data ends before a block header or stored length, or
                                     // a distance reaches before the output
  kPngErrZlibTooShort = 53,          // fewer than 2 bytes of compressed data
  kPngErrRepeatNoPrevious = 54,      // symbol 16 with no previous length
  kPngErrNotPrefixCode = 55,         // code lengths that are not a prefix code
  kPngErrSize = 63,                  // chunk length of 2^31 or more; width or height 0 or
                                     // above kPngMaxSide; size overflow
  kPngErrNoEndOfBlock = 64,          // the end-of-block symbol has code length 0
  kPngErrUnknownCriticalChunk = 69,  // unknown critical chunk
  kPngErrNoMemory = 83,              // the output buffer could not be allocated
  kPngErrShortData = 90,             // the decompressed data is shorter than the scanlines
};

unsigned png_decode(uint8_t** out, unsigned* width, unsigned* height, const uint8_t* in,
                    size_t in_size, int convert);

#ifdef __cplusplus
}
#endif
