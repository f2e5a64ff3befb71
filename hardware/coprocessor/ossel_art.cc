// ART decoders and printer (see ossel_art.h).
#include "hardware/coprocessor/ossel_art.h"

#include <cstdio>

#include "platform/der/der.h"

namespace {

// Subcounter indexes print_art looks for, highest first.
constexpr uint32_t kMaxSubcounterIndex = 255;
// Elements OSSELARTCounterFind reads at most.
constexpr int kMaxSubcounterElements = 4096;

bool item_at(const uint8_t* p, const uint8_t* end, DERDecodedItem* d, const uint8_t** next) {
  if (!p || !end || p >= end || static_cast<size_t>(end - p) > UINT32_MAX) return false;
  DERItem buf = {const_cast<uint8_t*>(p), static_cast<DERSize>(end - p)};
  if (DERDecodeItem(&buf, d) != kDERSuccess) return false;
  *next = d->content.data + d->content.length;
  return true;
}

}  // namespace

extern "C" {

const uint8_t* OSSELART_decode(const uint8_t** payload_start, const uint8_t** payload_end,
                               size_t* trailing_length, const uint8_t** trailing,
                               const uint8_t* art_start, const uint8_t* art_end) {
  DERDecodedItem outer, version, payload, trailer;
  const uint8_t* after = nullptr;
  if (!item_at(art_start, art_end, &outer, &after) || outer.tag != DER_TAG_CONSTR_SEQUENCE)
    return nullptr;
  const uint8_t* cend = outer.content.data + outer.content.length;
  const uint8_t* p = nullptr;
  if (!item_at(outer.content.data, cend, &version, &p) || version.tag != DER_TAG_INTEGER)
    return nullptr;
  uint64_t v = 0;
  if (DERParseInteger64(&version.content, &v) != kDERSuccess || v != 0) return nullptr;
  const uint8_t* pstart = p;
  if (!item_at(pstart, cend, &payload, &p) || payload.tag != DER_TAG_CONSTR_SEQUENCE)
    return nullptr;
  const uint8_t* pend = p;
  const uint8_t* tend = nullptr;
  if (!item_at(pend, cend, &trailer, &tend) || trailer.tag != DER_TAG_OCTET_STRING) return nullptr;
  if (payload_start) *payload_start = pstart;
  if (payload_end) *payload_end = pend;
  if (trailing_length) *trailing_length = trailer.content.length;
  if (trailing) *trailing = trailer.content.data;
  return tend;
}

const uint8_t* OSSELARTExtract(const uint8_t* art_start, const uint8_t* art_end,
                               const uint8_t** payload_start, const uint8_t** payload_end) {
  return OSSELART_decode(payload_start, payload_end, nullptr, nullptr, art_start, art_end);
}

const uint8_t* OSSELARTPayloadDecode(uint64_t* counter, size_t* manifest_hash_length,
                                     const uint8_t** manifest_hash, size_t* sleep_hash_length,
                                     const uint8_t** sleep_hash, size_t* nonce_length,
                                     const uint8_t** nonce, const uint8_t** set_start,
                                     const uint8_t** set_end, const uint8_t* payload_start,
                                     const uint8_t* payload_end) {
  DERDecodedItem seq, item;
  const uint8_t* after = nullptr;
  if (!item_at(payload_start, payload_end, &seq, &after) || seq.tag != DER_TAG_CONSTR_SEQUENCE ||
      after != payload_end)
    return nullptr;
  const uint8_t* cend = seq.content.data + seq.content.length;
  const uint8_t* p = seq.content.data;
  const uint8_t* next = nullptr;
  if (!item_at(p, cend, &item, &next) || item.tag != DER_TAG_INTEGER) return nullptr;
  uint64_t c = 0;
  if (DERParseInteger64(&item.content, &c) != kDERSuccess) return nullptr;
  if (counter) *counter = c;
  size_t* lengths[3] = {manifest_hash_length, sleep_hash_length, nonce_length};
  const uint8_t** ptrs[3] = {manifest_hash, sleep_hash, nonce};
  for (int i = 0; i < 3; ++i) {
    p = next;
    if (!item_at(p, cend, &item, &next) || item.tag != DER_TAG_OCTET_STRING) return nullptr;
    if (lengths[i]) *lengths[i] = item.content.length;
    if (ptrs[i]) *ptrs[i] = item.content.data;
  }
  p = next;
  if (!item_at(p, cend, &item, &next) || item.tag != DER_TAG_CONSTR_SET) return nullptr;
  if (set_start) *set_start = p;
  if (set_end) *set_end = next;
  return next;
}

int OSSELARTCounterFind(uint32_t index, uint64_t* value, const uint8_t* set_start,
                        const uint8_t* set_end) {
  DERDecodedItem set, item;
  const uint8_t* after = nullptr;
  if (!item_at(set_start, set_end, &set, &after) || set.tag != DER_TAG_CONSTR_SET) return 0;
  const uint8_t* p = set.content.data;
  const uint8_t* cend = p + set.content.length;
  const DERTag want = DER_TAG_PRIVATE | index;
  for (int n = 0; n < kMaxSubcounterElements && p < cend; ++n) {
    const uint8_t* next = nullptr;
    if (!item_at(p, cend, &item, &next)) return 0;
    if (item.content.length == 0 || (item.content.data[0] & 0x80)) return 0;
    uint64_t v = 0;
    if (DERParseInteger64(&item.content, &v) != kDERSuccess) return 0;
    if (item.tag == want) {
      if (value) *value = v;
      return 1;
    }
    p = next;
  }
  return 0;
}

int parse_art(OsselArtFields* f, const uint8_t* art_start, const uint8_t* art_end) {
  const uint8_t *ps = nullptr, *pe = nullptr;
  if (!f || !OSSELARTExtract(art_start, art_end, &ps, &pe)) {
    std::printf("vessa: extract returned NULL\n");
    return 1;
  }
  const uint8_t* end = OSSELARTPayloadDecode(
      &f->counter, &f->manifestHashLength, &f->manifestHash, &f->sleepHashLength, &f->sleepHash,
      &f->restoreNonceLength, &f->restoreNonce, &f->subcountersStart, &f->subcountersEnd, ps, pe);
  // The SET must be the payload's last element: it ends where the payload's content ends.
  DERDecodedItem seq;
  const uint8_t* after = nullptr;
  bool last = end && item_at(ps, pe, &seq, &after) && end == seq.content.data + seq.content.length;
  if (!last) {
    std::printf("vessa: payload decode failed\n");
    return 1;
  }
  return 0;
}

void print_hash_field(const char* name, const uint8_t* value, size_t length) {
  if (!value) {
    std::printf("%s is absent\n", name);
  } else if (length != 20) {
    std::printf("size error on %s: expected %ld, got %ld\n", name, 20L, static_cast<long>(length));
  } else {
    std::printf("%s (%ld bytes): ", name, static_cast<long>(length));
    for (size_t i = 0; i < length; ++i) std::printf("%02x", value[i]);
    std::printf("\n");
  }
}

int print_art(const uint8_t* art, const uint8_t* end) {
  std::printf("raw ART: ");
  for (const uint8_t* p = art; p && p < end; ++p) std::printf("%02x", *p);
  std::printf("\n");
  OsselArtFields f = {};
  if (parse_art(&f, art, end) != 0) {
    std::printf("vessa: failed to parse ART\n");
    return 1;
  }
  std::printf("Successfully parsed ART:\n");
  std::printf("counter: %lld\n", static_cast<long long>(f.counter));
  print_hash_field("manifest hash", f.manifestHash, f.manifestHashLength);
  print_hash_field("sleep hash", f.sleepHash, f.sleepHashLength);
  print_hash_field("restore nonce", f.restoreNonce, f.restoreNonceLength);
  for (uint32_t i = kMaxSubcounterIndex + 1; i-- > 0;) {
    uint64_t v = 0;
    if (OSSELARTCounterFind(i, &v, f.subcountersStart, f.subcountersEnd))
      std::printf("subcounters[%lu]: %llu\n", static_cast<unsigned long>(i),
                  static_cast<unsigned long long>(v));
  }
  return 0;
}

}  // extern "C"
