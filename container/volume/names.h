// Names on a volume: UTF-8 checks, normalisation with full case folding, the CRC-32C on
// which directory-name hashes rest, the 22-bit name hash and the comparison of two names
// under the same rules.
//
// Folding maps each code point to the canonical decomposition of its full case folding
// (tables generated from the Unicode Character Database, version VELK_UNICODE_VERSION; one
// version for a volume's whole life), Hangul syllables algorithmically; code points are
// gathered into combining sequences of at most 32 and put into canonical order. Names are
// processed in one pass without allocation.
//
// Errors: 22 for NUL or "/" in a name, invalid UTF-8 (strict: no overlong forms, no
// surrogates, nothing above U+10FFFF), unassigned or excluded code points and sequences of
// more than 32 code points; 7 for a stored name (with its NUL) longer than 766 bytes.
#pragma once

#include <cstdint>

inline constexpr uint32_t VELK_NAME_MAX_STORED = 766;  // bytes with the NUL
inline constexpr uint32_t VELK_NAME_SEQ_MAX = 32;
inline constexpr uint32_t VELK_NAME_HASH_MASK = 0x3fffff;

extern const char* const velk_unicode_version;

void crc32c_init();
uint32_t crc32c_update(uint32_t crc, const void* data, uint32_t len);

// Hands out one combining sequence per call: n code points as 4 x n little-endian bytes.
typedef void (*name_cp_fn)(const uint8_t* cps, uint32_t bytes, void* ctx);
int normalizeCaseFoldAndHash(const uint8_t* name, uint32_t len, name_cp_fn callback, void* ctx);
int normalizeCaseFoldAndCompare(const uint8_t* name1, uint32_t len1, const uint8_t* name2,
                                uint32_t len2, bool* out_equal);

void name_hash_init(uint32_t* state);
void name_hash_update(const uint8_t* data, uint32_t len, void* state);
uint32_t name_hash_final(uint32_t state);
// The hash of len bytes of a name (without its NUL); 22 for a name that may not be stored.
int name_hash(const uint8_t* name, uint32_t len, uint32_t* out);

// Stored length of a name (len 0: up to its NUL; a NUL is added when the last byte is not
// NUL): 22 for an empty name, 7 above 766 bytes.
int name_stored_len(const char* name, uint32_t len, uint32_t* out_stored);

// One strictly decoded UTF-8 character: its byte count, 0 when invalid.
uint32_t utf8_char_decode(const uint8_t* s, uint32_t len, uint32_t* out_cp);
// Characters of a UTF-8 name (len 0: up to its NUL). Flag 1: characters above U+FFFF count
// twice; flag 2: refuse bidirectional controls and noncharacters (out_error 1). Invalid
// UTF-8: count 0, out_error 92.
uint32_t name_char_count(const char* name, uint32_t len, uint32_t flags, int* out_error);
