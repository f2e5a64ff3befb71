// Small helpers for building and reading property-list dictionaries from C++.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace orv::media::pl {

inline yk::Ref<YkMutableDictionaryRef> dict() {
  return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
}
inline yk::Ref<YkMutableArrayRef> array() {
  return yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
}
// Takes a signed value: an unsigned 64-bit count above INT64_MAX passed here turns negative.
inline yk::Ref<YkNumberRef> num(int64_t v) {
  return yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &v));
}
inline yk::Ref<YkDataRef> data(const std::vector<uint8_t>& b) {
  return yk::adopt(YkDataCreate(nullptr, b.data(), YkIndex(b.size())));
}
// A null value is skipped rather than stored, so the key keeps whatever it had, or stays absent.
inline void set(YkMutableDictionaryRef d, const char* key, YkTypeRef v) {
  if (v) YkDictionarySetValue(d, yk::str(key).get(), v);
}
inline void set_num(YkMutableDictionaryRef d, const char* key, int64_t v) {
  set(d, key, num(v).get());
}
inline void set_str(YkMutableDictionaryRef d, const char* key, const std::string& v) {
  set(d, key, yk::str(v).get());
}
// Lookups can be nested: a null or a value that is not a dictionary gives null instead of a failed
// call. The result is a bare pointer with no reference taken here, so keep the dictionary alive
// while using it.
inline YkTypeRef get(YkDictionaryRef d, const char* key) {
  if (!d || YkGetTypeID(d) != YkDictionaryGetTypeID()) return nullptr;
  return static_cast<YkTypeRef>(YkDictionaryGetValue(d, yk::str(key).get()));
}
// A number value as a signed 64-bit integer; false when absent or not a number.
inline bool get_i64(YkDictionaryRef d, const char* key, int64_t* out) {
  YkNumberRef n = yk::get_number(d, key);
  // When there is no number, *out is not touched, so a default set by the caller survives.
  return n && YkNumberGetValue(n, kYkNumberSInt64Type, out);
}
// Replaces the old contents of *out on success and leaves them alone on failure.
inline bool get_bytes(YkDictionaryRef d, const char* key, std::vector<uint8_t>* out) {
  YkDataRef b = yk::get_data(d, key);
  if (!b) return false;
  const uint8_t* p = YkDataGetBytePtr(b);
  out->assign(p, p + YkDataGetLength(b));
  return true;
}
inline std::vector<uint8_t> to_xml(YkTypeRef plist) {
  auto d = yk::adopt(YkPropertyListCreateXMLData(nullptr, plist));
  // An empty vector is the only sign of failure the caller gets.
  if (!d) return {};
  const uint8_t* p = YkDataGetBytePtr(d.get());
  return std::vector<uint8_t>(p, p + YkDataGetLength(d.get()));
}
inline yk::Ref<YkTypeRef> from_bytes(const uint8_t* p, size_t n) {
  return yk::adopt(YkPropertyListCreateWithBytes(nullptr, p, n, 0, nullptr, nullptr));
}

}  // namespace orv::media::pl
