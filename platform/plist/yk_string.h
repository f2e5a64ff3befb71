// Property-list strings.
//
// A string is a sequence of Unicode characters, kept as UTF-8 inside. Lengths, indices and
// ranges count UTF-16 code units (a character outside the Basic Multilingual Plane counts
// two), so that limits such as "the first 128 characters" mean the same everywhere.
// Creation validates its input: bytes that are not valid in the given encoding (ill-formed
// UTF-8, lone surrogates in UTF-16) make the Create function return NULL. Strings may hold
// U+0000; YkStringGetCStringPtr then returns NULL.
//
// YKSTR("literal") gives an immortal, interned string for a UTF-8 literal (the same
// pointer for the same text), usable as a constant key or format.
#pragma once

#include "platform/plist/yk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t YkStringEncoding;
enum {
  kYkStringEncodingUTF8 = 1,
  kYkStringEncodingASCII = 2,   // 7-bit only
  kYkStringEncodingLatin1 = 3,  // ISO 8859-1
  kYkStringEncodingUTF16BE = 4,
  kYkStringEncodingUTF16LE = 5,
};

enum { kYkNotFound = -1 };

typedef YkOptionFlags YkStringCompareFlags;
enum {
  kYkCompareCaseInsensitive = 1,  // ASCII letters only
  kYkCompareBackwards = 4,        // YkStringFind: last occurrence
  kYkCompareNumerically = 64,     // runs of digits compare by value
};

YkTypeID YkStringGetTypeID(void);

// Interned immortal string for a NUL-terminated UTF-8 text (NULL for invalid UTF-8).
YkStringRef YkStringMakeConstant(const char* utf8);
#define YKSTR(literal) YkStringMakeConstant("" literal "")

YkStringRef YkStringCreateWithCString(YkAllocatorRef alloc, const char* cstr,
                                      YkStringEncoding encoding);
// `len` bytes in `encoding`. With is_external_representation, a UTF-16 byte-order mark
// selects the byte order (and is dropped), and a UTF-8 BOM is dropped.
YkStringRef YkStringCreateWithBytes(YkAllocatorRef alloc, const uint8_t* bytes, YkIndex len,
                                    YkStringEncoding encoding, bool is_external_representation);
YkStringRef YkStringCreateFromExternalRepresentation(YkAllocatorRef alloc, YkDataRef data,
                                                     YkStringEncoding encoding);
YkStringRef YkStringCreateCopy(YkAllocatorRef alloc, YkStringRef str);
// Range in UTF-16 units; NULL when it lies outside the string or splits a surrogate pair.
YkStringRef YkStringCreateWithSubstring(YkAllocatorRef alloc, YkStringRef str, YkRange range);

// max_length 0 = unlimited (the only value honoured).
YkMutableStringRef YkStringCreateMutable(YkAllocatorRef alloc, YkIndex max_length);
YkMutableStringRef YkStringCreateMutableCopy(YkAllocatorRef alloc, YkIndex max_length,
                                             YkStringRef str);
void YkStringAppend(YkMutableStringRef str, YkStringRef appended);
// Appends a NUL-terminated text; invalid bytes append nothing.
void YkStringAppendCString(YkMutableStringRef str, const char* cstr, YkStringEncoding encoding);

// Length in UTF-16 code units.
YkIndex YkStringGetLength(YkStringRef str);
// Bytes a string of `length` UTF-16 units can need in `encoding` (without terminator).
YkIndex YkStringGetMaximumSizeForEncoding(YkIndex length, YkStringEncoding encoding);
// Copies the text with a terminating NUL into buf (capacity buf_size bytes). False (buf
// then holds the empty string when buf_size > 0) when it does not fit, or a character
// cannot be represented in the encoding (ASCII, Latin-1), or for UTF-16 encodings.
bool YkStringGetCString(YkStringRef str, char* buf, YkIndex buf_size, YkStringEncoding encoding);
// Pointer to the string's own NUL-terminated UTF-8 text, valid while the string lives and
// is not mutated; NULL for other encodings (ASCII when the text is pure ASCII excepted)
// or when the string holds U+0000.
const char* YkStringGetCStringPtr(YkStringRef str, YkStringEncoding encoding);
// The bytes of the string in `encoding` (UTF-16 without byte-order mark); characters that
// cannot be represented are replaced by loss_byte, or make the result NULL when it is 0.
YkDataRef YkStringCreateExternalRepresentation(YkAllocatorRef alloc, YkStringRef str,
                                               YkStringEncoding encoding, uint8_t loss_byte);

YkComparisonResult YkStringCompare(YkStringRef a, YkStringRef b, YkStringCompareFlags options);
bool YkStringHasPrefix(YkStringRef str, YkStringRef prefix);
bool YkStringHasSuffix(YkStringRef str, YkStringRef suffix);
// First (or, with kYkCompareBackwards, last) occurrence; {kYkNotFound, 0} when absent.
YkRange YkStringFind(YkStringRef str, YkStringRef find, YkStringCompareFlags options);

// Leading blanks, an optional sign and decimal digits; 0 when there are none. Values
// beyond the 32-bit range are clamped to INT32_MAX / INT32_MIN.
int32_t YkStringGetIntValue(YkStringRef str);
// The same for a 64-bit value (clamped to the 64-bit range).
int64_t YkStringGetLongLongValue(YkStringRef str);

// Pieces between occurrences of `separator` (an array of strings; the whole string when it
// does not occur).
YkArrayRef YkStringCreateArrayBySeparatingStrings(YkAllocatorRef alloc, YkStringRef str,
                                                  YkStringRef separator);
// The strings of `array` joined with `separator`; NULL when an element is not a string.
YkStringRef YkStringCreateByCombiningStrings(YkAllocatorRef alloc, YkArrayRef array,
                                             YkStringRef separator);

#ifdef __cplusplus
}
#endif
