#include "platform/system/hid_events.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"

namespace {
constexpr size_t kMaxEventLine = 255;
}  // namespace

extern "C" int orv_hid_events_open(void) {
  std::string p = orv::path(ORV_HID_EVENTS_PATH);
  std::string dir = p.substr(0, p.rfind('/'));
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
  if (mkfifo(p.c_str(), 0666) != 0 && errno != EEXIST) return -1;
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return -1;
  if (!S_ISFIFO(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // Read-write, so that the reader holds a writer itself and never reads an end of file.
  return open(p.c_str(), O_RDWR | O_CLOEXEC);
}

extern "C" int orv_hid_events_next(int fd, orv_hid_event* event) {
  std::string line;
  bool too_long = false;
  while (true) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (c != '\n') {
      if (line.size() < kMaxEventLine)
        line.push_back(c);
      else
        too_long = true;
      continue;
    }
    long long t = 0, page = 0, usage = 0, value = 0;
    int used = 0;
    if (!too_long &&
        sscanf(line.c_str(), "%lld %lld %lld %lld %n", &t, &page, &usage, &value, &used) == 4 &&
        static_cast<size_t>(used) == line.size() && t >= INT32_MIN && t <= INT32_MAX) {
      event->type = static_cast<int32_t>(t);
      event->usage_page = page;
      event->usage = usage;
      event->value = value;
      return 0;
    }
    line.clear();
    too_long = false;
  }
}
