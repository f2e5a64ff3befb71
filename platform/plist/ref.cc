// C++ helpers over the property-list interface.
#include "platform/plist/description.h"
#include "platform/plist/object.h"
#include "platform/plist/yk_ref.h"

namespace orv::yk {

std::string utf8(YkTypeRef s) {
  return kind_of(s) == Kind::kString ? static_cast<YkStringRef>(s)->utf8 : std::string();
}

std::string describe(YkTypeRef o) {
  try {
    return description(o);
  } catch (...) {
    return std::string();
  }
}

Ref<YkStringRef> str(const std::string& s) { return adopt(make_string_checked(s)); }

namespace {
const void* lookup(YkDictionaryRef d, const char* key, Kind k) {
  if (kind_of(d) != Kind::kDictionary || !key) return nullptr;
  YkStringRef ks = YkStringMakeConstant(key);
  const void* v = YkDictionaryGetValue(d, ks);
  return kind_of(v) == k ? v : nullptr;
}
template <class T>
T as(YkTypeRef o, Kind k) {
  return kind_of(o) == k ? static_cast<T>(o) : nullptr;
}
}  // namespace

YkStringRef get_string(YkDictionaryRef d, const char* k) {
  return static_cast<YkStringRef>(lookup(d, k, Kind::kString));
}
YkNumberRef get_number(YkDictionaryRef d, const char* k) {
  return static_cast<YkNumberRef>(lookup(d, k, Kind::kNumber));
}
YkDataRef get_data(YkDictionaryRef d, const char* k) {
  return static_cast<YkDataRef>(lookup(d, k, Kind::kData));
}
YkDictionaryRef get_dict(YkDictionaryRef d, const char* k) {
  return static_cast<YkDictionaryRef>(lookup(d, k, Kind::kDictionary));
}
YkArrayRef get_array(YkDictionaryRef d, const char* k) {
  return static_cast<YkArrayRef>(lookup(d, k, Kind::kArray));
}
YkBooleanRef get_bool(YkDictionaryRef d, const char* k) {
  return static_cast<YkBooleanRef>(lookup(d, k, Kind::kBoolean));
}

YkStringRef as_string(YkTypeRef o) { return as<YkStringRef>(o, Kind::kString); }
YkNumberRef as_number(YkTypeRef o) { return as<YkNumberRef>(o, Kind::kNumber); }
YkDataRef as_data(YkTypeRef o) { return as<YkDataRef>(o, Kind::kData); }
YkDictionaryRef as_dict(YkTypeRef o) { return as<YkDictionaryRef>(o, Kind::kDictionary); }
YkArrayRef as_array(YkTypeRef o) { return as<YkArrayRef>(o, Kind::kArray); }
YkBooleanRef as_bool(YkTypeRef o) { return as<YkBooleanRef>(o, Kind::kBoolean); }
YkDateRef as_date(YkTypeRef o) { return as<YkDateRef>(o, Kind::kDate); }
YkErrorRef as_error(YkTypeRef o) { return as<YkErrorRef>(o, Kind::kError); }

void set_all(YkMutableDictionaryRef dst, YkDictionaryRef src) {
  if (!dst || src == dst) return;
  YkDictionaryApplyFunction(
      src,
      [](const void* k, const void* v, void* ctx) {
        YkDictionarySetValue(static_cast<YkMutableDictionaryRef>(ctx), k, v);
      },
      dst);
}

}  // namespace orv::yk
