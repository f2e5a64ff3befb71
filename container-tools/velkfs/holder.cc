/*
 * Turns a device path into its container, the volume slot in it and the file that container is
 * locked on, then takes or queries locks on that file. Two kinds of lock share the file: an
 * exclusive flock for the whole container, and one-byte fcntl locks whose offset is the volume
 * slot. When the flock is refused, the mount table is searched for a mount whose source leads to
 * the same lock file.
 */
#include "container-tools/velkfs/holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"

// Parses from the end: in "/dev/disk7s1s4" the last digits give slot 3, and the base
// "/dev/disk7s1" is accepted as a partition of "/dev/disk7". The outputs are written only on
// success.
bool velkfs_split_volume(const std::string& dev, std::string* container, uint32_t* slot) {
  size_t k = dev.size();
  while (k > 0 && dev[k - 1] >= '0' && dev[k - 1] <= '9') k--;
  if (k == dev.size() || k < 2 || dev[k - 1] != 's') return false;
  const size_t sdigits = dev.size() - k;
  const size_t base_end = k - 1;
  // The base ends in "diskN", or in "diskNsK" for a partition.
  auto disk_at_end = [&](size_t end) {
    size_t j = end;
    while (j > 0 && dev[j - 1] >= '0' && dev[j - 1] <= '9') j--;
    return j != end && j >= 4 && dev.compare(j - 4, 4, "disk") == 0;
  };
  size_t p = base_end;
  while (p > 0 && dev[p - 1] >= '0' && dev[p - 1] <= '9') p--;
  const bool partition = p != base_end && p >= 2 && dev[p - 1] == 's' && disk_at_end(p - 1);
  // Three digits at most bound the number, so the highest slot is 998.
  if (sdigits > 3 || !(disk_at_end(base_end) || partition)) return false;
  const std::string base = dev.substr(0, base_end);
  const unsigned long m = strtoul(dev.c_str() + k, nullptr, 10);
  // Volume names count from 1; a 0 would wrap to the largest slot number.
  if (m == 0) return false;
  *container = base;
  *slot = static_cast<uint32_t>(m - 1);
  return true;
}

bool velkfs_volume_of(const std::string& device, std::string* container, uint32_t* slot) {
  struct stat st {};
  // The file check comes first, so an existing file named like "/dev/disk7s3" is a container
  // itself, with slot 0, and is not split.
  if (stat(orv::path(device).c_str(), &st) == 0) {
    *container = device;
    *slot = 0;
    return true;
  }
  return velkfs_split_volume(device, container, slot);
}

namespace {

int volume_lock_call(int fd, uint32_t slot, int cmd, short type, struct flock* out) {
  // The zeroed struct matters: the F_OFD_ commands fail with EINVAL unless l_pid is 0.
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(slot);
  l.l_len = 1;
  int r;
  do r = fcntl(fd, cmd, &l);
  while (r < 0 && errno == EINTR);
  if (out) *out = l;
  return r;
}

}  // namespace

// A shared lock can be set through a read-only descriptor, where a write lock is refused. It
// belongs to the open file description, so it lasts until it is released or the last descriptor of
// that description is closed.
int velkfs_hold_volume(int fd, uint32_t slot) {
  if (volume_lock_call(fd, slot, F_OFD_SETLK, F_RDLCK, nullptr) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? ORV_EBUSY : orv_errno();
}

void velkfs_release_volume(int fd, uint32_t slot) {
  volume_lock_call(fd, slot, F_OFD_SETLK, F_UNLCK, nullptr);
}

// Asks whether a write lock could be placed, because a read lock would not conflict with the
// holders' read locks. Locks set through the same open file description do not conflict, so a
// holder cannot see its own.
bool velkfs_volume_held(int fd, uint32_t slot) {
  struct flock l {};
  return volume_lock_call(fd, slot, F_OFD_GETLK, F_WRLCK, &l) == 0 && l.l_type != F_UNLCK;
}

std::string velkfs_container_of(const std::string& device) {
  struct stat st {};
  std::string container;
  uint32_t slot = 0;
  if (stat(orv::path(device).c_str(), &st) == 0 || !velkfs_split_volume(device, &container, &slot))
    return device;
  return container;
}

std::string velkfs_lock_file(const std::string& device) {
  const std::string container = velkfs_container_of(device);
  std::string file = container;
  uint64_t start = 0, length = 0;
  // A failed look-up makes the container's own path the lock file, whatever the call left in file.
  if (orv::media::LocatePartitionNode(container, &file, &start, &length) != 0) file = container;
  return file;
}

int velkfs_lock_container(const std::string& device, int* fd) {
  *fd = -1;
  const int f = orv_open(velkfs_lock_file(device).c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return orv_errno();
  if (flock(f, LOCK_EX | LOCK_NB) != 0) {
    // The error is read before close, which may change errno.
    const int e = errno == EWOULDBLOCK ? ORV_EBUSY : orv_errno();
    close(f);
    return e;
  }
  *fd = f;
  return 0;
}

namespace {

// Undoes the octal escapes of a mount table field.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // The kernel writes a space as "\040": 0 * 64 + 4 * 8 + 0 = 32. A first digit of at most 3
    // keeps the value within one byte.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool same_file(const std::string& a_device, const struct stat& b) {
  struct stat a {};
  return stat(orv::path(a_device).c_str(), &a) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int velkfs_each_mount(const std::function<void(const velkfs_mount_entry&)>& fn) {
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) return orv_errno();
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    // id parent major:minor root point options ... - type source super-options
    std::vector<std::string> w;
    char* save = nullptr;
    for (char* t = strtok_r(line, " \n", &save); t; t = strtok_r(nullptr, " \n", &save))
      w.emplace_back(t);
    // The number of optional fields before the "-" varies, so type and source are found from the
    // dash; a line without them is skipped.
    size_t dash = 0;
    while (dash < w.size() && w[dash] != "-") dash++;
    if (w.size() < 5 || dash + 2 >= w.size()) continue;
    unsigned ma = 0, mi = 0;
    if (sscanf(w[2].c_str(), "%u:%u", &ma, &mi) != 2) continue;
    // Unescaping waits until the line is split, since an unescaped space would break a field in
    // two.
    fn(velkfs_mount_entry{static_cast<uint64_t>(makedev(ma, mi)), unescape_mount_field(w[4]),
                          unescape_mount_field(w[dash + 1]), unescape_mount_field(w[dash + 2])});
  }
  fclose(f);
  return 0;
}

std::vector<std::string> velkfs_mounts_holding(const std::string& device) {
  std::vector<std::string> holders;
  struct stat mine {};
  if (stat(orv::path(velkfs_lock_file(device)).c_str(), &mine) != 0) return holders;
  // A mount's source is a path of the device directory it was made in: with a device
  // directory, only mounts inside it are its own.
  std::string inside;
  if (const char* root = orv_sysroot()) {
    char real[PATH_MAX];
    if (realpath(root, real)) inside = real;
    if (inside == "/") inside.clear();
  }
  velkfs_each_mount([&](const velkfs_mount_entry& e) {
    if (e.type != VELKFS_MOUNT_TYPE) return;
    // The added slash keeps "/a/bc" from counting as inside "/a/b".
    if (!inside.empty() && e.point.compare(0, inside.size() + 1, inside + "/") != 0) return;
    if (same_file(velkfs_lock_file(e.source), mine)) holders.push_back(e.point);
  });
  return holders;
}

std::string velkfs_mount_holding(const std::string& device) {
  const std::vector<std::string> holders = velkfs_mounts_holding(device);
  return holders.empty() ? std::string() : holders.front();
}

int velkfs_take_container(const std::string& device, int* fd, std::string* holder) {
  holder->clear();
  const int err = velkfs_lock_container(device, fd);
  if (err == ORV_EBUSY) *holder = velkfs_mount_holding(device);
  return err;
}

bool velkfs_claim_container(const char* prog, const char* device, int* fd) {
  std::string holder;
  const int err = velkfs_take_container(device, fd, &holder);
  if (err != ORV_EBUSY) return true;
  if (holder.empty())
    fprintf(stderr, "%s: %s is in use by another program (%s)\n", prog, device, orv_strerror(err));
  else
    fprintf(stderr, "%s: %s is in use by the volume mounted at %s (%s)\n", prog, device,
            holder.c_str(), orv_strerror(err));
  return false;
}
