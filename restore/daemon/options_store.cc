#include "restore/daemon/options_store.h"

#include <stdio.h>
#include <string.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/nvram/nvram_store.h"
#include "restore/daemon/device_store.h"
#include "restore/daemon/log.h"

namespace tolvar {

YkDictionaryRef CopyOptions() {
  if (!NvramResourcePresent()) return nullptr;
  orv::yk::Ref<YkDictionaryRef> all;
  if (orv::nvram::copy_all(&all) != ORV_OK) return nullptr;
  return orv::yk::retain(all.get()).release();
}

// The simulated device has its NVRAM resource when the NVRAM store's file exists.
bool NvramResourcePresent() {
  FILE* f = orv_fopen(orv::nvram::kStorePath, "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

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
