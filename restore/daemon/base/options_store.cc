#include "restore/daemon/base/options_store.h"

#include <sys/time.h>

#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/system/system.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"

namespace tolvar {

YkDictionaryRef CopyOptions() {
  RgHolder entry(RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/options"));
  if (!entry) return nullptr;
  YkMutableDictionaryRef props = nullptr;
  if (RgRegistryEntryCreateYkProperties(entry.get(), &props, kYkAllocatorDefault, 0) !=
      kRgReturnSuccess) {
    return nullptr;
  }
  return props;
}

bool NvramResourcePresent() { return ResourcePresent("RgNVRAM"); }

int64_t BootTimeSeconds() {
  static std::once_flag once;
  static int64_t cached = 0;
  std::call_once(once, [] {
    timeval tv = {};
    size_t len = sizeof(tv);
    if (orv_sysctlbyname("kern.boottime", &tv, &len, nullptr, 0) != 0 || len != sizeof(tv)) {
      tolvar_log_msg("Could not determine boot time\n");
      return;
    }
    cached = tv.tv_sec;
  });
  return cached;
}

}  // namespace tolvar
