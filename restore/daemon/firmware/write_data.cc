// write_data_to_fd: the data goes out through one page-aligned, zeroed buffer of one block.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/firmware/vorn.h"

namespace {

constexpr const char kFunc[] = "write_data_to_fd";

// The format must take two strings in this order: the function name, then the text for err.
void posix_error(YkErrorRef* error, int err, const char* format) {
  tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr, format, kFunc,
                                 orv_strerror(err));
}

// Writes all n bytes, going on after short writes and interruptions; 0 or the error.
int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return orv_errno();
    }
    // A write that takes nothing while bytes remain makes no progress, so it ends as an I/O error
    // instead of looping for ever.
    if (w == 0) return ORV_EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

// Writes from the descriptor's current offset and leaves it open. A failure part way does not undo
// the blocks already written. Empty data still passes the checks and gets its buffer, then returns
// true without a write.
extern "C" bool write_data_to_fd(int fd, YkDataRef data, YkErrorRef* error, size_t block_size) {
  if (fd == -1) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Bad parameter: fd == -1", kFunc);
    return false;
  }
  if (data == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: Bad parameter: data == NULL", kFunc);
    return false;
  }
  // Zero means the caller has no preference, so the block size comes from the file itself, or is
  // 4096 if fstat reports none.
  if (block_size == 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      posix_error(error, orv_errno(), "%s: Error calling fstat() on fd: err='%s'");
      return false;
    }
    block_size = st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : 4096;
  }
  const uint8_t* bytes = YkDataGetBytePtr(data);
  size_t length = static_cast<size_t>(YkDataGetLength(data));
  tolvar_log_msg("%s: length=%ld, preferred_block_size=%lu\n", kFunc, static_cast<long>(length),
                 static_cast<unsigned long>(block_size));
  long page = sysconf(_SC_PAGESIZE);
  void* buffer = nullptr;
  if (posix_memalign(&buffer, page > 0 ? static_cast<size_t>(page) : 4096, block_size) != 0) {
    posix_error(error, ORV_ENOMEM, "%s: Error writing to fd: err='%s'");
    return false;
  }
  memset(buffer, 0, block_size);
  bool ok = true;
  for (size_t done = 0; done < length;) {
    // The last chunk goes out at its own length, so the output is not padded to a whole block:
    // 10000 bytes in blocks of 4096 leave as 4096, 4096 and 1808.
    size_t chunk = length - done < block_size ? length - done : block_size;
    memcpy(buffer, bytes + done, chunk);
    int err = write_all(fd, static_cast<const uint8_t*>(buffer), chunk);
    if (err != 0) {
      posix_error(error, err, "%s: Error writing to fd: err='%s'");
      ok = false;
      break;
    }
    done += chunk;
  }
  free(buffer);
  return ok;
}
