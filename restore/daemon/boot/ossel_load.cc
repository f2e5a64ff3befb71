#include "restore/daemon/boot/ossel_load.h"

#include <sys/stat.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"
#include "restore/daemon/storage/storage.h"

namespace {

constexpr const char kOsselTool[] = "/usr/libexec/osseltool";
constexpr const char kStoredImage[] = "/mnt1/usr/standalone/firmware/ossel-firmware.vessa";
constexpr const char kFromSystem[] = "tolvar_load_ossel_os_from_system_partition";

bool option_true(YkDictionaryRef options, const char* key) {
  if (options == nullptr) return false;
  return YkDictionaryGetValue(options, YkStringMakeConstant(key)) == kYkBooleanTrue;
}

const char* mode_for(YkDictionaryRef options, const char* fallback) {
  if (!option_true(options, "OSSELRestore")) return fallback;
  return option_true(options, "OSSELLoadRequiresART") ? "--restore+art" : "--restore";
}

}  // namespace

extern "C" {

bool tolvar_device_has_ossel(void) {
  tolvar::RgHolder s(tolvar::FindServiceByClass("TavixOSSELManager"));
  return static_cast<bool>(s);
}

bool tolvar_load_ossel_os_from_filesystem(YkDictionaryRef options, const char* firmware_path,
                                          YkErrorRef* error) {
  if (firmware_path == nullptr) return false;
  const char* argv[] = {kOsselTool, "--preflight", mode_for(options, "--load"), firmware_path,
                        nullptr};
  int rc = tolvar_execute_command(argv);
  if (rc != 0) {
    tolvar_log_msg("osseltool failure when attempting to load the OSSEL OS firmware: %d\n", rc);
    tolvar_create_error_yk_cstring(
        error, kYkErrorDomainTolvar, 7, nullptr,
        "%s: osseltool failed when attempting to load the OSSEL OS firmware: %d",
        "tolvar_load_ossel_os_from_filesystem", rc);
    return false;
  }
  return true;
}

bool tolvar_load_ossel_os(YkDictionaryRef options, YkDataRef firmware, YkErrorRef* error) {
  tolvar_log_msg("entering tolvar_load_ossel_os\n");
  if (!tolvar_device_has_ossel()) {
    tolvar_log_msg("device does not have a OSSEL, load skipped\n");
    return true;
  }
  const char* argv[] = {kOsselTool, mode_for(options, "--restore"), "-", nullptr};
  const void* bytes = firmware ? YkDataGetBytePtr(firmware) : nullptr;
  size_t size = firmware ? static_cast<size_t>(YkDataGetLength(firmware)) : 0;
  int rc = tolvar_execute_command_with_input_data(argv, bytes, size);
  if (rc != 0) {
    tolvar_log_msg("osseltool failure when attempting to load OSSEL OS firmware: %d\n", rc);
    tolvar_create_error_yk_cstring(
        error, kYkErrorDomainTolvar, 7, nullptr,
        "%s: osseltool failed when attempting to load OSSEL OS firmware: %d",
        "tolvar_load_ossel_os", rc);
    return false;
  }
  return true;
}

bool tolvar_load_ossel_os_from_system_partition(YkErrorRef* error) {
  int wait = tolvar_wait_for_internal_media();
  if (wait != 0) {
    tolvar_log_msg("%s: error %d waiting for internal media\n", kFromSystem, wait);
    tolvar_create_error_yk_cstring(
        error, kYkErrorDomainTolvar, wait, nullptr,
        "%s: Failed to wait for internal meda while attempting to load the OSSEL OS", kFromSystem);
    return false;
  }
  char node[1024] = {};
  if (!tolvar_get_system_partition_device_node(node, sizeof node)) {
    tolvar_log_msg("%s: unable to find system partition\n", kFromSystem);
    tolvar_create_error_yk_cstring(
        error, kYkErrorDomainTolvar, 8, nullptr,
        "%s: Failed to get system partition device node while attempting to load the OSSEL OS",
        kFromSystem);
    return false;
  }
  YkErrorRef mount_error = nullptr;
  if (tolvar_mount_filesystem_no_fsck_opt_err(node, "/mnt1", true, &mount_error) != 0) {
    tolvar_log_msg("%s: unable to mount system partition\n", kFromSystem);
    auto held = orv::yk::adopt(mount_error);
    std::string why = held ? orv::yk::describe(held.get()) : std::string("mount failed");
    tolvar_create_error_yk_cstring(
        error, kYkErrorDomainPOSIX, ORV_EIO, nullptr,
        "%s: Failed to mount the system partition while attempting to load the OSSEL OS: err='%s'",
        kFromSystem, why.c_str());
    return false;
  }
  bool ok = false;
  struct stat st;
  if (stat(orv::path(kStoredImage).c_str(), &st) != 0) {
    int err = orv_errno();
    tolvar_log_msg("%s: unable to find ossel firmware image in system partition\n", kFromSystem);
    tolvar_create_error_yk_cstring(
        error, kYkErrorDomainPOSIX, err, nullptr,
        "%s: Error attempting to stat OSSEL firmware from system partition: err='%s'", kFromSystem,
        orv_strerror(err));
  } else {
    ok = tolvar_load_ossel_os_from_filesystem(nullptr, kStoredImage, error);
  }
  tolvar_unmount_filesystem("/mnt1");
  return ok;
}

}  // extern "C"
