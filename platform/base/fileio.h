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

namespace fileio_detail {
// The loop both transfers share: call(p, n, off) until len bytes are done.
template <typename Byte, typename Call>
int transfer_full(Call call, Byte* p, size_t len, uint64_t off, int short_error) {
  while (len > 0) {
    const ssize_t n = call(p, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return orv_errno();
    if (n == 0) return short_error;
    p += n;
    off += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return ORV_OK;
}
}  // namespace fileio_detail

inline int pread_full(int fd, void* buf, size_t len, uint64_t off, int short_error = ORV_EIO) {
  return fileio_detail::transfer_full(
      [fd](uint8_t* p, size_t n, uint64_t at) { return pread(fd, p, n, static_cast<off_t>(at)); },
      static_cast<uint8_t*>(buf), len, off, short_error);
}

inline int pwrite_full(int fd, const void* buf, size_t len, uint64_t off,
                       int short_error = ORV_EIO) {
  return fileio_detail::transfer_full(
      [fd](const uint8_t* p, size_t n, uint64_t at) {
        return pwrite(fd, p, n, static_cast<off_t>(at));
      },
      static_cast<const uint8_t*>(buf), len, off, short_error);
}

}  // namespace orv
