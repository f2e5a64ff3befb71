#include "restore/daemon/base/service_wait.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/log.h"

namespace yk = orv::yk;

namespace {

constexpr uint64_t kAttemptMs = 3000;
// Longest description logged by the array forms.
constexpr size_t kArrayDescription = 100;

// Tries `find` until it gives a service or the time-out is used up.
template <typename Find>
rg_service_t wait_loop(uint32_t timeout_seconds, const std::string& what, Find find) {
  const uint64_t limit = static_cast<uint64_t>(timeout_seconds) * 1000;
  uint64_t waited = 0;
  while (true) {
    rg_service_t s = find();
    if (s != Rg_OBJECT_NULL) return s;
    tolvar_log_msg("waiting for matching Drevan service: %s\n", what.c_str());
    if (timeout_seconds != kRgWaitForever && waited >= limit) return Rg_OBJECT_NULL;
    uint64_t step =
        timeout_seconds == kRgWaitForever ? kAttemptMs : std::min(kAttemptMs, limit - waited);
    tolvar::SleepMs(step);
    waited += step;
    if (timeout_seconds != kRgWaitForever && waited >= limit) return Rg_OBJECT_NULL;
  }
}

rg_service_t lookup(YkDictionaryRef matching) {
  // The look-up consumes its dictionary; the wait keeps its own.
  YkRetain(matching);
  return RgServiceGetMatchingService(kRgMasterPortDefault, matching);
}

}  // namespace

extern "C" {

rg_service_t wait_for_rg_service_matching_with_timeout(YkDictionaryRef matching,
                                                       uint32_t timeout_seconds) {
  if (matching == nullptr) return Rg_OBJECT_NULL;
  auto held = yk::adopt(matching);
  std::string what = yk::describe(matching);
  return wait_loop(timeout_seconds, what, [&] { return lookup(held.get()); });
}

rg_service_t wait_for_any_rg_service_matching_with_timeout(YkArrayRef matchings,
                                                           uint32_t timeout_seconds) {
  if (matchings == nullptr) return Rg_OBJECT_NULL;
  std::string what = yk::describe(matchings).substr(0, kArrayDescription);
  return wait_loop(timeout_seconds, what, [&]() -> rg_service_t {
    YkIndex n = YkArrayGetCount(matchings);
    for (YkIndex i = 0; i < n; i++) {
      YkDictionaryRef m = yk::as_dict(YkArrayGetValueAtIndex(matchings, i));
      if (!m) continue;
      rg_service_t s = lookup(m);
      if (s != Rg_OBJECT_NULL) return s;
    }
    return Rg_OBJECT_NULL;
  });
}

rg_service_t wait_for_rg_resource_with_timeout(const char* resource, uint32_t timeout_seconds) {
  if (resource == nullptr) return Rg_OBJECT_NULL;
  YkMutableDictionaryRef m = RgServiceMatching("RgResources");
  if (!m) {
    tolvar_log_msg("unable to create matching dictionary for resource '%s'\n", resource);
    return Rg_OBJECT_NULL;
  }
  auto name =
      yk::adopt(YkStringCreateWithCString(kYkAllocatorDefault, resource, kYkStringEncodingUTF8));
  if (!name) {
    YkRelease(m);
    tolvar_log_msg("unable to convert resource name to YkString\n");
    return Rg_OBJECT_NULL;
  }
  YkDictionarySetValue(m, YKSTR("RgResourceMatch"), name.get());
  return wait_for_rg_service_matching_with_timeout(m, timeout_seconds);
}

rg_service_t wait_for_rg_service_matching_class_with_timeout(const char* class_name,
                                                             uint32_t timeout_seconds) {
  if (class_name == nullptr) return Rg_OBJECT_NULL;
  YkMutableDictionaryRef m = RgServiceMatching(class_name);
  if (!m) {
    tolvar_log_msg("unable to create matching dictionary for class '%s'\n", class_name);
    return Rg_OBJECT_NULL;
  }
  return wait_for_rg_service_matching_with_timeout(m, timeout_seconds);
}

rg_service_t wait_for_rg_service_matching_class(const char* class_name) {
  return wait_for_rg_service_matching_class_with_timeout(class_name, kRgWaitForever);
}

rg_service_t wait_for_any_rg_service_matching_classes_with_timeout(YkArrayRef class_names,
                                                                   uint32_t timeout_seconds) {
  if (class_names == nullptr) return Rg_OBJECT_NULL;
  auto matchings = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  YkIndex n = YkArrayGetCount(class_names);
  for (YkIndex i = 0; i < n; i++) {
    YkStringRef s = yk::as_string(YkArrayGetValueAtIndex(class_names, i));
    if (!s || YkStringGetLength(s) == 0) return Rg_OBJECT_NULL;
    std::string cls = yk::utf8(s);
    if (cls.empty()) return Rg_OBJECT_NULL;
    YkMutableDictionaryRef m = RgServiceMatching(cls.c_str());
    if (!m) {
      tolvar_log_msg("unable to create matching dictionary for class '%s'\n", cls.c_str());
      return Rg_OBJECT_NULL;
    }
    YkArrayAppendValue(matchings.get(), m);
    YkRelease(m);
  }
  return wait_for_any_rg_service_matching_with_timeout(matchings.get(), timeout_seconds);
}

rg_service_t wait_for_any_rg_service_matching_classes(YkArrayRef class_names) {
  return wait_for_any_rg_service_matching_classes_with_timeout(class_names, kRgWaitForever);
}

rg_service_t wait_for_rg_service_matching_name(const char* name) {
  YkMutableDictionaryRef m = name ? RgServiceNameMatching(name) : nullptr;
  if (!m) {
    tolvar_log_msg("unable to create matching dictionary for service '%s'\n",
                   name ? name : "(null)");
    return Rg_OBJECT_NULL;
  }
  return wait_for_rg_service_matching_with_timeout(m, kRgWaitForever);
}

}  // extern "C"
