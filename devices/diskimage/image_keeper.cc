// The keeper of a writable disk shown through an image's own layer (see image_keeper.h).
#include "devices/diskimage/image_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/fileio.h"
#include "platform/base/sysroot.h"
#include "platform/diskimage/disk_image.h"
#include "platform/diskimage/encrypted.h"
#include "platform/media/medium.h"

namespace orv::devices {
namespace {

constexpr char kRequest[4] = {'b', 'a', 'c', 'k'};
// Bytes compared and written back per step.
constexpr size_t kPiece = 1u << 20;
// How often the keeper looks whether its loop device still stands on its memory file (ms).
constexpr int kLoopCheckMs = 1000;
// How long a client may take to send its request, and an eject waits for the write-back
// (host ms; a write-back of a large image takes a while).
constexpr int kRequestWaitMs = 10000;
constexpr int kWriteBackWaitMs = 30 * 60 * 1000;

socklen_t address_of(const std::string& name, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof a->sun_path - 1);
  std::memcpy(a->sun_path + 1, name.data(), n);  // abstract: a leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Whether the loop device at `loop` still stands on the memory file `mem_fd`.
bool loop_stands_on(const std::string& loop, int mem_fd) {
  struct stat mem;
  if (fstat(mem_fd, &mem) != 0) return false;
  const int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  loop_info64 info{};
  const bool on = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_inode == mem.st_ino &&
                  info.lo_device == mem.st_dev;
  close(fd);
  return on;
}

// An enciphered image: the blocks whose bytes differ are enciphered in place.
int write_back_enciphered(KeeperImage& k, int mem_fd) {
  std::vector<uint8_t> now(kPiece), was(kPiece);
  auto write = [fd = k.image_fd](const void* buf, size_t len, uint64_t off) {
    return orv::pwrite_full(fd, buf, len, off);
  };
  int rc = ORV_OK;
  bool changed = false;
  for (uint64_t off = 0; off < k.plain_length && rc == ORV_OK;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, k.plain_length - off));
    rc = orv::pread_full(mem_fd, now.data(), n, off);
    if (rc == ORV_OK) rc = k.layer->Read(was.data(), n, off);
    if (rc == ORV_OK && std::memcmp(now.data(), was.data(), n) != 0) {
      // Only the blocks that changed are written (a block of the layer is at most 4 KiB).
      const size_t bs = k.layer->block_size();
      for (size_t b = 0; b < n && rc == ORV_OK; b += bs) {
        const size_t len = std::min(bs, n - b);
        if (std::memcmp(now.data() + b, was.data() + b, len) != 0) {
          rc = k.layer->Write(now.data() + b, len, off + b, write);
          changed = true;
        }
      }
    }
    off += n;
  }
  OPENSSL_cleanse(now.data(), now.size());
  OPENSSL_cleanse(was.data(), was.size());
  if (rc == ORV_OK && changed && fsync(k.image_fd) != 0) rc = orv_errno();
  return rc;
}

// A compressed image: made anew in its format beside the image when anything changed, then
// renamed over it.
int write_back_compressed(KeeperImage& k, int mem_fd) {
  std::vector<uint8_t> now(kPiece), was(kPiece);
  bool changed = false;
  for (uint64_t off = 0; off < k.plain_length && !changed;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, k.plain_length - off));
    if (int rc = orv::pread_full(mem_fd, now.data(), n, off); rc != ORV_OK) return rc;
    if (int rc = k.compressed->ReadSectors(off / 512, n / 512, was.data()); rc != ORV_OK) return rc;
    changed = std::memcmp(now.data(), was.data(), n) != 0;
    off += n;
  }
  if (!changed) return ORV_OK;
  const int dup_fd = fcntl(mem_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return orv_errno();
  media::MediumRef m;
  if (int rc = media::XwMediaCreateWithFileDescriptor(dup_fd, false, true, &m); rc != ORV_OK) {
    close(dup_fd);
    return rc;
  }
  const size_t slash = k.image.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : k.image.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? k.image : k.image.substr(slash + 1);
  const std::string tmp = dir + "." + base + ".writeback";
  diskimage::MakeOptions o;
  o.format = k.compressed->format();
  int rc = diskimage::MakeDiskImage(*m, tmp, o);
  const std::string host_tmp = orv::path(tmp), host_image = orv::path(k.image);
  if (rc == ORV_OK) {
    const int fd = open(host_tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) rc = orv_errno();
    if (fd >= 0) close(fd);
  }
  if (rc == ORV_OK && rename(host_tmp.c_str(), host_image.c_str()) != 0) rc = orv_errno();
  if (rc != ORV_OK) {
    unlink(host_tmp.c_str());
    return rc;
  }
  const std::string host_dir = orv::path(dir.empty() ? "." : dir);
  if (const int d = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    fsync(d);
    close(d);
  }
  // Later write-backs compare with what the image holds now.
  std::shared_ptr<diskimage::DiskImage> again;
  if (diskimage::DiskImage::Open(k.image, &again) == ORV_OK) k.compressed = again;
  return ORV_OK;
}

int write_back(KeeperImage& k, int mem_fd) {
  return k.layer ? write_back_enciphered(k, mem_fd) : write_back_compressed(k, mem_fd);
}

// Whether the peer of an accepted connection may ask: root or the keeper's own user.
bool peer_may_ask(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

// Closes every descriptor but the ones kept.
void close_others(const std::vector<int>& keep) {
  std::vector<int> open_fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) open_fds.push_back(fd);
    }
    closedir(d);
  }
  for (int fd : open_fds)
    if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
}

[[noreturn]] void keeper_main(KeeperImage& k, int mem_fd, const std::string& loop, int listen_fd) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // The caller's terminal and pipes are not held: whoever reads its output sees it end.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  // The image as it was opened holds a descriptor of its own: opened again after the others go.
  const bool compressed = k.compressed != nullptr;
  k.compressed.reset();
  close_others({mem_fd, k.image_fd, listen_fd});
  if (compressed && diskimage::DiskImage::Open(k.image, &k.compressed) != ORV_OK) _exit(1);
  for (;;) {
    pollfd p{listen_fd, POLLIN, 0};
    const int n = poll(&p, 1, kLoopCheckMs);
    if (n < 0 && errno != EINTR) _exit(1);
    if (n <= 0) {
      // The loop device let go of the memory file without an eject through the controller.
      if (!loop_stands_on(loop, mem_fd)) _exit(write_back(k, mem_fd) == ORV_OK ? 0 : 1);
      continue;
    }
    const int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char req[sizeof kRequest];
    pollfd cp{c, POLLIN, 0};
    const bool asked = peer_may_ask(c) && poll(&cp, 1, kRequestWaitMs) == 1 &&
                       recv(c, req, sizeof req, MSG_WAITALL) == sizeof req &&
                       std::memcmp(req, kRequest, sizeof req) == 0;
    if (!asked) {
      close(c);
      continue;
    }
    const int32_t rc = write_back(k, mem_fd);
    ssize_t w;
    do w = send(c, &rc, sizeof rc, MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    close(c);
    if (rc == ORV_OK) _exit(0);
  }
}

}  // namespace

int StartImageKeeper(KeeperImage& what, int mem_fd, const std::string& loop,
                     std::string* socket_name) {
  uint8_t r[16];
  if (RAND_bytes(r, sizeof r) != 1) return ORV_EIO;
  std::string name = "orvane-image-keeper-";
  for (uint8_t b : r) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return orv_errno();
  sockaddr_un a;
  const socklen_t len = address_of(name, &a);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 4) != 0) {
    const int e = orv_errno();
    close(s);
    return e;
  }
  const pid_t first = fork();
  if (first < 0) {
    const int e = orv_errno();
    close(s);
    return e;
  }
  if (first == 0) {
    setsid();
    const pid_t second = fork();
    if (second != 0) _exit(second < 0 ? 1 : 0);
    keeper_main(what, mem_fd, loop, s);
  }
  close(s);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ORV_EAGAIN;
  *socket_name = name;
  return ORV_OK;
}

int AskImageKeeperToWriteBack(const std::string& socket_name) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return orv_errno();
  sockaddr_un a;
  const socklen_t len = address_of(socket_name, &a);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(s);
    return ORV_ECONNREFUSED;
  }
  int rc = ORV_OK;
  if (send(s, kRequest, sizeof kRequest, MSG_NOSIGNAL) != sizeof kRequest) rc = ORV_ECONNREFUSED;
  int32_t answer = ORV_EIO;
  pollfd p{s, POLLIN, 0};
  if (rc == ORV_OK && (poll(&p, 1, kWriteBackWaitMs) != 1 ||
                       recv(s, &answer, sizeof answer, MSG_WAITALL) != sizeof answer))
    rc = ORV_ECONNREFUSED;
  close(s);
  return rc == ORV_OK ? answer : rc;
}

}  // namespace orv::devices
