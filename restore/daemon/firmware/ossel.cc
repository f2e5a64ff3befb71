// update_ossel: the secure co-processor's image stored in the new system volume.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/firmware/vorn.h"
#include "restore/daemon/storage/nvram.h"

namespace {

constexpr const char kFunc[] = "update_ossel";
constexpr const char kFirmwarePath[] = "/usr/standalone/firmware/ossel-firmware.vessa";
constexpr size_t kPathBufferSize = 2048;

std::string description(YkErrorRef e) {
  if (e == nullptr) return "(no error)";
  auto d = orv::yk::adopt(YkErrorCopyDescription(e));
  const char* p = d ? YkStringGetCStringPtr(d.get(), kYkStringEncodingUTF8) : nullptr;
  return p ? p : "(no description)";
}

// The NVRAM value for "TZ0RequiredCapacity": a number as decimal text, a string as it is.
orv::yk::Ref<YkStringRef> capacity_text(YkTypeRef v) {
  if (YkGetTypeID(v) == YkStringGetTypeID()) return orv::yk::retain(static_cast<YkStringRef>(v));
  if (YkGetTypeID(v) == YkNumberGetTypeID()) {
    int64_t n = 0;
    if (YkNumberGetValue(static_cast<YkNumberRef>(v), kYkNumberSInt64Type, &n)) {
      char text[32];
      snprintf(text, sizeof text, "%lld", static_cast<long long>(n));
      return orv::yk::adopt(
          YkStringCreateWithCString(kYkAllocatorDefault, text, kYkStringEncodingUTF8));
    }
  }
  return orv::yk::Ref<YkStringRef>();
}

bool write_image(YkDictionaryRef options, YkDataRef image, YkErrorRef* error) {
  if (options == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 2, nullptr,
                                   "%s: no options (needed to find system root)", kFunc);
    return false;
  }
  YkTypeRef root =
      YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_OSSEL_UPDATER_OPTION_SYSTEM_ROOT);
  if (root == nullptr || YkGetTypeID(root) != YkStringGetTypeID()) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 2, nullptr,
                                   "%s: missing option to find system root", kFunc);
    return false;
  }
  char root_text[kPathBufferSize];
  if (!YkStringGetCString(static_cast<YkStringRef>(root), root_text, sizeof root_text,
                          kYkStringEncodingUTF8)) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 5, nullptr,
                                   "%s: unable to convert OSSEL firmware path to UTF8 string",
                                   kFunc);
    return false;
  }
  std::string path = std::string(root_text) + kFirmwarePath;
  if (path.size() >= kPathBufferSize) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 5, nullptr,
                                   "%s: unable to convert OSSEL firmware path to UTF8 string",
                                   kFunc);
    return false;
  }
  if (image == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Bad parameter: data == NULL", kFunc);
    return false;
  }
  tolvar_log_msg("writing ossel firmware to %s\n", path.c_str());
  int fd = orv_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = orv_errno();
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: failed to open OSSEL firmware file for writing: %s", kFunc,
                                   orv_strerror(err));
    return false;
  }
  bool ok = write_data_to_fd(fd, image, error, 0);
  if (close(fd) != 0 && ok) {
    int err = orv_errno();
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: failed to open OSSEL firmware file for writing: %s", kFunc,
                                   orv_strerror(err));
    ok = false;
  }
  if (!ok) return false;
  YkTypeRef capacity = YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_TZ0REQUIRED_CAPACITY);
  if (capacity != nullptr) {
    auto value = capacity_text(capacity);
    YkErrorRef nvram_error = nullptr;
    if (!value) {
      tolvar_log_msg("Failed to write tz0-size NVRAM variable: %s", "value is not a number");
    } else if (!tolvar_set_NVRAM_variable(YKSTR("com.tavix.System.tz0-size"), value.get(),
                                          &nvram_error)) {
      tolvar_log_msg("Failed to write tz0-size NVRAM variable: %s",
                     description(nvram_error).c_str());
    }
    YkRelease(nvram_error);
  }
  return true;
}

}  // namespace

extern "C" bool update_ossel(YkDictionaryRef options, YkDataRef image, YkErrorRef* error) {
  tolvar_log_msg("entering update_ossel\n");
  YkErrorRef local = nullptr;
  bool ok = write_image(options, image, &local);
  tolvar_log_msg("update_ossel returned: %s\n", ok ? "success" : "failure");
  if (!ok) tolvar_log_msg("update_ossel error: %s\n", description(local).c_str());
  if (error != nullptr && *error == nullptr) {
    *error = local;
  } else {
    YkRelease(local);
  }
  return ok;
}
