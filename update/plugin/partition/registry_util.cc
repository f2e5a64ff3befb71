/*
 * Looks up registry services and turns property values into C++ strings and booleans. The readers
 * check a value's type before casting it, so an absent or mistyped value gives false instead of a
 * bad cast.
 */
#include "update/plugin/partition/registry_util.h"

#include <vector>

namespace libpartition {

rg_service_t service_for_bsd_name(const char* bsd_name) {
  // The caller has to release the returned service; callers here put it in an RgHold.
  return RgServiceGetMatchingService(kRgMasterPortDefault,
                                     RgBSDNameMatching(kRgMasterPortDefault, 0, bsd_name));
}

namespace {
bool string_text(YkTypeRef v, std::string* out, size_t limit) {
  if (v == nullptr || YkGetTypeID(v) != YkStringGetTypeID()) return false;
  // The extra byte is for the terminator. Text that doesn't fit makes the conversion fail and is
  // not cut short.
  std::vector<char> buf(limit + 1);
  if (!YkStringGetCString(static_cast<YkStringRef>(v), buf.data(), static_cast<YkIndex>(buf.size()),
                          kYkStringEncodingUTF8))
    return false;
  *out = buf.data();
  return true;
}
}  // namespace

bool dict_string(YkDictionaryRef d, const char* key, std::string* out) {
  if (d == nullptr) return false;
  auto k = yk::adopt(YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8));
  // The dictionary keeps ownership of the value, so just the key is adopted.
  return string_text(static_cast<YkTypeRef>(YkDictionaryGetValue(d, k.get())), out, 1024);
}

bool dict_bool(YkDictionaryRef d, const char* key) {
  if (d == nullptr) return false;
  auto k = yk::adopt(YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8));
  YkTypeRef v = static_cast<YkTypeRef>(YkDictionaryGetValue(d, k.get()));
  return v != nullptr && YkGetTypeID(v) == YkBooleanGetTypeID() &&
         YkBooleanGetValue(static_cast<YkBooleanRef>(v));
}

bool entry_string_property(rg_registry_entry_t e, const char* key, std::string* out, size_t limit) {
  auto k = yk::adopt(YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8));
  // Here the value comes from a create call, so it is adopted as well.
  auto v = yk::adopt(RgRegistryEntryCreateYkProperty(e, k.get(), kYkAllocatorDefault, 0));
  return string_text(v.get(), out, limit);
}

}  // namespace libpartition
