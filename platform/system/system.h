// System-control values, capability answers and power requests of the simulated device.
//
// System-control values ("kern.bootargs", "kern.boottime", "hw.model", ...) come from
// "/sysctl.plist" of the device directory (inside ORVANE_ROOT), a property-list dictionary
// name -> value:
//   string    returned as a NUL-terminated C string            ("kern.bootargs": "-v")
//   integer   a 32-bit int when the caller's buffer holds 4 bytes, a 64-bit one for 8
//             (asked with no buffer: 4 when the value fits 32 bits, else 8)
//   boolean   a 32-bit int, 0 or 1
//   data      the bytes as they are
//   "kern.boottime" (integer seconds, or {"sec": n, "usec": n}) is a struct timeval.
// "hw.logicalcpu" (the number of logical processors) is the device's value when the file
// names it, else the host's count of online processors (read only).
// orv_sysctlbyname follows the BSD call: 0 on success; -1 with errno ENOENT (unknown name),
// ENOMEM (buffer too small: as much as fits is copied, *oldlenp says how much), EINVAL
// (bad arguments or a new value of the wrong size), EIO (unreadable file). Giving a new
// value changes an existing name only (ENOENT otherwise), keeping its type, and writes the
// file back (locked, atomic); the old value is returned first when asked for.
//
// Capability answers (the device-capability query library, Queril) come from
// "/capabilities.plist": a dictionary question -> answer (any property-list value).
//
// Power requests never act on the host: orv_power_request appends one line, the request
// and its arguments separated by blanks ("reboot", "halt -q"), to "/power-requests.log"
// of the device directory, flushed to disk before it returns; the `reboot` and `halt`
// programs (tests link them at /sbin/reboot and /sbin/halt) do only that and exit 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

int orv_sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp,
                     size_t newlen);

// New reference to the answer, or NULL when the device has none. options must be NULL.
YkTypeRef QuerilCopyAnswer(YkStringRef question, YkDictionaryRef options);
// A boolean answer (a number counts as true when non-zero); false when absent.
bool QuerilGetBoolAnswer(YkStringRef question);
// A numeric answer, or default_value when absent or not a number.
int32_t QuerilGetSInt32Answer(YkStringRef question, int32_t default_value);
float QuerilGetFloatAnswer(YkStringRef question, float default_value);

// Records a power request ("reboot", "halt"); 0, or an ORV_E* code when it cannot be
// recorded. args (may be NULL) are joined after the request.
int orv_power_request(const char* request, const char* const* args, int nargs);

#ifdef __cplusplus
}
#endif
