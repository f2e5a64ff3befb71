// The factory-data migration: the update's prepared Kwelm store replaces the system volume's
// factory-data directory, bound to the update's boot ticket, checked to be sealed to this
// device, with the update's trust object stored in it (platform/kwelm/kwelm.h).
//
// Paths: the store prepared by the update is "<scratch_path>temporary_kwelm_data_store/",
// its trust object "<scratch_path>/trustobject"; the factory-data directory is
// "<system root>/System/Library/Caches/com.tavix.factorydata".
//
// The replacement never leaves the system without factory data: the store is copied into
// the sibling "<dir>.suvel-new" (a stale one is removed first), the old directory is renamed
// to "<dir>.suvel-old", the copy renamed into place, and the old one removed last. A run cut
// between the two renames is mended by the next one, which puts "<dir>.suvel-old" back
// before it starts. The trust object and its digest are read before anything is touched.
//
// Errors are new objects of "ZupkitErrorDomain" carrying the context's target-update value;
// the caller releases them. Runs on the firmware task's thread, alone.
#pragma once

#include <stdbool.h>

#include "platform/plist/yk.h"
#include "update/plugin/support/update_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Installs the Kwelm log hook; true when this device has sealing-map entries.
bool kwelm_is_supported(void);
// NULL on success or when factory data is not supported; otherwise a new error.
YkErrorRef migrate_kwelm_data(suvel_update_context* ctx, const char* system_root, YkDataRef ticket);
// NULL, or a new error (code 7). *path (a malloc'd string the caller frees) and *url (a new
// reference) are set when asked for.
YkErrorRef copy_temp_data_store_path(suvel_update_context* ctx, char** path, YkURLRef* url);
void kwelm_log_handler(const char* message);

#ifdef __cplusplus
}
#endif

namespace suvel {
// Test hook: the copy of the store fails after its first file (EIO).
void FailFactoryDataCopyForTest(bool fail);
}  // namespace suvel
