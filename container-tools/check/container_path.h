// The mapping of a device path to its container's raw device through the device registry,
// and the test whether a path without an entry of its own names a device. Part of the
// checker's support library: velkverify's entry and the checker's own driver call it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The container's raw device path for a device path, or NULL (warning printed) when the path
// is not a disk name or the registry knows no container for it. Sets *volume_index (-1
// unless the path names a volume). The caller frees the result.
char* container_device_path(const char* path, int32_t* volume_index);

// True when a device path without an entry of its own in the device directory still names
// a device: a partition of a disk's map ("/dev/[r]diskNsM") or a media entry the registry
// publishes with that BSD name (a volume of a container). Prints nothing.
int device_node_known(const char* path);

#ifdef __cplusplus
}
#endif
