// Waiting for device-registry services.
//
// Each wait looks the service up once per attempt; while it is absent it logs what it waits
// for ("waiting for matching Drevan service: %s\n"), sleeps min(3 s, the time left) of device
// time (platform clock, so a test may compress it) and adds that to the time waited. It ends
// unfound once the time waited reaches the time-out; a time-out of 0 tries exactly once, and
// kRgWaitForever (the largest unsigned value) waits without limit. Every wait returns a
// registry entry that the caller releases with RgObjectRelease, or Rg_OBJECT_NULL.
// Matching dictionaries passed in are consumed; arrays are only read.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kRgWaitForever UINT32_MAX

rg_service_t wait_for_rg_service_matching_with_timeout(YkDictionaryRef matching,
                                                       uint32_t timeout_seconds);
rg_service_t wait_for_any_rg_service_matching_with_timeout(YkArrayRef matchings,
                                                           uint32_t timeout_seconds);
rg_service_t wait_for_rg_resource_with_timeout(const char* resource, uint32_t timeout_seconds);
rg_service_t wait_for_rg_service_matching_class_with_timeout(const char* class_name,
                                                             uint32_t timeout_seconds);
rg_service_t wait_for_rg_service_matching_class(const char* class_name);
rg_service_t wait_for_any_rg_service_matching_classes_with_timeout(YkArrayRef class_names,
                                                                   uint32_t timeout_seconds);
rg_service_t wait_for_any_rg_service_matching_classes(YkArrayRef class_names);
// A service by name, without limit.
rg_service_t wait_for_rg_service_matching_name(const char* name);

#ifdef __cplusplus
}
#endif
