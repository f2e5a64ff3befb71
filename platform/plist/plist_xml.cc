// XML property lists: reading with pugixml, writing as plain text.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "platform/plist/description.h"
#include "platform/plist/object.h"
#include "platform/plist/plist_io.h"
#include "platform/plist/utf.h"

namespace orv::yk {
namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Shifts six bits per character into acc and emits a byte whenever eight are there. For /w== the
// values 63 and 48 make twelve bits: the top eight give ff and four are left over. Bytes decoded
// before a failure stay in *out.
bool b64_decode(std::string_view in, std::vector<uint8_t>* out) {
  uint32_t acc = 0;
  int bits = 0;
  bool pad = false;
  for (char c : in) {
    if (is_ws(c)) continue;
    if (c == '=') {
      pad = true;
      continue;
    }
    if (pad) return false;  // data after padding
    const char* p = strchr(kB64, c);
    // strchr also finds the terminator, so a zero byte has to be refused separately or it would
    // count as value 64.
    if (!p || !c) return false;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return bits < 6;  // a single leftover character cannot hold a byte
}

std::string b64_encode(const std::vector<uint8_t>& in) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap for fewer than two bytes. The bytes 00
  // 01 02 give the indexes 0, 0, 4 and 2, which is AAEC.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Accepts what a signed or an unsigned 64-bit integer can hold, -2^63 to 2^64 - 1, with an
// optional sign before an optional 0x. *v is written on success only.
bool parse_integer(std::string_view s, __int128* v) {
  s = trim(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  __int128 r = 0;
  const __int128 limit = static_cast<__int128>(1) << 64;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    r = r * base + d;
    // Checking after every digit keeps r at or below 2^64, so the next multiplication cannot
    // overflow 128 bits however long the text is. Exactly 2^64 gets past here and is refused by
    // the final range test.
    if (r > limit) return false;
  }
  if (neg) r = -r;
  if (r < -(static_cast<__int128>(1) << 63) || r > limit - 1) return false;
  *v = r;
  return true;
}

bool parse_real(std::string_view s, double* d) {
  // strtod needs a terminated string, which a string_view does not promise. Empty text is refused
  // first, because strtod would consume nothing and the end check would then pass.
  std::string t(trim(s));
  if (t.empty()) return false;
  char* end = nullptr;
  *d = strtod(t.c_str(), &end);
  return end && *end == 0;
}

bool two(std::string_view s, size_t at, int* v) {
  if (at + 2 > s.size() || !isdigit(static_cast<unsigned char>(s[at])) ||
      !isdigit(static_cast<unsigned char>(s[at + 1])))
    return false;
  *v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// "YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z"
bool parse_date(std::string_view s, double* at) {
  s = trim(s);
  if (s.size() < 5 || s.back() != 'Z') return false;
  s.remove_suffix(1);
  int y1, y2, mo = 1, d = 1, h = 0, mi = 0, se = 0;
  if (!two(s, 0, &y1) || !two(s, 2, &y2)) return false;
  size_t p = 4;
  int* fields[] = {&mo, &d, &h, &mi, &se};
  const char seps[] = {'-', '-', 'T', ':', ':'};
  // Each field is a separator and two digits. The loop stops where the text does and leaves later
  // fields at their defaults: 2026-12Z means 1 December, 00:00:00. Anything after the seconds,
  // such as a fraction, leaves p short of the end and is refused.
  for (int k = 0; k < 5 && p < s.size(); k++) {
    if (s[p] != seps[k] || !two(s, p + 1, fields[k])) return false;
    p += 3;
  }
  if (p != s.size()) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  *at = abs_from_civil(y1 * 100 + y2, mo, d, h, mi, se);
  return true;
}

// Turns an element tree into objects: value() handles one element and recurses through array() and
// dict(). Results are references the caller releases. err is not cleared between calls and dict()
// takes a non-empty err as failure, so each list needs a fresh reader.
class XmlReader {
 public:
  std::string err;

  YkTypeRef value(const pugi::xml_node& n, int depth) {
    // Bounds the recursion through array() and dict(), and so the stack it uses; the top value is
    // at depth 1.
    if (depth > kYkPropertyListMaxDepth) return fail("nesting too deep");
    const char* name = n.name();
    if (!strcmp(name, "dict")) return dict(n, depth);
    if (!strcmp(name, "array")) return array(n, depth);
    if (!strcmp(name, "true") || !strcmp(name, "false")) {
      if (!only_space(n)) return fail("boolean element with content");
      return name[0] == 't' ? kYkBooleanTrue : kYkBooleanFalse;
    }
    std::string t;
    if (!leaf_text(n, &t)) return fail(std::string("unexpected element inside <") + name + ">");
    // The text is not trimmed: spaces are part of a string's value, unlike around numbers and
    // dates.
    if (!strcmp(name, "string") || !strcmp(name, "key")) {
      YkStringRef s = make_string_checked(t);
      return s ? s : fail("string is not valid UTF-8");
    }
    if (!strcmp(name, "integer")) {
      __int128 v;
      if (!parse_integer(t, &v)) return fail("bad integer '" + t.substr(0, 40) + "'");
      // parse_integer() has limited v to -2^63 through 2^64 - 1, so choosing by sign makes either
      // cast exact.
      YkNumberRef num = v < 0 ? YkNumberCreateInt64(static_cast<int64_t>(v))
                              : YkNumberCreateUInt64(static_cast<uint64_t>(v));
      return num ? num : fail("out of memory");
    }
    if (!strcmp(name, "real")) {
      double d;
      if (!parse_real(t, &d)) return fail("bad real '" + t.substr(0, 40) + "'");
      return YkNumberCreateDouble(d);
    }
    if (!strcmp(name, "data")) {
      std::vector<uint8_t> b;
      if (!b64_decode(t, &b)) return fail("bad base64 data");
      return YkDataCreate(nullptr, b.data(), static_cast<YkIndex>(b.size()));
    }
    if (!strcmp(name, "date")) {
      double at;
      if (!parse_date(t, &at)) return fail("bad date '" + t.substr(0, 40) + "'");
      return YkDateCreate(nullptr, at);
    }
    return fail(std::string("unknown element <") + name + ">");
  }

 private:
  // Keeps the first reason, so an outer element cannot replace what an inner one reported.
  YkTypeRef fail(std::string why) {
    if (err.empty()) err = std::move(why);
    return nullptr;
  }

  static bool only_space(const pugi::xml_node& n) {
    for (auto c : n.children()) {
      if (c.type() == pugi::node_element) return false;
      if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) &&
          !trim(c.value()).empty())
        return false;
    }
    return true;
  }

  static bool leaf_text(const pugi::xml_node& n, std::string* out) {
    for (auto c : n.children()) {
      if (c.type() == pugi::node_element) return false;
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) *out += c.value();
    }
    return true;
  }

  YkTypeRef array(const pugi::xml_node& n, int depth) {
    YkMutableArrayRef a = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
    if (!a) return fail("out of memory");
    for (auto c : n.children()) {
      if (!element_or_space(c)) {
        YkRelease(a);
        return fail("text inside <array>");
      }
      if (c.type() != pugi::node_element) continue;
      YkTypeRef v = value(c, depth + 1);
      if (!v) {
        YkRelease(a);
        return nullptr;
      }
      YkArrayAppendValue(a, v);
      YkRelease(v);
    }
    return a;
  }

  // True for any node that is not text; callers then skip those that are not elements. Whitespace
  // must pass because read_xml() keeps whitespace-only text for the sake of strings.
  bool element_or_space(const pugi::xml_node& c) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
      return trim(c.value()).empty();
    return true;
  }

  // Alternates between two states: key is null while a key element is expected and set while its
  // value is. Errors break out of the loop so that the pending key and the dictionary are released
  // in one place.
  YkTypeRef dict(const pugi::xml_node& n, int depth) {
    YkMutableDictionaryRef d = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                         &kYkTypeDictionaryValueCallBacks);
    if (!d) return fail("out of memory");
    YkTypeRef key = nullptr;
    for (auto c : n.children()) {
      if (!element_or_space(c)) {
        err = "text inside <dict>";
        break;
      }
      if (c.type() != pugi::node_element) continue;
      if (!key) {
        if (strcmp(c.name(), "key") != 0) {
          err = std::string("expected <key>, found <") + c.name() + ">";
          break;
        }
        key = value(c, depth + 1);
        if (!key) break;
        continue;
      }
      if (!strcmp(c.name(), "key")) {
        err = "missing value for key";
        break;
      }
      YkTypeRef v = value(c, depth + 1);
      if (!v) break;
      YkDictionarySetValue(d, key, v);
      YkRelease(v);
      YkRelease(key);
      key = nullptr;
    }
    // A key still pending with no earlier error means the element ended too soon; after a break
    // the first reason stands.
    if (err.empty() && key) err = "missing value for key";
    YkRelease(key);
    if (!err.empty()) {
      YkRelease(d);
      return nullptr;
    }
    return d;
  }
};

// ---- writer

void escape(const std::string& s, std::string* out) {
  // unsigned char keeps UTF-8 bytes from 0x80 up out of the control test below; where char is
  // signed they would be negative and so less than 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      default:
        // A raw carriage return would be read back as a newline because the reader normalises line
        // ends, so it is written as &#13;. Tab and newline come back unchanged.
        if (c < 0x20 && c != '\t' && c != '\n') {
          char b[8];
          snprintf(b, sizeof b, "&#%d;", c);
          *out += b;
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
}

// Relies on check_plist() having run: it checks neither depth nor cycles itself, and it casts
// dictionary keys to strings. On failure *out keeps the text appended so far.
bool write_value(YkTypeRef p, int depth, std::string* out, std::string* err) {
  std::string pad(static_cast<size_t>(depth), '\t');
  *out += pad;
  switch (kind_of(p)) {
    case Kind::kString:
      if (static_cast<YkStringRef>(p)->utf8.find('\0') != std::string::npos) {
        *err = "string holds U+0000, which XML cannot carry";
        return false;
      }
      *out += "<string>";
      escape(static_cast<YkStringRef>(p)->utf8, out);
      *out += "</string>\n";
      return true;
    case Kind::kNumber: {
      auto* n = static_cast<YkNumberRef>(p);
      if (n->is_real)
        *out += "<real>" + real_text(n->d) + "</real>\n";
      else
        *out += "<integer>" + int_text(n->i) + "</integer>\n";
      return true;
    }
    case Kind::kBoolean:
      *out += static_cast<YkBooleanRef>(p)->value ? "<true/>\n" : "<false/>\n";
      return true;
    case Kind::kData:
      *out += "<data>" + b64_encode(static_cast<YkDataRef>(p)->bytes) + "</data>\n";
      return true;
    case Kind::kDate: {
      int64_t y;
      int mo, d, h, mi, s;
      // parse_date() reads exactly four year digits, so a year outside 0 to 9999 could not be read
      // back.
      if (!civil_from_abs(static_cast<YkDateRef>(p)->at, &y, &mo, &d, &h, &mi, &s) || y < 0 ||
          y > 9999) {
        *err = "date out of range";
        return false;
      }
      char b[64];
      snprintf(b, sizeof b, "<date>%04d-%02d-%02dT%02d:%02d:%02dZ</date>\n", static_cast<int>(y),
               mo, d, h, mi, s);
      *out += b;
      return true;
    }
    case Kind::kArray: {
      auto* a = static_cast<YkArrayRef>(p);
      if (a->items.empty()) {
        *out += "<array/>\n";
        return true;
      }
      *out += "<array>\n";
      for (auto* v : a->items)
        if (!write_value(v, depth + 1, out, err)) return false;
      *out += pad + "</array>\n";
      return true;
    }
    case Kind::kDictionary: {
      auto* d = static_cast<YkDictionaryRef>(p);
      if (d->entries.empty()) {
        *out += "<dict/>\n";
        return true;
      }
      // Sorting by key bytes makes the output independent of the order of entries. The pairs point
      // into the keys instead of copying them, so the comparison must look through the pointers;
      // comparing the pairs directly would order by address.
      std::vector<std::pair<const std::string*, const void*>> items;
      for (auto& [k, v] : d->entries) items.emplace_back(&static_cast<YkStringRef>(k)->utf8, v);
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      *out += "<dict>\n";
      for (auto& [k, v] : items) {
        if (k->find('\0') != std::string::npos) {
          *err = "key holds U+0000, which XML cannot carry";
          return false;
        }
        *out += pad + "\t<key>";
        escape(*k, out);
        *out += "</key>\n";
        if (!write_value(v, depth + 1, out, err)) return false;
      }
      *out += pad + "</dict>\n";
      return true;
    }
    default:
      *err = "value cannot be written as XML";
      return false;
  }
}

}  // namespace

YkTypeRef read_xml(const uint8_t* data, size_t len, std::string* err) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps a string made of spaces, at the cost of whitespace nodes between
  // elements that have to be skipped. Comments and the document type line are not asked for, so
  // pugixml drops them.
  unsigned opts = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_parse_result r = doc.load_buffer(data, len, opts, pugi::encoding_auto);
  if (!r) {
    *err = std::string("XML: ") + r.description() + " at offset " + std::to_string(r.offset);
    return nullptr;
  }
  pugi::xml_node root = doc.document_element();
  if (!root) {
    *err = "XML: no root element";
    return nullptr;
  }
  // A root other than plist is taken as the value itself. Otherwise val starts over as a null
  // node, which stands for no value seen yet and lets the loop notice a second one.
  pugi::xml_node val = root;
  if (!strcmp(root.name(), "plist")) {
    val = pugi::xml_node();
    for (auto c : root.children()) {
      if (c.type() == pugi::node_element) {
        if (val) {
          *err = "XML: more than one value in <plist>";
          return nullptr;
        }
        val = c;
      } else if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) &&
                 !trim(c.value()).empty()) {
        *err = "XML: text inside <plist>";
        return nullptr;
      }
    }
    if (!val) {
      *err = "XML: empty <plist>";
      return nullptr;
    }
  }
  XmlReader reader;
  YkTypeRef v = reader.value(val, 1);
  if (!v) *err = "XML: " + reader.err;
  return v;
}

bool write_xml(YkTypeRef plist, std::string* out, std::string* err) {
  // Must come before write_value(), which depends on it for bounded depth, no cycles and string
  // keys. Passing false refuses UIDs, and nothing has been appended to *out yet.
  if (!check_plist(plist, false, err)) return false;
  *out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  if (!write_value(plist, 0, out, err)) return false;
  *out += "</plist>\n";
  return true;
}

}  // namespace orv::yk
