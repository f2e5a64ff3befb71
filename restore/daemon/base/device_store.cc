#include "restore/daemon/base/device_store.h"

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"

using orv::yk::adopt;
using orv::yk::Ref;

namespace tolvar {

Ref<YkDictionaryRef> LoadDeviceDict(const char* device_path) {
  Ref<YkDictionaryRef> d;
  if (orv::devfile::load(device_path, &d, true) != ORV_OK) return nullptr;
  return d;
}

}  // namespace tolvar
