// Device services: hardware-presence tests, acting on devices, and small file helpers that
// the daemon's own code and its plug-ins use.
//
// The registry waits are in service_wait.h. Every function here follows the restore log's
// conventions ("entering %s\n" where noted); error outs receive new error objects in
// "TolvarErrorDomain" (or the POSIX domain, with ORV_E* numbers) that the caller owns.
//
// The button wait reads the device's HID event stream (platform/system/hid_events.h) and
// returns on a press (non-zero value) of the wanted usage on the consumer page (12); it waits
// without limit, as its callers expect.
//
// Snapshot deletion lists the volume's snapshots again after each batch, until none is left
// or kMaxSnapshotRounds batches have been deleted; a batch that deletes nothing ends it with
// an error rather than looping.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The media-key roll, the NAND write enable, the panic-log dump and the reprobe, which plug-ins
// call, are declared in restore/plugin_host.h.

extern YkStringRef previous_os_build_version;

bool tolvar_device_has_baseband(void);
bool tolvar_device_has_sweepa(void);
bool tolvar_device_has_brenn(void);
YkTypeRef copy_property_from_registry_defaults(YkStringRef key);
bool device_supports_effaceable_storage(void);
int tolvar_raw_device_for_block_device(const char* block_device, char* buffer, size_t size);

int tolvar_clear_VomoKey_effaceable_storage(uint64_t key_selector);
// The Vomo library's key roll (medium node, partition node, the partition's 16 UUID bytes).
int rollMediaKey(const char* medium, const char* partition, const uint8_t* uuid);
int tolvar_clear_ap_nonce(YkErrorRef* error);
void tolvar_wait_for_button(int64_t usage);
void tolvar_wait_for_power_button(void);
void tolvar_wait_for_home_button(void);
bool tolvar_read_previous_os_build_version(const char* system_mount_point);
YkDictionaryRef create_dictionary_from_plist(const char* path, YkErrorRef* error);
int tolvar_create_directory(const char* path, mode_t mode, uid_t owner, gid_t group);
int tolvar_write_data_to_file(YkDataRef data, const char* path);
// Deletes every snapshot of the volume mounted at volume_path: 0 when none is left, 1 when
// the volume cannot be opened or listed (or snapshots are left), an entry's attribute error
// or the deletion's error number otherwise.
int tolvar_delete_all_vaultra_snapshots(const char* volume_path);
enum { kMaxSnapshotRounds = 4096 };
// Waits for the host's USB connection to go away. Without `wait` it only reads `fd` in
// 4096-byte pieces until it ends; with it, it waits (without limit) for the USB multiplexer
// service, takes a "speed" of 0 as already gone, and otherwise runs the notification port in
// one-second slices until the service posts message 0xE3FF8201 with argument 0.
void tolvar_wait_for_usb_mux_disconnect(int fd, bool wait);

#ifdef __cplusplus
}
#endif
