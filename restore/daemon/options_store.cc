#include "restore/daemon/options_store.h"

#include <stdio.h>
#include <string.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "restore/daemon/device_store.h"
#include "restore/daemon/log.h"
#include "restore/daemon/registry_util.h"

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
  static int64_t cached = -1;
  if (cached >= 0) return cached;
  auto v = CopySysctl("kern.boottime");
  int64_t t = 0;
  if (YkNumberRef n = orv::yk::as_number(v.get())) {
    YkNumberGetValue(n, kYkNumberSInt64Type, &t);
  } else {
    FILE* f = fopen("/proc/stat", "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
      long long bt;
      if (sscanf(line, "btime %lld", &bt) == 1) t = bt;
    }
    if (f != nullptr) fclose(f);
  }
  if (t == 0) tolvar_log_msg("Could not determine boot time\n");
  cached = t;
  return t;
}

}  // namespace tolvar
