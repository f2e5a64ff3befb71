// Text of a value as "%@" shows it.
//
// Strings show their characters; numbers their decimal value (reals with the shortest
// text that reads back exactly); booleans "true"/"false"; data "<0a1b2c3d 4e5f>" (long
// data as "{length = N, bytes = 0x<first 24 bytes> ... <last 8 bytes>}"); dates
// "YYYY-MM-DD HH:MM:SS +0000"; arrays "(\n    a,\n    b\n)"; dictionaries
// "{\n    key = value;\n}" with keys sorted; sets "{(\n    a\n)}"; UIDs "<UID N>". Inside
// containers a string that is not a plain word is quoted with C escapes. Nesting deeper
// than 256 levels shows "...". A description walks at most kMaxExpandedNodes values
// (shared values once per place they appear) and grows to at most kMaxDescriptionBytes
// of text; what lies beyond shows "...".
#include "platform/plist/description.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/plist/object.h"
#include "platform/plist/plist_io.h"
#include "platform/plist/utf.h"

using namespace orv::yk;

namespace orv::yk {

std::string real_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[40];
  // Tries ever more digits until the text reads back as the same double; 17 significant digits are
  // enough for every finite one. 0.1 stops at the first try, 0.1 + 0.2 needs all 17, and 100.0
  // stops at once as "1e+02".
  for (int prec = 1; prec <= 17; prec++) {
    snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // Keep a real recognisable as one ("1.0", not "1").
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// printf has no conversion for __int128, so negatives go through the signed 64-bit type and the
// rest through the unsigned one. That covers -2^63 up to 2^64 - 1.
std::string int_text(__int128 v) {
  char buf[48];
  if (v < 0)
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  else
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  return buf;
}

bool civil_from_abs(double at, int64_t* y, int* mo, int* d, int* h, int* mi, int* s) {
  double secs = std::floor(at) + kYkAbsoluteTimeIntervalSince1970;
  // Written as a negated test so that NaN fails it too. The bound also keeps the cast below in
  // range; on failure the outputs are not written.
  if (!(secs > -1e14 && secs < 1e14)) return false;
  int64_t t = static_cast<int64_t>(secs);
  // Division must round down, as C++ rounds toward zero. One second before 1970, t = -1, gives day
  // -1 and rem 86399, which is 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t rem = t - days * 86400;
  *h = static_cast<int>(rem / 3600);
  *mi = static_cast<int>(rem % 3600 / 60);
  *s = static_cast<int>(rem % 60);
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t z = days + 719468;
  // Years run from March here, so a leap day is the last day of its year, and 146097 days make one
  // 400-year era. Day 0 gives z = 719468, era 4, doe 135080, yoe 369 and doy 306.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. Going on from doy 306, mp is 10, which maps to month 1, day
  // 1, and as January belongs to the year begun the March before, one is added: 369 + 1600 + 1 =
  // 1970.
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *mo = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*mo <= 2);
  return true;
}

// The inverse of civil_from_abs, without range checks: the month must be 1 to 12, while surplus
// days, hours, minutes or seconds carry over, so hour 24 is midnight of the next day.
double abs_from_civil(int64_t y, int mo, int d, int h, int mi, int s) {
  y -= mo <= 2;
  // y - 399 makes the division round down for negative years: -1 belongs to era -1 with yoe 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s) -
         kYkAbsoluteTimeIntervalSince1970;
}

}  // namespace orv::yk

namespace {

bool plain_word(const std::string& s) {
  // An empty string has to be quoted, or nothing would show between the separators.
  if (s.empty()) return false;
  // isalnum needs an unsigned char value. Bytes from 0x80 up count as plain, so UTF-8 text alone
  // does not cause quoting.
  for (unsigned char c : s) {
    if (!(isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == ':' || c == '$' ||
          c >= 0x80))
      return false;
  }
  return true;
}

std::string quoted(const std::string& s) {
  if (plain_word(s)) return s;
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          // Always three octal digits, so a digit that follows cannot be read as part of the
          // escape: byte 0x1b becomes \033.
          snprintf(b, sizeof b, "\\%03o", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

constexpr size_t kMaxDescriptionBytes = size_t{16} << 20;

// What one description may still walk.
struct Budget {
  // One count serves the whole walk, however it branches. Without it, 50 nested arrays that each
  // hold the next one twice would expand to 2^50 values.
  size_t nodes = kMaxExpandedNodes;
  bool exhausted(const std::string& out) const {
    return nodes == 0 || out.size() >= kMaxDescriptionBytes;
  }
  // Charges one value, whereas exhausted only looks. The text size is tested before a value is
  // written, not while it is being written.
  bool spent(const std::string& out) {
    if (exhausted(out)) return true;
    nodes--;
    return false;
  }
};

void describe(YkTypeRef p, bool nested, int depth, std::string* out, Budget* budget);

void raw_or_obj(const void* v, bool by_value, int depth, std::string* out, Budget* budget) {
  // A container made without callbacks may hold pointers that are not objects, so they are printed
  // as addresses and never followed.
  if (by_value) {
    describe(v, true, depth, out, budget);
  } else {
    char b[32];
    snprintf(b, sizeof b, "%p", v);
    *out += b;
  }
}

// Appends to out, calling itself through raw_or_obj for the contents of containers. nested affects
// only strings, which are quoted inside a container and bare at the top.
void describe(YkTypeRef p, bool nested, int depth, std::string* out, Budget* budget) {
  if (!p) {
    *out += "(null)";
    return;
  }
  if (depth > 256 || budget->spent(*out)) {
    *out += "...";
    return;
  }
  // Items are indented one step deeper than the closing bracket: at depth 2 that is 12 spaces
  // against 8.
  std::string pad(static_cast<size_t>(depth + 1) * 4, ' ');
  std::string pad0(static_cast<size_t>(depth) * 4, ' ');
  switch (kind_of(p)) {
    case Kind::kString: {
      const std::string& s = static_cast<YkStringRef>(p)->utf8;
      *out += nested ? quoted(s) : s;
      return;
    }
    case Kind::kNumber: {
      auto* n = static_cast<YkNumberRef>(p);
      *out += n->is_real ? real_text(n->d) : int_text(n->i);
      return;
    }
    case Kind::kBoolean:
      *out += static_cast<YkBooleanRef>(p)->value ? "true" : "false";
      return;
    case Kind::kURL:
      *out += url_absolute(static_cast<YkURLRef>(p));
      return;
    case Kind::kUID:
      *out += "<UID " + int_text(static_cast<YkUIDRef>(p)->value) + ">";
      return;
    case Kind::kData: {
      auto& b = static_cast<YkDataRef>(p)->bytes;
      // Up to 64 bytes are shown in full in groups of four, so six bytes give a group of 4 and one
      // of 2. Beyond that the first 24 and last 8 can never overlap.
      if (b.size() <= 64) {
        *out += "<";
        for (size_t i = 0; i < b.size(); i += 4) {
          if (i) *out += " ";
          *out += hex(b.data() + i, std::min<size_t>(4, b.size() - i));
        }
        *out += ">";
      } else {
        *out += "{length = " + std::to_string(b.size()) + ", bytes = 0x" + hex(b.data(), 24) +
                " ... " + hex(b.data() + b.size() - 8, 8) + "}";
      }
      return;
    }
    case Kind::kDate: {
      int64_t y;
      int mo, d, h, mi, s;
      if (!civil_from_abs(static_cast<YkDateRef>(p)->at, &y, &mo, &d, &h, &mi, &s)) {
        *out += "<invalid date>";
        return;
      }
      char b[64];
      snprintf(b, sizeof b, "%04lld-%02d-%02d %02d:%02d:%02d +0000", static_cast<long long>(y), mo,
               d, h, mi, s);
      *out += b;
      return;
    }
    case Kind::kArray: {
      auto* a = static_cast<YkArrayRef>(p);
      if (a->items.empty()) {
        *out += "()";
        return;
      }
      *out += "(\n";
      for (size_t i = 0; i < a->items.size(); i++) {
        *out += pad;
        // Tested here as well as inside describe, so that a spent budget ends the list with one
        // "..." instead of one for each remaining item.
        if (budget->exhausted(*out)) {
          *out += "...\n";
          break;
        }
        raw_or_obj(a->items[i], a->retains, depth + 1, out, budget);
        *out += i + 1 < a->items.size() ? ",\n" : "\n";
      }
      *out += pad0 + ")";
      return;
    }
    case Kind::kSet: {
      auto* st = static_cast<YkSetRef>(p);
      *out += "{(\n";
      // Items come out in stored order; unlike dictionary keys they are not sorted.
      for (size_t i = 0; i < st->items.size(); i++) {
        *out += pad;
        if (budget->exhausted(*out)) {
          *out += "...\n";
          break;
        }
        raw_or_obj(st->items[i], st->retains, depth + 1, out, budget);
        *out += i + 1 < st->items.size() ? ",\n" : "\n";
      }
      *out += pad0 + ")}";
      return;
    }
    case Kind::kDictionary: {
      auto* d = static_cast<YkDictionaryRef>(p);
      if (d->entries.empty()) {
        *out += "{\n" + pad0 + "}";
        return;
      }
      std::vector<std::pair<std::string, const void*>> items;
      for (auto& [k, v] : d->entries) {
        if (budget->exhausted(*out)) break;
        std::string ks;
        // Keys are turned into text before anything is written, because the sort works on that
        // text. They draw on the same node budget as the values.
        raw_or_obj(k, d->retain_keys, depth + 1, &ks, budget);
        items.emplace_back(std::move(ks), v);
      }
      // Quotes take part in the order, so a quoted key comes before one starting with a letter.
      // Different keys can have the same text, such as the number 1 and the string "1"; a stable
      // sort keeps those in entry order.
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      *out += "{\n";
      for (auto& [ks, v] : items) {
        if (budget->exhausted(*out)) {
          *out += pad + "...\n";
          break;
        }
        *out += pad + ks + " = ";
        raw_or_obj(v, d->retain_values, depth + 1, out, budget);
        *out += ";\n";
      }
      *out += pad0 + "}";
      return;
    }
    case Kind::kError: {
      auto* e = static_cast<YkErrorRef>(p);
      YkStringRef desc = YkErrorCopyDescription(e);
      *out += "Error Domain=" + e->domain->utf8 + " Code=" + std::to_string(e->code) + " \"" +
              (desc ? desc->utf8 : std::string()) + "\"";
      // The copied description is a reference owned here, and its text has been appended by this
      // point.
      YkRelease(desc);
      bool any = false;
      for (auto& [k, v] : e->user_info->entries) {
        // The description has its own place in the quotes above, so it is not listed again.
        if (YkEqual(k, kYkErrorDescriptionKey)) continue;
        *out += any ? ", " : " UserInfo={";
        // The first entry shown opens the braces and later ones add a comma; if none is shown,
        // UserInfo is left out altogether.
        any = true;
        describe(k, true, depth + 1, out, budget);
        *out += "=";
        describe(v, kind_of(v) != Kind::kError, depth + 1, out, budget);
      }
      if (any) *out += "}";
      return;
    }
    case Kind::kNone:
      break;
  }
  *out += "<unknown>";
}

}  // namespace

namespace orv::yk {
std::string description(YkTypeRef p) {
  std::string s;
  // The budget is new for each call, so one large description does not shorten the next.
  Budget budget;
  describe(p, false, 0, &s, &budget);
  return s;
}
}  // namespace orv::yk

extern "C" YkStringRef YkCopyDescription(YkTypeRef p) {
  // A string is its own description and comes back as an added reference, so the caller releases
  // the result in either case.
  if (kind_of(p) == Kind::kString) return static_cast<YkStringRef>(YkRetain(p));
  // Exceptions must not cross into C callers, so running out of memory becomes a null result.
  try {
    return make_string(sanitize_utf8(orv::yk::description(p)));
  } catch (...) {
    return nullptr;
  }
}
