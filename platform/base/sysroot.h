// The simulated device directory.
//
// When the environment variable ORVANE_ROOT names a directory, that directory stands for
// the device's root file system, entered like a chroot: every absolute path a program of
// the system opens, creates, lists or executes ("/mnt1", "/dev/disk0s1s1",
// "/var/log/velkverify.log", absolute paths from a command line) goes through
// orv_path() and lands inside it. The path is normalised lexically first ("." and ".."
// are folded, repeated slashes collapsed), and ".." never climbs above the root, so no
// input can name a file outside the directory. Symbolic links inside the directory are
// followed by the kernel as usual: the device directory's dev/ entries may point at host
// loop devices on purpose.
//
// Without ORVANE_ROOT, and for relative paths, the path is returned unchanged.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
#include <string>
#include <string_view>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The device directory, or NULL when ORVANE_ROOT is unset or empty. Read at each call.
const char* orv_sysroot(void);

// Writes the host path of `path` into out (capacity outlen, NUL-terminated). Returns 0,
// ORV_EINVAL for a NULL argument, or ORV_ENAMETOOLONG when the result does not fit (out
// is then the empty string, never a truncated path).
int orv_path_buf(const char* path, char* out, size_t outlen);

// open(2), fopen(3) and access(2) on the host path of `path`. On failure errno is the
// Linux errno (translate with orv_errno()).
int orv_open(const char* path, int flags, ...);
FILE* orv_fopen(const char* path, const char* mode);

// Whether what `fd` (or the node at `path`) refers to can be read but not written: a block
// device marked read-only (a loop device attached with -r), or a file this process may not
// write. 0 for a writable one and for anything that cannot be opened or asked.
int orv_fd_read_only(int fd);
int orv_node_read_only(const char* path);

#ifdef __cplusplus
}

namespace orv {

// The host path of `path`, as orv_path_buf() makes it.
std::string path(std::string_view path);

}  // namespace orv
#endif
