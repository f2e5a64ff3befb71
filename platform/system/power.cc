#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/system/system.h"

extern "C" int orv_power_request(const char* request, const char* const* args, int nargs) {
  if (!request || !*request) return ORV_EINVAL;
  std::string line = request;
  for (int i = 0; args && i < nargs; i++)
    if (args[i]) line += std::string(" ") + args[i];
  line += "\n";
  int fd = orv_open("/power-requests.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return orv_errno();
  flock(fd, LOCK_EX);
  size_t off = 0;
  int err = ORV_OK;
  while (off < line.size()) {
    ssize_t n = write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? orv_errno() : ORV_EIO;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (err == ORV_OK && fsync(fd) != 0) err = orv_errno();
  close(fd);
  return err;
}
