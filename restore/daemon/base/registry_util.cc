#include "restore/daemon/base/registry_util.h"

#include "restore/daemon/base/daemon_time.h"

namespace tolvar {

rg_service_t FindServiceByClass(const char* cls) {
  return RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching(cls));
}

rg_service_t FindServiceByName(const char* name) {
  return RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceNameMatching(name));
}

rg_service_t WaitForServiceByClass(const char* cls, int64_t timeout_ms) {
  const int64_t step = 100;
  for (int64_t waited = 0;; waited += step) {
    rg_service_t s = FindServiceByClass(cls);
    if (s != Rg_OBJECT_NULL || waited >= timeout_ms) return s;
    SleepMs(step);
  }
}

bool ResourcePresent(const char* name) {
  const void* keys[] = {YKSTR("RgResourceMatch")};
  auto value = orv::yk::str(name);
  const void* values[] = {value.get()};
  YkDictionaryRef matching =
      YkDictionaryCreate(kYkAllocatorDefault, keys, values, 1, &kYkTypeDictionaryKeyCallBacks,
                         &kYkTypeDictionaryValueCallBacks);
  RgHolder s(RgServiceGetMatchingService(kRgMasterPortDefault, matching));
  return static_cast<bool>(s);
}

orv::yk::Ref<YkTypeRef> CopyProperty(rg_registry_entry_t entry, const char* key) {
  if (entry == Rg_OBJECT_NULL) return nullptr;
  return orv::yk::adopt(
      RgRegistryEntryCreateYkProperty(entry, YkStringMakeConstant(key), kYkAllocatorDefault, 0));
}

}  // namespace tolvar
