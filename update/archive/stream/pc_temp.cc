/*
 * Makes, recognises and clears temporary names. The three functions share one format, so the
 * digits printed by pc_temp_name must stay in step with kTempDigits and the check in
 * pc_is_temp_of, or leftovers would no longer be found.
 */
#include "update/archive/stream/pc_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>

namespace {

constexpr size_t kTempDigits = 12;

}  // namespace

std::string pc_temp_name(const char* name) {
  // The serial keeps two threads of one process apart even when the random source repeats.
  static std::atomic<uint32_t> serial{0};
  std::random_device rd;
  char tail[32];
  // Eight digits and four make kTempDigits; for "db" the result looks like ".db.0123456789ab".
  snprintf(tail, sizeof tail, ".%08x%04x", static_cast<unsigned>(rd()),
           static_cast<unsigned>((rd() ^ serial.fetch_add(1)) & 0xffff));
  return std::string(".") + name + tail;
}

bool pc_is_temp_of(const std::string& candidate, const char* name) {
  const std::string prefix = std::string(".") + name + ".";
  if (candidate.size() != prefix.size() + kTempDigits ||
      candidate.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < candidate.size(); i++) {
    const char c = candidate[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string> pc_remove_stale_temps(int dirfd, const char* name) {
  std::vector<std::string> removed;
  // A descriptor of its own, because closedir closes it while dirfd stays the caller's.
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return removed;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return removed;
  }
  // Names are gathered first so that the directory does not change while it is being read.
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(d)) {
    if (pc_is_temp_of(e->d_name, name)) stale.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : stale) {
    struct stat st;
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        unlinkat(dirfd, n.c_str(), 0) == 0)
      removed.push_back(n);
  }
  return removed;
}
