// File attributes that Linux lacks: per-file flags, static content and data-protection class.
//
// Flags: every file may carry a 32-bit word of flags (the BSD st_flags/chflags word: 0x20
// marks a file whose data the file system stores compressed, ...). The word is kept in the
// extended attribute ORV_FILEFLAGS_XATTR of the file, as 4 bytes in little-endian order; a
// file without the attribute has the flags 0, and setting 0 removes the attribute. The
// calls never follow symbolic links: a link has its own flags, always 0, and setting
// non-zero flags on one fails with ENOTSUP (Linux keeps no user attributes on links).
// Absolute paths are resolved inside the device directory (platform/base/sysroot.h).
// Results follow the BSD calls: 0, or -1 with errno set (ENOENT, EACCES, ENOTSUP when the
// file system keeps no extended attributes, EIO for a malformed stored word).
//
// Static content and protection class are answers of the device's file system that have
// no meaning here: the calls check their descriptor and succeed without effect.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_FILEFLAGS_XATTR "user.orvane.flags"

enum {
  ORV_UF_NODUMP = 0x00000001,
  ORV_UF_IMMUTABLE = 0x00000002,
  ORV_UF_APPEND = 0x00000004,
  ORV_UF_OPAQUE = 0x00000008,
  ORV_UF_COMPRESSED = 0x00000020,
  ORV_UF_TRACKED = 0x00000040,
  ORV_UF_HIDDEN = 0x00008000,
  ORV_SF_ARCHIVED = 0x00010000,
  ORV_SF_IMMUTABLE = 0x00020000,
  ORV_SF_APPEND = 0x00040000,
  ORV_SF_RESTRICTED = 0x00080000,
  ORV_SF_NOUNLINK = 0x00100000,
};

// The flags of the file at `path` (the link itself for a symbolic link) or of descriptor fd.
int orv_getflags(const char* path, uint32_t* flags);
int orv_fgetflags(int fd, uint32_t* flags);
// Replaces the flags of the file at `path` (never through a link) or of descriptor fd.
int orv_chflags(const char* path, uint32_t flags);
int orv_fchflags(int fd, uint32_t flags);

// Marks an open file as static content (on = 1) or not: 0, or -1 with EBADF.
int orv_set_static_content(int fd, int on);
// Sets the data-protection class of an open file: 0, or -1 with EBADF.
int orv_set_protection_class(int fd, int protection_class);
// open(2) with a data-protection class (ignored) on the device path `path`.
int orv_open_dprotected(const char* path, int flags, int protection_class, mode_t mode);

#ifdef __cplusplus
}
#endif
