// printf-style formatting with "%@".
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/plist/description.h"
#include "platform/plist/object.h"
#include "platform/plist/utf.h"

using namespace orv::yk;

namespace {

template <class T>
void emit(std::string* out, const std::string& spec, int width, int prec, bool has_w, bool has_p,
          T value) {
  char small[256];
  int n;
  if (has_w && has_p)
    n = snprintf(small, sizeof small, spec.c_str(), width, prec, value);
  else if (has_w || has_p)
    n = snprintf(small, sizeof small, spec.c_str(), has_w ? width : prec, value);
  else
    n = snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  if (has_w && has_p)
    snprintf(big.data(), big.size(), spec.c_str(), width, prec, value);
  else if (has_w || has_p)
    snprintf(big.data(), big.size(), spec.c_str(), has_w ? width : prec, value);
  else
    snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<size_t>(n));
  *out += big;
}

void vformat_into(std::string* out, const char* f, va_list* ap) {
  while (*f) {
    if (*f != '%') {
      const char* next = strchr(f, '%');
      size_t n = next ? static_cast<size_t>(next - f) : strlen(f);
      out->append(f, n);
      f += n;
      continue;
    }
    const char* start = f++;
    if (*f == '%') {
      out->push_back('%');
      f++;
      continue;
    }
    // Positional arguments are not supported: copy the directive through.
    const char* q = f;
    while (*q >= '0' && *q <= '9') q++;
    bool positional = *q == '$' && q != f;
    std::string spec = "%";
    bool left = false;
    while (*f && strchr("-+ #0'", *f)) {
      if (*f == '-') left = true;
      if (*f != '\'') spec.push_back(*f);
      f++;
    }
    bool has_w = false, has_p = false;
    int width = 0, prec = 0;
    if (*f == '*') {
      has_w = true;
      spec.push_back('*');
      f++;
    } else {
      while (*f >= '0' && *f <= '9') {
        width = width * 10 + (*f - '0');
        if (width > 100000) width = 100000;
        spec.push_back(*f++);
      }
    }
    if (*f == '.') {
      spec.push_back(*f++);
      if (*f == '*') {
        has_p = true;
        spec.push_back('*');
        f++;
      } else {
        while (*f >= '0' && *f <= '9') spec.push_back(*f++);
      }
    }
    std::string len;
    while (*f && strchr("hljztLq", *f)) len.push_back(*f++);
    char conv = *f;
    if (!conv) {
      out->append(start);
      return;
    }
    f++;
    if (positional || conv == 'n' || !strchr("diuoxXcspfFeEgGaA@", conv)) {
      out->append(start, static_cast<size_t>(f - start));
      continue;
    }
    if (has_w) {
      width = va_arg(*ap, int);
      if (width > 100000) width = 100000;
      if (width < -100000) width = -100000;
    }
    if (has_p) prec = va_arg(*ap, int);
    if (conv == '@') {
      YkTypeRef o = va_arg(*ap, YkTypeRef);
      std::string d = description(o);
      size_t chars = utf16_length(d);
      if (width < 0) {
        left = true;
        width = -width;
      }
      if (static_cast<size_t>(width) > chars && !left) out->append(width - chars, ' ');
      *out += d;
      if (static_cast<size_t>(width) > chars && left) out->append(width - chars, ' ');
      continue;
    }
    if (len == "q") len = "ll";
    spec += len;
    spec.push_back(conv);
    switch (conv) {
      case 'd':
      case 'i':
        if (len == "l")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, long));
        else if (len == "ll")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, long long));
        else if (len == "j")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, intmax_t));
        else if (len == "z")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, ssize_t));
        else if (len == "t")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, ptrdiff_t));
        else
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, int));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (len == "l")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, unsigned long));
        else if (len == "ll")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, unsigned long long));
        else if (len == "j")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, uintmax_t));
        else if (len == "z")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, size_t));
        else if (len == "t")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, ptrdiff_t));
        else
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, unsigned int));
        break;
      case 'c':
        emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, int));
        break;
      case 's':
        if (len == "l")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, const wchar_t*));
        else
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, const char*));
        break;
      case 'p':
        emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, void*));
        break;
      default:  // floating point
        if (len == "L")
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, long double));
        else
          emit(out, spec, width, prec, has_w, has_p, va_arg(*ap, double));
        break;
    }
  }
}

}  // namespace

namespace orv::yk {

std::string vformat(const char* fmt, va_list args) {
  std::string out;
  if (!fmt) return out;
  va_list ap;
  va_copy(ap, args);
  vformat_into(&out, fmt, &ap);
  va_end(ap);
  return valid_utf8(out) ? out : sanitize_utf8(out);
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace orv::yk

extern "C" {

YkStringRef YkStringCreateWithCFormatAndArguments(const char* fmt, va_list args) {
  if (!fmt) return nullptr;
  try {
    return make_string(orv::yk::vformat(fmt, args));
  } catch (...) {
    return nullptr;
  }
}

YkStringRef YkStringCreateWithCFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  YkStringRef s = YkStringCreateWithCFormatAndArguments(fmt, ap);
  va_end(ap);
  return s;
}

YkStringRef YkStringCreateWithFormatAndArguments(YkAllocatorRef, YkDictionaryRef, YkStringRef fmt,
                                                 va_list args) {
  if (kind_of(fmt) != Kind::kString) return nullptr;
  // A format holding U+0000 is used up to it, as a C format would be.
  return YkStringCreateWithCFormatAndArguments(fmt->utf8.c_str(), args);
}

YkStringRef YkStringCreateWithFormat(YkAllocatorRef, YkDictionaryRef, YkStringRef fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  YkStringRef s = YkStringCreateWithFormatAndArguments(nullptr, nullptr, fmt, ap);
  va_end(ap);
  return s;
}

void YkStringAppendFormat(YkMutableStringRef str, YkDictionaryRef, YkStringRef fmt, ...) {
  if (kind_of(str) != Kind::kString || kind_of(fmt) != Kind::kString || str->immortal) return;
  va_list ap;
  va_start(ap, fmt);
  try {
    str->utf8 += orv::yk::vformat(fmt->utf8.c_str(), ap);
  } catch (...) {
  }
  va_end(ap);
}

}  // extern "C"
