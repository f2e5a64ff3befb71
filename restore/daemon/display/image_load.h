// Image loaders of the progress display.
//
// tolvar_load_png and tolvar_load_tga map the file (a device path) read-only, decode it
// and hand back a new pixel buffer of width × height 32-bit words (alpha in bits 24-31,
// red 16-23, green 8-15, blue 0-7; rows top to bottom) that the caller frees with free().
// On failure they log through the restore log and return false with the outputs
// untouched. TGA files must be run-length encoded true colour (image type 10 or 11, 24 or
// 32 bits); images above kImageMaxSide in either direction are refused (PNG code 63, TGA
// "unsupported"), and a TGA whose data ends before every row is filled gives false.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define kImageMaxSide 4096u

bool tolvar_load_png(const char* path, uint32_t* width, uint32_t* height, uint32_t** pixels);
bool tolvar_load_tga(const char* path, uint32_t* width, uint32_t* height, uint32_t** pixels);

#ifdef __cplusplus
}

// Decodes TGA bytes held in memory (the loader's work after mapping the file): 0 success,
// 1 not a TGA, 2 an unsupported TGA, 3 the data ran out, 4 out of memory.
int tolvar_decode_tga(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height,
                      uint32_t** pixels);
#endif
