/*
 * Checks, repairs and converts text between UTF-8 and UTF-16. What counts as well-formed UTF-8 is
 * decided in seq_len: valid_utf8 stops at its first 0, while sanitize_utf8 substitutes a character
 * and goes on. next_code_point, and to_utf16 built on it, do not check again and need input that
 * is already valid. In the other direction from_utf16_bytes assembles units, and from_utf16 pairs
 * surrogates and writes through append_utf8.
 */
#include "platform/plist/utf.h"

namespace orv::yk {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed.
size_t seq_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // Leads C0 and C1 fall through to the final 0: they could only encode values below 0x80, as C0
  // AF would for '/'.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    uint8_t c1 = b(i + 1);
    // E0 A0 80 is U+0800, the first value that needs three bytes, so a lower second byte would be
    // an overlong form.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;  // surrogates
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    uint8_t c1 = b(i + 1);
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF; these second-byte limits keep four-byte
    // forms inside that range.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte keeps a good character that follows a bad lead: E2 82 'x' becomes
      // two U+FFFD and then 'x'.
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

uint32_t next_code_point(std::string_view s, size_t* pos) {
  size_t i = *pos;
  uint8_t c = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F);
  };
  uint32_t cp;
  size_t n;
  if (c < 0x80) {
    cp = c;
    n = 1;
  } else if (c < 0xE0) {
    cp = ((c & 0x1Fu) << 6) | cont(1);
    n = 2;
  } else if (c < 0xF0) {
    cp = ((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    n = 3;
  } else {
    cp = ((c & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    n = 4;
  }
  *pos = i + n;
  return cp;
}

void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes add nothing; a lead of F0 or more stands for a surrogate pair and adds 2.
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_code_point(s, &i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool from_utf16(const char16_t* u, size_t count, std::string* out) {
  // Cleared up front, so after a false return out holds only the text before the bad unit.
  out->clear();
  out->reserve(count);
  for (size_t i = 0; i < count; i++) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(u[i + 1]) - 0xDC00);
      i++;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    append_utf8(out, c);
  }
  return true;
}

bool from_utf16_bytes(const uint8_t* b, size_t len, bool big_endian, std::string* out) {
  // An odd length returns before out is touched, unlike a bad pair, which is found after out was
  // cleared.
  if (len % 2) return false;
  std::u16string units(len / 2, u'\0');
  for (size_t i = 0; i < units.size(); i++) {
    units[i] = big_endian ? static_cast<char16_t>((b[2 * i] << 8) | b[2 * i + 1])
                          : static_cast<char16_t>((b[2 * i + 1] << 8) | b[2 * i]);
  }
  return from_utf16(units.data(), units.size(), out);
}

}  // namespace orv::yk
