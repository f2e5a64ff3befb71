// Object helpers: safe retain/release, dictionary setters, arrays and sets, numbers and
// strings, random bytes.
#include <assert.h>
#include <errno.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

#include "restore/support/kxsupport/kx_cstring.h"
#include "restore/support/kxsupport/kxsupport.h"

namespace {
constexpr int kMaxArrayObjects = 32;
constexpr size_t kMaxUInt32Text = 31;

// Assertion that survives release builds: the process ends when it fails.
void require(bool ok, const char* expr, const char* file) {
  if (!ok) {
    fprintf(stderr, "assertion failed: %s (%s)\n", expr, file);
    abort();
  }
}
}  // namespace

namespace kx {

char* utf8_copy(YkStringRef s, size_t* size, CStringFailure* failure) {
  *size = static_cast<size_t>(
              YkStringGetMaximumSizeForEncoding(YkStringGetLength(s), kYkStringEncodingUTF8)) +
          1;
  char* buffer = static_cast<char*>(malloc(*size));
  if (!buffer) {
    *failure = CStringFailure::kAllocation;
    return nullptr;
  }
  if (!YkStringGetCString(s, buffer, static_cast<YkIndex>(*size), kYkStringEncodingUTF8)) {
    free(buffer);
    *failure = CStringFailure::kConversion;
    return nullptr;
  }
  *failure = CStringFailure::kNone;
  return buffer;
}

}  // namespace kx

extern "C" {

void KxSupportSafeRelease(YkTypeRef object) {
  if (object) YkRelease(object);
}

YkTypeRef KxSupportSafeRetain(YkTypeRef object) { return object ? YkRetain(object) : nullptr; }

void KxSupportSafeFree(void* buffer) {
  if (buffer) free(buffer);
}

void KxSupportYkDictionarySetInteger64(YkMutableDictionaryRef dict, YkStringRef key,
                                       int64_t value) {
  YkNumberRef num = YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt64Type, &value);
  require(num != nullptr, "num != NULL", "KxSupport");
  YkDictionarySetValue(dict, key, num);
  YkRelease(num);
}

void KxSupportYkDictionarySetInteger32(YkMutableDictionaryRef dict, YkStringRef key,
                                       int32_t value) {
  YkNumberRef num = YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &value);
  require(num != nullptr, "num != NULL", "KxSupport");
  YkDictionarySetValue(dict, key, num);
  YkRelease(num);
}

void KxSupportYkDictionarySetBoolean(YkMutableDictionaryRef dict, YkStringRef key, bool value) {
  YkDictionarySetValue(dict, key, value ? kYkBooleanTrue : kYkBooleanFalse);
}

YkArrayRef KxSupportYkArrayCreateWithObjects(YkAllocatorRef alloc, ...) {
  const void* objects[kMaxArrayObjects];
  int count = 0;
  va_list ap;
  va_start(ap, alloc);
  bool terminated = false;
  while (count < kMaxArrayObjects) {
    const void* obj = va_arg(ap, const void*);
    if (!obj) {
      terminated = true;
      break;
    }
    objects[count++] = obj;
  }
  va_end(ap);
  if (!terminated) return nullptr;
  return YkArrayCreate(alloc, objects, count, &kYkTypeArrayCallBacks);
}

YkSetRef KxSupportCreateSetFromYkIndexArray(const int32_t* indices, YkIndex count) {
  static const char kFn[] = "KxSupportCreateSetFromYkIndexArray";
  YkMutableSetRef set = YkSetCreateMutable(kYkAllocatorDefault, 0, &kYkTypeSetCallBacks);
  if (!set) {
    KxSupportLogInternal(3, kFn, "KxSupportCreateSetFromYkIndexArray YkSetCreateMutable failed.");
    return nullptr;
  }
  for (YkIndex i = 0; i < count && indices; ++i) {
    YkNumberRef num = YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &indices[i]);
    if (!num) {
      KxSupportLogInternal(3, kFn,
                           "KxSupportCreateSetFromYkIndexArray input contains invalid number.");
      YkRelease(set);
      return nullptr;
    }
    YkSetAddValue(set, num);
    YkRelease(num);
  }
  return set;
}

int KxSupportGetUInt32(YkNumberRef number, uint32_t* out) {
  static const char kFn[] = "KxSupportGetUInt32";
  if (!number || !out || YkGetTypeID(number) != YkNumberGetTypeID())
    return kKxSupportMissingArgument;
  YkNumberType type = YkNumberGetType(number);
  if (type == kYkNumberSInt32Type) {
    int32_t v = 0;
    if (!YkNumberGetValue(number, kYkNumberSInt32Type, &v)) {
      KxSupportLogInternal(3, kFn, "%s: failed to convert 32-bit value", kFn);
      return kKxSupportConversionFailed;
    }
    *out = static_cast<uint32_t>(v);
    return 0;
  }
  if (type == kYkNumberSInt64Type || type == kYkNumberUInt64Type) {
    uint64_t v = 0;
    if (YkNumberIsUnsignedBig(number)) {
      YkNumberGetValue(number, kYkNumberUInt64Type, &v);
    } else {
      int64_t s = 0;
      if (!YkNumberGetValue(number, kYkNumberSInt64Type, &s)) {
        KxSupportLogInternal(3, kFn, "%s: failed to convert 64-bit value", kFn);
        return kKxSupportConversionFailed;
      }
      v = static_cast<uint64_t>(s);
    }
    *out = static_cast<uint32_t>(v & 0xffffffffu);
    return 0;
  }
  KxSupportLogInternal(3, kFn, "Incoming YkNumberRef is of unexpected type %d",
                       static_cast<int>(type));
  return kKxSupportConversionFailed;
}

bool KxSupportYkStringToUInt32(YkStringRef string, uint32_t* out) {
  if (!string || !out) return false;
  char text[kMaxUInt32Text + 1];
  if (!YkStringGetCString(string, text, sizeof text, kYkStringEncodingASCII)) return false;
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 0);
  if (errno != 0) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

int KxSupportCreateCStringFromYkString(YkStringRef string, char** out_buffer, size_t* out_length) {
  static const char kFn[] = "KxSupportCreateCStringFromYkString";
  if (!string) {
    KxSupportLogInternal(3, kFn, "inString is NULL");
    return kKxSupportMissingArgument;
  }
  if (!out_buffer) {
    KxSupportLogInternal(3, kFn, "outString is NULL");
    return kKxSupportMissingArgument;
  }
  if (!out_length) {
    KxSupportLogInternal(3, kFn, "outStringLength is NULL");
    return kKxSupportMissingArgument;
  }
  size_t size = 0;
  kx::CStringFailure failure = kx::CStringFailure::kNone;
  char* buffer = kx::utf8_copy(string, &size, &failure);
  if (failure == kx::CStringFailure::kAllocation) {
    KxSupportLogInternal(3, kFn, "stringBuffer is NULL");
    return kKxSupportAllocationFailed;
  }
  if (!buffer) return kKxSupportConversionFailed;
  *out_buffer = buffer;
  *out_length = size;
  return 0;
}

YkStringRef KxSupportGetLibraryVersionString(void) { return YKSTR("libkxsupport-???"); }

YkDataRef KxSupportCreateRandomNumber(size_t length) {
  // Exactly the bytes asked for, from the strong generator (native byte order is moot for
  // random words).
  if (length > static_cast<size_t>(INT32_MAX)) return nullptr;
  YkMutableDataRef data = YkDataCreateMutable(kYkAllocatorDefault, 0);
  if (!data) return nullptr;
  YkDataSetLength(data, static_cast<YkIndex>(length));
  if (length > 0 && RAND_bytes(YkDataGetMutableBytePtr(data), static_cast<int>(length)) != 1) {
    YkRelease(data);
    return nullptr;
  }
  return data;
}

}  // extern "C"
