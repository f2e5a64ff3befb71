// The partition library ("libpartition") of the update plug-in: the device's internal
// storage, "disk0", either managed by the Vomo volume manager (a GUID partition table on
// "/dev/rdisk0s1" with the partitions "System", "Data", "Baseband Data" and "Update") or
// holding a Velk container whose volumes take those roles.
//
// - Hooks: messages, command output and the command runner are installed by the embedding
//   program; without them nothing is logged and no command runs.
// - Probing and look-ups: the registry below "disk0", the Vomo view, and the maps between
//   mount points, device names and volume UUIDs.
// - Volumes: formatting, mounting, journaling, deletion of container volumes, the conversion
//   estimate and the converter, the Vomo key locker.
// - Sizing: one entry of the Vomo map changed at a time (adjust_partition_preflight) and the
//   sequences built on it, the padding, the firmware extras and the free bytes of a volume.
//   On a Velk container the sizing operations log "media is velk formatted" and succeed.
//
// Every public operation probes the registry again before it acts. The module state is
// process-wide and unlocked: call the library from one thread at a time. Results are as each
// declaration says; every failure is logged through the message hook.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/media/vomo/vomo.h"
#include "platform/plist/yk.h"

// Exported from the plug-in, and bound to its own definitions inside it (a name the loading
// program also exports never captures the library's own calls).
#define LIBPARTITION_EXPORT __attribute__((visibility("protected")))

#ifdef __cplusplus
extern "C" {
#endif

// ---- hooks ----
typedef void (*partition_logging_function_t)(const char* format, va_list args);
typedef void (*partition_execution_logging_function_t)(const char* bytes, size_t length);
typedef void (*partition_output_function_t)(const char* bytes, size_t length, void* context);
typedef int (*partition_execution_function_t)(const char* const* argv,
                                              partition_output_function_t output, void* context);

LIBPARTITION_EXPORT void set_partition_logging_function(partition_logging_function_t fn);
LIBPARTITION_EXPORT void set_partition_execution_logging_function(
    partition_execution_logging_function_t fn);
LIBPARTITION_EXPORT void set_partition_execution_function(partition_execution_function_t fn);
// Sets whether the medium's volumes are unmounted around a change (initially true).
LIBPARTITION_EXPORT void unmount_all_partitions_when_resizing(bool flag);
LIBPARTITION_EXPORT void _partition_log(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
LIBPARTITION_EXPORT void _partition_execution_log(const char* bytes, size_t length, void* context);

// ---- probing and look-ups ----
// Rows of the partition table: the partition index used throughout the library.
enum {
  PARTITION_SYSTEM = 0,
  PARTITION_DATA = 1,
  PARTITION_BASEBAND_DATA = 2,
  PARTITION_UPDATE = 3,
  PARTITION_ROWS = 4
};
#define PARTITION_HEADER_COPY 92
#define PARTITION_ENTRIES_COPY 1024

// 1 on success, 0 on failure (buffers then partly filled).
LIBPARTITION_EXPORT int _probe_media(void);
// header: at least 92 bytes; entries: eight entries (1024 bytes); geometry may be NULL.
// 1 on success, 0 on failure.
LIBPARTITION_EXPORT int _probe_vomo_media(VomoGPTHeader* header, VomoGPTEntry* entries,
                                          VomoMediaProperties* geometry);
// "/dev/rdisk0s1" opened with flags; a character device or -1.
LIBPARTITION_EXPORT int _open_media_device(int flags);
// The row's name as UTF-16 (at most 36 units) into a zeroed 72-byte buffer; 1, or 0.
LIBPARTITION_EXPORT int get_unicode_partition_name(int row, uint16_t name[36]);
// 0 or -1.
LIBPARTITION_EXPORT int get_uuid_for_bsd_device(const char* bsd_name, char* buffer, size_t size);
// 0, or 1 after ten failed attempts a device second apart.
LIBPARTITION_EXPORT int get_bsd_device_with_uuid(const char* uuid, char* buffer, size_t size);
// 0 or 1.
LIBPARTITION_EXPORT int get_bsd_device_for_mountpoint(const char* mount_point, char* buffer,
                                                      size_t size);
// A new string (caller frees) or NULL.
LIBPARTITION_EXPORT char* mountpoint_for_uuid(const uint8_t uuid[16]);
// 0, or -1 when probing fails.
LIBPARTITION_EXPORT int list_all_partitions(void);

// One mount record per GUID-table entry (zero-filled when allocated).
typedef struct partition_device_info {
  char device[30];
  char uuid[50];
  char mount_point[1024];
  uint8_t mounted;
} partition_device_info;
// Shortest mount point first.
LIBPARTITION_EXPORT void _sort_device_info(partition_device_info* records, size_t count);

// The module's view of the state (read-only; refreshed by every probe).
LIBPARTITION_EXPORT const char* partition_device_node_path(int row);
LIBPARTITION_EXPORT const char* partition_storage_device_node_path(void);
LIBPARTITION_EXPORT const char* partition_velk_container_device_node_path(void);
LIBPARTITION_EXPORT bool partition_using_velk(void);
// The row's GUID-table index, -1 when not found.
LIBPARTITION_EXPORT int32_t partition_gpt_index(int row);

// ---- volumes ----
// The tool's exit status (0 success), -1 without a command runner.
LIBPARTITION_EXPORT int format_partition(const char* device, const char* name, int unused,
                                         int journaled, int p_flag, int container);
LIBPARTITION_EXPORT int _mount_filesystem(const char* device, const char* mount_point);
// 0 unmounted, -1 not mounted, else the error number.
LIBPARTITION_EXPORT int _unmount_filesystem(const char* mount_point);
// 0 when the journal is in the asked state (or on a container), 1 otherwise.
LIBPARTITION_EXPORT int hfs_enable_journaling(const char* mount_point, int enable);
LIBPARTITION_EXPORT int init_update_partition(const char* mount_point);
// 0 when gone or absent, 1 otherwise.
LIBPARTITION_EXPORT int delete_velk_partition(unsigned row, const char* mount_point);
// 1 with the estimate, 0 on failure (count then 0).
LIBPARTITION_EXPORT int estimate_conversion_metadata(uint64_t* bytes, int skip_system);
LIBPARTITION_EXPORT int add_metadata_extent_bytes(int fd, uint64_t offset, uint64_t length,
                                                  void* context);
// 0 or -1.
LIBPARTITION_EXPORT int convert_hfs_to_velk(const char* device, int slice, const char* mount_point,
                                            int commit, int statistics, long watchdog_seconds);
// 0, 2 not found, 6 no service, or the service's code.
LIBPARTITION_EXPORT int clear_VomoKey_effaceable_storage(uint64_t value);

// ---- sizing ----
// 0 changed (or nothing to change), 1 otherwise; with preflight only fills needed and gives 1.
LIBPARTITION_EXPORT int adjust_partition_preflight(int index, uint64_t size, uint64_t* needed,
                                                   const char* mount_point, int preflight);
LIBPARTITION_EXPORT int adjust_partition(int index, uint64_t size, uint64_t* needed,
                                         const char* mount_point);
LIBPARTITION_EXPORT int _get_partition_size(int index, uint64_t* size);
LIBPARTITION_EXPORT int resize_system_partition(uint64_t size, const char* system_mount_point,
                                                const char* data_mount_point);
LIBPARTITION_EXPORT int resize_update_partition(uint64_t size, const char* update_mount_point,
                                                const char* data_mount_point);
LIBPARTITION_EXPORT int create_update_partition_with_reserve(uint64_t reserve, uint64_t size,
                                                             const char* update_mount_point,
                                                             const char* data_mount_point);
LIBPARTITION_EXPORT int create_update_partition(uint64_t size, const char* update_mount_point,
                                                const char* data_mount_point);
LIBPARTITION_EXPORT int delete_update_partition(const char* update_mount_point);
LIBPARTITION_EXPORT int maximize_data_partition(const char* data_mount_point);
LIBPARTITION_EXPORT int hfs_resize(const char* mount_point, uint64_t size);
LIBPARTITION_EXPORT uint64_t get_system_partition_padding(YkDictionaryRef options);
LIBPARTITION_EXPORT int RCGetSystemPartitionExtrasSizeForDevice(const void* device,
                                                                YkDictionaryRef options,
                                                                uint64_t* size,
                                                                YkStringRef* description);
LIBPARTITION_EXPORT bool RCGetAvailableBytesOnMount(const char* path, uint64_t* bytes);
LIBPARTITION_EXPORT YkStringRef RCCreateSizeCalculationDescriptionString(
    uint64_t needed_mb, uint64_t system_partition_mb, uint64_t firmware_mb,
    uint64_t system_image_mb, uint64_t system_padding_mb, uint64_t cushion_mb, uint64_t required_mb,
    uint64_t available_mb, YkStringRef firmware_description);

#ifdef __cplusplus
}
#endif
