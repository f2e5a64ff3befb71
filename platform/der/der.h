// DER decoder: reads ASN.1 Distinguished Encoding Rules items in place.
//
// Nothing here allocates or copies: every DERItem a function fills points into the
// caller's buffer, which must stay unchanged while the items are used. Every function is
// reentrant. The daemon exports all of them (and the types) with C linkage under these
// names, so plug-ins and the libraries it loads can call them.
//
// Results are DERResult codes: 0 success, 1 end of sequence, 2 unexpected tag (or more
// items than table rows), 3 decode error, 5 incomplete sequence, 6 parameter error,
// 7 overflow (value too wide, an encoding that does not end where its buffer ends, a
// digest longer than its buffer). Code 4 is never produced.
//
// A DERTag keeps the class in bits 63-62, the constructed flag in bit 61 (the top three
// bits of the identifier octet shifted left by 56) and the tag number in bits 60-0.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t DERTag;
typedef uint16_t DERShort;
typedef uint32_t DERSize;

typedef enum {
  kDERSuccess = 0,
  kDEREndOfSequence = 1,
  kDERUnexpectedTag = 2,
  kDERDecodeError = 3,
  kDERUnused = 4,
  kDERIncompleteSequence = 5,
  kDERParameterError = 6,
  kDEROverflow = 7,
} DERResult;

// A run of bytes inside the caller's buffer; a null pointer or zero length is "absent".
typedef struct {
  uint8_t* data;
  DERSize length;
} DERItem;

// One decoded item: its tag and its content octets (no identifier or length octets).
typedef struct {
  DERTag tag;
  DERItem content;
} DERDecodedItem;

// Iterator over the items of a content: next unread byte and one past the last byte.
typedef struct {
  uint8_t* nextItem;
  uint8_t* end;
} DERSequence;

// One row of an item-spec table: where the DERItem goes in the destination record, the
// tag it must carry and the option bits below.
typedef struct {
  DERSize offset;
  DERTag tag;
  DERShort options;
} DERItemSpec;

#define DER_SPEC_OPTIONAL 0x1
#define DER_SPEC_ANY_TAG 0x2
#define DER_SPEC_SKIP 0x4
#define DER_SPEC_KEEP_ENCODING 0x8

#define DER_TAG_CLASS_MASK 0xC000000000000000ULL
#define DER_TAG_CONSTRUCTED 0x2000000000000000ULL
#define DER_TAG_UNIVERSAL 0x0000000000000000ULL
#define DER_TAG_APPLICATION 0x4000000000000000ULL
#define DER_TAG_CONTEXT_SPECIFIC 0x8000000000000000ULL
#define DER_TAG_PRIVATE 0xC000000000000000ULL
#define DER_TAG_TAG_NUMBER_MASK 0x1FFFFFFFFFFFFFFFULL

#define DER_TAG_BOOLEAN 0x01ULL
#define DER_TAG_INTEGER 0x02ULL
#define DER_TAG_BIT_STRING 0x03ULL
#define DER_TAG_OCTET_STRING 0x04ULL
#define DER_TAG_NULL 0x05ULL
#define DER_TAG_OBJECT_ID 0x06ULL
#define DER_TAG_UTF8_STRING 0x0CULL
#define DER_TAG_IA5_STRING 0x16ULL
#define DER_TAG_CONSTR_SEQUENCE (DER_TAG_CONSTRUCTED | 0x10ULL)
#define DER_TAG_CONSTR_SET (DER_TAG_CONSTRUCTED | 0x11ULL)
#define DER_TAG_CONTEXT_CONSTRUCTED(n) \
  (DER_TAG_CONTEXT_SPECIFIC | DER_TAG_CONSTRUCTED | (DERTag)(n))
#define DER_TAG_PRIVATE_CONSTRUCTED(n) (DER_TAG_PRIVATE | DER_TAG_CONSTRUCTED | (DERTag)(n))

// Decodes the identifier and length octets at the start of der (partial buffers refused).
DERResult DERDecodeItem(const DERItem* der, DERDecodedItem* decoded);
// The same; with allow_partial the content may extend past the end of der (used to learn
// the total length of an encoding from its first bytes).
DERResult DERDecodeItemPartialBuffer(const DERItem* der, DERDecodedItem* decoded,
                                     bool allow_partial);

DERResult DERParseBitString(const DERItem* contents, DERItem* bit_string, uint8_t* num_unused_bits);
DERResult DERParseBoolean(const DERItem* contents, bool* result);
DERResult DERParseBooleanWithDefault(const DERItem* contents, bool default_value, bool* result);
// Non-negative INTEGER contents only.
DERResult DERParseInteger64(const DERItem* contents, uint64_t* result);
DERResult DERParseInteger(const DERItem* contents, uint32_t* result);

// Decodes one item and, for a SEQUENCE or SET, starts an iterator over its content (the
// tag is stored in every case; another tag gives 2).
DERResult DERDecodeSeqInit(const DERItem* der, DERTag* tag, DERSequence* sequence);
DERResult DERDecodeSeqContentInit(const DERItem* content, DERSequence* sequence);
// 1 at the end; otherwise the next item, and the iterator moves past it.
DERResult DERDecodeSeqNext(DERSequence* sequence, DERDecodedItem* decoded);

// Parses a SEQUENCE (a SET gives 2) by an item-spec table into dest, clearing the first
// size_to_clear bytes of dest first.
DERResult DERParseSequence(const DERItem* der, DERShort num_items, const DERItemSpec* item_specs,
                           void* dest, DERSize size_to_clear);
DERResult DERParseSequenceContent(const DERItem* content, DERShort num_items,
                                  const DERItemSpec* item_specs, void* dest, DERSize size_to_clear);

#ifdef __cplusplus
}
#endif
