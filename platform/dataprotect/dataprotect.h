// The data-protection version of a volume (the file control that asks a file system, through
// one of its open files, which protection level it runs).
//
// Linux has no such query, so the simulated device answers it from a setting of the device
// directory: "/preferences.plist", domain "com.orvane.dataprotection", key = the device path
// of a directory (normally a volume's mount point, "/mnt1"), value = the level (integer).
// The file's device path is found from the descriptor; the setting of its nearest
// enclosing directory that has one answers ("/mnt1/private/var/x" asks "/mnt1/private/var",
// "/mnt1/private", "/mnt1", then "/"). No setting, an unreadable file or a descriptor that
// names nothing gives -1: the level is unknown.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_DATAPROTECT_DOMAIN "com.orvane.dataprotection"

int orv_fs_protection_level(int fd);

#ifdef __cplusplus
}
#endif
