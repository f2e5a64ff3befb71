// Storage media and mounting.
//
// The probe finds the internal storage through the device registry (the service whose BSD
// name is "disk0") and classifies what lies below it into a process-wide table of device
// nodes: storage media, container, system, data, update, baseband data and logs. Partition
// names depend on the partitioning scheme met during the walk (GPT and a container use
// "System", "Data", "Update", "Baseband Data", "Logs"; MBR "Untitled 1" to "3"), and each
// slot takes the node of the leaf media below the named one. Every probe clears the table
// first; a failed probe keeps what it found so far. The table is not locked: probes run one
// at a time.
//
// Checking and mounting run the file-system tools: the container tools when the probe found
// a container (velkverify -fdn, velkattach), else the HFS Plus tools (plusverify -fdy,
// plusattach). Tool failures become error code 7 in "TolvarErrorDomain"; registry failures
// Mach-domain errors. Error outs receive new objects the caller owns.
//
// The waits for the NAND service, its readiness, "/dev/disk0" and `wait_for_device` are
// bounded by the device-wait limit: ORVANE_DEVICE_WAIT_LIMIT seconds of device time (default
// 600), after which they fail through their error paths, so that no caller (the monitor's
// last sync above all) can hang instead of rebooting.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The device-node getters of the container, system, data, update and baseband data slots,
// the probe, the wait for the internal media, the mount without a check and the unmount, which
// plug-ins call, are declared in restore/plugin_host.h.

bool tolvar_get_storage_media_device_node(char* buffer, size_t size);
bool tolvar_get_log_partition_device_node(char* buffer, size_t size);
bool tolvar_device_is_formatted_for_Vomo(void);
bool tolvar_device_is_formatted_for_velk(void);

bool tolvar_nand_requires_partitioning(int use_cache);

int tolvar_fsck_filesystem_err(const char* device, YkErrorRef* error);
int tolvar_mount_filesystem_opt_err(const char* device, const char* mount_point, bool read_only,
                                    YkErrorRef* error);
int tolvar_mount_filesystem_opt(const char* device, const char* mount_point, bool read_only);
int tolvar_mount_filesystem(const char* device, const char* mount_point);
int tolvar_change_filesystem_permissions_opt_err(const char* device, const char* mount_point,
                                                 bool read_only, YkErrorRef* error);
int tolvar_unmount_all_filesystems(void);
int tolvar_convert_hfs_to_velk(const char* device, int fixed_volume_slice,
                               const char* mount_directory, int conversion_flag,
                               int statistics_flag);
bool wait_for_device(const char* path, YkErrorRef* error);

#ifdef __cplusplus
}

namespace tolvar {

// Program paths of the tools the storage services run (those plug-ins run too, kVelkVerify,
// kVelkMigrate, kPlusVerify, kPlusMake and kMountTool, are in restore/plugin_host.h).
constexpr const char kVelkAttach[] = "/System/Library/Filesystems/velk.fs/velkattach";
constexpr const char kPlusAttach[] = "/sbin/plusattach";
// Entries of the device-node table hold 32 bytes.
constexpr size_t kDeviceNodeSize = 32;
// Poll interval of the device waits, device time.
constexpr int64_t kDevicePollMs = 3000;
constexpr int64_t kDefaultDeviceWaitLimitS = 600;

// The device-wait limit in device milliseconds (ORVANE_DEVICE_WAIT_LIMIT, seconds).
int64_t DeviceWaitLimitMs();
// Forgets the cached answer of tolvar_nand_requires_partitioning (tests).
void ResetNandPartitioningCacheForTest();

}  // namespace tolvar
#endif
