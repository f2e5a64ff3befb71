// Bit-range operations over bitmaps of 64-bit little-endian words.
//
// Bit i is bit (i mod 64), from the least significant end, of word (i div 64); read as
// bytes, bit (i mod 8) of byte (i div 8). This is the on-disk layout of chunk bitmaps and
// internal-pool bitmaps; 1 means "in use", 0 "free".
//
// Positions and counts are signed 64-bit. Ranges given as (start, count) cover
// [start, start + count); bitmap_count_bits and bitmap_find_clear_run take [start, end).
// The caller guarantees that the range lies inside the bitmap; no operation touches a word
// outside the words that hold the first and last bit of its range. All operations are pure
// functions of the memory given: no allocation, no locks, no errors. They work a whole
// word at a time; searches use count-trailing/leading-zeros and counting walks runs.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when every bit of the range is 1 (true for count <= 0).
bool bitmap_range_is_set(const uint64_t* bm, int64_t start, int64_t count);
// True when every bit of the range is 0 (true for count <= 0).
bool bitmap_range_is_clear(const uint64_t* bm, int64_t start, int64_t count);
void bitmap_set_range(uint64_t* bm, int64_t start, int64_t count);
void bitmap_clear_range(uint64_t* bm, int64_t start, int64_t count);

// True and the lowest position in the range whose bit equals value (0 or 1); false when
// there is none or count <= 0 (*pos is then not written).
bool bitmap_find_first(int value, const uint64_t* bm, int64_t start, int64_t count, int64_t* pos);
// True and the highest position in the range whose bit is 1; false otherwise.
bool bitmap_find_last_set(const uint64_t* bm, int64_t start, int64_t count, int64_t* pos);

// Finds the first run of `wanted` clear bits in [start, end); failing that, the longest
// clear run found (the first among equals), for a partial allocation. Returns true when
// the run length equals wanted. With no clear bit, *run_start = -1 and *run_len = 0.
// wanted <= 0 gives run start -1, length 0 and true.
bool bitmap_find_clear_run(const uint64_t* bm, int64_t wanted, int64_t start, int64_t end,
                           int64_t* run_start, int64_t* run_len);

// Number of positions in [start, end) whose bit equals value; 0 when start >= end.
int64_t bitmap_count_bits(const uint64_t* bm, int value, int64_t start, int64_t end);

// Copies count bits from src at src_start to dst at dst_start; overlapping ranges in the
// same bitmap are copied correctly.
void bitmap_copy_bits(const uint64_t* src, int64_t src_start, uint64_t* dst, int64_t dst_start,
                      int64_t count);

// Over n words: moves bits [0, 64n - k) to [k, 64n) and clears [0, k).
void bitmap_shift_up(uint64_t* bm, int64_t nwords, int64_t k);
// Over n words: moves bits [k, 64n) to [0, 64n - k) and clears [64n - k, 64n).
void bitmap_shift_down(uint64_t* bm, int64_t nwords, int64_t k);

#ifdef __cplusplus
}
#endif
