/*
 * Appends a notification as one line of JSON to a log file in the device directory, creating
 * missing parent directories first.
 */
#include "platform/report/notify.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"
#include "platform/report/json.h"

namespace orv::report {

bool post_notification(const char* name, const Value& user_info) {
  std::string host = orv::path(kNotificationLog);
  // Starts at 1 to skip the leading slash. Results are ignored, since an existing directory is
  // normal and a missing one makes open() fail below.
  for (size_t pos = 1; (pos = host.find('/', pos)) != std::string::npos; ++pos)
    mkdir(host.substr(0, pos).c_str(), 0755);
  Dict d;
  d.set("name", Value(name ? name : ""));
  d.set("time", Value(static_cast<long long>(time(nullptr))));
  d.set("userInfo", user_info);
  std::string line = to_json(Value(d)) + "\n";
  int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

}  // namespace orv::report
