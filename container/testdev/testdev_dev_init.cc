// dev_init for test programs: opens devices registered with velk_testdev::RegisterDevice.
#include "container/core/dev.h"
#include "container/testdev/testdev_registry.h"
#include "platform/base/errors.h"

extern "C" int dev_init(const char* name, int oflags, dev_handle_t** out) {
  if (!out) return ORV_EINVAL;
  *out = nullptr;
  if (!name) return ORV_EINVAL;
  return velk_testdev::OpenRegistered(name, oflags, out);
}
