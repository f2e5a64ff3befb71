// Unmounting, checking and mounting the volumes of the mount table and the update partition.
#include "update/plugin/flow/volumes.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

namespace {

// Lists the open files after an unmount that failed; it lives on the system volume.
constexpr const char kOpenFileLister[] = "/mnt1/usr/sbin/lsof";
constexpr mode_t kMountPointMode = 0700;
// "/dev/" and a device name of at most 26 characters.
constexpr size_t kDevicePathBuffer = 32;
constexpr const char kDevPrefix[] = "/dev/";

// Replaces what the slot holds by `e` (which chained it as its underlying error).
void PutInSlot(YkErrorRef* slot, YkErrorRef e) {
  if (slot == nullptr) {
    if (e != nullptr) YkRelease(e);
    return;
  }
  if (*slot != nullptr) YkRelease(*slot);
  *slot = e;
}

// Changes the working directory to the device's root, so that no unmount is held up by it.
int ChdirToRoot() {
  if (chdir(orv::path("/").c_str()) == 0) return 0;
  int err = orv_errno();
  logfunction(nullptr, 0, "Failed to chdir to %s when unmounting file systems, errno:%d\n", "/",
              err);
  return err;
}

// A failed check: error 1070 over the slot's error, into the slot.
void StoreCheckError(YkErrorRef* slot, int status, const char* device) {
  if (slot == nullptr) return;
  PutInSlot(slot, _create_error_internal(kYkErrorDomainZupkit, 1070, *slot, nullptr,
                                         "fsck returned an error %d for %s\n", status, device));
}

}  // namespace

const FilesystemRow* Filesystems(size_t* count) {
  static const FilesystemRow rows[] = {
      {system_device_node_path, "/mnt1", nullptr, false, false},
      {data_device_node_path, "/mnt1/private/var", nullptr, false, false},
      // BASEBAND_REFORMAT_INFO: "Baseband Data", spare, journaled and "-P" all 0.
      {baseband_data_device_node_path, "/mnt1/private/var/wireless/baseband_data", "Baseband Data",
       false, false},
  };
  *count = sizeof rows / sizeof rows[0];
  return rows;
}

CheckerCommand ChooseChecker(const char* device) {
  if (suvel_using_VELK) return CheckerCommand{{tolvar::kVelkVerify, "-fdn", device, nullptr}};
  return CheckerCommand{{tolvar::kPlusVerify, "-fdy", device, nullptr}};
}

bool _filesystem_is_mounted(const char* device, const char* mount_point) {
  char buffer[kDevicePathBuffer] = {};
  memcpy(buffer, kDevPrefix, sizeof kDevPrefix - 1);
  const size_t prefix = sizeof kDevPrefix - 1;
  if (get_bsd_device_for_mountpoint(mount_point, buffer + prefix, sizeof buffer - prefix - 1) != 0)
    return false;
  return device != nullptr && strcmp(buffer, device) == 0;
}

int _mount_filesystem_with_error(const char* device, const char* mount_point, YkErrorRef* error) {
  const char* argv[] = {tolvar::kMountTool, "-t",   suvel_using_VELK ? "velk" : "hfs", device,
                        mount_point,        nullptr};
  if (mkdir(orv::path(mount_point).c_str(), kMountPointMode) != 0) {
    int err = orv_errno();
    if (err != ORV_EEXIST) {
      if (error != nullptr) {
        YkErrorRef e =
            _create_error_internal(kYkErrorDomainPOSIX, err, nullptr, nullptr,
                                   "mkdir(%s) failed:%d - %s", mount_point, err, orv_strerror(err));
        if (*error != nullptr) YkRelease(*error);
        *error = e;
      }
      return err;
    }
  }
  return tolvar_execute_command(argv);
}

int unmount_filesystem(const char* mount_point) {
  int err = ChdirToRoot();
  if (err != 0) return err;
  int rc = tolvar_unmount_filesystem(mount_point);
  if (rc == 0) return 0;
  if (rc == ORV_EINVAL || rc == ORV_ENOENT) {
    suvel_log_msg("%s(%d): no filesystem mounted at '%s'", __func__, __LINE__, mount_point);
    return 0;
  }
  suvel_log_msg("%s(%d): unable to unmount partition at '%s' (%d): %s\n", __func__, __LINE__,
                mount_point, rc, orv_strerror(rc));
  // The processes that keep it busy, in the log (the listing's exit status does not matter).
  const char* lsof[] = {kOpenFileLister, nullptr};
  tolvar_execute_command(lsof);
  return rc;
}

int unmount_all_filesystems() {
  int err = ChdirToRoot();
  if (err != 0) return err;
  size_t n;
  const FilesystemRow* rows = Filesystems(&n);
  for (size_t i = n; i-- > 0;) {
    if (rows[i].device[0] == '\0') continue;
    int rc = unmount_filesystem(rows[i].mount_point);
    if (rc != 0) {
      suvel_log_msg("%s(%d): unable to unmount partition at '%s' (%d): %s\n", __func__, __LINE__,
                    rows[i].mount_point, rc, orv_strerror(rc));
      return rc;
    }
  }
  return 0;
}

int fsck_all_filesystems(YkErrorRef* slot) {
  tolvar_get_baseband_data_partition_device_node(baseband_data_device_node_path, kDeviceNodeBuffer);
  if (update_device_node_path[0] == '\0') {
    suvel_log_msg("%s(%d): %s : update_device_node_path is NULL, not running fsck on it\n",
                  __func__, __LINE__, __func__);
  } else if (suvel_using_VELK &&
             _filesystem_is_mounted(update_device_node_path, kUpdateMountPoint)) {
    suvel_log_msg("%s(%d): %s : Update partition is already mounted at %s, skipping ALL fsck\n",
                  __func__, __LINE__, __func__, kUpdateMountPoint);
    return 0;
  } else {
    CheckerCommand c = ChooseChecker(update_device_node_path);
    int status = tolvar_execute_command(c.argv);
    if (status != 0) {
      StoreCheckError(slot, status, update_device_node_path);
      return status;
    }
  }
  size_t n;
  const FilesystemRow* rows = Filesystems(&n);
  if (suvel_using_VELK) {
    // A mounted volume of the container leaves the container unchecked: velkverify would
    // find it in use.
    for (size_t i = 0; i < n; i++) {
      if (rows[i].device[0] == '\0') continue;
      if (_filesystem_is_mounted(rows[i].device, rows[i].mount_point)) {
        suvel_log_msg("%s(%d): %s : %s is already mounted at %s, skipping ALL fsck\n", __func__,
                      __LINE__, __func__, rows[i].device, rows[i].mount_point);
        return 0;
      }
    }
  }
  for (size_t i = 0; i < n; i++) {
    if (rows[i].device[0] == '\0') continue;
    CheckerCommand c = ChooseChecker(rows[i].device);
    int status = tolvar_execute_command(c.argv);
    if (status != 0) {
      StoreCheckError(slot, status, rows[i].device);
      return status;
    }
  }
  return 0;
}

int mount_all_filesystems_with_error(bool reformat_allowed, YkErrorRef* slot) {
  size_t n;
  const FilesystemRow* rows = Filesystems(&n);
  for (size_t i = 0; i < n; i++) {
    const FilesystemRow& r = rows[i];
    if (r.device[0] == '\0') continue;
    if (_filesystem_is_mounted(r.device, r.mount_point)) {
      suvel_log_msg("%s(%d): %s is already mounted at %s\n", __func__, __LINE__, r.device,
                    r.mount_point);
      continue;
    }
    int rc = _mount_filesystem_with_error(r.device, r.mount_point, slot);
    if (rc != 0 && reformat_allowed && r.reformat_name != nullptr) {
      int f = format_partition(r.device, r.reformat_name, 0, r.journaled ? 1 : 0, r.p_flag ? 1 : 0,
                               suvel_using_VELK ? 1 : 0);
      if (f != 0) {
        if (slot != nullptr)
          PutInSlot(slot, _create_error_internal(kYkErrorDomainZupkit, 1059, *slot, nullptr,
                                                 "newfs %s failed. error %d", r.device, f));
        return f;
      }
      suvel_log_msg("%s(%d): re-trying mount of %s after newfs\n", __func__, __LINE__, r.device);
      rc = _mount_filesystem_with_error(r.device, r.mount_point, slot);
    }
    if (rc != 0) {
      suvel_log_msg("%s(%d): unable to mount device %s\n", __func__, __LINE__, r.device);
      return rc;
    }
  }
  return 0;
}

}  // namespace suvel
