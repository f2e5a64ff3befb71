// URLs, strings and files above the platform layer, with preserved versions: a preserving
// writer never replaces an existing file, it writes the first free "~N" version, and
// readers read the newest version.
#include <string.h>

#include "restore/support/kxsupport/kxsupport.h"

namespace {
constexpr int kMaxPreservedVersion = 31;
constexpr size_t kPathMax = 1024;
}  // namespace

extern "C" {

YkURLRef KxSupportCreateURLFromString(YkAllocatorRef alloc, YkTypeRef string) {
  static const char kFn[] = "KxSupportCreateURLFromString";
  if (!string) {
    KxSupportLogInternal(3, kFn, "%s: theString is NULL", kFn);
    return nullptr;
  }
  if (YkGetTypeID(string) == YkURLGetTypeID()) {
    KxSupportLogInternal(4, kFn, "%s: YkURLRef passed, retaining copy", kFn);
    return static_cast<YkURLRef>(YkRetain(string));
  }
  if (YkGetTypeID(string) != YkStringGetTypeID()) {
    KxSupportLogInternal(3, kFn, "%s: invalid string", kFn);
    return nullptr;
  }
  auto s = static_cast<YkStringRef>(string);
  if (YkStringFind(s, YKSTR("://"), 0).location != kYkNotFound)
    return YkURLCreateWithString(alloc, s, nullptr);
  return YkURLCreateWithFileSystemPath(alloc, s, kYkURLPOSIXPathStyle, false);
}

int KxSupportCopyStringReplacingLastComponent(YkAllocatorRef alloc, YkStringRef string,
                                              YkStringRef separator, YkStringRef replacement,
                                              YkStringRef* out_string) {
  if (!string || !separator || !replacement || !out_string) return kKxSupportMissingArgument;
  YkArrayRef pieces = YkStringCreateArrayBySeparatingStrings(alloc, string, separator);
  if (!pieces) return kKxSupportConversionFailed;
  YkMutableArrayRef copy = YkArrayCreateMutableCopy(alloc, 0, pieces);
  YkRelease(pieces);
  if (!copy) return kKxSupportConversionFailed;
  YkIndex n = YkArrayGetCount(copy);
  if (n > 0) YkArraySetValueAtIndex(copy, n - 1, replacement);
  YkStringRef joined = YkStringCreateByCombiningStrings(alloc, copy, separator);
  YkRelease(copy);
  if (!joined) return kKxSupportConversionFailed;
  *out_string = joined;
  return 0;
}

int KxSupportCopyURLWithAppendedComponent(YkAllocatorRef alloc, YkURLRef url, YkStringRef component,
                                          bool is_directory, YkURLRef* out_url) {
  if (!url || !component || !out_url) return kKxSupportMissingArgument;
  return KxSupportPlatformCopyURLWithAppendedComponent(alloc, url, component, is_directory,
                                                       out_url);
}

int KxSupportCopyURLWithAppendedExtension(YkAllocatorRef alloc, YkURLRef url, YkStringRef extension,
                                          YkURLRef* out_url) {
  if (!url || !extension || !out_url) return kKxSupportMissingArgument;
  return KxSupportPlatformCopyURLWithAppendedExtension(alloc, url, extension, out_url);
}

YkURLRef KxSupportGetURLForTempDirectoryRoot(void) {
  return KxSupportPlatformGetURLForTempDirectoryRoot();
}

int KxSupportCopyURLToNewTempDirectory(YkAllocatorRef alloc, const char* name_template,
                                       YkURLRef* out_url) {
  return KxSupportPlatformCopyURLToNewTempDirectory(alloc, name_template, out_url);
}

int KxSupportFileURLExists(YkURLRef url, bool* out_exists) {
  return KxSupportPlatformFileURLExists(url, out_exists);
}

int KxSupportMakeDirectory(YkURLRef url) { return KxSupportPlatformMakeDirectoryForURL(url); }

int KxSupportRemoveFile(YkURLRef url) {
  bool exists = false;
  int rc = KxSupportFileURLExists(url, &exists);
  if (rc != 0) return rc;
  if (!exists) return 0;
  return KxSupportPlatformRemoveFile(url);
}

int KxSupportRemoveDirectory(YkURLRef url) { return KxSupportPlatformRemoveDirectory(url); }

int KxSupportCopyPreserveFileURL(YkAllocatorRef alloc, YkURLRef url, YkURLRef* out_url,
                                 bool choose_free) {
  if (!url || !out_url) return kKxSupportMissingArgument;
  char path[kPathMax];
  if (!YkURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(path), sizeof path))
    return kKxSupportConversionFailed;
  YkURLRef candidate = static_cast<YkURLRef>(YkRetain(url));
  YkURLRef previous = static_cast<YkURLRef>(YkRetain(url));
  bool candidate_exists = false;
  for (int suffix = 1;; ++suffix) {
    int rc = KxSupportFileURLExists(candidate, &candidate_exists);
    if (rc != 0) {
      YkRelease(candidate);
      YkRelease(previous);
      return rc;
    }
    if (!candidate_exists) break;
    YkRelease(previous);
    previous = static_cast<YkURLRef>(YkRetain(candidate));
    char next[kPathMax + 8];
    snprintf(next, sizeof next, "%s~%d", path, suffix);
    YkRelease(candidate);
    candidate = YkURLCreateFromFileSystemRepresentation(
        alloc, reinterpret_cast<const uint8_t*>(next), static_cast<YkIndex>(strlen(next)), false);
    if (!candidate) {
      YkRelease(previous);
      return kKxSupportAllocationFailed;
    }
    // The version with the last suffix is taken without testing it.
    if (suffix == kMaxPreservedVersion) {
      candidate_exists = false;
      break;
    }
  }
  if (choose_free) {
    *out_url = candidate;
    YkRelease(previous);
  } else {
    *out_url = previous;
    YkRelease(candidate);
  }
  return 0;
}

int KxSupportCreateDataFromFileURL(YkAllocatorRef alloc, YkDataRef* out_data, YkURLRef url) {
  static const char kFn[] = "KxSupportCreateDataFromFileURL";
  if (!out_data || !url) return kKxSupportMissingArgument;
  YkURLRef version = nullptr;
  int rc = KxSupportCopyPreserveFileURL(alloc, url, &version, false);
  if (rc != 0) {
    KxSupportLogInternal(3, kFn, "KxSupportCopyPreserveFileURL failed.");
    return rc;
  }
  rc = KxSupportPlatformCreateDataFromFileURL(alloc, out_data, version);
  YkRelease(version);
  return rc;
}

int KxSupportWriteDataToFileURL(YkAllocatorRef alloc, YkDataRef data, YkURLRef url,
                                bool overwrite) {
  static const char kFn[] = "KxSupportWriteDataToFileURL";
  if (!data || !url) return kKxSupportMissingArgument;
  if (overwrite) {
    int rc = KxSupportRemoveFile(url);
    if (rc != 0) return rc;
    return KxSupportPlatformWriteDataToFileURL(data, url);
  }
  YkURLRef version = nullptr;
  int rc = KxSupportCopyPreserveFileURL(alloc, url, &version, true);
  if (rc != 0) {
    KxSupportLogInternal(3, kFn, "KxSupportCopyPreserveFileURL failed.");
    return rc;
  }
  rc = KxSupportPlatformWriteDataToFileURL(data, version);
  YkRelease(version);
  return rc;
}

int KxSupportCopyFile(YkAllocatorRef alloc, YkURLRef source, YkURLRef destination) {
  static const char kFn[] = "KxSupportCopyFile";
  if (!source || !destination) return kKxSupportMissingArgument;
  int rc = KxSupportPlatformMakeDirectoryForURL(destination);
  if (rc != 0) {
    KxSupportLogInternal(3, kFn, "KxSupportMakeDirectory failed.");
    return rc;
  }
  YkDataRef data = nullptr;
  rc = KxSupportCreateDataFromFileURL(alloc, &data, source);
  if (rc != 0) {
    KxSupportLogInternal(3, kFn, "KxSupportCreateDataFromFileURL failed.");
    return rc;
  }
  rc = KxSupportWriteDataToFileURL(alloc, data, destination, true);
  YkRelease(data);
  if (rc != 0) KxSupportLogInternal(3, kFn, "KxSupportWriteDataToFileURL failed.");
  return rc;
}

namespace {
int read_plist(YkAllocatorRef alloc, YkURLRef url, YkTypeID want, int parse_code, YkTypeRef* out,
               const char* fn) {
  YkDataRef data = nullptr;
  int rc = KxSupportCreateDataFromFileURL(alloc, &data, url);
  if (rc != 0) return rc;
  YkErrorRef err = nullptr;
  YkPropertyListRef plist =
      YkPropertyListCreateWithData(alloc, data, kYkPropertyListImmutable, nullptr, &err);
  YkRelease(data);
  if (!plist) {
    KxSupportLogInternal(3, fn, "failed to create property list: %@", err);
    YkRelease(err);
    return parse_code;
  }
  if (YkGetTypeID(plist) != want) {
    YkRelease(plist);
    return kKxSupportWrongPlistType;
  }
  *out = plist;
  return 0;
}
}  // namespace

int KxSupportCreateArrayFromFileURL(YkAllocatorRef alloc, YkArrayRef* out_array, YkURLRef url) {
  if (!out_array || !url) return kKxSupportMissingArgument;
  YkTypeRef v = nullptr;
  int rc = read_plist(alloc, url, YkArrayGetTypeID(), kKxSupportAllocationFailed, &v,
                      "KxSupportCreateArrayFromFileURL");
  if (rc == 0) *out_array = static_cast<YkArrayRef>(v);
  return rc;
}

int KxSupportCreateDictionaryFromFileURL(YkAllocatorRef alloc, YkDictionaryRef* out_dict,
                                         YkURLRef url) {
  if (!out_dict || !url) return kKxSupportMissingArgument;
  YkTypeRef v = nullptr;
  int rc = read_plist(alloc, url, YkDictionaryGetTypeID(), kKxSupportConversionFailed, &v,
                      "KxSupportCreateDictionaryFromFileURL");
  if (rc == 0) *out_dict = static_cast<YkDictionaryRef>(v);
  return rc;
}

int KxSupportWriteDictionarytoFileURL(YkAllocatorRef alloc, YkDictionaryRef dict, YkURLRef url) {
  return KxSupportWriteDictionarytoFileURLWithFormat(alloc, dict, url,
                                                     kYkPropertyListXMLFormat_v1_0);
}

int KxSupportWriteDictionarytoFileURLBinary(YkAllocatorRef alloc, YkDictionaryRef dict,
                                            YkURLRef url) {
  return KxSupportWriteDictionarytoFileURLWithFormat(alloc, dict, url,
                                                     kYkPropertyListBinaryFormat_v1_0);
}

int KxSupportWriteDictionarytoFileURLWithFormat(YkAllocatorRef alloc, YkDictionaryRef dict,
                                                YkURLRef url, YkPropertyListFormat format) {
  static const char kFn[] = "KxSupportWriteDictionarytoFileURLWithFormat";
  if (!dict || !url) return kKxSupportMissingArgument;
  YkErrorRef err = nullptr;
  YkDataRef data = YkPropertyListCreateData(alloc, dict, format, 0, &err);
  if (!data) {
    KxSupportLogInternal(3, kFn, "failed to create data: %@", err);
    YkRelease(err);
    return kKxSupportConversionFailed;
  }
  int rc = KxSupportPlatformWriteDataToFileURL(data, url);
  YkRelease(data);
  return rc;
}

}  // extern "C"
