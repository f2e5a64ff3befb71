// The NVRAM service.
//
// The daemon reads NVRAM variables directly from the options entry of the device registry
// but changes them only by running "/usr/sbin/nvram", one change at a time on the serial
// queue "com.tavix.tolvar.nvram.queue" (set and delete wait for their turn). Every change
// through the queue is also recorded in a shadow (pending sets with whole values, pending
// deletes) and, once shadowing is enabled for this boot, persisted as an XML property-list
// file (written atomically) at the path held in "tolvar-nvram-shadow-path".
//
// Names and values are property-list strings. An error out receives a new error object in
// "TolvarErrorDomain" that the caller owns (codes: 4 NVRAM not ready, 5 conversion, 6
// argument construction, 7 the tool failed). Persist failures are logged, never returned.
#pragma once

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The set, synchronised set, limited shadow set, delete, copy, persistent path and dump calls,
// which plug-ins make, are declared in restore/plugin_host.h.

bool tolvar_set_NVRAM_shadow(YkStringRef name, YkStringRef value, YkStringRef nvram_value,
                             YkErrorRef* error, bool sync, bool shadow_only);
bool tolvar_set_NVRAM_variable_sync_no_shadow(YkStringRef name, YkStringRef value,
                                              YkErrorRef* error, int sync);
bool tolvar_sync_NVRAM(YkErrorRef* error);
bool tolvar_clear_NVRAM_variables(YkErrorRef* error);
bool tolvar_print_NVRAM_variables(void);
bool tolvar_check_NVRAM_access(void);
bool tolvar_persist_NVRAM_to_filesystem(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace tolvar {
// In a child just forked from the daemon: the NVRAM queue starts over with a thread of the
// child's own (the parent's queue thread is not there).
void ResetNvramQueueAfterFork();
}  // namespace tolvar
#endif
