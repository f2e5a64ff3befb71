// Re-encoding a signed image with a restore-info section: the container is split into its
// top-level elements with a bounded reader, the elements kept are copied byte for byte and
// the new section is written with a small DER writer.
#include "platform/authinstall/authinstall.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/authinstall/bundle.h"
#include "platform/authinstall/bundle_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Elements a container may hold: type string, payload, manifest, restore info.
constexpr size_t kMaxContainerElements = 4;
constexpr uint8_t kTagBoolean = 0x01, kTagInteger = 0x02, kTagOctets = 0x04, kTagIA5 = 0x16,
                  kTagSequence = 0x30, kTagSet = 0x31, kTagManifest = 0xA0, kTagRestoreInfo = 0xA1;

struct Element {
  uint8_t tag;
  size_t start;   // first byte of the identifier
  size_t body;    // first byte of the content
  size_t length;  // content length
  size_t end;     // one past the content
};

// Reads one element with a one-byte identifier and a definite length at `at`; false when it
// does not fit the buffer or uses a form the container never holds.
bool read_element(const uint8_t* p, size_t size, size_t at, Element* e) {
  if (at >= size || size - at < 2) return false;
  e->tag = p[at];
  if ((e->tag & 0x1F) == 0x1F) return false;
  size_t i = at + 1;
  uint8_t first = p[i++];
  size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    size_t n = first & 0x7F;
    if (n == 0 || n > sizeof(size_t) || n > size - i) return false;
    for (size_t k = 0; k < n; k++) {
      if (length > (SIZE_MAX >> 8)) return false;
      length = (length << 8) | p[i++];
    }
  }
  if (length > size - i) return false;
  e->start = at;
  e->body = i;
  e->length = length;
  e->end = i + length;
  return true;
}

void put_length(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[sizeof(size_t)];
  int k = 0;
  while (n != 0) {
    tmp[k++] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(tmp[--k]);
}

void put_tlv(Bytes& out, const Bytes& identifier, const uint8_t* content, size_t length) {
  out.insert(out.end(), identifier.begin(), identifier.end());
  put_length(out, length);
  out.insert(out.end(), content, content + length);
}
void put_tlv(Bytes& out, uint8_t tag, const Bytes& content) {
  put_tlv(out, Bytes{tag}, content.data(), content.size());
}

// The identifier of a private, constructed element with a high tag number.
Bytes private_identifier(uint32_t number) {
  Bytes id{0xFF};
  uint8_t groups[5];
  int k = 0;
  do {
    groups[k++] = static_cast<uint8_t>(number & 0x7F);
    number >>= 7;
  } while (number != 0);
  while (k > 1) id.push_back(static_cast<uint8_t>(0x80 | groups[--k]));
  id.push_back(groups[0]);
  return id;
}

// Minimal two's-complement content of an integer.
Bytes integer_content(int64_t v) {
  Bytes b;
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  size_t skip = 0;
  while (skip + 1 < b.size() &&
         ((b[skip] == 0x00 && !(b[skip + 1] & 0x80)) || (b[skip] == 0xFF && (b[skip + 1] & 0x80))))
    skip++;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
}

bool is_code(const std::string& s) {
  if (s.size() != 4) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// One property's whole encoding, or false for a value of another type.
bool encode_property(YkStringRef key, YkTypeRef value, Bytes* out) {
  if (key == nullptr || YkGetTypeID(key) != YkStringGetTypeID()) return false;
  char name[8];
  if (!YkStringGetCString(key, name, sizeof name, kYkStringEncodingASCII)) return false;
  std::string code(name);
  if (!is_code(code)) return false;
  Bytes inner;
  put_tlv(inner, kTagIA5, Bytes(code.begin(), code.end()));
  YkTypeID type = value ? YkGetTypeID(value) : 0;
  if (value == nullptr) return false;
  if (type == YkDataGetTypeID()) {
    YkDataRef d = static_cast<YkDataRef>(value);
    const uint8_t* bytes = YkDataGetBytePtr(d);
    size_t n = static_cast<size_t>(YkDataGetLength(d));
    put_tlv(inner, Bytes{kTagOctets}, n ? bytes : reinterpret_cast<const uint8_t*>(""), n);
  } else if (type == YkBooleanGetTypeID()) {
    put_tlv(inner, kTagBoolean,
            Bytes{static_cast<uint8_t>(YkBooleanGetValue(static_cast<YkBooleanRef>(value)) ? 0xFF
                                                                                           : 0)});
  } else if (type == YkNumberGetTypeID()) {
    YkNumberRef n = static_cast<YkNumberRef>(value);
    int64_t v = 0;
    if (YkNumberIsFloatType(n) || YkNumberIsUnsignedBig(n) ||
        !YkNumberGetValue(n, kYkNumberSInt64Type, &v))
      return false;
    put_tlv(inner, kTagInteger, integer_content(v));
  } else if (type == YkStringGetTypeID()) {
    YkStringRef s = static_cast<YkStringRef>(value);
    YkIndex len = YkStringGetLength(s);
    std::string text(static_cast<size_t>(len) + 1, '\0');
    if (!YkStringGetCString(s, text.data(), len + 1, kYkStringEncodingASCII)) return false;
    text.resize(static_cast<size_t>(len));
    put_tlv(inner, kTagIA5, Bytes(text.begin(), text.end()));
  } else {
    return false;
  }
  Bytes sequence;
  put_tlv(sequence, kTagSequence, inner);
  uint32_t number = (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
                    (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
  put_tlv(*out, private_identifier(number), sequence.data(), sequence.size());
  return true;
}

int encode_restore_info(YkDictionaryRef dict, Bytes* section) {
  if (YkGetTypeID(dict) != YkDictionaryGetTypeID()) return kKxAuthInstallBadRestoreInfo;
  size_t count = static_cast<size_t>(YkDictionaryGetCount(dict));
  std::vector<const void*> keys(count), values(count);
  if (count) YkDictionaryGetKeysAndValues(dict, keys.data(), values.data());
  std::vector<Bytes> properties(count);
  for (size_t i = 0; i < count; i++)
    if (!encode_property(static_cast<YkStringRef>(keys[i]), static_cast<YkTypeRef>(values[i]),
                         &properties[i]))
      return kKxAuthInstallBadRestoreInfo;
  // DER orders the members of a SET by their encodings.
  std::sort(properties.begin(), properties.end());
  Bytes set_content;
  for (const Bytes& p : properties) set_content.insert(set_content.end(), p.begin(), p.end());
  Bytes inner;
  put_tlv(inner, kTagIA5, Bytes{'V', 'S', 'X', 'R'});
  put_tlv(inner, kTagSet, set_content);
  Bytes sequence;
  put_tlv(sequence, kTagSequence, inner);
  put_tlv(*section, kTagRestoreInfo, sequence);
  return kKxAuthInstallSuccess;
}

// The container's elements kept by the re-encoding (type string, payload, manifest), as
// byte ranges of the image.
int split_container(const uint8_t* p, size_t size, std::vector<Element>* kept) {
  Element outer;
  if (!read_element(p, size, 0, &outer) || outer.tag != kTagSequence || outer.end != size)
    return kKxAuthInstallMalformedImage;
  size_t at = outer.body;
  size_t index = 0;
  uint8_t last = 0;
  while (at < outer.end) {
    Element e;
    if (index == kMaxContainerElements || !read_element(p, outer.end, at, &e))
      return kKxAuthInstallMalformedImage;
    bool ok = (index == 0 && e.tag == kTagIA5 && e.length == 4 &&
               std::memcmp(p + e.body, "VSSA", 4) == 0) ||
              (index == 1 && e.tag == kTagSequence) ||
              (index >= 2 && e.tag == kTagManifest && last == kTagSequence) ||
              (index >= 2 && e.tag == kTagRestoreInfo && last != kTagRestoreInfo);
    if (!ok) return kKxAuthInstallMalformedImage;
    if (e.tag != kTagRestoreInfo) kept->push_back(e);
    last = e.tag;
    at = e.end;
    index++;
  }
  if (index < 2) return kKxAuthInstallMalformedImage;
  return kKxAuthInstallSuccess;
}

int encode(YkDataRef image, YkDictionaryRef restore_info, YkDataRef* out) {
  if (image == nullptr || out == nullptr || YkGetTypeID(image) != YkDataGetTypeID())
    return kKxAuthInstallBadArgument;
  const uint8_t* p = YkDataGetBytePtr(image);
  size_t size = static_cast<size_t>(YkDataGetLength(image));
  if (p == nullptr || size == 0) return kKxAuthInstallMalformedImage;
  std::vector<Element> kept;
  int rc = split_container(p, size, &kept);
  if (rc != kKxAuthInstallSuccess) return rc;
  Bytes content;
  for (const Element& e : kept) content.insert(content.end(), p + e.start, p + e.end);
  if (restore_info != nullptr) {
    rc = encode_restore_info(restore_info, &content);
    if (rc != kKxAuthInstallSuccess) return rc;
  }
  Bytes result;
  put_tlv(result, kTagSequence, content);
  YkDataRef data =
      YkDataCreate(kYkAllocatorDefault, result.data(), static_cast<YkIndex>(result.size()));
  if (data == nullptr) return kKxAuthInstallNoMemory;
  *out = data;
  return kKxAuthInstallSuccess;
}

// The installed log handler (NULL: nothing is logged).
std::atomic<KxAuthInstallLogHandler> g_log_handler{nullptr};

}  // namespace

namespace kxai {

void LogRefusal(const char* function, int status) {
  KxAuthInstallLogHandler h = g_log_handler.load(std::memory_order_acquire);
  if (h == nullptr) return;
  char line[128];
  snprintf(line, sizeof line, "%s: %s", function, KxAuthInstallGetStatusString(status));
  h(line);
}

}  // namespace kxai

extern "C" {

int KxAuthInstallApVessaEncodeRestoreInfo(YkDataRef image, YkDictionaryRef restore_info,
                                          YkDataRef* out) {
  int status;
  try {
    status = encode(image, restore_info, out);
  } catch (const std::bad_alloc&) {
    status = kKxAuthInstallNoMemory;
  }
  if (status != kKxAuthInstallSuccess) kxai::LogRefusal(__func__, status);
  return status;
}

void KxAuthInstallLogSetHandler(KxAuthInstallLogHandler handler) {
  g_log_handler.store(handler, std::memory_order_release);
}

const char* KxAuthInstallGetStatusString(int status) {
  switch (status) {
    case kKxAuthInstallSuccess:
      return "success";
    case kKxAuthInstallBadArgument:
      return "bad argument";
    case kKxAuthInstallMalformedImage:
      return "malformed image";
    case kKxAuthInstallBadRestoreInfo:
      return "bad restore info";
    case kKxAuthInstallNoMemory:
      return "out of memory";
    case kKxAuthInstallNotConfigured:
      return "not configured";
    case kKxAuthInstallMalformedBundle:
      return "malformed bundle";
    case kKxAuthInstallReadFailed:
      return "read failed";
    case kKxAuthInstallEntryNotFound:
      return "entry not found";
    case kKxAuthInstallVariantNotFound:
      return "variant not found";
    default:
      return "unknown status";
  }
}

}  // extern "C"
