#include "update/plugin/support/obliteration.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/dataprotect/dataprotect.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_table.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace {

namespace yk = orv::yk;

constexpr size_t kPathBuffer = 1024;
constexpr uid_t kMobileId = 501;

// "%s%s" into a path buffer; false (logged) when the result would not fit.
bool JoinPath(char (&out)[kPathBuffer], const char* root, const char* rest) {
  const int n = snprintf(out, sizeof out, "%s%s", root != nullptr ? root : "", rest);
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
    suvel::Logf("path too long: %s%s\n", root != nullptr ? root : "", rest);
    return false;
  }
  return true;
}

bool InstalledBuildNeedsObliteration(const char* root) {
  char path[kPathBuffer];
  if (!JoinPath(path, root, SUVEL_SYSTEM_VERSION_FILE)) return false;
  auto plist = yk::adopt(load_dict(path));
  YkDictionaryRef dict = yk::as_dict(plist.get());
  if (dict == nullptr) {
    suvel::Logf("Could not load %s\n", path);
    suvel::Logf("Unable to retrieve OS build from the system version plist\n");
    return false;
  }
  YkStringRef build = yk::get_string(dict, "ProductBuildVersion");
  if (build == nullptr) {
    suvel::Logf("Unable to retrieve OS build from the system version plist\n");
    return false;
  }
  suvel_log_msg("Installed OS version: %@\n", build);
  const std::string b = yk::utf8(build);
  if (b == "9A334v" || b == "9A335a") {
    suvel::Logf("obliteration will be needed.\n");
    return true;
  }
  return false;
}

}  // namespace

extern "C" bool is_obliteration_needed(const char* root_path) {
  const int fd = orv_open(SUVEL_OBLITERATION_PROBE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) {
    suvel::Logf("Unable to create test path to retrieve HFS CP version. error=%d\n", orv_errno());
    return false;
  }
  bool result = false;
  const int level = orv_fs_protection_level(fd);
  if (level == -1) {
    suvel::Logf("unknown filesystem protection level\n");
  } else if (level <= 3) {
    suvel::Logf("filesystem protection level=%d\n", level);
    result = InstalledBuildNeedsObliteration(root_path);
  }
  close(fd);
  unlink(orv::path(SUVEL_OBLITERATION_PROBE).c_str());
  return result;
}

extern "C" bool trigger_vistrel_obliteration(const char* root_path) {
  char path[kPathBuffer];
  if (!JoinPath(path, root_path, SUVEL_VISTREL_PREFERENCES)) return false;
  auto dict = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                  &kYkTypeDictionaryValueCallBacks));
  if (!dict) {
    suvel::Logf("Could not create vistrel preference dictionary in memory\n");
    return false;
  }
  YkDictionarySetValue(dict.get(), yk::str("ObliterateOnLaunch").get(), kYkBooleanTrue);
  if (store_dict_with_mode(dict.get(), path, 0600) != 0) {
    suvel::Logf("failed to store '%s'. errno=%d\n", path, orv_errno());
    return false;
  }
  uid_t uid = kMobileId;
  gid_t gid = kMobileId;
  if (!orv::system::LookupUser("mobile", &uid, &gid)) {
    uid = kMobileId;
    gid = kMobileId;
  }
  const std::string host = orv::path(path);
  if (chown(host.c_str(), uid, gid) != 0) {
    suvel::Logf("chown(\"%s\", %d, %d) -> (%s)\n\n", path, static_cast<int>(uid),
                static_cast<int>(gid), orv_strerror(orv_errno()));
    return true;
  }
  if (chmod(host.c_str(), 0600) != 0)
    suvel::Logf("chmod(\"%s\", 0%o) -> (%s)\n\n", path, 0600, orv_strerror(orv_errno()));
  return true;
}
