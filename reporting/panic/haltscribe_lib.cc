/*
 * Converts between registry values and text. The two *_to_string functions are passed as
 * converters to save_nvram_report, and nvram_value_from_string makes the typed values that
 * set_nvram_property writes back.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reporting/panic/haltscribe.h"
#include "reporting/panic/panic_report.h"

namespace orv::panic {

std::string panic_info_to_string(YkTypeRef v, bool* ok) {
  *ok = true;
  if (auto b = yk::as_bool(v)) return YkBooleanGetValue(b) ? "true" : "false";
  if (auto n = yk::as_number(v)) {
    int32_t i = 0;
    YkNumberGetValue(n, kYkNumberSInt32Type, &i);
    char buf[24];
    // -1 and 0 to 999 print in decimal, the rest in hex: 1000 gives "0x3e8". The unsigned cast
    // sends other negatives there too, so -5 gives "0xfffffffb".
    if (i == -1)
      snprintf(buf, sizeof buf, "-1");
    else if (static_cast<uint32_t>(i) < 1000)
      snprintf(buf, sizeof buf, "%d", i);
    else
      snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(i));
    return buf;
  }
  if (auto s = yk::as_string(v)) return yk::utf8(s);
  if (auto d = yk::as_data(v)) {
    if (YkDataGetLength(d) == 0) return "";
    return unpack_panic_text(YkDataGetBytePtr(d), static_cast<size_t>(YkDataGetLength(d)));
  }
  // A value of another type yields empty text with *ok still true.
  return "";
}

std::string gas_gauge_info_to_string(YkTypeRef v, bool* ok) {
  auto d = yk::as_data(v);
  if (!d) {
    *ok = false;
    return "";
  }
  *ok = true;
  const char* p = reinterpret_cast<const char*>(YkDataGetBytePtr(d));
  size_t n = static_cast<size_t>(YkDataGetLength(d));
  // Text ends at the first NUL, or at the data's length when it holds none.
  return std::string(p, strnlen(p, n));
}

yk::Ref<YkTypeRef> nvram_value_from_string(const std::string& text, const char* kind) {
  std::string k = kind;
  if (k == "boolean") {
    if (text == "true") return yk::retain(static_cast<YkTypeRef>(kYkBooleanTrue));
    if (text == "false") return yk::retain(static_cast<YkTypeRef>(kYkBooleanFalse));
    return nullptr;
  }
  if (k == "number") {
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    // Base 0 accepts "0x10" as 16 and "010" as 8; empty text or trailing characters, as in "12x",
    // give null.
    if (text.empty() || (end && *end)) return nullptr;
    return yk::adopt(static_cast<YkTypeRef>(YkNumberCreateInt64(static_cast<int32_t>(v))));
  }
  if (k == "string") {
    // Each byte is one character of the 8-bit system encoding.
    std::string u;
    for (unsigned char c : text) {
      if (c < 0x80) {
        u.push_back(static_cast<char>(c));
      } else {
        // Byte 0xE9 becomes the UTF-8 pair C3 A9.
        u.push_back(static_cast<char>(0xC0 | (c >> 6)));
        u.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    auto s = yk::str(u);
    // s drops its own reference on return, so the result needs one of its own.
    return yk::retain(static_cast<YkTypeRef>(s.get()));
  }
  if (k == "data") {
    std::vector<uint8_t> out;
    auto hex = [](char c) {
      return isxdigit(static_cast<unsigned char>(c))
                 ? (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10))
                 : -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%') {
        // "%41b" decodes to the bytes 0x41 and 'b'; a cut-off escape such as "%4" rejects the
        // whole text.
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return nullptr;
        out.push_back(static_cast<uint8_t>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
      } else {
        out.push_back(static_cast<uint8_t>(text[i]));
      }
    }
    return yk::adopt(static_cast<YkTypeRef>(
        YkDataCreate(nullptr, out.data(), static_cast<YkIndex>(out.size()))));
  }
  return nullptr;
}

}  // namespace orv::panic
