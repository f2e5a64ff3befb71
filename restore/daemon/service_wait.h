// Waiting for a device-registry service by class.
//
// wait_for_rg_service_matching_class_with_timeout looks for a service of the class, and
// keeps looking every 100 ms of device time (platform clock, so a test may compress it)
// until one appears or the time-out in seconds has passed. It returns a registry entry
// that the caller releases with RgObjectRelease, or Rg_OBJECT_NULL.
#pragma once

#include "platform/registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

rg_service_t wait_for_rg_service_matching_class_with_timeout(const char* class_name,
                                                             int timeout_seconds);

#ifdef __cplusplus
}
#endif
