// Copying one file with its metadata, as the update flow keeps files it must put back
// (the system's fstab, the factory data).
//
// orv_copyfile copies the regular file at `from` (a symbolic link there is followed) to
// `to`, keeping what the flags ask for:
//   ORV_COPYFILE_DATA   the bytes
//   ORV_COPYFILE_STAT   owner and group, the permission bits (with set-id and sticky bits),
//                       and the access and modification times to the nanosecond
//   ORV_COPYFILE_XATTR  every extended attribute the source lists, in every namespace
//                       (the file-flags word of platform/fileflags among them)
//   ORV_COPYFILE_ALL    all three
// The copy is written under a temporary name beside `to`, flushed to disk, and renamed over
// `to` only when every part succeeded, so `to` is either left as it was or is the whole
// copy; the temporary file never outlives a failed call. An existing `to` that is a
// directory is refused. Paths are device paths (resolved inside ORVANE_ROOT).
// Result: 0, or -1 with errno set (the Linux errno of the failed call; EINVAL for a source
// that is not a regular file, EISDIR for a directory at `to`). Thread-safe.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ORV_COPYFILE_DATA = 1u << 0,
  ORV_COPYFILE_STAT = 1u << 1,
  ORV_COPYFILE_XATTR = 1u << 2,
  ORV_COPYFILE_ALL = ORV_COPYFILE_DATA | ORV_COPYFILE_STAT | ORV_COPYFILE_XATTR,
};

int orv_copyfile(const char* from, const char* to, uint32_t flags);

#ifdef __cplusplus
}
#endif
