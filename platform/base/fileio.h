// Whole transfers at an offset of a file descriptor.
//
// pread_full and pwrite_full transfer all len bytes at offset off, again after a short
// transfer or an interrupted call. They return ORV_OK, the system's error number of a failed
// call, or short_error when the file ends first (a read) or a write makes no progress.
// Defined here, inline: plug-ins use them without binding them from their host program.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/base/errors.h"

namespace orv {

inline int pread_full(int fd, void* buf, size_t len, uint64_t off, int short_error = ORV_EIO) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = pread(fd, p, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return orv_errno();
    if (n == 0) return short_error;
    p += n;
    off += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return ORV_OK;
}

inline int pwrite_full(int fd, const void* buf, size_t len, uint64_t off,
                       int short_error = ORV_EIO) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = pwrite(fd, p, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return orv_errno();
    if (n == 0) return short_error;
    p += n;
    off += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return ORV_OK;
}

}  // namespace orv
