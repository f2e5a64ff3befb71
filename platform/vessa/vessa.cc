/*
 * Decodes a DER container into a payload, a manifest and restore info, looks up typed properties
 * in them, and evaluates whether the manifest is trusted. A VessaImage carries the state; its
 * decoded parts point into the caller's buffer, which must therefore outlive the image. An init
 * function fills the image first. Look-ups can then run at once, while the trust functions verify
 * the manifest through caller callbacks, store digests and property sets in the image and report
 * the properties to a callback. In the property look-ups kDEREndOfSequence means "absent"; other
 * nonzero results report bad arguments or malformed input.
 */
#include "platform/vessa/vessa.h"

#include <string.h>

namespace {

// These codes are compared with the four bytes of a name read as one big-endian number, so 'V',
// 'S', 'S', 'A' has to equal 0x56535341.
constexpr uint32_t kContainerCode = VESSA_CODE('V', 'S', 'S', 'A');
constexpr uint32_t kPayloadCode = VESSA_CODE('V', 'S', 'X', 'P');
constexpr uint32_t kManifestCode = VESSA_CODE('V', 'S', 'X', 'M');
constexpr uint32_t kRestoreInfoCode = VESSA_CODE('V', 'S', 'X', 'R');
constexpr uint32_t kManifestBodyCode = VESSA_CODE('M', 'A', 'N', 'B');
constexpr uint32_t kManifestPropertiesCode = VESSA_CODE('M', 'A', 'N', 'P');
constexpr uint32_t kObjectPropertiesCode = VESSA_CODE('O', 'B', 'J', 'P');
// High word of a 64-bit property tag: its top three bits are the private class and the constructed
// flag. The low word holds the four-character code as the tag number. "MANP" is 0x4D414E50, so its
// full tag is 0xE00000004D414E50.
constexpr uint64_t kPrivateHighWord = 0xE0000000ULL;
// Bounds on the element walks of a SET (each element takes at least two bytes, so a 32-bit
// content can never hold more; the bound only names the limit).
constexpr uint32_t kMaxSetElements = 0x80000000u;

// Target of the offsets in DERVessaItemSpecs. An optional item missing from the input has to come
// out empty here, because Present is the test used on it later.
struct ContainerItems {
  DERItem typeString, payload, manifest, restoreInfo;
};

struct CompressionItems {
  DERItem algorithm, uncompressedSize;
};

struct PropertyItems {
  DERItem name, value;
};

// An item of zero length counts as absent even when its tag was in the input, so an empty
// compression SEQUENCE is treated like a missing one.
bool Present(const DERItem& i) { return i.data != nullptr && i.length != 0; }

// Narrows the length to DERSize without a check, so the functions that take a caller's buffer
// bound it by UINT32_MAX first.
DERItem MakeItem(const uint8_t* p, size_t n) {
  return DERItem{const_cast<uint8_t*>(p), static_cast<DERSize>(n)};
}

bool PayloadPresent(const VessaImage* image) {
  return image->payload.data.data != nullptr && image->payload.data.length != 0;
}

DERTag PrivateTag(DERTag tag) { return tag | (kPrivateHighWord << 32); }

// Checks a property's name string against its tag: the tag's high word must be the private
// constructed form and the name's four bytes, as an INTEGER, its low word.
bool NameMatchesTag(const DERItem& name, DERTag tag) {
  // The high word is tested separately because the cast below drops it: a tag of another class
  // with the same low word would match otherwise.
  if ((tag >> 32) != kPrivateHighWord) return false;
  return DERVessaDecodeTagCompare(&name, static_cast<uint32_t>(tag)) == 0;
}

// The result -1 stands for callbacks without digest information; CopyDigest then asks for a digest
// of the caller's output length.
int DigestLength(const VessaDecodeCryptoCallbacks* c) {
  return c->digestInfo == nullptr ? -1 : static_cast<int>(c->digestInfo->digestLength);
}

// The GetValue overloads finish a look-up: r is its result and p the property it filled. p has to
// stay a reference, because the look-up and p are arguments of the same call, whose evaluation
// order is unspecified; a copy could be taken before the look-up has written it. After a failed
// look-up p may be uninitialized, so r is tested before p is read.
int GetValue(int r, const VessaProperty& p, bool* out) {
  if (r != 0) return r;
  return DERParseBoolean(&p.value, out);
}
int GetValue(int r, const VessaProperty& p, uint32_t* out) {
  if (r != 0) return r;
  return DERParseInteger(&p.value, out);
}
int GetValue(int r, const VessaProperty& p, uint64_t* out) {
  if (r != 0) return r;
  return DERParseInteger64(&p.value, out);
}
int GetValue(int r, const VessaProperty& p, const uint8_t** data, size_t* length) {
  if (r != 0) return r;
  // A failed look-up takes precedence over a null output pointer. The data returned points into
  // the encoded input and is not copied.
  if (data == nullptr || length == nullptr) return kDERParameterError;
  *data = p.value.data;
  *length = p.value.length;
  return 0;
}

// Decodes a property again from the element content that a property callback received. The caller
// passes the 32-bit code, and PrivateTag restores the high word that
// VessaDecodeEvaluateDictionaryProperties dropped. The type is checked against the freshly decoded
// value, not against the valueTag stored in ref.
int PropertyFromRef(const VessaPropertyRef* ref, DERTag tag, DERTag value_tag,
                    VessaProperty* prop) {
  int r = DERVessaDecodeProperty(&ref->item, PrivateTag(tag), prop);
  if (r != 0) return r;
  return prop->valueTag == value_tag ? 0 : kDERUnexpectedTag;
}

// The certificate's demands on one manifest SET (the value of "MANP" or "OBJP").
int CheckCertificateSection(const DERItem& demands, const DERItem& manifest_set) {
  // Each demand is itself a property, and the type of its value selects the test. A BOOLEAN,
  // INTEGER or OCTET STRING asks for the identical property in the manifest, [0] asks for the
  // property with any value, and [1] lets it be missing. An empty demand list passes, and manifest
  // properties that no demand names are not looked at.
  DERSequence seq;
  DERDecodeSeqContentInit(&demands, &seq);
  DERDecodedItem element;
  for (uint32_t n = 0; n < kMaxSetElements; ++n) {
    int r = DERDecodeSeqNext(&seq, &element);
    if (r == kDEREndOfSequence) return 0;
    if (r != 0) return r;
    VessaProperty wanted;
    r = DERVessaDecodeProperty(&element.content, element.tag, &wanted);
    if (r != 0) return r;
    DERItem found{};
    if (wanted.valueTag == DER_TAG_BOOLEAN || wanted.valueTag == DER_TAG_INTEGER ||
        wanted.valueTag == DER_TAG_OCTET_STRING) {
      r = DERVessaDecodeContentFindItemWithTag(&manifest_set, element.tag, &found);
      if (r != 0) return r;
      // Name and value are compared together as encoded bytes. The length test comes first and
      // keeps memcmp within both items. A demanded INTEGER 1 (02 01 01) does not match a manifest
      // value of 02 01 02.
      if (found.length != element.content.length ||
          memcmp(found.data, element.content.data, found.length) != 0) {
        return -1;
      }
    } else if (wanted.valueTag == DER_TAG_CONTEXT_CONSTRUCTED(0)) {
      // A missing property gives kDEREndOfSequence, which is returned as a failure; a found one is
      // accepted without comparing its value.
      r = DERVessaDecodeContentFindItemWithTag(&manifest_set, element.tag, &found);
      if (r != 0) return r;
    } else if (wanted.valueTag == DER_TAG_CONTEXT_CONSTRUCTED(1)) {
      r = DERVessaDecodeContentFindItemWithTag(&manifest_set, element.tag, &found);
      // Both a found property and an absent one pass, since only codes from kDERUnexpectedTag
      // upward are returned. This relies on kDEREndOfSequence having a lower number.
      if (r >= kDERUnexpectedTag) return r;
    } else {
      return kDERUnexpectedTag;
    }
  }
  return kDERDecodeError;
}

}  // namespace

extern "C" {

// The entries stand in the order of the elements in the encoding. DER_SPEC_KEEP_ENCODING keeps the
// payload's own tag and length, which its digest covers and DERVessaDecodePayload parses again.
// The manifest needs no such flag: it sits inside a [0] wrapper, so the wrapper's content is
// already the manifest's full encoding.
const DERItemSpec DERVessaItemSpecs[] = {
    {offsetof(ContainerItems, typeString), DER_TAG_IA5_STRING, 0},
    {offsetof(ContainerItems, payload), DER_TAG_CONSTR_SEQUENCE, DER_SPEC_KEEP_ENCODING},
    {offsetof(ContainerItems, manifest), DER_TAG_CONTEXT_CONSTRUCTED(0), DER_SPEC_OPTIONAL},
    {offsetof(ContainerItems, restoreInfo), DER_TAG_CONTEXT_CONSTRUCTED(1), DER_SPEC_OPTIONAL},
};
// Passed to the parser apart from the table, so it has to change together with the number of
// entries.
const DERShort DERNumVessaItemSpecs = 4;

// Keybag and compression may be missing; the four items before them may not. Compression is kept
// without its SEQUENCE header, which is why it is later parsed with DERParseSequenceContent.
const DERItemSpec DERVessaPayloadItemSpecs[] = {
    {offsetof(VessaPayload, typeString), DER_TAG_IA5_STRING, 0},
    {offsetof(VessaPayload, payloadType), DER_TAG_IA5_STRING, 0},
    {offsetof(VessaPayload, version), DER_TAG_IA5_STRING, 0},
    {offsetof(VessaPayload, data), DER_TAG_OCTET_STRING, 0},
    {offsetof(VessaPayload, keybag), DER_TAG_OCTET_STRING, DER_SPEC_OPTIONAL},
    {offsetof(VessaPayload, compression), DER_TAG_CONSTR_SEQUENCE, DER_SPEC_OPTIONAL},
};
const DERShort DERNumVessaPayloadItemSpecs = 6;

// The body keeps its SET header because the signed digest covers the complete encoding, and
// DERVessaDecodeParseManifestProperties decodes that header again. The certificate chain loses its
// SEQUENCE header, so a chain callback receives the certificates placed one after another.
const DERItemSpec DERVessaManifestItemSpecs[] = {
    {offsetof(VessaManifest, typeString), DER_TAG_IA5_STRING, 0},
    {offsetof(VessaManifest, version), DER_TAG_INTEGER, 0},
    {offsetof(VessaManifest, body), DER_TAG_CONSTR_SET, DER_SPEC_KEEP_ENCODING},
    {offsetof(VessaManifest, signature), DER_TAG_OCTET_STRING, 0},
    {offsetof(VessaManifest, certificateChain), DER_TAG_CONSTR_SEQUENCE, 0},
};
const DERShort DERNumVessaManifestItemSpecs = 5;

// The properties item holds the content of the SET, ready for a search by tag with no further
// header to strip.
const DERItemSpec DERVessaRestoreInfoItemSpecs[] = {
    {offsetof(VessaRestoreInfo, typeString), DER_TAG_IA5_STRING, 0},
    {offsetof(VessaRestoreInfo, properties), DER_TAG_CONSTR_SET, 0},
};
const DERShort DERNumVessaRestoreInfoItemSpecs = 2;

const DERItemSpec DERVessaCompressionItemSpecs[] = {
    {offsetof(CompressionItems, algorithm), DER_TAG_INTEGER, 0},
    {offsetof(CompressionItems, uncompressedSize), DER_TAG_INTEGER, 0},
};
const DERShort DERNumVessaCompressionItemSpecs = 2;

// ---- decoding ----------------------------------------------------------------------

int DERVessaDecodeTagCompare(const DERItem* item, uint32_t code) {
  // Orders like memcmp: negative, zero or positive, with -2 for four bytes that do not parse as an
  // integer. The length decides first, so "VSX" gives -1 without being read, while "VSXP" is read
  // as 0x56535850 and gives 0 against kPayloadCode.
  if (item == nullptr) return -1;
  if (item->length < 4) return -1;
  if (item->length > 4) return 1;
  uint32_t v = 0;
  if (DERParseInteger(item, &v) != kDERSuccess) return -2;
  if (v < code) return -1;
  return v > code ? 1 : 0;
}

// The out array must have room for four items: type string, payload, manifest and restore info, in
// that order. They are written after the type check, so a failure leaves the array as it was.
int DERVessaDecode(const DERItem* container, DERItem* out) {
  if (container == nullptr || out == nullptr) return kDERParameterError;
  DERDecodedItem item;
  int r = DERDecodeItem(container, &item);
  if (r != 0) return r;
  if (item.tag != DER_TAG_CONSTR_SEQUENCE) return kDERUnexpectedTag;
  // The outer SEQUENCE has to end exactly where the input ends: a 102-byte element in a 103-byte
  // buffer gives kDEROverflow.
  if (item.content.data + item.content.length != container->data + container->length) {
    return kDEROverflow;
  }
  ContainerItems items;
  r = DERParseSequenceContent(&item.content, DERNumVessaItemSpecs, DERVessaItemSpecs, &items,
                              sizeof items);
  if (r != 0) return r;
  if (DERVessaDecodeTagCompare(&items.typeString, kContainerCode) != 0) return kDERUnexpectedTag;
  out[0] = items.typeString;
  out[1] = items.payload;
  out[2] = items.manifest;
  out[3] = items.restoreInfo;
  return 0;
}

int DERVessaDecodePayload(const DERItem* item, VessaPayload* payload) {
  if (item == nullptr || payload == nullptr) return kDERParameterError;
  int r = DERParseSequence(item, DERNumVessaPayloadItemSpecs, DERVessaPayloadItemSpecs, payload,
                           sizeof *payload);
  if (r != 0) return r;
  if (DERVessaDecodeTagCompare(&payload->typeString, kPayloadCode) != 0) return kDERUnexpectedTag;
  // Compression information is validated during decoding, so an algorithm other than 0 or 1 makes
  // the whole payload fail. The uncompressed size must be there as an INTEGER, but its value is
  // first parsed in VessaDecodeGetPayloadCompressionInfo.
  if (Present(payload->compression)) {
    CompressionItems c;
    r = DERParseSequenceContent(&payload->compression, DERNumVessaCompressionItemSpecs,
                                DERVessaCompressionItemSpecs, &c, sizeof c);
    if (r != 0) return r;
    uint32_t algorithm = 0;
    r = DERParseInteger(&c.algorithm, &algorithm);
    if (r != 0) return r;
    if (algorithm >= 2) return kDERParameterError;
  }
  return 0;
}

int DERVessaDecodeManifest(const DERItem* item, VessaManifest* manifest) {
  if (item == nullptr || manifest == nullptr) return kDERParameterError;
  // A container without a manifest is valid. The output is left as it was, so the caller has to
  // have zeroed it for later Present tests to report the manifest as absent.
  if (!Present(*item)) return 0;
  int r = DERParseSequence(item, DERNumVessaManifestItemSpecs, DERVessaManifestItemSpecs, manifest,
                           sizeof *manifest);
  if (r != 0) return r;
  if (DERVessaDecodeTagCompare(&manifest->typeString, kManifestCode) != 0) {
    return kDERUnexpectedTag;
  }
  uint32_t version = 0;
  r = DERParseInteger(&manifest->version, &version);
  if (r != 0) return r;
  // Any version but 0 is refused. By then the parsed fields are already in the output, so a caller
  // must go by the result and not by the contents.
  return version == 0 ? 0 : kDERUnexpectedTag;
}

int DERVessaDecodeRestoreInfo(const DERItem* item, VessaRestoreInfo* restore_info) {
  if (item == nullptr || restore_info == nullptr) return kDERParameterError;
  // Absent restore info succeeds and leaves the output untouched, as in DERVessaDecodeManifest.
  // When present, its properties stay undecoded until a look-up walks them.
  if (!Present(*item)) return 0;
  int r = DERParseSequence(item, DERNumVessaRestoreInfoItemSpecs, DERVessaRestoreInfoItemSpecs,
                           restore_info, sizeof *restore_info);
  if (r != 0) return r;
  if (DERVessaDecodeTagCompare(&restore_info->typeString, kRestoreInfoCode) != 0) {
    return kDERUnexpectedTag;
  }
  return 0;
}

int VessaDecodeInit(const uint8_t* buffer, size_t length, VessaImage* image) {
  if (buffer == nullptr || image == nullptr) return kDERParameterError;
  if (length > UINT32_MAX) return kDEROverflow;
  // Clearing the image drops old digests together with their valid flags, and makes absent
  // optional parts read as empty.
  memset(image, 0, sizeof *image);
  DERItem in = MakeItem(buffer, length);
  DERItem parts[4];
  int r = DERVessaDecode(&in, parts);
  if (r != 0) return r;
  r = DERVessaDecodePayload(&parts[1], &image->payload);
  if (r != 0) return r;
  r = DERVessaDecodeManifest(&parts[2], &image->manifest);
  if (r != 0) return r;
  r = DERVessaDecodeRestoreInfo(&parts[3], &image->restoreInfo);
  if (r != 0) return r;
  // The encodings are stored last, so after a failed decode manifestEncoding is still empty and
  // the trust functions refuse the image with kDERParameterError.
  image->payloadEncoding = parts[1];
  image->manifestEncoding = parts[2];
  return 0;
}

// Takes a bare payload SEQUENCE without the container around it. It clears the whole image, so it
// has to run before VessaDecodeInitManifest when a payload and a detached manifest are joined in
// one image.
int VessaDecodeInitPayload(const uint8_t* buffer, size_t length, VessaImage* image) {
  if (buffer == nullptr || image == nullptr) return kDERParameterError;
  if (length > UINT32_MAX) return kDEROverflow;
  memset(image, 0, sizeof *image);
  DERItem in = MakeItem(buffer, length);
  return DERVessaDecodePayload(&in, &image->payload);
}

// Adds a detached manifest without clearing the image, so a payload decoded earlier stays in
// place. The image must already be initialized or zeroed.
int VessaDecodeInitManifest(const uint8_t* buffer, size_t length, VessaImage* image) {
  if (buffer == nullptr || image == nullptr) return kDERParameterError;
  if (length > UINT32_MAX) return kDEROverflow;
  DERItem in = MakeItem(buffer, length);
  int r = DERVessaDecodeManifest(&in, &image->manifest);
  if (r != 0) return r;
  // Catches empty input, for which DERVessaDecodeManifest returns success without writing
  // anything.
  if (!Present(image->manifest.body)) return kDERDecodeError;
  DERDecodedItem first;
  // Measures the first element so that the stored encoding, and with it the manifest digest,
  // covers exactly that element. A 4-byte header with 512 bytes of content gives a total of 516.
  // If a longer buffer gets this far, kDEROverflow is returned with the image already filled.
  r = DERDecodeItemPartialBuffer(&in, &first, true);
  if (r != 0) return r;
  const uint64_t total = static_cast<uint64_t>(first.content.data - buffer) + first.content.length;
  image->manifestEncoding = MakeItem(buffer, static_cast<size_t>(total));
  return total == length ? 0 : kDEROverflow;
}

int VessaDecodeParseLengthFromBufferWithTag(const uint8_t* buffer, size_t length, uint32_t code,
                                            size_t* total_length) {
  if (buffer == nullptr || total_length == nullptr) return -1;
  // The function reads just the start of the element, so an oversized buffer is clamped rather
  // than refused.
  if (length > UINT32_MAX) length = UINT32_MAX;
  DERItem in = MakeItem(buffer, length);
  DERDecodedItem outer;
  // Partial decoding accepts an element longer than the buffer, which lets a caller learn the full
  // size from a prefix. For a container the ten bytes 30 82 10 00 16 04 56 53 53 41 suffice: the
  // header takes 4 bytes, the content length is 0x1000, and the result is 4100.
  int r = DERDecodeItemPartialBuffer(&in, &outer, true);
  if (r != 0) return r;
  if (outer.tag != DER_TAG_CONSTR_SEQUENCE) return kDERUnexpectedTag;
  // The first element is read from what the buffer holds of the outer content.
  const size_t header = static_cast<size_t>(outer.content.data - buffer);
  DERItem rest = MakeItem(outer.content.data, length - header);
  DERDecodedItem first;
  r = DERDecodeItemPartialBuffer(&rest, &first, true);
  if (r != 0) return r;
  // The outer element may run past the buffer, but the type string may not, since its bytes are
  // read next.
  if (first.content.data + first.content.length > buffer + length) return kDERDecodeError;
  if (DERVessaDecodeTagCompare(&first.content, code) != 0) return kDERUnexpectedTag;
  *total_length = header + outer.content.length;
  return 0;
}

int VessaDecodeParseLengthFromBuffer(const uint8_t* buffer, size_t length, size_t* total_length) {
  return VessaDecodeParseLengthFromBufferWithTag(buffer, length, kContainerCode, total_length);
}

// Walks the elements between next and end and returns the content of the first one with the tag. A
// duplicate further on goes unseen, and elements after the match are not decoded. When none
// matches, the iterator's kDEREndOfSequence is passed on, which callers read as "absent".
int DERVessaDecodeFindInSequence(uint8_t* next, uint8_t* end, DERTag tag, DERItem* content) {
  if (content == nullptr) return kDERParameterError;
  DERSequence seq = {next, end};
  DERDecodedItem item;
  for (uint32_t n = 0; n < kMaxSetElements; ++n) {
    int r = DERDecodeSeqNext(&seq, &item);
    if (r != 0) return r;
    if (item.tag == tag) {
      *content = item.content;
      return 0;
    }
  }
  return kDERDecodeError;
}

int DERVessaDecodeContentFindItemWithTag(const DERItem* content, DERTag tag, DERItem* out) {
  if (content == nullptr) return kDERParameterError;
  return DERVessaDecodeFindInSequence(content->data, content->data + content->length, tag, out);
}

// Decodes the SEQUENCE inside a property element, which must hold exactly a name and a value. The
// name repeats the tag: an element tagged 0xE00000004D414E50 must be named "MANP". The type of the
// value is reported but not judged here, and the output is written after the last check, so a
// failure leaves it untouched.
int DERVessaDecodeProperty(const DERItem* item, DERTag tag, VessaProperty* property) {
  if (item == nullptr || property == nullptr) return kDERParameterError;
  DERTag outer = 0;
  DERSequence seq;
  int r = DERDecodeSeqInit(item, &outer, &seq);
  if (r != 0) return r;
  if (outer != DER_TAG_CONSTR_SEQUENCE) return kDERUnexpectedTag;
  DERDecodedItem name;
  r = DERDecodeSeqNext(&seq, &name);
  // An early end becomes kDERIncompleteSequence, because callers take kDEREndOfSequence for an
  // absent property or a completed walk, and a malformed property must not look like either.
  if (r == kDEREndOfSequence) return kDERIncompleteSequence;
  if (r != 0) return r;
  if (name.tag != DER_TAG_IA5_STRING || !NameMatchesTag(name.content, tag))
    return kDERUnexpectedTag;
  DERDecodedItem value;
  r = DERDecodeSeqNext(&seq, &value);
  if (r == kDEREndOfSequence) return kDERIncompleteSequence;
  if (r != 0) return r;
  DERDecodedItem extra;
  // This third read has to end with kDEREndOfSequence; success means a surplus element.
  r = DERDecodeSeqNext(&seq, &extra);
  if (r == 0) return kDERUnexpectedTag;
  if (r != kDEREndOfSequence) return r;
  property->name = name.content;
  property->tag = tag;
  property->value = value.content;
  property->valueTag = value.tag;
  return 0;
}

// Finds a property by tag and insists on the type of its value. A property of another type is an
// error from the sequence parse, not an absent property. The spec table is built on each call
// because value_tag is a parameter.
int DERVessaDecodeFindProperty(const DERItem* set_content, DERTag tag, DERTag value_tag,
                               VessaProperty* property) {
  if (set_content == nullptr || property == nullptr) return kDERParameterError;
  DERItem element{};
  int r = DERVessaDecodeContentFindItemWithTag(set_content, tag, &element);
  if (r != 0) return r;
  PropertyItems items;
  const DERItemSpec spec[] = {
      {offsetof(PropertyItems, name), DER_TAG_IA5_STRING, 0},
      {offsetof(PropertyItems, value), value_tag, 0},
  };
  r = DERParseSequence(&element, 2, spec, &items, sizeof items);
  if (r != 0) return r;
  if (!NameMatchesTag(items.name, tag)) return kDERUnexpectedTag;
  property->name = items.name;
  property->tag = tag;
  property->value = items.value;
  property->valueTag = value_tag;
  return 0;
}

// Goes from the manifest body to its property sets: the body is a SET holding "MANB", whose value
// is a SET holding "MANP" next to the objects. The manifest_objects output receives the whole
// "MANB" set, so "MANP" is an element of it too. One output may be null, but not both; without
// manifest_properties a missing "MANP" goes unnoticed.
int DERVessaDecodeParseManifestProperties(VessaImage* image, DERItem* manifest_objects,
                                          DERItem* manifest_properties) {
  if (image == nullptr || (manifest_objects == nullptr && manifest_properties == nullptr)) {
    return kDERParameterError;
  }
  DERDecodedItem body;
  int r = DERDecodeItem(&image->manifest.body, &body);
  if (r != 0) return r;
  if (body.tag != DER_TAG_CONSTR_SET) return -1;
  VessaProperty manb;
  r = DERVessaDecodeFindProperty(&body.content, PrivateTag(kManifestBodyCode), DER_TAG_CONSTR_SET,
                                 &manb);
  if (r != 0) return r;
  // Written before "MANP" is looked up, so it stays set when that look-up fails.
  if (manifest_objects != nullptr) *manifest_objects = manb.value;
  if (manifest_properties != nullptr) {
    VessaProperty manp;
    r = DERVessaDecodeFindProperty(&manb.value, PrivateTag(kManifestPropertiesCode),
                                   DER_TAG_CONSTR_SET, &manp);
    if (r != 0) return r;
    *manifest_properties = manp.value;
  }
  return 0;
}

// ---- accessors ---------------------------------------------------------------------

int VessaDecodePayloadExists(const VessaImage* image, bool* exists) {
  if (image == nullptr || exists == nullptr) return kDERParameterError;
  *exists = PayloadPresent(image);
  return 0;
}

int VessaDecodeGetPayload(const VessaImage* image, DERItem* payload) {
  if (image == nullptr || payload == nullptr) return kDERParameterError;
  // An absent or empty payload is reported as kDEREndOfSequence and leaves the output as it was.
  if (!PayloadPresent(image)) return kDEREndOfSequence;
  *payload = image->payload.data;
  return 0;
}

int VessaDecodeGetPayloadType(const VessaImage* image, uint32_t* type) {
  if (image == nullptr || type == nullptr) return kDERParameterError;
  if (!PayloadPresent(image)) return kDEREndOfSequence;
  // A four-character type string is read as a number: "abcd" gives 0x61626364.
  return DERParseInteger(&image->payload.payloadType, type);
}

int VessaDecodeGetPayloadVersion(const VessaImage* image, DERItem* version) {
  if (image == nullptr || version == nullptr) return kDERParameterError;
  if (!PayloadPresent(image)) return kDEREndOfSequence;
  *version = image->payload.version;
  return 0;
}

int VessaDecodePayloadKeybagExists(const VessaImage* image, bool* exists) {
  if (image == nullptr || exists == nullptr) return kDERParameterError;
  *exists = PayloadPresent(image) && Present(image->payload.keybag);
  return 0;
}

// A payload without a keybag still gives success, with an empty item;
// VessaDecodePayloadKeybagExists tells the two cases apart.
int VessaDecodeGetPayloadKeybag(const VessaImage* image, DERItem* keybag) {
  if (image == nullptr || keybag == nullptr) return kDERParameterError;
  if (!PayloadPresent(image)) return kDEREndOfSequence;
  *keybag = image->payload.keybag;
  return 0;
}

int VessaDecodePayloadCompressionInfoExists(const VessaImage* image, bool* exists) {
  if (image == nullptr || exists == nullptr) return kDERParameterError;
  *exists = PayloadPresent(image) && Present(image->payload.compression);
  return 0;
}

int VessaDecodeGetPayloadCompressionInfo(const VessaImage* image, uint32_t* algorithm,
                                         uint32_t* uncompressed_size) {
  if (image == nullptr || algorithm == nullptr || uncompressed_size == nullptr) {
    return kDERParameterError;
  }
  *algorithm = 0xFFFFFFFFu;
  *uncompressed_size = 0xFFFFFFFFu;
  if (!PayloadPresent(image) || !Present(image->payload.compression)) return kDEREndOfSequence;
  CompressionItems c;
  int r = DERParseSequenceContent(&image->payload.compression, DERNumVessaCompressionItemSpecs,
                                  DERVessaCompressionItemSpecs, &c, sizeof c);
  // Both values are parsed into locals first, so the outputs are replaced together or keep the
  // 0xFFFFFFFF set above.
  uint32_t a = 0, s = 0;
  if (r == 0) r = DERParseInteger(&c.algorithm, &a);
  if (r == 0) r = DERParseInteger(&c.uncompressedSize, &s);
  if (r != 0) return r;
  *algorithm = a;
  *uncompressed_size = s;
  return 0;
}

int VessaDecodeManifestExists(const VessaImage* image, bool* exists) {
  if (image == nullptr || exists == nullptr) return kDERParameterError;
  *exists = Present(image->manifestEncoding);
  return 0;
}

int VessaDecodeGetManifest(const VessaImage* image, const uint8_t** manifest, size_t* length) {
  if (image == nullptr || manifest == nullptr || length == nullptr) return kDERParameterError;
  *manifest = image->manifestEncoding.data;
  *length = image->manifestEncoding.length;
  // The outputs have been written even when there is no manifest, so a caller has to test the
  // result before using them.
  return Present(image->manifestEncoding) ? 0 : -1;
}

// Section 0 is the manifest body and section 1 the restore info properties; other numbers are
// parameter errors and leave the output unset.
int VessaDecodeSectionExists(const VessaImage* image, uint32_t section, bool* exists) {
  if (image == nullptr || exists == nullptr) return kDERParameterError;
  if (section == 0) {
    *exists = Present(image->manifest.body);
  } else if (section == 1) {
    *exists = Present(image->restoreInfo.properties);
  } else {
    return kDERParameterError;
  }
  return 0;
}

int VessaDecodeRestoreInfoExists(const VessaImage* image, bool* exists) {
  return VessaDecodeSectionExists(image, 1, exists);
}

// ---- digests -----------------------------------------------------------------------

int VessaDecodeCopyPayloadHashWithCallback(VessaImage* image, VessaSimpleDigestCallback digest,
                                           void* out, size_t out_length) {
  if (image == nullptr || digest == nullptr || out == nullptr) return kDERParameterError;
  if (out_length != VESSA_SHA1_DIGEST_LENGTH) return kDERParameterError;
  if (!PayloadPresent(image)) return kDEREndOfSequence;
  // The trust functions fill this cache with their own digest function. Once it is valid, the
  // callback passed here is not called, and the leading VESSA_SHA1_DIGEST_LENGTH bytes of the
  // cached digest are returned.
  if (image->payloadDigestValid) {
    memcpy(out, image->payloadDigest, VESSA_SHA1_DIGEST_LENGTH);
    return 0;
  }
  // The callback is not told a length, so it writes into a buffer of the maximum size, and the
  // caller's output changes only on success. The digest covers the payload's full encoding, header
  // included, and is not stored in the image.
  uint8_t local[VESSA_MAX_DIGEST_LENGTH] = {};
  if (digest(image->payloadEncoding.data, image->payloadEncoding.length, local) != 0) {
    return kDERDecodeError;
  }
  memcpy(out, local, VESSA_SHA1_DIGEST_LENGTH);
  return 0;
}

int VessaDecodeCopyManifestHashWithCallback(VessaImage* image, VessaSimpleDigestCallback digest,
                                            void* out, size_t out_length) {
  if (image == nullptr || digest == nullptr || out == nullptr) return kDERParameterError;
  if (out_length != VESSA_SHA1_DIGEST_LENGTH) return kDERParameterError;
  // Works like the payload function, but over the manifest's encoding, which includes its
  // signature and certificate chain.
  if (!Present(image->manifestEncoding)) return kDEREndOfSequence;
  if (image->manifestDigestValid) {
    memcpy(out, image->manifestDigest, VESSA_SHA1_DIGEST_LENGTH);
    return 0;
  }
  uint8_t local[VESSA_MAX_DIGEST_LENGTH] = {};
  if (digest(image->manifestEncoding.data, image->manifestEncoding.length, local) != 0) {
    return kDERDecodeError;
  }
  memcpy(out, local, VESSA_SHA1_DIGEST_LENGTH);
  return 0;
}

// Shared by the payload and manifest digest functions: copies the digest from the image when it is
// valid and computes it otherwise, without storing it. The output length may differ from the
// digest's: for a computed 48-byte digest, 20 yields its first 20 bytes, and a length above 48 is
// filled up with zeros from the local buffer.
static int CopyDigest(const DERItem& encoding, bool valid, const uint8_t* cached, void* out,
                      size_t out_length, const VessaDecodeCryptoCallbacks* callbacks) {
  if (out_length > VESSA_MAX_DIGEST_LENGTH) return kDEROverflow;
  if (valid) {
    memcpy(out, cached, out_length);
    return 0;
  }
  uint8_t local[VESSA_MAX_DIGEST_LENGTH] = {};
  int n = DigestLength(callbacks);
  // The callback is asked for the algorithm's own length when that is known, since it may refuse
  // another one, as the SHA-384 callback does for anything but 48. Shortening happens in the copy
  // below.
  size_t len = n < 0 ? out_length : static_cast<size_t>(n);
  if (len > VESSA_MAX_DIGEST_LENGTH) return kDEROverflow;
  int r = callbacks->computeDigest(encoding.data, encoding.length, local, len, callbacks);
  if (r != 0) return r;
  memcpy(out, local, out_length);
  return 0;
}

int VessaDecodeCopyPayloadDigest(VessaImage* image, void* out, size_t out_length,
                                 const VessaDecodeCryptoCallbacks* callbacks) {
  if (image == nullptr || out == nullptr || callbacks == nullptr ||
      callbacks->computeDigest == nullptr) {
    return kDERParameterError;
  }
  if (!PayloadPresent(image)) return kDEREndOfSequence;
  return CopyDigest(image->payloadEncoding, image->payloadDigestValid, image->payloadDigest, out,
                    out_length, callbacks);
}

int VessaDecodeCopyManifestDigest(VessaImage* image, void* out, size_t out_length,
                                  const VessaDecodeCryptoCallbacks* callbacks) {
  if (image == nullptr || out == nullptr || callbacks == nullptr ||
      callbacks->computeDigest == nullptr) {
    return kDERParameterError;
  }
  if (!Present(image->manifestEncoding)) return kDEREndOfSequence;
  return CopyDigest(image->manifestEncoding, image->manifestDigestValid, image->manifestDigest, out,
                    out_length, callbacks);
}

// ---- property look-ups ---------------------------------------------------------------

int VessaDecodeGetPropertyFromSection(VessaImage* image, uint32_t section, DERTag tag,
                                      DERTag value_tag, VessaProperty* property) {
  if (image == nullptr || property == nullptr) return kDERParameterError;
  if (section > 1) return kDERParameterError;
  bool exists = false;
  VessaDecodeSectionExists(image, section, &exists);
  if (!exists) return kDEREndOfSequence;
  DERItem set{};
  if (section == 0) {
    // The manifest is parsed anew on each call, which also refreshes the two sets stored in the
    // image. This path needs no earlier trust evaluation, so a value read here may come from a
    // manifest whose signature has not been verified.
    int r = DERVessaDecodeParseManifestProperties(image, &image->manifestObjects,
                                                  &image->manifestProperties);
    if (r != 0) return r;
    set = image->manifestProperties;
  } else {
    set = image->restoreInfo.properties;
  }
  return DERVessaDecodeFindProperty(&set, PrivateTag(tag), value_tag, property);
}

// The typed section getters fix the value type and leave the rest to
// VessaDecodeGetPropertyFromSection and GetValue. The tag is the plain 32-bit code; the look-up
// adds the private high word.
int VessaDecodeGetBooleanFromSection(VessaImage* image, uint32_t section, DERTag tag, bool* out) {
  VessaProperty p;
  return GetValue(VessaDecodeGetPropertyFromSection(image, section, tag, DER_TAG_BOOLEAN, &p), p,
                  out);
}
int VessaDecodeGetIntegerFromSection(VessaImage* image, uint32_t section, DERTag tag,
                                     uint32_t* out) {
  VessaProperty p;
  return GetValue(VessaDecodeGetPropertyFromSection(image, section, tag, DER_TAG_INTEGER, &p), p,
                  out);
}
// Shares DER_TAG_INTEGER with the 32-bit getter; the two differ in the width that GetValue parses
// to.
int VessaDecodeGetInteger64FromSection(VessaImage* image, uint32_t section, DERTag tag,
                                       uint64_t* out) {
  VessaProperty p;
  return GetValue(VessaDecodeGetPropertyFromSection(image, section, tag, DER_TAG_INTEGER, &p), p,
                  out);
}
int VessaDecodeGetDataFromSection(VessaImage* image, uint32_t section, DERTag tag,
                                  const uint8_t** data, size_t* length) {
  VessaProperty p;
  return GetValue(VessaDecodeGetPropertyFromSection(image, section, tag, DER_TAG_OCTET_STRING, &p),
                  p, data, length);
}
// Restore info lies outside the manifest and the trust functions do not read it, so the values
// from these getters are not covered by the manifest's signature.
int VessaDecodeGetRestoreInfoBoolean(VessaImage* image, DERTag tag, bool* out) {
  return VessaDecodeGetBooleanFromSection(image, 1, tag, out);
}
int VessaDecodeGetRestoreInfoInteger(VessaImage* image, DERTag tag, uint32_t* out) {
  return VessaDecodeGetIntegerFromSection(image, 1, tag, out);
}
int VessaDecodeGetRestoreInfoInteger64(VessaImage* image, DERTag tag, uint64_t* out) {
  return VessaDecodeGetInteger64FromSection(image, 1, tag, out);
}
int VessaDecodeGetRestoreInfoData(VessaImage* image, DERTag tag, const uint8_t** data,
                                  size_t* length) {
  return VessaDecodeGetDataFromSection(image, 1, tag, data, length);
}

int VessaDecodeGetObjectProperty(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                 DERTag value_tag, VessaProperty* property) {
  if (image == nullptr || property == nullptr) return kDERParameterError;
  DERItem objects{};
  // The look-up takes two steps: the object's element in the "MANB" set, whose value is itself a
  // SET, and then the property inside it. The null argument skips "MANP", and because the result
  // goes to a local, the sets stored in the image stay unchanged.
  int r = DERVessaDecodeParseManifestProperties(image, &objects, nullptr);
  if (r != 0) return r;
  VessaProperty object;
  r = DERVessaDecodeFindProperty(&objects, PrivateTag(object_tag), DER_TAG_CONSTR_SET, &object);
  if (r != 0) return r;
  return DERVessaDecodeFindProperty(&object.value, PrivateTag(property_tag), value_tag, property);
}

int VessaDecodeGetObjectPropertyBoolean(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                        bool* out) {
  VessaProperty p;
  return GetValue(
      VessaDecodeGetObjectProperty(image, object_tag, property_tag, DER_TAG_BOOLEAN, &p), p, out);
}
int VessaDecodeGetObjectPropertyInteger(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                        uint32_t* out) {
  VessaProperty p;
  return GetValue(
      VessaDecodeGetObjectProperty(image, object_tag, property_tag, DER_TAG_INTEGER, &p), p, out);
}
int VessaDecodeGetObjectPropertyInteger64(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                          uint64_t* out) {
  VessaProperty p;
  return GetValue(
      VessaDecodeGetObjectProperty(image, object_tag, property_tag, DER_TAG_INTEGER, &p), p, out);
}
int VessaDecodeGetObjectPropertyData(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                     const uint8_t** data, size_t* length) {
  VessaProperty p;
  return GetValue(
      VessaDecodeGetObjectProperty(image, object_tag, property_tag, DER_TAG_OCTET_STRING, &p), p,
      data, length);
}
// The characters point into the encoding and have no terminating null, so the length has to be
// used.
int VessaDecodeGetObjectPropertyString(VessaImage* image, DERTag object_tag, DERTag property_tag,
                                       const uint8_t** data, size_t* length) {
  VessaProperty p;
  return GetValue(
      VessaDecodeGetObjectProperty(image, object_tag, property_tag, DER_TAG_IA5_STRING, &p), p,
      data, length);
}

// The getters on a VessaPropertyRef suit a property callback: they take the reference and the
// 32-bit tag it was called with. Another tag gives kDERUnexpectedTag, because the name inside the
// property is compared with it.
int VessaDecodeGetPropertyBoolean(const VessaPropertyRef* property, DERTag tag, bool* out) {
  VessaProperty p;
  return GetValue(PropertyFromRef(property, tag, DER_TAG_BOOLEAN, &p), p, out);
}
int VessaDecodeGetPropertyInteger(const VessaPropertyRef* property, DERTag tag, uint32_t* out) {
  VessaProperty p;
  return GetValue(PropertyFromRef(property, tag, DER_TAG_INTEGER, &p), p, out);
}
int VessaDecodeGetPropertyInteger64(const VessaPropertyRef* property, DERTag tag, uint64_t* out) {
  VessaProperty p;
  return GetValue(PropertyFromRef(property, tag, DER_TAG_INTEGER, &p), p, out);
}
int VessaDecodeGetPropertyData(const VessaPropertyRef* property, DERTag tag, const uint8_t** data,
                               size_t* length) {
  VessaProperty p;
  return GetValue(PropertyFromRef(property, tag, DER_TAG_OCTET_STRING, &p), p, data, length);
}

// ---- trust evaluation ----------------------------------------------------------------

int VessaDecodeEvaluateDictionaryProperties(const DERItem* set_content, uint32_t section,
                                            VessaPropertyCallback callback, void* context) {
  if (callback == nullptr || set_content == nullptr) return kDERParameterError;
  DERSequence seq;
  // The input is the content of a SET, without its header. Properties are visited in the order of
  // the encoding, and each is checked just before its own callback, so earlier callbacks may
  // already have run when a later property turns out malformed. An empty set succeeds without a
  // call.
  DERDecodeSeqContentInit(set_content, &seq);
  DERDecodedItem element;
  for (uint32_t n = 0; n < kMaxSetElements; ++n) {
    int r = DERDecodeSeqNext(&seq, &element);
    if (r == kDEREndOfSequence) return 0;
    if (r != 0) return r;
    VessaProperty p;
    r = DERVessaDecodeProperty(&element.content, element.tag, &p);
    if (r != 0) return r;
    // Nested SETs and the context-tagged values used in certificate demands are refused, so a
    // callback has four simple types to handle.
    if (p.valueTag != DER_TAG_BOOLEAN && p.valueTag != DER_TAG_INTEGER &&
        p.valueTag != DER_TAG_OCTET_STRING && p.valueTag != DER_TAG_IA5_STRING) {
      return kDERUnexpectedTag;
    }
    // NameMatchesTag has already demanded the private constructed form; this restates it before
    // the cast below drops the class bits.
    if ((element.tag & DER_TAG_CLASS_MASK) == DER_TAG_UNIVERSAL ||
        (element.tag & DER_TAG_CONSTRUCTED) == 0) {
      return kDERUnexpectedTag;
    }
    VessaPropertyRef ref = {element.content, p.valueTag};
    // A nonzero result from the callback ends the walk and becomes the result of the evaluation.
    r = callback(static_cast<uint32_t>(element.tag), &ref, section, context);
    if (r != 0) return r;
  }
  return kDERDecodeError;
}

int VessaDecodeEvaluateManifestProperties(VessaImage* image, VessaPropertyCallback callback,
                                          void* context) {
  if (image == nullptr) return kDERParameterError;
  // The set comes from DERVessaDecodeParseManifestProperties, so this call belongs after a trust
  // evaluation or a section 0 look-up.
  return VessaDecodeEvaluateDictionaryProperties(&image->manifestProperties, 0, callback, context);
}

int VessaDecodeEvaluateObjectProperties(VessaImage* image, VessaPropertyCallback callback,
                                        void* context) {
  if (image == nullptr) return kDERParameterError;
  // The trust functions set objectProperties, so one of them has to have found the object first.
  // The section number 1 given to the callback means object properties here, not restore info as
  // in VessaDecodeSectionExists.
  return VessaDecodeEvaluateDictionaryProperties(&image->objectProperties, 1, callback, context);
}

// Tests the certificate's demands against the manifest. The certificate properties are a SET of
// "MANP" and "OBJP" sections, matched with manifestProperties and objectProperties, so both sets
// must be filled before the call. A section that is left out makes no demands, while an unknown
// one is an error.
int VessaDecodeEvaluateCertificateProperties(VessaImage* image, void* /*context*/) {
  if (image == nullptr) return kDERParameterError;
  // Missing certificate properties are a failure, unlike an empty SET (31 00), which passes with
  // no demands.
  if (!Present(image->certificateProperties)) return kDERDecodeError;
  DERTag tag = 0;
  DERSequence seq;
  int r = DERDecodeSeqInit(&image->certificateProperties, &tag, &seq);
  if (r != 0) return r;
  if (tag != DER_TAG_CONSTR_SET) return kDERUnexpectedTag;
  DERDecodedItem element;
  for (uint32_t n = 0; n < kMaxSetElements; ++n) {
    r = DERDecodeSeqNext(&seq, &element);
    if (r == kDEREndOfSequence) return 0;
    if (r != 0) return r;
    const DERItem* manifest_set = nullptr;
    if (element.tag == PrivateTag(kManifestPropertiesCode)) {
      manifest_set = &image->manifestProperties;
    } else if (element.tag == PrivateTag(kObjectPropertiesCode)) {
      manifest_set = &image->objectProperties;
    } else {
      return kDERUnexpectedTag;
    }
    VessaProperty section;
    r = DERVessaDecodeProperty(&element.content, element.tag, &section);
    if (r != 0) return r;
    if (section.valueTag != DER_TAG_CONSTR_SET) return kDERUnexpectedTag;
    r = CheckCertificateSection(section.value, *manifest_set);
    if (r != 0) return r;
  }
  return kDERDecodeError;
}

// Evaluates the manifest for one object in a fixed order: digest the manifest, verify chain and
// signature unless the digest is already known, locate the property sets, apply the certificate's
// demands, digest the payload, then report manifest and object properties. A nonzero result at any
// of these steps ends the evaluation and is returned, with the fields set so far left in the
// image.
int VessaDecodePerformTrustEvaluatationWithCallbacks(uint32_t object_code, VessaImage* image,
                                                     const VessaDecodeTrustCallbacks* trust,
                                                     const VessaDecodeCryptoCallbacks* crypto,
                                                     void* context) {
  if (image == nullptr || trust == nullptr || crypto == nullptr ||
      trust->propertyCallback == nullptr || crypto->computeDigest == nullptr ||
      crypto->verifyChain == nullptr || crypto->verifySignature == nullptr ||
      crypto->evaluateCertificateProperties == nullptr || crypto->digestInfo == nullptr ||
      !Present(image->manifestEncoding)) {
    return kDERParameterError;
  }
  // The length is read from the callback table at each use, so its bound is tested again for later
  // digests, after caller-supplied functions have run.
  auto digest_length = [&]() -> size_t { return crypto->digestInfo->digestLength; };
  if (digest_length() > VESSA_MAX_DIGEST_LENGTH) return kDEROverflow;
  int r = crypto->computeDigest(image->manifestEncoding.data, image->manifestEncoding.length,
                                image->manifestDigest, digest_length(), crypto);
  if (r != 0) return r;
  // Valid means computed, not trusted: the flag stays set when a later step fails.
  image->manifestDigestValid = true;

  bool trusted = false;
  if (trust->storedDigestCallback != nullptr) {
    // A stored digest equal to the manifest's stands in for the chain, the signature and the
    // certificate's demands, which are then skipped. The returned pointer must cover digestLength
    // bytes; null leads to the full verification.
    const uint8_t* stored = trust->storedDigestCallback(image, context);
    if (digest_length() > VESSA_MAX_DIGEST_LENGTH) return kDEROverflow;
    trusted = stored != nullptr && memcmp(stored, image->manifestDigest, digest_length()) == 0;
  }
  if (!trusted) {
    void* key = nullptr;
    size_t key_length = 0;
    void* props = nullptr;
    size_t props_length = 0;
    // The key and the properties come back as pointers that are neither copied nor freed here.
    // They have to stay valid through the signature and certificate checks, and
    // certificateProperties still points to that memory after the evaluation.
    r = crypto->verifyChain(image->manifest.certificateChain.data,
                            image->manifest.certificateChain.length, &key, &key_length, &props,
                            &props_length, crypto, context);
    if (r != 0) return r;
    image->certificateProperties = MakeItem(static_cast<uint8_t*>(props), props_length);
    if (digest_length() > VESSA_MAX_DIGEST_LENGTH) return kDEROverflow;
    // The signature is checked over the digest of the body, SET header included. The manifest
    // digest above cannot serve for this, since it also takes in the signature itself.
    r = crypto->computeDigest(image->manifest.body.data, image->manifest.body.length,
                              image->bodyDigest, digest_length(), crypto);
    if (r != 0) return r;
    r = crypto->verifySignature(key, key_length, image->manifest.signature.data,
                                image->manifest.signature.length, image->bodyDigest,
                                digest_length(), crypto, context);
    if (r != 0) return r;
  }
  // Comes after the signature check, so a manifest that fails it is not walked for properties.
  r = DERVessaDecodeParseManifestProperties(image, &image->manifestObjects,
                                            &image->manifestProperties);
  if (r != 0) return r;
  VessaProperty object;
  // An object_code that the manifest does not list ends the evaluation with kDEREndOfSequence.
  r = DERVessaDecodeFindProperty(&image->manifestObjects, PrivateTag(object_code),
                                 DER_TAG_CONSTR_SET, &object);
  if (r != 0) return r;
  image->objectProperties = object.value;
  if (!trusted) {
    // Needs both property sets, so it cannot move up to the chain verification that supplied the
    // certificate properties.
    r = crypto->evaluateCertificateProperties(image, context);
    if (r != 0) return r;
  }
  // The payload digest is cached but not compared with any manifest value here; the property
  // callback or the caller has to do that. Computing it before the callbacks run makes it
  // available in the image when they do.
  if (PayloadPresent(image)) {
    if (digest_length() > VESSA_MAX_DIGEST_LENGTH) return kDEROverflow;
    r = crypto->computeDigest(image->payloadEncoding.data, image->payloadEncoding.length,
                              image->payloadDigest, digest_length(), crypto);
    if (r != 0) return r;
    image->payloadDigestValid = true;
  }
  r = VessaDecodeEvaluateManifestProperties(image, trust->propertyCallback, context);
  if (r != 0) return r;
  return VessaDecodeEvaluateObjectProperties(image, trust->propertyCallback, context);
}

int VessaDecodePerformTrustEvaluatation(uint32_t object_code, VessaImage* image,
                                        VessaPropertyCallback property_callback,
                                        const VessaDecodeCryptoCallbacks* crypto, void* context) {
  // Without a stored-digest callback there is no shortcut, so the chain and signature are verified
  // on each evaluation. A null property callback is caught by the function called.
  const VessaDecodeTrustCallbacks trust = {property_callback, nullptr};
  return VessaDecodePerformTrustEvaluatationWithCallbacks(object_code, image, &trust, crypto,
                                                          context);
}

int VessaDecodeEvaluateTrustWithCallbacks(uint32_t object_code, VessaImage* image,
                                          VessaPropertyCallback property_callback,
                                          VessaVerifyCallback verify,
                                          VessaEvaluateCertificatePropertiesCallback cert_props,
                                          VessaSimpleDigestCallback digest, void* context) {
  // Unlike VessaDecodePerformTrustEvaluatationWithCallbacks, this form has one callback for chain
  // and signature together, a digest callback that takes no length, and no stored-digest shortcut.
  if (image == nullptr || property_callback == nullptr || verify == nullptr ||
      cert_props == nullptr || digest == nullptr || !Present(image->manifestEncoding)) {
    return kDERParameterError;
  }
  // The digest function's result is checked: an unfilled digest is never used.
  if (digest(image->manifest.body.data, image->manifest.body.length, image->bodyDigest) != 0) {
    return kDERDecodeError;
  }
  void* props = nullptr;
  size_t props_length = 0;
  // The body digest has to be ready before this call, which receives VESSA_SHA1_DIGEST_LENGTH
  // bytes of it. The properties it returns are kept as a pointer and must outlast the certificate
  // check.
  int r = verify(image->manifest.certificateChain.data, image->manifest.certificateChain.length,
                 image->manifest.signature.data, image->manifest.signature.length,
                 image->bodyDigest, VESSA_SHA1_DIGEST_LENGTH, &props, &props_length, context);
  if (r != 0) return r;
  image->certificateProperties = MakeItem(static_cast<uint8_t*>(props), props_length);
  r = DERVessaDecodeParseManifestProperties(image, &image->manifestObjects,
                                            &image->manifestProperties);
  if (r != 0) return r;
  VessaProperty object;
  r = DERVessaDecodeFindProperty(&image->manifestObjects, PrivateTag(object_code),
                                 DER_TAG_CONSTR_SET, &object);
  if (r != 0) return r;
  image->objectProperties = object.value;
  // Runs after both property sets are in the image, because the demands are compared with them.
  r = cert_props(image, context);
  if (r != 0) return r;
  if (PayloadPresent(image)) {
    if (digest(image->payloadEncoding.data, image->payloadEncoding.length, image->payloadDigest) !=
        0) {
      return kDERDecodeError;
    }
    image->payloadDigestValid = true;
  }
  r = VessaDecodeEvaluateManifestProperties(image, property_callback, context);
  if (r != 0) return r;
  r = VessaDecodeEvaluateObjectProperties(image, property_callback, context);
  if (r != 0) return r;
  // The manifest digest comes last here, so this function sets its valid flag only after the
  // verification and both property walks have succeeded. Unless an earlier evaluation set the
  // flag, a manifest digest requested inside a property callback is computed on demand.
  if (digest(image->manifestEncoding.data, image->manifestEncoding.length, image->manifestDigest) !=
      0) {
    return kDERDecodeError;
  }
  image->manifestDigestValid = true;
  return 0;
}

}  // extern "C"
