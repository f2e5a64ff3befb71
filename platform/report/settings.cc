/*
 * Reads and writes preferences grouped by domain in one property list, reads tasking values from
 * another, and answers yes/no capability questions. Both preference getters go through
 * preference(), which returns a null Value when the load fails or the domain or key is missing;
 * they turn that into false or 0.
 */
#include "platform/report/settings.h"

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"
#include "platform/report/yk_value.h"
#include "platform/system/system.h"

namespace orv::report {

namespace {

constexpr char kPreferences[] = "/preferences.plist";
constexpr char kTasking[] = "/tasking.plist";

Value preference(const char* key, const char* domain) {
  yk::Ref<YkDictionaryRef> all;
  if (!key || !domain || devfile::load(kPreferences, &all) != ORV_OK) return Value();
  YkDictionaryRef d = yk::get_dict(all, domain);
  if (!d) return Value();
  auto k = yk::str(key);
  return from_yk(static_cast<YkTypeRef>(YkDictionaryGetValue(d, k.get())));
}

}  // namespace

bool DilytPreferencesGetBoolValue(const char* key, const char* domain, bool* found) {
  Value v = preference(key, domain);
  bool ok = v.is_number();
  // found is optional, but without it a stored false looks the same as a missing key.
  if (found) *found = ok;
  return ok && v.as_bool();
}

int64_t DilytPreferencesGetIntegerValue(const char* key, const char* domain, bool* found) {
  Value v = preference(key, domain);
  bool ok = v.is_number();
  if (found) *found = ok;
  return ok ? v.as_int() : 0;
}

bool DilytPreferencesSetValue(const char* key, const Value& value, const char* domain) {
  if (!key || !domain) return false;
  auto k = yk::str(key);
  auto dk = yk::str(domain);
  if (!k || !dk) return false;
  int rc = devfile::update(kPreferences, [&](YkMutableDictionaryRef all) {
    auto cur = yk::get_dict(all, domain);
    // Works on a mutable copy of the domain's dictionary, or a new one, so its other keys are kept
    // when it is stored back below.
    auto d = yk::adopt(cur ? YkDictionaryCreateMutableCopy(nullptr, 0, cur)
                           : YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks));
    auto v = to_yk(value);
    // A value that to_yk() cannot turn into an object removes the key. The domain is still written
    // back, even if that leaves it empty.
    if (v)
      YkDictionarySetValue(d, k.get(), v.get());
    else
      YkDictionaryRemoveValue(d, k.get());
    YkDictionarySetValue(all, dk.get(), d.get());
    return ORV_OK;
  });
  return rc == ORV_OK;
}

Value DilytGetDATaskingValue(const char* key) {
  yk::Ref<YkDictionaryRef> all;
  if (!key || devfile::load(kTasking, &all) != ORV_OK) return Value();
  auto k = yk::str(key);
  if (!k) return Value();
  return from_yk(static_cast<YkTypeRef>(YkDictionaryGetValue(all, k.get())));
}

bool QYGetBoolAnswer(const char* question) {
  auto q = yk::str(question ? question : "");
  return q && QuerilGetBoolAnswer(q.get());
}

}  // namespace orv::report
