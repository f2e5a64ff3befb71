// Strings: creation from the supported encodings, conversion, comparison and search.
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/plist/object.h"
#include "platform/plist/utf.h"

using namespace orv::yk;

namespace orv::yk {

YkStringRef make_string(std::string utf8) { return make<YkStringImpl>(std::move(utf8)); }

YkStringRef make_string_checked(std::string_view utf8) {
  if (!valid_utf8(utf8)) return nullptr;
  try {
    return make_string(std::string(utf8));
  } catch (...) {
    return nullptr;
  }
}

const std::string& text(YkStringRef s) { return s->utf8; }

}  // namespace orv::yk

namespace {

bool is_str(YkTypeRef p) { return kind_of(p) == Kind::kString; }

// UTF-8 text of bytes in an encoding; false when they are not valid in it.
bool decode(const uint8_t* b, size_t len, YkStringEncoding enc, bool external, std::string* out) {
  switch (enc) {
    case kYkStringEncodingUTF8: {
      std::string_view v(reinterpret_cast<const char*>(b), len);
      if (external && v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
      if (!valid_utf8(v)) return false;
      out->assign(v);
      return true;
    }
    case kYkStringEncodingASCII:
      for (size_t i = 0; i < len; i++)
        if (b[i] >= 0x80) return false;
      out->assign(reinterpret_cast<const char*>(b), len);
      return true;
    case kYkStringEncodingLatin1:
      out->clear();
      for (size_t i = 0; i < len; i++) append_utf8(out, b[i]);
      return true;
    case kYkStringEncodingUTF16BE:
    case kYkStringEncodingUTF16LE: {
      bool be = enc == kYkStringEncodingUTF16BE;
      if (external && len >= 2) {
        if (b[0] == 0xFE && b[1] == 0xFF) {
          be = true;
          b += 2;
          len -= 2;
        } else if (b[0] == 0xFF && b[1] == 0xFE) {
          be = false;
          b += 2;
          len -= 2;
        }
      }
      return from_utf16_bytes(b, len, be, out);
    }
  }
  return false;
}

// Byte offset in s of UTF-16 index idx; npos when idx splits a pair or lies beyond.
size_t byte_offset(std::string_view s, size_t idx) {
  size_t units = 0, pos = 0;
  while (units < idx && pos < s.size()) {
    uint32_t cp = next_code_point(s, &pos);
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units == idx ? pos : std::string::npos;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string fold(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = lower(c);
  return r;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

int compare_text(std::string_view a, std::string_view b, YkStringCompareFlags opt) {
  bool ci = opt & kYkCompareCaseInsensitive;
  bool num = opt & kYkCompareNumerically;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (num && digit(a[i]) && digit(b[j])) {
      size_t i0 = i, j0 = j;
      while (i0 < a.size() && a[i0] == '0') i0++;
      while (j0 < b.size() && b[j0] == '0') j0++;
      size_t i1 = i0, j1 = j0;
      while (i1 < a.size() && digit(a[i1])) i1++;
      while (j1 < b.size() && digit(b[j1])) j1++;
      if (i1 - i0 != j1 - j0) return (i1 - i0) < (j1 - j0) ? -1 : 1;
      int c = a.substr(i0, i1 - i0).compare(b.substr(j0, j1 - j0));
      if (c) return c < 0 ? -1 : 1;
      i = i1;
      j = j1;
      continue;
    }
    unsigned char x = static_cast<unsigned char>(ci ? lower(a[i]) : a[i]);
    unsigned char y = static_cast<unsigned char>(ci ? lower(b[j]) : b[j]);
    if (x != y) return x < y ? -1 : 1;
    i++;
    j++;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

template <class T>
T parse_int(std::string_view s, T lo, T hi) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  __int128 v = 0;
  bool clamped = false;
  for (; i < s.size() && digit(s[i]); i++) {
    if (!clamped) {
      v = v * 10 + (s[i] - '0');
      if (v > static_cast<__int128>(hi) + 1) clamped = true;
    }
  }
  if (neg) v = -v;
  if (clamped || v > hi) return neg ? lo : hi;
  if (v < lo) return lo;
  return static_cast<T>(v);
}

}  // namespace

extern "C" {

YkStringRef YkStringMakeConstant(const char* utf8) {
  if (!utf8 || !valid_utf8(utf8)) return nullptr;
  static std::mutex* mu = new std::mutex;
  static auto* table = new std::unordered_map<std::string, YkStringImpl*>;
  std::lock_guard<std::mutex> lock(*mu);
  auto it = table->find(utf8);
  if (it != table->end()) return it->second;
  auto* s = new YkStringImpl(std::string(utf8), true);
  table->emplace(s->utf8, s);
  return s;
}

YkStringRef YkStringCreateWithCString(YkAllocatorRef, const char* cstr, YkStringEncoding enc) {
  if (!cstr) return nullptr;
  return YkStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(cstr),
                                 static_cast<YkIndex>(strlen(cstr)), enc, false);
}

YkStringRef YkStringCreateWithBytes(YkAllocatorRef, const uint8_t* bytes, YkIndex len,
                                    YkStringEncoding enc, bool external) {
  if (len < 0 || (!bytes && len > 0)) return nullptr;
  try {
    std::string out;
    if (!decode(bytes, static_cast<size_t>(len), enc, external, &out)) return nullptr;
    return make_string(std::move(out));
  } catch (...) {
    return nullptr;
  }
}

YkStringRef YkStringCreateFromExternalRepresentation(YkAllocatorRef, YkDataRef data,
                                                     YkStringEncoding enc) {
  if (kind_of(data) != Kind::kData) return nullptr;
  return YkStringCreateWithBytes(nullptr, data->bytes.data(),
                                 static_cast<YkIndex>(data->bytes.size()), enc, true);
}

YkStringRef YkStringCreateCopy(YkAllocatorRef, YkStringRef s) {
  if (!is_str(s)) return nullptr;
  if (s->immortal) return s;
  try {
    return make_string(s->utf8);
  } catch (...) {
    return nullptr;
  }
}

YkStringRef YkStringCreateWithSubstring(YkAllocatorRef, YkStringRef s, YkRange r) {
  if (!is_str(s) || r.location < 0 || r.length < 0) return nullptr;
  size_t b0 = byte_offset(s->utf8, static_cast<size_t>(r.location));
  if (b0 == std::string::npos) return nullptr;
  size_t b1 = byte_offset(std::string_view(s->utf8).substr(b0), static_cast<size_t>(r.length));
  if (b1 == std::string::npos) return nullptr;
  try {
    return make_string(s->utf8.substr(b0, b1));
  } catch (...) {
    return nullptr;
  }
}

YkMutableStringRef YkStringCreateMutable(YkAllocatorRef, YkIndex) { return make<YkStringImpl>(); }

YkMutableStringRef YkStringCreateMutableCopy(YkAllocatorRef, YkIndex, YkStringRef s) {
  if (!is_str(s)) return nullptr;
  try {
    return make<YkStringImpl>(s->utf8);
  } catch (...) {
    return nullptr;
  }
}

void YkStringAppend(YkMutableStringRef s, YkStringRef a) {
  if (!is_str(s) || !is_str(a) || s->immortal) return;
  try {
    s->utf8 += a->utf8;
  } catch (...) {
  }
}

void YkStringAppendCString(YkMutableStringRef s, const char* cstr, YkStringEncoding enc) {
  if (!is_str(s) || !cstr || s->immortal) return;
  try {
    std::string out;
    if (decode(reinterpret_cast<const uint8_t*>(cstr), strlen(cstr), enc, false, &out))
      s->utf8 += out;
  } catch (...) {
  }
}

YkIndex YkStringGetLength(YkStringRef s) {
  return is_str(s) ? static_cast<YkIndex>(utf16_length(s->utf8)) : 0;
}

YkIndex YkStringGetMaximumSizeForEncoding(YkIndex length, YkStringEncoding enc) {
  if (length < 0) return 0;
  switch (enc) {
    case kYkStringEncodingUTF8:
      return length * 3;
    case kYkStringEncodingUTF16BE:
    case kYkStringEncodingUTF16LE:
      return length * 2;
    default:
      return length;
  }
}

bool YkStringGetCString(YkStringRef s, char* buf, YkIndex size, YkStringEncoding enc) {
  if (!buf || size <= 0) return false;
  buf[0] = 0;
  if (!is_str(s)) return false;
  std::string out;
  const std::string& t = s->utf8;
  if (enc == kYkStringEncodingUTF8) {
    out = t;
  } else if (enc == kYkStringEncodingASCII) {
    if (!is_ascii(t)) return false;
    out = t;
  } else if (enc == kYkStringEncodingLatin1) {
    for (size_t i = 0; i < t.size();) {
      uint32_t cp = next_code_point(t, &i);
      if (cp > 0xFF) return false;
      out.push_back(static_cast<char>(cp));
    }
  } else {
    return false;
  }
  if (out.size() + 1 > static_cast<size_t>(size)) return false;
  memcpy(buf, out.data(), out.size());
  buf[out.size()] = 0;
  return true;
}

const char* YkStringGetCStringPtr(YkStringRef s, YkStringEncoding enc) {
  if (!is_str(s)) return nullptr;
  if (s->utf8.find('\0') != std::string::npos) return nullptr;
  if (enc == kYkStringEncodingUTF8) return s->utf8.c_str();
  if (enc == kYkStringEncodingASCII && is_ascii(s->utf8)) return s->utf8.c_str();
  return nullptr;
}

YkDataRef YkStringCreateExternalRepresentation(YkAllocatorRef, YkStringRef s, YkStringEncoding enc,
                                               uint8_t loss) {
  if (!is_str(s)) return nullptr;
  try {
    std::string out;
    const std::string& t = s->utf8;
    switch (enc) {
      case kYkStringEncodingUTF8:
        out = t;
        break;
      case kYkStringEncodingASCII:
      case kYkStringEncodingLatin1: {
        uint32_t max = enc == kYkStringEncodingASCII ? 0x7F : 0xFF;
        for (size_t i = 0; i < t.size();) {
          uint32_t cp = next_code_point(t, &i);
          if (cp > max) {
            if (!loss) return nullptr;
            cp = loss;
          }
          out.push_back(static_cast<char>(cp));
        }
        break;
      }
      case kYkStringEncodingUTF16BE:
      case kYkStringEncodingUTF16LE:
        for (char16_t u : to_utf16(t)) {
          char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
          out.push_back(enc == kYkStringEncodingUTF16BE ? hi : lo);
          out.push_back(enc == kYkStringEncodingUTF16BE ? lo : hi);
        }
        break;
      default:
        return nullptr;
    }
    return YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(out.data()),
                        static_cast<YkIndex>(out.size()));
  } catch (...) {
    return nullptr;
  }
}

YkComparisonResult YkStringCompare(YkStringRef a, YkStringRef b, YkStringCompareFlags opt) {
  std::string_view x = is_str(a) ? std::string_view(a->utf8) : std::string_view();
  std::string_view y = is_str(b) ? std::string_view(b->utf8) : std::string_view();
  return static_cast<YkComparisonResult>(compare_text(x, y, opt));
}

bool YkStringHasPrefix(YkStringRef s, YkStringRef p) {
  return is_str(s) && is_str(p) && s->utf8.compare(0, p->utf8.size(), p->utf8) == 0;
}

bool YkStringHasSuffix(YkStringRef s, YkStringRef p) {
  return is_str(s) && is_str(p) && s->utf8.size() >= p->utf8.size() &&
         s->utf8.compare(s->utf8.size() - p->utf8.size(), p->utf8.size(), p->utf8) == 0;
}

YkRange YkStringFind(YkStringRef s, YkStringRef f, YkStringCompareFlags opt) {
  YkRange none = {kYkNotFound, 0};
  if (!is_str(s) || !is_str(f) || f->utf8.empty()) return none;
  try {
    std::string hay = (opt & kYkCompareCaseInsensitive) ? fold(s->utf8) : s->utf8;
    std::string needle = (opt & kYkCompareCaseInsensitive) ? fold(f->utf8) : f->utf8;
    size_t pos = (opt & kYkCompareBackwards) ? hay.rfind(needle) : hay.find(needle);
    if (pos == std::string::npos) return none;
    YkRange r = {static_cast<YkIndex>(utf16_length(std::string_view(hay).substr(0, pos))),
                 static_cast<YkIndex>(utf16_length(needle))};
    return r;
  } catch (...) {
    return none;
  }
}

int32_t YkStringGetIntValue(YkStringRef s) {
  return is_str(s) ? parse_int<int32_t>(s->utf8, INT32_MIN, INT32_MAX) : 0;
}

int64_t YkStringGetLongLongValue(YkStringRef s) {
  return is_str(s) ? parse_int<int64_t>(s->utf8, INT64_MIN, INT64_MAX) : 0;
}

YkArrayRef YkStringCreateArrayBySeparatingStrings(YkAllocatorRef, YkStringRef s, YkStringRef sep) {
  if (!is_str(s) || !is_str(sep)) return nullptr;
  YkMutableArrayRef arr = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
  if (!arr) return nullptr;
  const std::string& t = s->utf8;
  const std::string& p = sep->utf8;
  size_t start = 0;
  while (true) try {
      size_t pos = p.empty() ? std::string::npos : t.find(p, start);
      YkStringRef piece =
          make_string(t.substr(start, pos == std::string::npos ? pos : pos - start));
      if (!piece) {
        YkRelease(arr);
        return nullptr;
      }
      YkArrayAppendValue(arr, piece);
      YkRelease(piece);
      if (pos == std::string::npos) break;
      start = pos + p.size();
    } catch (...) {
      YkRelease(arr);
      return nullptr;
    }
  return arr;
}

YkStringRef YkStringCreateByCombiningStrings(YkAllocatorRef, YkArrayRef arr, YkStringRef sep) {
  if (kind_of(arr) != Kind::kArray || !is_str(sep)) return nullptr;
  try {
    std::string out;
    for (size_t i = 0; i < arr->items.size(); i++) {
      if (!arr->retains || !is_str(arr->items[i])) return nullptr;
      if (i) out += sep->utf8;
      out += static_cast<YkStringRef>(arr->items[i])->utf8;
    }
    return make_string(std::move(out));
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
