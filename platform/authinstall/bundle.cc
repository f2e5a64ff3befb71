// The authorised-install object and the bundle calls: the manifest is read whole (bounded)
// at each call and looked up by variant; component paths are checked to stay inside the
// bundle before any file is touched.
#include "platform/authinstall/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "platform/authinstall/bundle_internal.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"

const YkStringRef kKxAuthInstallBuildIdentityApTavixLogoKey = YKSTR("TavixLogo");
const YkStringRef kKxAuthInstallBuildIdentityApRestoreDeviceTreeKey = YKSTR("RestoreDeviceTree");
const YkStringRef kKxAuthInstallBuildIdentityApMirovexKey = YKSTR("Mirovex");
const YkStringRef kKxAuthInstallBuildIdentityApRestoreMirovexKey = YKSTR("RestoreMirovex");
const YkStringRef kKxAuthInstallBuildIdentityApRestoreRamDiskKey = YKSTR("RestoreRamDisk");
const YkStringRef kKxAuthInstallBuildIdentityApVornexKey = YKSTR("Vornex");
const YkStringRef kKxAuthInstallBuildIdentityOSSELRestoreOS = YKSTR("OSSELRestoreOS");
const YkStringRef kKxAuthInstallBuildIdentityOSSELOS = YKSTR("OSSELOS");

const YkStringRef kKxAuthInstallApParameterECID = YKSTR("ApECID");
const YkStringRef kKxAuthInstallApParameterProductionMode = YKSTR("ApProductionMode");
const YkStringRef kKxAuthInstallApParameterSecurityDomain = YKSTR("ApSecurityDomain");
const YkStringRef kKxAuthInstallApParameterSupportsVessa = YKSTR("ApSupportsVessa");
const YkStringRef kKxAuthInstallApParameterSecurityMode = YKSTR("ApSecurityMode");
const YkStringRef kKxAuthInstallApParameterEffectiveSecurityMode = YKSTR("ApEffectiveSecurityMode");
const YkStringRef kKxAuthInstallApParameterEffectiveProductionMode =
    YKSTR("ApEffectiveProductionMode");
const YkStringRef kKxAuthInstallApParameterChipID = YKSTR("ApChipID");
const YkStringRef kKxAuthInstallApParameterBoardID = YKSTR("ApBoardID");
const YkStringRef kKxAuthInstallApParameterNonce = YKSTR("ApNonce");
const YkStringRef kKxAuthInstallApParameterCoprocessorNonce = YKSTR("CoprocessorNonce");
const YkStringRef kKxAuthInstallApParameterDigestType = YKSTR("DigestType");

namespace kxai {

using orv::yk::adopt;
using orv::yk::Ref;

constexpr char kManifestName[] = "BuildManifest.plist";

std::string HostPath(YkURLRef url) {
  if (url == nullptr || YkGetTypeID(url) != YkURLGetTypeID()) return {};
  uint8_t buf[kPathMax + 1];
  if (!YkURLGetFileSystemRepresentation(url, true, buf, sizeof buf)) return {};
  return orv::path(reinterpret_cast<const char*>(buf));
}

int ReadFile(const std::string& host, size_t limit, std::vector<uint8_t>* out) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? kKxAuthInstallEntryNotFound
                                               : kKxAuthInstallReadFailed;
  struct stat st;
  int rc = kKxAuthInstallSuccess;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    rc = kKxAuthInstallReadFailed;
  } else {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
      ssize_t n = ::read(fd, out->data() + done, out->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A file that changed size under us is read as far as it went.
    out->resize(done);
    if (done != static_cast<size_t>(st.st_size)) rc = kKxAuthInstallReadFailed;
  }
  ::close(fd);
  return rc;
}

bool SafeRelativePath(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.size() > kPathMax) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.find('\0') != std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

int ReadManifest(KxAuthInstallRef object, YkURLRef bundle, Ref<YkTypeRef>* manifest,
                 YkDictionaryRef* top) {
  if (object == nullptr || bundle == nullptr) return kKxAuthInstallBadArgument;
  if (!object->parameters) return kKxAuthInstallNotConfigured;
  std::string dir = HostPath(bundle);
  if (dir.empty()) return kKxAuthInstallBadArgument;
  if (dir.back() != '/') dir += '/';
  std::vector<uint8_t> bytes;
  if (ReadFile(dir + kManifestName, KX_AUTHINSTALL_MAX_MANIFEST, &bytes) != kKxAuthInstallSuccess)
    return kKxAuthInstallMalformedBundle;
  *manifest = adopt(static_cast<YkTypeRef>(
      YkPropertyListCreateWithBytes(kYkAllocatorDefault, bytes.data(), bytes.size(),
                                    kYkPropertyListImmutable, nullptr, nullptr)));
  *top = orv::yk::as_dict(manifest->get());
  if (*top == nullptr) return kKxAuthInstallMalformedBundle;
  object->bundle = orv::yk::retain(bundle);
  return kKxAuthInstallSuccess;
}

}  // namespace kxai

namespace {

using namespace kxai;

// The build identity of `variant` (borrowed from *manifest, which the caller keeps).
int FindIdentity(KxAuthInstallRef object, YkURLRef bundle, YkStringRef variant,
                 Ref<YkTypeRef>* manifest, YkDictionaryRef* identity) {
  if (variant == nullptr || YkGetTypeID(variant) != YkStringGetTypeID())
    return kKxAuthInstallBadArgument;
  YkDictionaryRef top = nullptr;
  int rc = ReadManifest(object, bundle, manifest, &top);
  if (rc != kKxAuthInstallSuccess) return rc;
  YkArrayRef list = orv::yk::get_array(top, "BuildIdentities");
  if (list == nullptr) return kKxAuthInstallMalformedBundle;
  YkIndex count = YkArrayGetCount(list);
  for (YkIndex i = 0; i < count; i++) {
    YkDictionaryRef entry =
        orv::yk::as_dict(static_cast<YkTypeRef>(YkArrayGetValueAtIndex(list, i)));
    YkStringRef name = entry ? orv::yk::get_string(entry, "Variant") : nullptr;
    if (name == nullptr || orv::yk::get_dict(entry, "Components") == nullptr)
      return kKxAuthInstallMalformedBundle;
    if (YkEqual(name, variant)) {
      *identity = entry;
      return kKxAuthInstallSuccess;
    }
  }
  return kKxAuthInstallVariantNotFound;
}

int CopyURLForKey(KxAuthInstallRef object, YkStringRef key, YkStringRef variant, YkURLRef bundle,
                  YkURLRef* out) {
  if (key == nullptr || out == nullptr || YkGetTypeID(key) != YkStringGetTypeID())
    return kKxAuthInstallBadArgument;
  Ref<YkTypeRef> manifest;
  YkDictionaryRef identity = nullptr;
  int rc = FindIdentity(object, bundle, variant, &manifest, &identity);
  if (rc != kKxAuthInstallSuccess) return rc;
  YkDictionaryRef components = orv::yk::get_dict(identity, "Components");
  const void* value = YkDictionaryGetValue(components, key);
  if (value == nullptr) return kKxAuthInstallEntryNotFound;
  YkStringRef rel = orv::yk::as_string(static_cast<YkTypeRef>(value));
  if (rel == nullptr) return kKxAuthInstallMalformedBundle;
  std::string relative = orv::yk::utf8(rel);
  if (!SafeRelativePath(relative)) return kKxAuthInstallMalformedBundle;
  YkURLRef url = nullptr;
  rc = KxAuthInstallSupportCopyURLWithAppendedComponent(bundle, rel, &url);
  if (rc != kKxAuthInstallSuccess) return kKxAuthInstallMalformedBundle;
  struct stat st;
  std::string host = HostPath(url);
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    YkRelease(url);
    return kKxAuthInstallEntryNotFound;
  }
  *out = url;
  return kKxAuthInstallSuccess;
}

void SetNumber(YkMutableDictionaryRef dict, YkStringRef key, YkNumberType type, const void* value) {
  YkNumberRef n = YkNumberCreate(kYkAllocatorDefault, type, value);
  if (n == nullptr) return;
  YkDictionarySetValue(dict, key, n);
  YkRelease(n);
}

}  // namespace

extern "C" {

KxAuthInstallRef KxAuthInstallCreate(YkAllocatorRef) {
  if (kxai::CreateFaultActive()) {
    kxai::LogRefusal("KxAuthInstallCreate", kKxAuthInstallNoMemory);
    return nullptr;
  }
  return new (std::nothrow) KxAuthInstall;
}

void KxAuthInstallRelease(KxAuthInstallRef object) { delete object; }

int KxAuthInstallApSetParameters(KxAuthInstallRef object, YkDictionaryRef parameters) {
  if (object == nullptr || parameters == nullptr ||
      YkGetTypeID(parameters) != YkDictionaryGetTypeID())
    return kKxAuthInstallBadArgument;
  for (YkStringRef key : {kKxAuthInstallApParameterECID, kKxAuthInstallApParameterChipID,
                          kKxAuthInstallApParameterBoardID}) {
    const void* v = YkDictionaryGetValue(parameters, key);
    if (v == nullptr || YkGetTypeID(v) != YkNumberGetTypeID()) return kKxAuthInstallBadArgument;
  }
  YkDictionaryRef copy = YkDictionaryCreateCopy(kYkAllocatorDefault, parameters);
  if (copy == nullptr) return kKxAuthInstallNoMemory;
  object->parameters = adopt(copy);
  return kKxAuthInstallSuccess;
}

int KxAuthInstallBasebandSetParametersWithUpdaterOutput(KxAuthInstallRef object,
                                                        YkDictionaryRef output) {
  if (object == nullptr || output == nullptr || YkGetTypeID(output) != YkDictionaryGetTypeID())
    return kKxAuthInstallBadArgument;
  YkDictionaryRef copy = YkDictionaryCreateCopy(kYkAllocatorDefault, output);
  if (copy == nullptr) return kKxAuthInstallNoMemory;
  object->baseband = adopt(copy);
  return kKxAuthInstallSuccess;
}

YkDictionaryRef KxAuthInstallApCopyParameters(KxAuthInstallRef object) {
  return object ? object->parameters.get() : nullptr;
}

int KxAuthInstallBundleCopyBuildIdentityForVariant(KxAuthInstallRef object, YkURLRef bundle,
                                                   YkStringRef variant, YkDictionaryRef* out) {
  if (out == nullptr) return kKxAuthInstallBadArgument;
  try {
    Ref<YkTypeRef> manifest;
    YkDictionaryRef identity = nullptr;
    int rc = FindIdentity(object, bundle, variant, &manifest, &identity);
    if (rc != kKxAuthInstallSuccess) return rc;
    *out = static_cast<YkDictionaryRef>(YkRetain(identity));
    return kKxAuthInstallSuccess;
  } catch (const std::bad_alloc&) {
    return kKxAuthInstallNoMemory;
  }
}

YkStringRef KxAuthInstallBundleGetSigpassComponentPath(void) { return YKSTR("sigpass.der"); }

int KxAuthInstallBundleCopyURLForKey(KxAuthInstallRef object, YkStringRef key, YkStringRef variant,
                                     YkURLRef bundle, YkURLRef* out) {
  try {
    return CopyURLForKey(object, key, variant, bundle, out);
  } catch (const std::bad_alloc&) {
    return kKxAuthInstallNoMemory;
  }
}

int KxAuthInstallSupportCopyURLWithAppendedComponent(YkURLRef base, YkStringRef component,
                                                     YkURLRef* out) {
  if (base == nullptr || component == nullptr || out == nullptr ||
      YkGetTypeID(base) != YkURLGetTypeID() || YkGetTypeID(component) != YkStringGetTypeID())
    return kKxAuthInstallBadArgument;
  YkURLRef url = YkURLCreateCopyAppendingPathComponent(kYkAllocatorDefault, base, component, false);
  if (url == nullptr) return kKxAuthInstallBadArgument;
  *out = url;
  return kKxAuthInstallSuccess;
}

int KxAuthInstallSupportCreateDataFromFileURL(YkURLRef url, YkDataRef* out) {
  if (url == nullptr || out == nullptr) return kKxAuthInstallBadArgument;
  try {
    std::string host = HostPath(url);
    if (host.empty()) return kKxAuthInstallBadArgument;
    std::vector<uint8_t> bytes;
    int rc = ReadFile(host, KX_AUTHINSTALL_MAX_FILE, &bytes);
    if (rc != kKxAuthInstallSuccess) return rc;
    YkDataRef data =
        YkDataCreate(kYkAllocatorDefault, bytes.data(), static_cast<YkIndex>(bytes.size()));
    if (data == nullptr) return kKxAuthInstallNoMemory;
    *out = data;
    return kKxAuthInstallSuccess;
  } catch (const std::bad_alloc&) {
    return kKxAuthInstallNoMemory;
  }
}

void KxAuthInstallSupportDictionarySetInteger32(YkMutableDictionaryRef dict, YkStringRef key,
                                                int32_t value) {
  SetNumber(dict, key, kYkNumberSInt32Type, &value);
}

void KxAuthInstallSupportDictionarySetInteger64(YkMutableDictionaryRef dict, YkStringRef key,
                                                int64_t value) {
  SetNumber(dict, key, kYkNumberSInt64Type, &value);
}

void KxAuthInstallSupportDictionarySetBoolean(YkMutableDictionaryRef dict, YkStringRef key,
                                              bool value) {
  YkDictionarySetValue(dict, key, value ? kYkBooleanTrue : kYkBooleanFalse);
}

}  // extern "C"
