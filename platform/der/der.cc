#include "platform/der/der.h"

#include <string.h>

namespace {

// A tag number must fit in the 61 bits below the class and constructed bits.
constexpr uint64_t kTagNumberLimit = 1ULL << 61;
// Longest definite length form accepted: four length octets (32-bit lengths).
constexpr uint32_t kMaxLengthOctets = 4;

bool RowMatches(const DERItemSpec& row, DERTag tag) {
  return (row.options & DER_SPEC_ANY_TAG) != 0 || row.tag == tag;
}

}  // namespace

extern "C" {

DERResult DERDecodeItemPartialBuffer(const DERItem* der, DERDecodedItem* decoded,
                                     bool allow_partial) {
  if (der == nullptr || decoded == nullptr) return kDERParameterError;
  if (der->data == nullptr || der->length < 2) return kDERDecodeError;
  uint8_t* p = der->data;
  uint8_t* const end = der->data + der->length;

  const uint8_t id = *p++;
  uint64_t number = id & 0x1F;
  if (number == 0x1F) {
    // High-tag-number form: seven bits per octet, most significant group first. The first
    // subsequent octet may neither be a lone padding group (0x80) nor encode a number that
    // the low form could have carried.
    if (*p == 0x80 || *p < 0x1F) return kDERDecodeError;
    uint64_t acc = 0;
    for (;;) {
      if ((acc & 0xFE00000000000000ULL) != 0) return kDERDecodeError;
      if (end - p < 2) return kDERDecodeError;  // this octet and at least one length octet
      const uint8_t b = *p++;
      acc = (acc << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (acc >= kTagNumberLimit) return kDERDecodeError;
    number = acc;
  }
  const DERTag tag = (static_cast<DERTag>(id & 0xE0) << 56) | number;

  // Length octets. At least one byte remains here: the buffer holds two or more bytes,
  // and the high form keeps one back.
  const uint8_t first = *p++;
  const uint64_t rest = static_cast<uint64_t>(end - p);
  uint64_t length = 0;
  if (first < 0x80) {
    length = first;
    if (!allow_partial && length > rest) return kDERDecodeError;
  } else {
    const uint32_t n = first & 0x7F;
    if (n == 0 || n > kMaxLengthOctets || n > rest) return kDERDecodeError;
    if (p[0] == 0) return kDERDecodeError;
    for (uint32_t i = 0; i < n; ++i) length = (length << 8) | p[i];
    p += n;
    if (!allow_partial && length > rest - n) return kDERDecodeError;
  }
  decoded->tag = tag;
  decoded->content.data = p;
  decoded->content.length = static_cast<DERSize>(length);
  return kDERSuccess;
}

DERResult DERDecodeItem(const DERItem* der, DERDecodedItem* decoded) {
  return DERDecodeItemPartialBuffer(der, decoded, false);
}

DERResult DERParseBitString(const DERItem* contents, DERItem* bit_string,
                            uint8_t* num_unused_bits) {
  if (contents == nullptr || bit_string == nullptr || num_unused_bits == nullptr) {
    return kDERParameterError;
  }
  if (contents->data == nullptr || contents->length < 2) {
    *num_unused_bits = 0;
    bit_string->data = nullptr;
    bit_string->length = 0;
    return kDERSuccess;
  }
  *num_unused_bits = contents->data[0];
  bit_string->data = contents->data + 1;
  bit_string->length = contents->length - 1;
  return kDERSuccess;
}

DERResult DERParseBoolean(const DERItem* contents, bool* result) {
  if (contents == nullptr || result == nullptr) return kDERParameterError;
  if (contents->length != 1 || contents->data == nullptr) return kDERDecodeError;
  const uint8_t v = contents->data[0];
  if (v != 0x00 && v != 0xFF) return kDERDecodeError;
  *result = v == 0xFF;
  return kDERSuccess;
}

DERResult DERParseBooleanWithDefault(const DERItem* contents, bool default_value, bool* result) {
  if (contents == nullptr || result == nullptr) return kDERParameterError;
  if (contents->length == 0) {
    *result = default_value;
    return kDERSuccess;
  }
  return DERParseBoolean(contents, result);
}

DERResult DERParseInteger64(const DERItem* contents, uint64_t* result) {
  if (contents == nullptr || result == nullptr) return kDERParameterError;
  const DERSize len = contents->length;
  const uint8_t* d = contents->data;
  if (len == 0 || d == nullptr) return kDERDecodeError;
  if ((d[0] & 0x80) != 0) return kDERDecodeError;  // negative
  if (d[0] != 0) {
    if (len > 8) return kDEROverflow;
  } else if (len > 1) {
    if ((d[1] & 0x80) == 0) return kDERDecodeError;  // redundant leading zero
    if (len > 9) return kDEROverflow;
  }
  uint64_t v = 0;
  for (DERSize i = 0; i < len; ++i) v = (v << 8) | d[i];
  *result = v;
  return kDERSuccess;
}

DERResult DERParseInteger(const DERItem* contents, uint32_t* result) {
  if (result == nullptr) return kDERParameterError;
  uint64_t v = 0;
  DERResult r = DERParseInteger64(contents, &v);
  if (r != kDERSuccess) return r;
  if ((v >> 32) != 0) return kDEROverflow;
  *result = static_cast<uint32_t>(v);
  return kDERSuccess;
}

DERResult DERDecodeSeqInit(const DERItem* der, DERTag* tag, DERSequence* sequence) {
  if (der == nullptr || tag == nullptr || sequence == nullptr) return kDERParameterError;
  DERDecodedItem item;
  DERResult r = DERDecodeItem(der, &item);
  if (r != kDERSuccess) return r;
  *tag = item.tag;
  if (item.tag != DER_TAG_CONSTR_SEQUENCE && item.tag != DER_TAG_CONSTR_SET)
    return kDERUnexpectedTag;
  sequence->nextItem = item.content.data;
  sequence->end = item.content.data + item.content.length;
  return kDERSuccess;
}

DERResult DERDecodeSeqContentInit(const DERItem* content, DERSequence* sequence) {
  if (content == nullptr || sequence == nullptr) return kDERParameterError;
  sequence->nextItem = content->data;
  sequence->end = content->data + content->length;
  return kDERSuccess;
}

DERResult DERDecodeSeqNext(DERSequence* sequence, DERDecodedItem* decoded) {
  if (sequence == nullptr || decoded == nullptr) return kDERParameterError;
  if (sequence->nextItem >= sequence->end) return kDEREndOfSequence;
  DERItem rest = {sequence->nextItem, static_cast<DERSize>(sequence->end - sequence->nextItem)};
  DERResult r = DERDecodeItem(&rest, decoded);
  if (r != kDERSuccess) return r;
  sequence->nextItem = decoded->content.data + decoded->content.length;
  return kDERSuccess;
}

DERResult DERParseSequence(const DERItem* der, DERShort num_items, const DERItemSpec* item_specs,
                           void* dest, DERSize size_to_clear) {
  if (der == nullptr) return kDERParameterError;
  DERDecodedItem item;
  DERResult r = DERDecodeItem(der, &item);
  if (r != kDERSuccess) return r;
  if (item.tag != DER_TAG_CONSTR_SEQUENCE) return kDERUnexpectedTag;
  return DERParseSequenceContent(&item.content, num_items, item_specs, dest, size_to_clear);
}

DERResult DERParseSequenceContent(const DERItem* content, DERShort num_items,
                                  const DERItemSpec* item_specs, void* dest,
                                  DERSize size_to_clear) {
  if (content == nullptr) return kDERParameterError;
  if (num_items != 0 && (item_specs == nullptr || dest == nullptr)) return kDERParameterError;
  if (size_to_clear != 0) {
    if (dest == nullptr) return kDERParameterError;
    memset(dest, 0, size_to_clear);
  }
  if (num_items == 0) return content->length == 0 ? kDERSuccess : kDERDecodeError;

  DERSequence seq;
  DERDecodeSeqContentInit(content, &seq);
  DERShort index = 0;
  for (;;) {
    uint8_t* const item_start = seq.nextItem;
    DERDecodedItem item;
    DERResult r = DERDecodeSeqNext(&seq, &item);
    if (r == kDEREndOfSequence) {
      for (DERShort i = index; i < num_items; ++i) {
        if ((item_specs[i].options & DER_SPEC_OPTIONAL) == 0) return kDERIncompleteSequence;
      }
      return kDERSuccess;
    }
    if (r != kDERSuccess) return r;
    if (index >= num_items) return kDERUnexpectedTag;

    DERShort row = index;
    for (; row < num_items; ++row) {
      if (RowMatches(item_specs[row], item.tag)) break;
      if ((item_specs[row].options & DER_SPEC_OPTIONAL) == 0) return kDERUnexpectedTag;
    }
    if (row == num_items) return kDERUnexpectedTag;

    const DERItemSpec& spec = item_specs[row];
    if ((spec.options & DER_SPEC_SKIP) == 0) {
      DERItem out = item.content;
      if ((spec.options & DER_SPEC_KEEP_ENCODING) != 0) {
        out.data = item_start;
        out.length = static_cast<DERSize>(item.content.data + item.content.length - item_start);
      }
      memcpy(static_cast<uint8_t*>(dest) + spec.offset, &out, sizeof out);
    }
    index = static_cast<DERShort>(row + 1);
    if (row == num_items - 1) {
      return seq.nextItem == seq.end ? kDERSuccess : kDERDecodeError;
    }
  }
}

}  // extern "C"
