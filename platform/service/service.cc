#include "platform/service/service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::service {

namespace {

constexpr char kServiceDir[] = "/var/run/services";

void make_dirs(const std::string& host) {
  for (size_t pos = 1;; ++pos) {
    pos = host.find('/', pos);
    std::string d = host.substr(0, pos);
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (pos == std::string::npos) return;
  }
}

bool fill_addr(const std::string& host, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (host.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, host.c_str(), host.size() + 1);
  return true;
}

int handed_over(const std::string& name) {
  const char* fds = getenv("LISTEN_FDS");
  if (!fds || !*fds) return -1;
  const char* lpid = getenv("LISTEN_PID");
  if (lpid && *lpid && atol(lpid) != static_cast<long>(getpid())) return -1;
  int n = atoi(fds);
  if (n <= 0 || n > 64) return -1;
  const char* names = getenv("LISTEN_FDNAMES");
  std::vector<std::string> list;
  if (names) {
    std::string s = names;
    size_t start = 0;
    for (;;) {
      size_t c = s.find(':', start);
      list.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
  }
  for (int i = 0; i < n; ++i)
    if (i < static_cast<int>(list.size()) && list[i] == name) return 3 + i;
  if (n == 1 && (list.empty() || list[0].empty() || list[0] == "unknown")) return 3;
  return -1;
}

}  // namespace

int handed_over_socket(const std::string& name) { return handed_over(name); }

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 100 || name[0] == '.') return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

std::string orv_service_path(const std::string& name) {
  return std::string(kServiceDir) + "/" + name;
}

int orv_service_check_in(const std::string& name, int* fd, int type) {
  if (!valid_name(name) || !fd || (type != SOCK_SEQPACKET && type != SOCK_STREAM))
    return ORV_EINVAL;
  int h = handed_over(name);
  if (h >= 0) {
    fcntl(h, F_SETFD, FD_CLOEXEC);
    *fd = h;
    return ORV_OK;
  }
  std::string host = orv::path(orv_service_path(name));
  make_dirs(orv::path(kServiceDir));
  sockaddr_un a;
  if (!fill_addr(host, &a)) return ORV_ENAMETOOLONG;
  struct stat st;
  if (lstat(host.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return ORV_EEXIST;
    // A live service answers a connect; only a stale socket is replaced.
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    // A live socket of the other type refuses the connect with EPROTOTYPE: also live.
    if (probe >= 0 &&
        (connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EPROTOTYPE)) {
      close(probe);
      return ORV_EADDRINUSE;
    }
    if (probe >= 0) close(probe);
    unlink(host.c_str());
  }
  int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (s < 0) return orv_errno();
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0) {
    int e = orv_errno();
    close(s);
    return e;
  }
  chmod(host.c_str(), 0666);
  *fd = s;
  return ORV_OK;
}

void orv_service_check_out(const std::string& name, int fd) {
  if (fd < 0) return;
  struct stat a, b;
  std::string host = valid_name(name) ? orv::path(orv_service_path(name)) : "";
  bool ours = !host.empty() && fstat(fd, &a) == 0 && lstat(host.c_str(), &b) == 0 &&
              S_ISSOCK(b.st_mode) && a.st_ino == b.st_ino;
  // A socket's inode as fstat sees it differs from its path's; compare the bound name.
  sockaddr_un bound;
  socklen_t len = sizeof bound;
  if (!ours && !host.empty() && getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
      len > offsetof(sockaddr_un, sun_path) &&
      strncmp(bound.sun_path, host.c_str(), sizeof bound.sun_path) == 0 &&
      lstat(host.c_str(), &b) == 0 && S_ISSOCK(b.st_mode))
    ours = true;
  close(fd);
  if (ours) unlink(host.c_str());
}

int orv_service_connect(const std::string& name, int* fd) {
  if (!valid_name(name) || !fd) return ORV_EINVAL;
  sockaddr_un a;
  if (!fill_addr(orv::path(orv_service_path(name)), &a)) return ORV_ENAMETOOLONG;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return orv_errno();
  int big = static_cast<int>(kMaxServiceMessage + 16);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = orv_errno();
    close(s);
    return e;
  }
  *fd = s;
  return ORV_OK;
}

int peer_of(int fd, Peer* peer) {
  struct ucred c;
  socklen_t len = sizeof c;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return orv_errno();
  peer->pid = c.pid;
  peer->uid = c.uid;
  peer->gid = c.gid;
  return ORV_OK;
}

int accept_peer(int listen_fd, int* fd, Peer* peer) {
  int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return orv_errno();
  int big = static_cast<int>(kMaxServiceMessage + 16);
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (peer) {
    int rc = peer_of(c, peer);
    if (rc != ORV_OK) {
      close(c);
      return rc;
    }
  }
  *fd = c;
  return ORV_OK;
}

int send_message(int fd, YkDictionaryRef message) {
  if (!message) return ORV_EINVAL;
  auto data = yk::adopt(
      YkPropertyListCreateData(nullptr, message, kYkPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) return ORV_EINVAL;
  size_t n = static_cast<size_t>(YkDataGetLength(data));
  if (n + 4 > kMaxServiceMessage) return ORV_EMSGSIZE;
  std::vector<uint8_t> pkt(4 + n);
  pkt[0] = static_cast<uint8_t>(n >> 24);
  pkt[1] = static_cast<uint8_t>(n >> 16);
  pkt[2] = static_cast<uint8_t>(n >> 8);
  pkt[3] = static_cast<uint8_t>(n);
  memcpy(pkt.data() + 4, YkDataGetBytePtr(data), n);
  ssize_t w;
  do {
    w = send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return orv_errno();
  return static_cast<size_t>(w) == pkt.size() ? ORV_OK : ORV_EIO;
}

int receive_message(int fd, yk::Ref<YkDictionaryRef>* message, int timeout_ms) {
  message->reset();
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return ORV_ETIMEDOUT;
  if (r < 0) return orv_errno();
  // The packet's size first (MSG_PEEK|MSG_TRUNC answers the whole length), bounded.
  uint8_t hdr[4];
  ssize_t len = recv(fd, hdr, sizeof hdr, MSG_PEEK | MSG_TRUNC);
  if (len == 0) return ORV_ECONNRESET;
  if (len < 0) return orv_errno();
  if (static_cast<size_t>(len) > kMaxServiceMessage || len < 4) {
    recv(fd, hdr, sizeof hdr, 0);  // drop it
    return ORV_EBADMSG;
  }
  std::vector<uint8_t> pkt(static_cast<size_t>(len));
  ssize_t got = recv(fd, pkt.data(), pkt.size(), 0);
  if (got != len) return got == 0 ? ORV_ECONNRESET : ORV_EBADMSG;
  size_t n = (size_t{pkt[0]} << 24) | (size_t{pkt[1]} << 16) | (size_t{pkt[2]} << 8) | pkt[3];
  if (n != pkt.size() - 4) return ORV_EBADMSG;
  auto obj =
      yk::adopt(YkPropertyListCreateWithBytes(nullptr, pkt.data() + 4, n, 0, nullptr, nullptr));
  YkDictionaryRef d = yk::as_dict(obj.get());
  if (!d) return ORV_EBADMSG;
  *message = yk::retain(d);
  return ORV_OK;
}

}  // namespace orv::service
