// The firmware calls over the bundle's manifest: each call reads the manifest whole
// (bounded, as the bundle calls do) and checks every path before touching a file.
#include "platform/authinstall/firmware.h"

#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "platform/authinstall/bundle_internal.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"

const YkStringRef kKxAuthInstallBuildIdentityApBrumKey = YKSTR("Brum");
const YkStringRef kKxAuthInstallErrorDomain = YKSTR("KxAuthInstallErrorDomain");

namespace {

using namespace kxai;
using orv::yk::adopt;
using orv::yk::Ref;

Ref<YkMutableDictionaryRef> NewDict() {
  return adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                         &kYkTypeDictionaryValueCallBacks));
}

// The bytes of a bundle-relative file.
int ReadComponent(YkURLRef bundle, YkTypeRef relative, Ref<YkDataRef>* out) {
  YkStringRef rel = orv::yk::as_string(relative);
  if (rel == nullptr || !SafeRelativePath(orv::yk::utf8(rel))) return kKxAuthInstallMalformedBundle;
  YkURLRef url = nullptr;
  if (KxAuthInstallSupportCopyURLWithAppendedComponent(bundle, rel, &url) != kKxAuthInstallSuccess)
    return kKxAuthInstallMalformedBundle;
  YkDataRef data = nullptr;
  int rc = KxAuthInstallSupportCreateDataFromFileURL(url, &data);
  YkRelease(url);
  if (rc == kKxAuthInstallSuccess) *out = adopt(data);
  return rc;
}

// Builds a dictionary from the manifest's optional dictionary `key`: make(key string, value,
// &made) for each entry gives the new value or a status. An absent entry gives an empty
// dictionary.
template <typename Make>
int MapManifestEntries(KxAuthInstallRef object, YkURLRef bundle, const char* key,
                       YkDictionaryRef* out, Make&& make) {
  Ref<YkTypeRef> manifest;
  YkDictionaryRef top = nullptr;
  int rc = ReadManifest(object, bundle, &manifest, &top);
  if (rc != kKxAuthInstallSuccess) return rc;
  auto result = NewDict();
  if (!result) return kKxAuthInstallNoMemory;
  if (YkTypeRef listed = YkDictionaryGetValue(top, orv::yk::str(key).get())) {
    YkDictionaryRef entries = orv::yk::as_dict(listed);
    if (entries == nullptr) return kKxAuthInstallMalformedBundle;
    YkIndex n = YkDictionaryGetCount(entries);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    YkDictionaryGetKeysAndValues(entries, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); i++) {
      if (orv::yk::as_string(keys[i]) == nullptr) return kKxAuthInstallMalformedBundle;
      Ref<YkTypeRef> made;
      rc = make(static_cast<YkTypeRef>(values[i]), &made);
      if (rc != kKxAuthInstallSuccess) return rc;
      YkDictionarySetValue(result.get(), keys[i], made.get());
    }
  }
  *out = result.release();
  return kKxAuthInstallSuccess;
}

int CopyFirmwareURLs(KxAuthInstallRef object, YkURLRef bundle, YkDictionaryRef* out) {
  return MapManifestEntries(object, bundle, "PersonalizedFirmware", out,
                            [](YkTypeRef value, Ref<YkTypeRef>* made) {
                              YkStringRef path = orv::yk::as_string(value);
                              if (path == nullptr || YkStringGetLength(path) == 0 ||
                                  orv::yk::utf8(path).size() > kPathMax)
                                return static_cast<int>(kKxAuthInstallMalformedBundle);
                              // A relative path stays a relative URL (a file-system path would be
                              // made absolute against the working directory).
                              *made = adopt(static_cast<YkTypeRef>(
                                  orv::yk::utf8(path)[0] == '/'
                                      ? YkURLCreateWithFileSystemPath(kYkAllocatorDefault, path,
                                                                      kYkURLPOSIXPathStyle, false)
                                      : YkURLCreateWithString(kYkAllocatorDefault, path, nullptr)));
                              return *made ? static_cast<int>(kKxAuthInstallSuccess)
                                           : static_cast<int>(kKxAuthInstallMalformedBundle);
                            });
}

int CopyZUKImages(KxAuthInstallRef object, YkURLRef bundle, YkDictionaryRef* out) {
  return MapManifestEntries(object, bundle, "ZUKFirmware", out,
                            [bundle](YkTypeRef value, Ref<YkTypeRef>* made) {
                              Ref<YkDataRef> data;
                              int rc = ReadComponent(bundle, value, &data);
                              if (rc == kKxAuthInstallSuccess)
                                *made = adopt(static_cast<YkTypeRef>(data.release()));
                              return rc;
                            });
}

int CopyNextBasebandComponentName(KxAuthInstallRef object, YkStringRef* name) {
  if (object == nullptr || name == nullptr) return kKxAuthInstallBadArgument;
  if (!object->baseband || !object->bundle) return kKxAuthInstallNotConfigured;
  int64_t stage = 0;
  if (YkNumberRef n = orv::yk::get_number(object->baseband.get(), "Stage"))
    YkNumberGetValue(n, kYkNumberSInt64Type, &stage);
  Ref<YkTypeRef> manifest;
  YkDictionaryRef top = nullptr;
  YkURLRef bundle = object->bundle.get();
  auto keep = orv::yk::retain(bundle);
  int rc = ReadManifest(object, bundle, &manifest, &top);
  if (rc != kKxAuthInstallSuccess) return rc;
  YkTypeRef listed = YkDictionaryGetValue(top, YKSTR("BasebandFirmware"));
  if (listed == nullptr) return kKxAuthInstallEntryNotFound;
  YkArrayRef stages = orv::yk::as_array(listed);
  if (stages == nullptr) return kKxAuthInstallMalformedBundle;
  if (stage < 0 || stage >= YkArrayGetCount(stages)) return kKxAuthInstallEntryNotFound;
  YkStringRef rel = orv::yk::as_string(YkArrayGetValueAtIndex(stages, static_cast<YkIndex>(stage)));
  if (rel == nullptr || !SafeRelativePath(orv::yk::utf8(rel))) return kKxAuthInstallMalformedBundle;
  *name = static_cast<YkStringRef>(YkRetain(rel));
  return kKxAuthInstallSuccess;
}

// The manifest entry of an updater (borrowed from *manifest).
int FindUpdater(KxAuthInstallRef object, YkStringRef name, YkURLRef bundle,
                Ref<YkTypeRef>* manifest, YkDictionaryRef* entry) {
  if (name == nullptr || YkGetTypeID(name) != YkStringGetTypeID()) return kKxAuthInstallBadArgument;
  YkDictionaryRef top = nullptr;
  int rc = ReadManifest(object, bundle, manifest, &top);
  if (rc != kKxAuthInstallSuccess) return rc;
  YkTypeRef listed = YkDictionaryGetValue(top, YKSTR("Updaters"));
  if (listed == nullptr) return kKxAuthInstallEntryNotFound;
  YkDictionaryRef updaters = orv::yk::as_dict(listed);
  if (updaters == nullptr) return kKxAuthInstallMalformedBundle;
  YkTypeRef found = YkDictionaryGetValue(updaters, name);
  if (found == nullptr) return kKxAuthInstallEntryNotFound;
  *entry = orv::yk::as_dict(found);
  return *entry != nullptr ? static_cast<int>(kKxAuthInstallSuccess)
                           : static_cast<int>(kKxAuthInstallMalformedBundle);
}

int SetInfo(KxAuthInstallRef object, YkStringRef name, YkDictionaryRef info, YkURLRef bundle,
            YkDataRef* firmware) {
  if (info == nullptr || YkGetTypeID(info) != YkDictionaryGetTypeID() || firmware == nullptr)
    return kKxAuthInstallBadArgument;
  Ref<YkTypeRef> manifest;
  YkDictionaryRef entry = nullptr;
  int rc = FindUpdater(object, name, bundle, &manifest, &entry);
  if (rc != kKxAuthInstallSuccess) return rc;
  YkTypeRef path = YkDictionaryGetValue(entry, YKSTR("Firmware"));
  if (path == nullptr) return kKxAuthInstallEntryNotFound;
  Ref<YkDataRef> data;
  rc = ReadComponent(bundle, path, &data);
  if (rc != kKxAuthInstallSuccess) return rc;
  YkDictionaryRef copy = YkDictionaryCreateCopy(kYkAllocatorDefault, info);
  if (copy == nullptr) return kKxAuthInstallNoMemory;
  object->updater_info[orv::yk::utf8(name)] = adopt(copy);
  *firmware = data.release();
  return kKxAuthInstallSuccess;
}

int CopyResponse(KxAuthInstallRef object, YkStringRef name, YkURLRef bundle, YkDictionaryRef* out) {
  Ref<YkTypeRef> manifest;
  YkDictionaryRef entry = nullptr;
  int rc = FindUpdater(object, name, bundle, &manifest, &entry);
  if (rc != kKxAuthInstallSuccess) return rc;
  auto it = object->updater_info.find(orv::yk::utf8(name));
  if (it == object->updater_info.end()) return kKxAuthInstallNotConfigured;
  auto response = NewDict();
  if (!response) return kKxAuthInstallNoMemory;
  YkTypeRef extra = YkDictionaryGetValue(entry, YKSTR("Response"));
  if (extra != nullptr) {
    if (orv::yk::as_dict(extra) == nullptr) return kKxAuthInstallMalformedBundle;
    orv::yk::set_all(response.get(), orv::yk::as_dict(extra));
  }
  YkDictionarySetValue(response.get(), YKSTR("Updater"), name);
  YkDictionarySetValue(response.get(), YKSTR("Info"), it->second.get());
  *out = response.release();
  return kKxAuthInstallSuccess;
}

void StoreError(YkErrorRef* error, int status) {
  if (error == nullptr) return;
  auto info = NewDict();
  if (info) {
    auto text = orv::yk::str(KxAuthInstallGetStatusString(status));
    YkDictionarySetValue(info.get(), kYkErrorDescriptionKey, text.get());
  }
  *error = YkErrorCreate(kYkAllocatorDefault, kKxAuthInstallErrorDomain, status, info.get());
}

// Runs a call, turning an allocation failure into its status and logging a refusal.
template <typename F>
int Guarded(const char* function, F&& call) {
  int rc;
  try {
    rc = call();
  } catch (const std::bad_alloc&) {
    rc = kKxAuthInstallNoMemory;
  }
  if (rc != kKxAuthInstallSuccess) LogRefusal(function, rc);
  return rc;
}

}  // namespace

namespace kxai {

bool CreateFaultActive() {
  try {
    auto bytes = std::vector<uint8_t>();
    if (ReadFile(orv::path("/authinstall.plist"), 1u << 20, &bytes) != kKxAuthInstallSuccess)
      return false;
    auto plist = adopt(static_cast<YkTypeRef>(
        YkPropertyListCreateWithBytes(kYkAllocatorDefault, bytes.data(), bytes.size(),
                                      kYkPropertyListImmutable, nullptr, nullptr)));
    YkDictionaryRef d = orv::yk::as_dict(plist.get());
    YkStringRef when = d ? orv::yk::get_string(d, "FailCreateWhenPresent") : nullptr;
    if (when == nullptr) return false;
    const std::string host = orv::path(orv::yk::utf8(when));
    YkStringRef text = orv::yk::get_string(d, "FailCreateWhenContains");
    if (text == nullptr) {
      struct stat st;
      return ::lstat(host.c_str(), &st) == 0;
    }
    std::vector<uint8_t> content;
    if (ReadFile(host, KX_AUTHINSTALL_MAX_MANIFEST, &content) != kKxAuthInstallSuccess)
      return false;
    const std::string needle = orv::yk::utf8(text);
    return std::string(content.begin(), content.end()).find(needle) != std::string::npos;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace kxai

extern "C" {

int KxAuthInstallBundleCopyPersonalizedFirmwareURLs(KxAuthInstallRef object, YkURLRef bundle,
                                                    YkDictionaryRef, YkDictionaryRef* out) {
  if (out == nullptr) return kKxAuthInstallBadArgument;
  return Guarded(__func__, [&] { return CopyFirmwareURLs(object, bundle, out); });
}

int KxAuthInstallBundleCopyPersonalizedZUKFirmwareImages(KxAuthInstallRef object, YkURLRef bundle,
                                                         YkDictionaryRef, YkDictionaryRef* out) {
  if (out == nullptr) return kKxAuthInstallBadArgument;
  return Guarded(__func__, [&] { return CopyZUKImages(object, bundle, out); });
}

int KxAuthInstallBasebandSetNonce(KxAuthInstallRef object, YkDataRef nonce) {
  return Guarded(__func__, [&] {
    if (object == nullptr || nonce == nullptr || YkGetTypeID(nonce) != YkDataGetTypeID())
      return static_cast<int>(kKxAuthInstallBadArgument);
    object->baseband_nonce = orv::yk::retain(nonce);
    return static_cast<int>(kKxAuthInstallSuccess);
  });
}

int KxAuthInstallBundleCopyNextBasebandComponentName(KxAuthInstallRef object, YkStringRef* name) {
  return Guarded(__func__, [&] { return CopyNextBasebandComponentName(object, name); });
}

bool KxAuthInstallUpdaterSetInfo(KxAuthInstallRef object, YkStringRef name, YkDictionaryRef info,
                                 YkURLRef bundle, void*, void*, void*, void*, YkDataRef* firmware,
                                 YkErrorRef* error) {
  int rc = Guarded(__func__, [&] { return SetInfo(object, name, info, bundle, firmware); });
  if (rc != kKxAuthInstallSuccess) StoreError(error, rc);
  return rc == kKxAuthInstallSuccess;
}

YkDictionaryRef KxAuthInstallUpdaterCopyResponse(KxAuthInstallRef object, YkStringRef name,
                                                 YkURLRef bundle, YkErrorRef* error) {
  YkDictionaryRef out = nullptr;
  int rc = Guarded(__func__, [&] { return CopyResponse(object, name, bundle, &out); });
  if (rc != kKxAuthInstallSuccess) StoreError(error, rc);
  return out;
}

}  // extern "C"
