#include "hardware/buttons/zelo_util.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/registry/registry.h"

void hex_dump(const uint8_t* data, size_t length, const char* label) {
  if (data == nullptr) return;
  for (size_t off = 0; off < length; off += 16) {
    char line[160];
    int n = 0;
    const size_t run = length - off < 16 ? length - off : 16;
    if (label) n += snprintf(line + n, sizeof line - n, "%.40s ", label);
    n += snprintf(line + n, sizeof line - n, "%08zx: ", off);
    for (size_t i = 0; i < 16; ++i) {
      if (i < run)
        n += snprintf(line + n, sizeof line - n, "%02x ", data[off + i]);
      else
        n += snprintf(line + n, sizeof line - n, "   ");
      if (i == 7) n += snprintf(line + n, sizeof line - n, " ");
    }
    n += snprintf(line + n, sizeof line - n, " | ");
    for (size_t i = 0; i < run; ++i) {
      const uint8_t c = data[off + i];
      line[n++] = (c >= 33 && c <= 126) ? static_cast<char>(c) : '.';
      if (i == 7) line[n++] = ' ';
    }
    line[n] = 0;
    printf("%s\n", line);
  }
}

const char* zelo_return_text(int code) { return RgReturnString(code); }

void report_check_failure(const char* domain, const char* check, const char* action,
                          const char* detail, const char* file, int line, int code) {
  fprintf(stderr, "Assertion failed: %s: ", domain ? domain : "");
  if (check) fprintf(stderr, "Check failed: %s ", check);
  if (action) fprintf(stderr, "%s ", action);
  if (detail) fprintf(stderr, "%s ", detail);
  if (file && line != 0) fprintf(stderr, "%s:%d", file, line);
  if (code != 0) fprintf(stderr, " %s (0x%x)", zelo_return_text(code), static_cast<unsigned>(code));
  fprintf(stderr, "\n");
  fflush(stderr);
}

namespace {

[[noreturn]] void bad_number(const char* label, const char* text) {
  printf("%s (%s)\n", label ? label : "", text ? text : "");
  fflush(stdout);
  abort();
}

}  // namespace

int64_t parse_number(const char* text, const char* label) {
  if (text == nullptr || *text == 0) bad_number(label, text);
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  uint64_t v = 0;
  if (p[0] == '0' && p[1] == 'x') {
    const char* digits = p + 2;
    if (*digits == 0) bad_number(label, text);
    for (const char* q = digits; *q; ++q)
      if (!isxdigit(static_cast<unsigned char>(*q))) bad_number(label, text);
    errno = 0;
    v = strtoull(digits, nullptr, 16);
    if (errno == ERANGE) bad_number(label, text);
  } else {
    if (*p == 0) bad_number(label, text);
    for (const char* q = p; *q; ++q)
      if (!isdigit(static_cast<unsigned char>(*q))) bad_number(label, text);
    errno = 0;
    v = strtoull(p, nullptr, 10);
    if (errno == ERANGE) bad_number(label, text);
  }
  const int64_t s = static_cast<int64_t>(v);
  return negative ? static_cast<int64_t>(0ull - static_cast<uint64_t>(s)) : s;
}

uint32_t parse_number32(const char* text, const char* label) {
  return static_cast<uint32_t>(parse_number(text, label) & 0xffffffff);
}

int64_t scale_by_1000(int64_t value) {
  return static_cast<int64_t>(static_cast<uint64_t>(value) * 1000u);
}

int parse_typed_values_checked(int argc, char** argv, int* index, uint8_t* buffer, size_t capacity,
                               size_t* out_length, std::string* error) {
  *out_length = 0;
  if (*index >= argc) return 0;
  size_t width = 1;
  const char* w = argv[*index];
  if (strcmp(w, "u8") == 0) {
    width = 1;
    ++*index;
  } else if (strcmp(w, "u16") == 0) {
    width = 2;
    ++*index;
  } else if (strcmp(w, "u32") == 0) {
    width = 4;
    ++*index;
  }
  char msg[256];
  while (*index < argc && argv[*index][0] != '-') {
    const char* a = argv[*index];
    char* end = nullptr;
    errno = 0;
    long long v;
    if (a[0] == '0' && a[1] == 'd')
      v = strtoll(a + 2, &end, 10);
    else
      v = strtoll(a, &end, 16);
    if (end == a || (end && *end) || errno == ERANGE || v < INT32_MIN || v > INT64_C(0xffffffff)) {
      *error = std::string("bad value '") + a + "'";
      return -1;
    }
    const unsigned long long limit = (width == 4) ? 0xffffffffull : ((1ull << (8 * width)) - 1);
    if (static_cast<unsigned long long>(v) > limit) {
      snprintf(msg, sizeof msg, "Value %lld (0%llx) is bigger than allowed (%lld, 0x%llx)", v,
               static_cast<unsigned long long>(v), static_cast<long long>(limit), limit);
      *error = msg;
      return -1;
    }
    if (*out_length + width > capacity) {
      snprintf(msg, sizeof msg, "too many values (capacity %zu bytes)", capacity);
      *error = msg;
      return -1;
    }
    for (size_t i = 0; i < width; ++i)
      buffer[(*out_length)++] =
          static_cast<uint8_t>((static_cast<unsigned long long>(v) >> (8 * i)) & 0xff);
    ++*index;
  }
  return 0;
}

void parse_typed_values(int argc, char** argv, int* index, uint8_t* buffer, size_t capacity,
                        size_t* out_length) {
  std::string error;
  if (parse_typed_values_checked(argc, argv, index, buffer, capacity, out_length, &error) != 0) {
    printf("%s\n", error.c_str());
    fflush(stdout);
    exit(1);
  }
}

void print_text_or_hex(const char*, uint32_t, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  bool text = true;
  for (size_t i = 0; i + 1 < length; ++i) {
    const int c = data[i];
    if (!(isprint(c) || isspace(c))) {
      text = false;
      break;
    }
  }
  if (text) {
    fwrite(data, 1, length, stdout);
    printf("\n");
  } else {
    hex_dump(data, length, nullptr);
  }
}

void print_hex(const char*, uint32_t, const uint8_t* data, size_t length) {
  hex_dump(data, length, nullptr);
}

void print_text(const char*, uint32_t, const uint8_t* data, size_t length) {
  if (data && length) fwrite(data, 1, length, stdout);
  printf("\n");
}

void print_raw(const char*, uint32_t, const uint8_t* data, size_t length) {
  fflush(stdout);
  if (data && length) fwrite(data, 1, length, stdout);
  fflush(stdout);
}

void print_unsigned(const char*, uint32_t, const uint8_t* data, size_t length) {
  if (length > 4 || data == nullptr) return;
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) v |= static_cast<uint32_t>(data[i]) << (8 * i);
  printf("%u\n", v);
}

YkNumberRef number32_object(int32_t value) {
  return YkNumberCreate(nullptr, kYkNumberSInt32Type, &value);
}

YkStringRef string_object(const char* text) {
  return YkStringCreateWithCString(nullptr, text, kYkStringEncodingUTF8);
}
