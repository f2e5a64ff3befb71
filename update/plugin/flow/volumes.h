// The volume routines of the update flow: unmounting, checking and mounting the volumes of
// the mount table (system at "/mnt1", data at "/mnt1/private/var", baseband data at
// "/mnt1/private/var/wireless/baseband_data") and the update partition at "/mnt2".
//
// A row whose device node buffer is empty is skipped by every routine. The checker is
// "velkverify -fdn" on a container (`suvel_using_VELK`: checked, never repaired) and
// "plusverify -fdy" otherwise (HFS Plus volumes are repaired). Mounts run
// "/sbin/mount -t velk|hfs DEVICE DIR" through the daemon's command runner. An unmount that
// finds nothing mounted (22 or 2) counts as success; any other failure also runs the system
// volume's "/mnt1/usr/sbin/lsof", so that the processes holding it appear in the log. Error slots
// receive new objects that replace (and release) what the slot held, chaining it as the underlying
// error.
//
// The routines run on the handler's thread only.
#pragma once

#include <stddef.h>

#include "platform/plist/yk.h"

namespace suvel {

// One row of the mount table.
struct FilesystemRow {
  char* device;  // a device node buffer of the run state (32 bytes)
  const char* mount_point;
  const char* reformat_name;  // the volume name of a row that may be formatted, or NULL
  bool journaled;             // formatter flags of that row
  bool p_flag;
};

// The mount table, in the order system, data, baseband data.
const FilesystemRow* Filesystems(size_t* count);

constexpr const char kUpdateMountPoint[] = "/mnt2";
constexpr const char kSystemMountPoint[] = "/mnt1";

// 0, or the error number of the unmount.
int unmount_filesystem(const char* mount_point);
// The rows in reverse order; 0 or the first error number. The update partition is not
// among them.
int unmount_all_filesystems();
// The update device first, then each row; 0 or the first non-zero checker status (error
// 1070 then goes into the slot when one is given).
int fsck_all_filesystems(YkErrorRef* slot);
// The rows in table order; the baseband data row is formatted once when it will not mount
// and `reformat_allowed`; 0 or the first mount or format failure.
int mount_all_filesystems_with_error(bool reformat_allowed, YkErrorRef* slot);
// 0, the mount command's exit status, or the errno of the mount point's creation (a POSIX
// error then goes to *error when given).
int _mount_filesystem_with_error(const char* device, const char* mount_point, YkErrorRef* error);
// Whether mount_point is mounted from exactly `device` ("/dev/NAME").
bool _filesystem_is_mounted(const char* device, const char* mount_point);

// The argument vector of the checker for a device (the strings live as long as `device`).
struct CheckerCommand {
  const char* argv[4];
};
CheckerCommand ChooseChecker(const char* device);

}  // namespace suvel
