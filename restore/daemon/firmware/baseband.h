// The baseband updater step and the baseband queries the update plug-in makes.
//
// The requirement queries ask the baseband once per process (on first use; concurrent first
// callers wait for that one query) whether its update needs the system and data volumes
// mounted and how large a baseband data volume it needs; without a baseband they answer
// false, false and 0. Their error slot receives the query's error without a new reference
// (it lives for the process).
//
// The migration calls copy the baseband's migration data out (a new dictionary for the
// caller) and hand it back. All errors are of "TolvarErrorDomain".
#pragma once

#include <stdint.h>

#include "restore/daemon/firmware/firmware_update.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The three requirement queries, which plug-ins make, are declared in restore/plugin_host.h.

bool tolvar_baseband_verify_sealed_manifest(YkDictionaryRef options,
                                            const tolvar_firmware_update_callbacks_t* callbacks,
                                            void* context, YkErrorRef* error);
YkDictionaryRef tolvar_update_copy_baseband_migration_data(YkDictionaryRef options,
                                                           YkErrorRef* error);
bool tolvar_update_restore_baseband_migration_data(YkDictionaryRef migration_data,
                                                   YkDictionaryRef options, YkErrorRef* error);
// The chip serial number the baseband reported (asked once per process), or NULL.
YkDataRef tolvar_baseband_copy_snum(void);

#ifdef __cplusplus
}
#endif

namespace tolvar {
// Forgets the once-per-process answers (tests only).
void ResetBasebandQueriesForTest();
}  // namespace tolvar
