/*
 * Renders report values as JSON text and streams a report body to a FILE. to_json() recurses
 * through arrays and dictionaries, and strings and keys alike pass through json_string(), so
 * escaping lives in one place. BodyWriter keeps a stack of open objects: members go to the top of
 * the stack, an open entry pushes a level and a close entry pops one. Output errors only clear a
 * flag, so callers write everything, call finish() and then check ok().
 */
#include "platform/report/json.h"

#include <inttypes.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace orv::report {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid, and this check also keeps the
  // loop below inside the string.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and gives (3 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF, which the bit patterns alone let
  // through: C0 AF decodes to 0x2F, below 0x80, and so returns 0.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

std::string key_text(const Key& k) {
  if (!k.numeric) return k.str;
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRId64, k.num);
  return buf;
}

}  // namespace

void json_string(const std::string& s, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      *out += "\\n";
      ++i;
    } else if (c == '\t') {
      *out += "\\t";
      ++i;
    } else if (c == '\r') {
      *out += "\\r";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      *out += buf;
      ++i;
    } else {
      size_t n = utf8_len(s, i);
      if (n == 0) {
        *out += "\xEF\xBF\xBD";
        // Skips a single byte, so a valid character right after a bad byte survives.
        ++i;
      } else {
        out->append(s, i, n);
        i += n;
      }
    }
  }
  out->push_back('"');
}

void to_json(const Value& v, std::string* out) {
  char buf[40];
  switch (v.type()) {
    case Value::Type::kNull:
      *out += "null";
      break;
    case Value::Type::kBool:
      *out += v.as_bool() ? "true" : "false";
      break;
    case Value::Type::kInt:
      snprintf(buf, sizeof buf, "%" PRId64, v.as_int());
      *out += buf;
      break;
    case Value::Type::kUInt:
      snprintf(buf, sizeof buf, "%" PRIu64, v.as_uint());
      *out += buf;
      break;
    case Value::Type::kDouble: {
      double d = v.as_double();
      if (!isfinite(d)) {
        *out += "null";
        break;
      }
      // Raises the precision until the text parses back to the same double; 17 significant digits
      // are enough for an IEEE double. 0.125 fails with one and two digits and stops at three.
      for (int prec = 1; prec <= 17; ++prec) {
        snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (strtod(buf, nullptr) == d) break;
      }
      *out += buf;
      // Keep it a JSON number that reads back as a real.
      if (!strpbrk(buf, ".eEn")) *out += ".0";
      break;
    }
    case Value::Type::kString:
      json_string(v.as_string(), out);
      break;
    case Value::Type::kArray: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out->push_back(',');
        first = false;
        to_json(e, out);
      }
      out->push_back(']');
      break;
    }
    case Value::Type::kDict: {
      out->push_back('{');
      bool first = true;
      for (const auto& e : v.as_dict().entries()) {
        if (!first) out->push_back(',');
        first = false;
        json_string(key_text(e.first), out);
        out->push_back(':');
        to_json(e.second, out);
      }
      out->push_back('}');
      break;
    }
  }
}

std::string to_json(const Value& v) {
  std::string s;
  to_json(v, &s);
  return s;
}

void BodyWriter::put(const std::string& s) {
  if (s.empty()) return;
  if (fwrite(s.data(), 1, s.size(), f_) != s.size()) ok_ = false;
}

void BodyWriter::begin() {
  // Lets write() and finish() call begin() unconditionally while the opening brace is written
  // once.
  if (begun_) return;
  begun_ = true;
  levels_.emplace_back();
  put("{");
}

void BodyWriter::member(const std::string& name, const Value& v) {
  Level& l = levels_.back();
  std::string s;
  if (!l.first) s += ",\n";
  l.first = false;
  json_string(name, &s);
  s += ":";
  to_json(v, &s);
  put(s);
}

void BodyWriter::close_level() {
  Level& l = levels_.back();
  // The mark table must go out before the level is popped, because member() writes to the top of
  // the stack and takes its comma state from there.
  if (!l.marks.empty()) {
    Dict marks;
    for (auto& m : l.marks) marks.set(Key(m.first), m.second);
    l.marks.clear();
    member("@marks", Value(std::move(marks)));
  }
  levels_.pop_back();
  put("}");
}

void BodyWriter::write(const Dict& d) {
  begin();
  // Looked up before the loop, so the mark also covers members that come before it in the
  // dictionary.
  const Value* mark = d.get(Key::number(kMark));
  for (const auto& e : d.entries()) {
    const Key& k = e.first;
    if (k.numeric && k.num == kMark) continue;
    // levels_ includes the top-level object, so at most 15 named objects are open at once.
    if (k.numeric && k.num == kOpenObject && e.second.is_string() && levels_.size() < kMaxOpen) {
      Level& l = levels_.back();
      std::string s;
      if (!l.first) s += ",\n";
      l.first = false;
      json_string(e.second.as_string(), &s);
      s += ":{";
      put(s);
      // Pushed last, since growing the vector can invalidate the reference l.
      levels_.emplace_back();
      continue;
    }
    if (k.numeric && k.num == kCloseObject) {
      if (levels_.size() > 1) close_level();
      continue;
    }
    std::string name = key_text(k);
    member(name, e.second);
    if (mark) levels_.back().marks.emplace_back(name, *mark);
  }
}

void BodyWriter::finish() {
  // A body without entries still becomes {}. No write() may follow, because the loop empties
  // levels_ and begin() does not refill it.
  begin();
  while (!levels_.empty()) close_level();
  put("\n");
  if (fflush(f_) != 0) ok_ = false;
}

}  // namespace orv::report
