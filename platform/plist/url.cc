// URLs: one string in URL form plus an optional base.
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "platform/plist/object.h"
#include "platform/plist/utf.h"

using namespace orv::yk;

namespace {

bool is_url(YkTypeRef p) { return kind_of(p) == Kind::kURL; }

bool allowed(unsigned char c) { return c > 0x20 && c < 0x7f; }

bool unreserved_path(unsigned char c) {
  return isalnum(c) || strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
}

std::string encode_path(const std::string& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (c != 0 && unreserved_path(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Length of the scheme (before ':'), or 0.
size_t scheme_len(const std::string& s) {
  if (s.empty() || !isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == ':') return i;
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

struct Parts {
  std::string prefix;  // scheme ":" and "//authority", as written
  std::string path;    // encoded path
  std::string suffix;  // "?query" "#fragment"
};

Parts split(const std::string& s) {
  Parts p;
  size_t n = scheme_len(s);
  size_t pos = n ? n + 1 : 0;
  if (s.compare(pos, 2, "//") == 0) {
    size_t end = s.find_first_of("/?#", pos + 2);
    if (end == std::string::npos) end = s.size();
    pos = end;
  }
  p.prefix = s.substr(0, pos);
  size_t q = s.find_first_of("?#", pos);
  if (q == std::string::npos) q = s.size();
  p.path = s.substr(pos, q - pos);
  p.suffix = s.substr(q);
  return p;
}

YkURLRef make_url(std::string text, YkURLRef base) {
  auto* u = make<YkURLImpl>();
  if (!u) return nullptr;
  u->str = make_string(std::move(text));
  if (!u->str) {
    YkRelease(u);
    return nullptr;
  }
  u->base = static_cast<YkURLRef>(YkRetain(base));
  return u;
}

std::string absolute_text(YkURLRef u) {
  if (!u->base || scheme_len(u->str->utf8)) return u->str->utf8;
  std::string b = absolute_text(u->base);
  Parts bp = split(b);
  const std::string& r = u->str->utf8;
  if (r.compare(0, 2, "//") == 0) return b.substr(0, scheme_len(b) + 1) + r;
  if (!r.empty() && r[0] == '/') return bp.prefix + r;
  if (!r.empty() && (r[0] == '?' || r[0] == '#')) return bp.prefix + bp.path + r;
  std::string dir = bp.path.substr(0, bp.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return bp.prefix + dir + r;
}

bool is_file(const std::string& abs) {
  size_t n = scheme_len(abs);
  if (n != 4) return false;
  for (size_t i = 0; i < 4; i++)
    if (tolower(static_cast<unsigned char>(abs[i])) != "file"[i]) return false;
  return true;
}

// Removes the slashes that end a path, but not the root "/" itself; true when there were any.
bool strip_trailing_slashes(std::string& path) {
  if (path.size() <= 1 || path.back() != '/') return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return true;
}

std::string last_component(const std::string& path) {
  std::string p = path;
  strip_trailing_slashes(p);
  if (p == "/") return "";
  return p.substr(p.rfind('/') + 1);
}

YkURLRef with_path(YkURLRef u, const std::string& new_path) {
  Parts p = split(absolute_text(u));
  return make_url(p.prefix + new_path + p.suffix, nullptr);
}

}  // namespace

namespace orv::yk {
std::string url_absolute(YkURLRef u) { return absolute_text(u); }
}  // namespace orv::yk

extern "C" {

YkTypeID YkURLGetTypeID(void) { return static_cast<YkTypeID>(Kind::kURL); }

YkURLRef YkURLCreateWithString(YkAllocatorRef, YkStringRef s, YkURLRef base) {
  if (kind_of(s) != Kind::kString || s->utf8.empty()) return nullptr;
  if (base && !is_url(base)) return nullptr;
  for (unsigned char c : s->utf8)
    if (!allowed(c)) return nullptr;
  return make_url(s->utf8, scheme_len(s->utf8) ? nullptr : base);
}

YkURLRef YkURLCreateFromFileSystemRepresentation(YkAllocatorRef, const uint8_t* buf, YkIndex len,
                                                 bool is_dir) {
  if (!buf || len <= 0) return nullptr;
  try {
    std::string path(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    if (path.find('\0') != std::string::npos) return nullptr;
    if (path[0] != '/') {
      char cwd[4096];
      if (!getcwd(cwd, sizeof cwd)) return nullptr;
      std::string c = cwd;
      if (c.back() != '/') c += '/';
      path = c + path;
    }
    if (is_dir && path.back() != '/') path += '/';
    if (!is_dir) strip_trailing_slashes(path);
    return make_url("file://" + encode_path(path), nullptr);
  } catch (...) {
    return nullptr;
  }
}

YkURLRef YkURLCreateWithFileSystemPath(YkAllocatorRef, YkStringRef path, YkURLPathStyle,
                                       bool is_dir) {
  if (kind_of(path) != Kind::kString) return nullptr;
  return YkURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path->utf8.data()),
      static_cast<YkIndex>(path->utf8.size()), is_dir);
}

YkStringRef YkURLGetString(YkURLRef u) { return is_url(u) ? u->str : nullptr; }

YkURLRef YkURLGetBaseURL(YkURLRef u) { return is_url(u) ? u->base : nullptr; }

YkURLRef YkURLCopyAbsoluteURL(YkURLRef u) {
  if (!is_url(u)) return nullptr;
  if (!u->base) return static_cast<YkURLRef>(YkRetain(u));
  try {
    return make_url(absolute_text(u), nullptr);
  } catch (...) {
    return nullptr;
  }
}

YkStringRef YkURLCopyScheme(YkURLRef u) {
  if (!is_url(u)) return nullptr;
  std::string abs = absolute_text(u);
  size_t n = scheme_len(abs);
  if (!n) return nullptr;
  std::string s = abs.substr(0, n);
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return make_string(std::move(s));
}

bool YkURLGetFileSystemRepresentation(YkURLRef u, bool resolve, uint8_t* buf, YkIndex max) {
  if (!is_url(u) || !buf || max <= 0) return false;
  std::string abs = resolve ? absolute_text(u) : u->str->utf8;
  std::string path;
  if (is_file(abs)) {
    path = decode(split(abs).path);
  } else if (!resolve && !scheme_len(abs)) {
    path = decode(split(abs).path);  // a relative reference on its own
  } else {
    return false;
  }
  strip_trailing_slashes(path);
  if (path.empty() || path.find('\0') != std::string::npos ||
      path.size() + 1 > static_cast<size_t>(max))
    return false;
  memcpy(buf, path.c_str(), path.size() + 1);
  return true;
}

YkStringRef YkURLCopyFileSystemPath(YkURLRef u, YkURLPathStyle) {
  if (!is_url(u)) return nullptr;
  std::string abs = absolute_text(u);
  if (!is_file(abs)) return nullptr;
  std::string path = decode(split(abs).path);
  strip_trailing_slashes(path);
  return make_string_checked(path);
}

bool YkURLHasDirectoryPath(YkURLRef u) {
  if (!is_url(u)) return false;
  std::string p = split(absolute_text(u)).path;
  return !p.empty() && p.back() == '/';
}

YkStringRef YkURLCopyLastPathComponent(YkURLRef u) {
  if (!is_url(u)) return nullptr;
  return make_string_checked(decode(last_component(split(absolute_text(u)).path)));
}

YkStringRef YkURLCopyPathExtension(YkURLRef u) {
  if (!is_url(u)) return nullptr;
  std::string last = decode(last_component(split(absolute_text(u)).path));
  size_t dot = last.rfind('.');
  return make_string_checked(dot == std::string::npos || dot == 0 ? "" : last.substr(dot + 1));
}

YkURLRef YkURLCreateCopyAppendingPathComponent(YkAllocatorRef, YkURLRef u, YkStringRef comp,
                                               bool is_dir) {
  if (!is_url(u) || kind_of(comp) != Kind::kString) return nullptr;
  try {
    std::string path = split(absolute_text(u)).path;
    if (path.empty() || path.back() != '/') path += '/';
    path += encode_path(comp->utf8);
    if (is_dir && path.back() != '/') path += '/';
    return with_path(u, path);
  } catch (...) {
    return nullptr;
  }
}

YkURLRef YkURLCreateCopyDeletingLastPathComponent(YkAllocatorRef, YkURLRef u) {
  if (!is_url(u)) return nullptr;
  try {
    std::string path = split(absolute_text(u)).path;
    strip_trailing_slashes(path);
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    return with_path(u, path);
  } catch (...) {
    return nullptr;
  }
}

YkURLRef YkURLCreateCopyAppendingPathExtension(YkAllocatorRef, YkURLRef u, YkStringRef ext) {
  if (!is_url(u) || kind_of(ext) != Kind::kString) return nullptr;
  try {
    std::string path = split(absolute_text(u)).path;
    bool dir = strip_trailing_slashes(path);
    path += "." + encode_path(ext->utf8);
    if (dir) path += '/';
    return with_path(u, path);
  } catch (...) {
    return nullptr;
  }
}

YkURLRef YkURLCreateCopyDeletingPathExtension(YkAllocatorRef, YkURLRef u) {
  if (!is_url(u)) return nullptr;
  try {
    std::string path = split(absolute_text(u)).path;
    bool dir = strip_trailing_slashes(path);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
      path.erase(dot);
    if (dir) path += '/';
    return with_path(u, path);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
