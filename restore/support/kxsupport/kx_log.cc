// Logging through the replaceable handler, error objects and debug object dumps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "platform/syslog/syslog.h"
#include "restore/support/kxsupport/kxsupport.h"

extern "C" {
static void KxSupportLogDefaultHandler(int level, const char* message) {
  orv_syslog(level, "kxsupport", "%s", message);
}
}

namespace {
std::atomic<KxSupportLogHandler> g_handler{KxSupportLogDefaultHandler};
constexpr size_t kLogBufferSize = 4096;
constexpr size_t kLogFormatMax = 255;
constexpr int kDumpBytesPerLine = 16;

void vlog(int level, const char* function, const char* format, va_list ap) {
  char buffer[kLogBufferSize];
  int prefix = snprintf(buffer, sizeof buffer, "%s: ", function ? function : "");
  if (prefix < 0) prefix = 0;
  if (static_cast<size_t>(prefix) >= sizeof buffer) prefix = sizeof buffer - 1;
  std::string message;
  bool ok = false;
  if (format) {
    YkStringRef s = YkStringCreateWithCFormatAndArguments(format, ap);
    if (s) {
      const char* utf8 = YkStringGetCStringPtr(s, kYkStringEncodingUTF8);
      if (utf8) {
        message = utf8;
        ok = true;
      }
      YkRelease(s);
    }
  }
  if (!ok) message = "failed to format log message";
  KxSupportLogHandler handler = g_handler.load();
  if (message.size() + 1 <= sizeof buffer - prefix) {
    memcpy(buffer + prefix, message.c_str(), message.size() + 1);
    handler(level, buffer);
  } else {
    std::string whole(buffer, prefix);
    whole += message;
    handler(level, whole.c_str());
  }
}
}  // namespace

extern "C" {

const YkStringRef kKxSupportErrorDomain = YKSTR("KxSupportErrorDomain");

void KxSupportLogSetHandler(KxSupportLogHandler handler) {
  g_handler.store(handler ? handler : KxSupportLogDefaultHandler);
}

void KxSupportLogInternal(int level, const char* function, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(level, function, format, ap);
  va_end(ap);
}

void KxSupportLogFormat(const char* format, ...) {
  char text[kLogFormatMax + 1];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format ? format : "", ap);
  va_end(ap);
  fprintf(stderr, "%s\n", text);
}

void KxSupportLogDumpMemory(int level, const char* function, const char* title, const void* bytes,
                            uint32_t length) {
  KxSupportLogInternal(level, function, "[%s: %u bytes]", title ? title : "", length);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (p) {
    for (uint32_t at = 0; at < length; at += kDumpBytesPerLine) {
      char line[kDumpBytesPerLine * 3 + 1];
      size_t used = 0;
      for (uint32_t i = at; i < length && i < at + kDumpBytesPerLine; ++i)
        used += snprintf(line + used, sizeof line - used, "%02x ", p[i]);
      line[used] = 0;
      KxSupportLogInternal(level, "", "%s", line);
    }
  }
  KxSupportLogInternal(level, function, "-----------------------------------------------");
}

bool KxSupportCreateErrorInternal(YkErrorRef* error, YkStringRef domain, YkIndex code,
                                  YkErrorRef underlying, const char* format, ...) {
  if (!error) return false;
  YkMutableDictionaryRef info = YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  if (!info) return false;
  if (format) {
    va_list ap;
    va_start(ap, format);
    YkStringRef description = YkStringCreateWithCFormatAndArguments(format, ap);
    va_end(ap);
    if (description) {
      YkDictionarySetValue(info, kYkErrorDescriptionKey, description);
      YkRelease(description);
    }
  }
  if (underlying) YkDictionarySetValue(info, kYkErrorUnderlyingErrorKey, underlying);
  *error = YkErrorCreate(kYkAllocatorDefault, domain, code, info);
  YkRelease(info);
  return true;
}

int KxSupportDebugWriteObject(YkAllocatorRef alloc, YkURLRef directory, YkTypeRef object,
                              YkStringRef name) {
  static const char kFn[] = "KxSupportDebugWriteObject";
  if (!directory) return kKxSupportMissingArgument;
  YkTypeID type = YkGetTypeID(object);
  const char* suffix = nullptr;
  YkDataRef data = nullptr;
  if (type == YkDataGetTypeID()) {
    suffix = "";
    data = static_cast<YkDataRef>(YkRetain(object));
  } else if (type == YkDictionaryGetTypeID() || type == YkArrayGetTypeID()) {
    suffix = ".plist";
    YkErrorRef err = nullptr;
    data = YkPropertyListCreateData(alloc, object, kYkPropertyListXMLFormat_v1_0, 0, &err);
    if (!data) {
      KxSupportLogInternal(3, kFn, "failed to create debugData: %@", err);
      YkRelease(err);
      return kKxSupportConversionFailed;
    }
  } else {
    KxSupportLogInternal(3, kFn, "can't prepare data for output to file");
    KxSupportLogInternal(7, kFn, "%@", object);
    return kKxSupportMissingArgument;
  }
  YkStringRef file_name = YkStringCreateWithCFormat("%@%s", name, suffix);
  if (!file_name) {
    YkRelease(data);
    return kKxSupportAllocationFailed;
  }
  YkURLRef url = YkURLCreateCopyAppendingPathComponent(alloc, directory, file_name, false);
  YkRelease(file_name);
  if (!url) {
    YkRelease(data);
    return kKxSupportAllocationFailed;
  }
  int rc = KxSupportWriteDataToFileURL(alloc, data, url, false);
  if (rc == 0) KxSupportLogInternal(7, kFn, "debug object written: %@", url);
  YkRelease(url);
  YkRelease(data);
  return rc;
}

}  // extern "C"
