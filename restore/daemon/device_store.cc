#include "restore/daemon/device_store.h"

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

namespace {

Ref<YkDictionaryRef> FindEntry(const char* field, const char* value) {
  auto reg = LoadDeviceDict("/registry.plist");
  if (!reg) return nullptr;
  YkArrayRef entries = orv::yk::get_array(reg, "entries");
  for (YkIndex i = 0; entries != nullptr && i < YkArrayGetCount(entries); i++) {
    YkDictionaryRef e = orv::yk::as_dict(YkArrayGetValueAtIndex(entries, i));
    if (e == nullptr) continue;
    if (orv::yk::utf8(orv::yk::get_string(e, field)) != value) continue;
    YkDictionaryRef props = orv::yk::get_dict(e, "properties");
    if (props != nullptr) return orv::yk::retain(props);
    return adopt(YkDictionaryCreate(kYkAllocatorDefault, nullptr, nullptr, 0,
                                    &kYkTypeDictionaryKeyCallBacks,
                                    &kYkTypeDictionaryValueCallBacks));
  }
  return nullptr;
}

}  // namespace

Ref<YkDictionaryRef> CopyRegistryEntryByClass(const char* cls) { return FindEntry("class", cls); }
Ref<YkDictionaryRef> CopyRegistryEntryByName(const char* name) { return FindEntry("name", name); }
Ref<YkDictionaryRef> CopyRegistryEntryByPath(const char* path) { return FindEntry("path", path); }

Ref<YkTypeRef> CopySysctl(const char* name) {
  auto d = LoadDeviceDict("/sysctl.plist");
  if (!d) return nullptr;
  return orv::yk::retain(YkDictionaryGetValue(d, YkStringMakeConstant(name)));
}

}  // namespace tolvar
