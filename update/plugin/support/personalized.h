// The device's identity, the personalised bundle, the package's Info.plist and the boot
// ticket: the routines the update steps and the finishing road use.
//
// The device identity record comes from the capability answers ("UniqueChipID", "BoardId",
// "ChipID", "SigningFuse", "VessaSupported" (optional), "CertificateSecurityMode",
// "EffectiveProductionStatusAp", "EffectiveSecurityModeAp") and configures an
// authorised-install object (platform/authinstall/bundle.h, which documents the bundle).
//
// Ownership: every Create/Copy result is the caller's. Errors built here are of
// "ZupkitErrorDomain"; bundle paths end in "/". Paths are device paths. Nothing here keeps
// state between calls.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/authinstall/bundle.h"
#include "platform/plist/yk.h"
#include "update/plugin/support/update_context.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint64_t unique_chip_id;
  YkNumberRef board;
  YkNumberRef chip;
  bool production_mode;
  YkDataRef ap_nonce;  // set by callers that have one
  uint8_t supports_vessa;
  uint8_t security_mode;
  uint8_t effective_security_mode;
  uint8_t effective_production_mode;
  YkDictionaryRef baseband_updater_output;  // set by callers
  YkDataRef coprocessor_nonce;              // set by callers
  YkTypeRef digest_type;                    // set by callers
} suvel_device_identity_t;

// 1 when every answer was read; 0 otherwise, the record released and zeroed.
int _copy_device_identity(suvel_device_identity_t* record);
// Releases every object slot and zeroes the record.
void _release_device_identity(suvel_device_identity_t* record);
int configure_authinstall_object(KxAuthInstallRef object, const suvel_device_identity_t* record);

YkDictionaryRef copy_build_identity_for_variant(const char* bundle_path, YkStringRef variant,
                                                YkErrorRef* error);
// Outputs (any may be NULL): the ticket path, then the logo, restore device tree, kernel
// cache, restore kernel cache, RAM disk, Vornex, and the two OSSEL images (asked only when
// the capability "HasOSSEL" is true). NULL on success, else a new error.
YkErrorRef copy_paths_from_personalized_bundle(const char* bundle_path, YkStringRef variant,
                                               YkStringRef* ticket_path, YkStringRef* logo,
                                               YkStringRef* restore_device_tree,
                                               YkStringRef* mirovex, YkStringRef* restore_mirovex,
                                               YkStringRef* restore_ram_disk, YkStringRef* vornex,
                                               YkStringRef* ossel_restore_os,
                                               YkStringRef* ossel_os);
YkDataRef copy_data_object_property(YkDataRef ticket, uint64_t object_tag, uint64_t property_tag);

// Info.plist of the directory (ending in "/"), with the combo-base entry named by
// "pre.build" merged in. Immutable, or NULL.
YkDictionaryRef load_and_postprocess_info_plist(const char* directory);
// Dictionary applier: adds ".%s/%@" of "/usr/standalone/update" and the value to the set.
void map_prepared_path(const void* key, const void* value, void* prepared_set);
// The ticket callback handed to the daemon: the bundle's ticket, or NULL.
YkDataRef copy_ticket(void* context);

// The largest fstab kept in memory (1 MiB).
#define SUVEL_MAX_FSTAB (1024 * 1024)

#ifdef __cplusplus
}
#endif
