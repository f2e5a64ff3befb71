// Hexadecimal and Base64 conversions.
#include <stdlib.h>
#include <string.h>

#include "restore/support/kxsupport/kx_cstring.h"
#include "restore/support/kxsupport/kxsupport.h"

namespace {
constexpr size_t kHexStringMax = 512;  // UTF-8 buffer of KxSupportCopyDataFromHexString

// The value of a hexadecimal digit, or -1.
int kx_hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses pairs of digits of chars[0, length) into out (capacity length / 2). Returns the
// number of bytes, or -1 on a bad digit or a pair cut short. Never reads at or past
// `length`.
long parse_hex(const char* chars, size_t length, uint8_t* out) {
  size_t at = 0;
  if (length >= 2 && chars[0] == '0' && (chars[1] == 'x' || chars[1] == 'X')) at = 2;
  long produced = 0;
  while (at < length) {
    if (chars[at] == 0) break;
    if (at + 1 >= length) return -1;  // the digit has no partner
    int hi = kx_hex_digit_value(chars[at]);
    int lo = kx_hex_digit_value(chars[at + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[produced++] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return produced;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding and a terminator; -1 (and an empty text) when out is too
// small.
long _base64_ntop(const uint8_t* src, size_t n, char* out, size_t out_size) {
  size_t need = 4 * ((n + 2) / 3) + 1;
  if (out_size < need) {
    if (out_size > 0) out[0] = 0;
    return -1;
  }
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(src[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(src[i + 1]) << 8;
    if (i + 2 < n) v |= src[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  out[o] = 0;
  return static_cast<long>(o);
}

char* _base64encode(const uint8_t* src, size_t n, size_t* out_length) {
  size_t size = 4 * ((n + 2) / 3) + 1;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return nullptr;
  long len = _base64_ntop(src, n, out, size);
  if (len < 0) {
    free(out);
    return nullptr;
  }
  *out_length = static_cast<size_t>(len);
  return out;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes in place; returns the number of bytes written (followed by a terminator). A line
// break restarts the current group of four, dropping a partial group before it.
long _base64decode(char* text, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX)) length = strlen(text);
  size_t out = 0;
  size_t group_start = 0;  // output position where the current group began
  int have = 0;
  uint32_t acc = 0;
  for (size_t i = 0; i < length && text[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      out = group_start;
      have = 0;
      acc = 0;
      continue;
    }
    int v = b64_value(c);
    if (v < 0) continue;
    acc = acc << 6 | static_cast<uint32_t>(v);
    ++have;
    // Bytes complete after the 2nd, 3rd and 4th character of a group; they never overtake
    // the characters read, so writing in place is safe.
    if (have == 2) text[out++] = static_cast<char>((acc >> 4) & 0xff);
    if (have == 3) text[out++] = static_cast<char>((acc >> 2) & 0xff);
    if (have == 4) {
      text[out++] = static_cast<char>(acc & 0xff);
      have = 0;
      acc = 0;
      group_start = out;
    }
  }
  text[out] = 0;
  return static_cast<long>(out);
}

// The names a buffer conversion gives its four arguments in the log: the input, its length,
// the output and the output's length.
struct ConversionArgNames {
  const char* in;
  const char* length;
  const char* out;
  const char* out_length;
};

// Refuses the first missing argument of a buffer conversion with its name; 0 when all are
// there.
int check_conversion_args(const char* fn, const void* in, size_t length, const void* out,
                          const void* out_length, const ConversionArgNames& names) {
  const char* missing = !in           ? names.in
                        : length == 0 ? names.length
                        : !out        ? names.out
                        : !out_length ? names.out_length
                                      : nullptr;
  if (!missing) return 0;
  KxSupportLogInternal(3, fn, missing == names.length ? "%s is 0" : "%s is NULL", missing);
  return kKxSupportMissingArgument;
}

// Refuses a missing value, an empty one or a missing result of the Base64 coders; 0 when
// all are there.
int check_base64_args(const char* fn, YkTypeRef value, YkIndex length, const void* out,
                      const char* out_name) {
  if (!value) {
    KxSupportLogInternal(3, fn, "value == NULL");
    return kKxSupportMissingArgument;
  }
  if (length == 0) {
    KxSupportLogInternal(3, fn, "value length == 0: '%@'", value);
    return kKxSupportMissingArgument;
  }
  if (!out) {
    KxSupportLogInternal(3, fn, "%s == NULL", out_name);
    return kKxSupportMissingArgument;
  }
  return 0;
}

int copy_hex_text(const uint8_t* bytes, size_t length, char** out_text, size_t* out_length,
                  const char* fn) {
  if (const int rc = check_conversion_args(
          fn, bytes, length, out_text, out_length,
          {"bufferToCovert", "bufferToConvertLength", "outHexString", "outHexStringLength"}))
    return rc;
  if (length > (SIZE_MAX - 1) / 2) return kKxSupportOperationFailed;
  char* text = static_cast<char*>(malloc(2 * length + 1));
  if (!text) {
    KxSupportLogInternal(3, fn, "hexString is NULL");
    return kKxSupportOperationFailed;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  text[2 * length] = 0;
  *out_text = text;
  *out_length = 2 * length + 1;
  return 0;
}

YkStringRef string_from_hex(char* text, size_t length) {
  YkStringRef s = YkStringCreateWithCString(kYkAllocatorDefault, text, kYkStringEncodingASCII);
  (void)length;
  free(text);
  return s;
}
}  // namespace

extern "C" {

int KxSupportCopyBytesFromAsciiEncodedHex(const char* chars, size_t length, uint8_t** out_buffer,
                                          size_t* out_length) {
  static const char kFn[] = "KxSupportCopyBytesFromAsciiEncodedHex";
  if (const int rc = check_conversion_args(
          kFn, chars, length, out_buffer, out_length,
          {"asciiBuffer", "asciiBufferLength", "outDataBuffer", "outDataBufferLength"}))
    return rc;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(length / 2 + 1));
  if (!buffer) {
    KxSupportLogInternal(3, kFn, "malloc() returned NULL");
    return kKxSupportAllocationFailed;
  }
  long produced = parse_hex(chars, length, buffer);
  if (produced < 0) {
    free(buffer);
    return kKxSupportOperationFailed;
  }
  if (produced == 0) {
    free(buffer);
    KxSupportLogInternal(3, kFn, "Conversion failed; created 0 bytes of data.");
    return kKxSupportOperationFailed;
  }
  *out_buffer = buffer;
  *out_length = static_cast<size_t>(produced);
  return 0;
}

YkDataRef KxSupportCopyDataFromAsciiEncodedHex(YkAllocatorRef, const char* chars, size_t length) {
  static const char kFn[] = "KxSupportCopyDataFromAsciiEncodedHex";
  if (!chars || length == 0) return nullptr;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(length / 2 + 1));
  if (!buffer) {
    KxSupportLogInternal(3, kFn, "malloc() returned NULL");
    return nullptr;
  }
  long produced = parse_hex(chars, length, buffer);
  YkDataRef data = nullptr;
  if (produced > 0) data = YkDataCreate(kYkAllocatorDefault, buffer, produced);
  free(buffer);
  return data;
}

int KxSupportCopyDataFromHexString(YkAllocatorRef alloc, YkStringRef string, YkDataRef* out_data) {
  if (!string || !out_data) return kKxSupportMissingArgument;
  char text[kHexStringMax];
  if (!YkStringGetCString(string, text, sizeof text, kYkStringEncodingUTF8))
    return kKxSupportConversionFailed;
  YkDataRef data = KxSupportCopyDataFromAsciiEncodedHex(alloc, text, sizeof text);
  if (!data) return kKxSupportConversionFailed;
  *out_data = data;
  return 0;
}

int KxSupportCommonCopyHexStringFromData(const uint8_t* bytes, size_t length, char** out_text,
                                         size_t* out_length) {
  return copy_hex_text(bytes, length, out_text, out_length, "KxSupportCommonCopyHexStringFromData");
}

int KxSupportCommonCopyHexStringFromUInt32(uint32_t value, char** out_text, size_t* out_length) {
  uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return copy_hex_text(b, sizeof b, out_text, out_length, "KxSupportCommonCopyHexStringFromUInt32");
}

int KxSupportCommonCopyHexStringFromUInt64(uint64_t value, char** out_text, size_t* out_length) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return copy_hex_text(b, sizeof b, out_text, out_length, "KxSupportCommonCopyHexStringFromUInt64");
}

YkStringRef KxSupportCopyHexStringFromData(YkAllocatorRef, YkDataRef data) {
  static const char kFn[] = "KxSupportCopyHexStringFromData";
  if (!data) {
    KxSupportLogInternal(3, kFn, "data is NULL");
    return nullptr;
  }
  if (YkGetTypeID(data) != YkDataGetTypeID()) {
    KxSupportLogInternal(3, kFn, "YkDataGetTypeID() != YkGetTypeID(data)");
    return nullptr;
  }
  const uint8_t* ptr = YkDataGetBytePtr(data);
  if (!ptr) {
    KxSupportLogInternal(3, kFn, "dataPtr is NULL");
    return nullptr;
  }
  size_t length = static_cast<size_t>(YkDataGetLength(data));
  if (length == 0) {
    KxSupportLogInternal(3, kFn, "length is 0");
    return nullptr;
  }
  char* text = nullptr;
  size_t text_length = 0;
  int rc = KxSupportCommonCopyHexStringFromData(ptr, length, &text, &text_length);
  if (rc != 0) {
    KxSupportLogInternal(3, kFn, "KxSupportCommonCopyHexStringFromData failed %d", rc);
    return nullptr;
  }
  return string_from_hex(text, text_length);
}

YkStringRef KxSupportCopyHexStringFromUInt32(YkAllocatorRef, uint32_t value) {
  static const char kFn[] = "KxSupportCopyHexStringFromUInt32";
  char* text = nullptr;
  size_t text_length = 0;
  int rc = KxSupportCommonCopyHexStringFromUInt32(value, &text, &text_length);
  if (rc != 0) {
    KxSupportLogInternal(3, kFn, "KxSupportCommonCopyHexStringFromUInt32 failed (%d)", rc);
    return nullptr;
  }
  return string_from_hex(text, text_length);
}

YkStringRef KxSupportCopyHexStringFromUInt64(YkAllocatorRef, uint64_t value) {
  static const char kFn[] = "KxSupportCopyHexStringFromUInt64";
  char* text = nullptr;
  size_t text_length = 0;
  int rc = KxSupportCommonCopyHexStringFromUInt64(value, &text, &text_length);
  if (rc != 0) {
    KxSupportLogInternal(3, kFn, "KxSupportCommonCopyHexStringFromUInt64 failed (%d)", rc);
    return nullptr;
  }
  return string_from_hex(text, text_length);
}

int KxSupportBase64Encode(YkAllocatorRef, YkDataRef value, YkStringRef* out_encoded) {
  static const char kFn[] = "KxSupportBase64Encode";
  if (const int rc = check_base64_args(kFn, value, value ? YkDataGetLength(value) : 0, out_encoded,
                                       "outEncodedValue"))
    return rc;
  size_t length = 0;
  char* encoded =
      _base64encode(YkDataGetBytePtr(value), static_cast<size_t>(YkDataGetLength(value)), &length);
  if (!encoded) {
    KxSupportLogInternal(3, kFn, "encodedBuffer == NULL: '%@'", value);
    return kKxSupportOperationFailed;
  }
  if (length == 0) {
    free(encoded);
    KxSupportLogInternal(3, kFn, "encodedLength == 0: '%@'", value);
    return kKxSupportOperationFailed;
  }
  YkStringRef s = YkStringCreateWithCString(kYkAllocatorDefault, encoded, kYkStringEncodingASCII);
  free(encoded);
  if (!s) {
    KxSupportLogInternal(3, kFn, "encodedValue == NULL: '%@'", value);
    return kKxSupportOperationFailed;
  }
  *out_encoded = s;
  return 0;
}

int KxSupportBase64Decode(YkAllocatorRef, YkStringRef value, YkDataRef* out_decoded) {
  static const char kFn[] = "KxSupportBase64Decode";
  if (const int rc = check_base64_args(kFn, value, value ? YkStringGetLength(value) : 0,
                                       out_decoded, "outDecodedValue"))
    return rc;
  size_t size = 0;
  kx::CStringFailure failure = kx::CStringFailure::kNone;
  char* buffer = kx::utf8_copy(value, &size, &failure);
  if (!buffer) {
    KxSupportLogInternal(3, kFn,
                         failure == kx::CStringFailure::kAllocation
                             ? "failed to allocate buffer"
                             : "failed to convert value to c-string");
    return kKxSupportAllocationFailed;
  }
  long decoded = _base64decode(buffer, strlen(buffer));
  if (decoded <= 0) {
    free(buffer);
    KxSupportLogInternal(3, kFn, "_base64decode of value '%@' failed with error code %d.", value,
                         static_cast<int>(decoded));
    return kKxSupportConversionFailed;
  }
  YkDataRef data = YkDataCreate(kYkAllocatorDefault, reinterpret_cast<uint8_t*>(buffer), decoded);
  free(buffer);
  if (!data) {
    KxSupportLogInternal(3, kFn, "decodedData is NULL");
    return kKxSupportAllocationFailed;
  }
  *out_decoded = data;
  return 0;
}

}  // extern "C"
