// Extended attributes and device numbers as archives carry them.
//
// Attributes: an archive names an attribute without a namespace ("com.example.tag"); on
// Linux it lives in the "user." namespace ("user.com.example.tag"). The calls here add and
// strip that prefix, list only "user." attributes, and hide the attribute that holds the
// file flags (platform/fileflags), which archives carry in a field of their own. All calls
// work on a descriptor or never follow a final symbolic link; Linux keeps no user
// attributes on links, FIFOs or devices, so callers skip those (listing one gives nothing).
// Results: sizes or 0, -1 with errno set as by the Linux calls.
//
// Device numbers: archives store a block or character device as major << 24 | minor
// (24 bits of minor); orv_dev_from_archive and orv_dev_to_archive convert to and from the
// host's dev_t (makedev/major/minor).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Names of the archive-visible attributes of `path` (the link itself when it is one),
// NUL-separated, into buf; returns the bytes used (0 for none). With size 0, the bytes needed.
ssize_t orv_xattr_list(const char* path, char* buf, size_t size);
// The same for an open file or directory.
ssize_t orv_xattr_flist(int fd, char* buf, size_t size);
// Value of attribute `name` (archive form) of `path` (never through a link).
ssize_t orv_xattr_get(const char* path, const char* name, void* buf, size_t size);
// Sets attribute `name` (archive form) on an open file or directory.
int orv_xattr_fset(int fd, const char* name, const void* value, size_t size);
ssize_t orv_xattr_fget(int fd, const char* name, void* buf, size_t size);

dev_t orv_dev_from_archive(uint32_t dev);
uint32_t orv_dev_to_archive(dev_t dev);

#ifdef __cplusplus
}
#endif
