// Loading the secure co-processor's operating system.
//
// The daemon runs "/usr/libexec/osseltool" on a firmware image: from a path ("--preflight",
// mode, path), from bytes on the tool's standard input (mode, "-"), or from the image stored
// in the installed system volume ("/usr/standalone/firmware/ossel-firmware.vessa", mounted
// read-only at "/mnt1" and unmounted again). The mode is "--load" for a path and "--restore"
// for bytes unless the options hold "OSSELRestore" = true ("--restore", or "--restore+art"
// with "OSSELLoadRequiresART" = true too). Exit status 0 is success; failures return false
// with a new error object the caller owns.
#pragma once

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// tolvar_load_ossel_os_from_filesystem, which plug-ins call, is declared in
// restore/plugin_host.h.

bool tolvar_device_has_ossel(void);
bool tolvar_load_ossel_os(YkDictionaryRef options, YkDataRef firmware, YkErrorRef* error);
bool tolvar_load_ossel_os_from_system_partition(YkErrorRef* error);

#ifdef __cplusplus
}
#endif
