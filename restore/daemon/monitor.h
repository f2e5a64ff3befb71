// The daemon's two processes.
//
// RunMonitor is `tolvar` without arguments: it forks, the child re-executes the program
// with the single argument "-server", and the monitor waits for it, records the outcome in
// NVRAM ("tolvar-exit-status" = the raw wait status as decimal text for a failed child,
// deleted after a clean exit; with the update plug-in installed also "ota-result" and
// "ota-failure-reason"), synchronises the read-write RAM disk and finally asks the device to
// halt (a clean exit that the checkpoint monitor calls a success) or reboot. It never
// returns. The host is never halted or rebooted: the request is the device directory's
// "/sbin/halt" or "/sbin/reboot", and without a device directory (or with one that is the
// host's root) it fails, and the monitor exits with status 1. Once the request is recorded
// the monitor logs that it is hanging, as on a device, and then, since nothing in a
// simulated device goes down with it, "simulated device went down (reboot requested)" (or
// halt) and exits with status 0: the power-down it asked for happened.
#pragma once

#include "platform/plist/yk.h"
#include "restore/daemon/checkpoint/checkpoint.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends ";value" to an NVRAM variable (or sets it), unless limit > 0 and the old text
// already has limit or more characters; NVRAM receives at most limit characters.
void append_nvram_var_limit(YkStringRef name, YkStringRef value, YkIndex limit);

// Synchronises the read-write RAM disk mounted at `mount_point`; 0 on success.
int tolvar_sync_readwrite_ramdisk(const char* mount_point);

#ifdef __cplusplus
}

namespace tolvar {

// Purpose chosen from the plug-in files present.
checkpoint_purpose_t ChoosePurpose();
bool UpdatePluginPresent();

[[noreturn]] void RunMonitor(const char* argv0, checkpoint_purpose_t purpose);

}  // namespace tolvar
#endif
