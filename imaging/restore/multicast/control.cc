/*
 * Sets up the single TCP connection of the control channel and moves messages over it. One side
 * resolves a host and connects, the other binds, listens and accepts one peer. Both then pass the
 * socket to the same write and read loops, which retry after EINTR and carry on after partial
 * transfers. Nothing is kept between calls, so a peer must not send its next message before the
 * current one has been answered: the message reader takes whatever has arrived.
 */
#include "imaging/restore/multicast/control.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "imaging/restore/messages.h"
#include "platform/base/errors.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast::mcast {
namespace {

// Requests and replies alternate on the control connection: without this every out-of-band
// reply's last segment would wait for the peer's delayed acknowledgement.
void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Whether the buffer can hold a whole property list: it ends with "</plist>" and white
// space, so the parse is not tried after every read of a long message.
bool LooksComplete(const std::vector<uint8_t>& b) {
  size_t n = b.size();
  while (n > 0 && (b[n - 1] == '\n' || b[n - 1] == '\r' || b[n - 1] == ' ' || b[n - 1] == '\t'))
    --n;
  // The array holds 9 bytes with its terminating zero, hence the literal 8 in the comparison. A
  // message of "</plist>" and a newline has 9 bytes; n drops to 8 and the tail matches.
  static const char kEnd[] = "</plist>";
  return n >= 8 && memcmp(b.data() + n - 8, kEnd, 8) == 0;
}

}  // namespace

uint16_t LookUpStreamPort() {
  struct servent* s = getservbyname("blockcast", nullptr);
  return s ? ntohs(uint16_t(s->s_port)) : kDefaultStreamPort;
}

int ConnectToStreamClient(const char* host, uint16_t port) {
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  struct addrinfo hints {
  }, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int g = getaddrinfo(host, service, &hints, &res);
  if (g != 0) {
    PostError("%s", gai_strerror(g));
    errno = EADDRNOTAVAIL;
    return -1;
  }
  // ECONNREFUSED stands in if no address is tried; otherwise the caller sees the error of the last
  // failed attempt.
  int fd = -1, last = ECONNREFUSED;
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      NoDelay(fd);
      break;
    }
    // Saved before close(), which may overwrite errno.
    last = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) errno = last;
  return fd;
}

int AcceptStreamServer(const char* address, uint16_t port, int* error) {
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  struct addrinfo hints {
  }, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST accepts only a literal address, so no name lookup takes place here.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  int g = getaddrinfo(address, service, &hints, &res);
  if (g != 0) {
    PostError("Could not look up self: %s", gai_strerror(g));
    *error = ORV_EADDRNOTAVAIL;
    return -1;
  }
  int lfd = -1;
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    lfd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (lfd < 0) continue;
    // Lets a new run bind while connections of an earlier one still linger in TIME_WAIT.
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(lfd, a->ai_addr, a->ai_addrlen) == 0) break;
    *error = orv_errno();
    close(lfd);
    lfd = -1;
  }
  freeaddrinfo(res);
  if (lfd < 0) {
    PostError("Failed to bind server socket: %s", orv_strerror(*error));
    return -1;
  }
  if (listen(lfd, 1) != 0) {
    *error = orv_errno();
    PostError("Failed to listen on server socket: %s", orv_strerror(*error));
    close(lfd);
    return -1;
  }
  printf("Waiting for connection attempt from server\n");
  // accept4 below may block for long, so the notice has to leave the stdio buffer first.
  fflush(stdout);
  int fd;
  do fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = orv_errno();
    PostError("Could not establish connection: %s", orv_strerror(*error));
  } else {
    NoDelay(fd);
  }
  // Closed on success and failure alike: one server is served, and later connection attempts find
  // no listener.
  close(lfd);
  return fd;
}

int WriteAll(int fd, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? orv_errno() : ORV_EIO;
    p += n;
    len -= size_t(n);
  }
  return 0;
}

int ReadMessage(int fd, std::vector<uint8_t>* raw, yk::Ref<YkTypeRef>* out) {
  raw->clear();
  out->reset();
  uint8_t buf[1024];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return orv_errno();
    if (n == 0) return ORV_EIO;
    // Tested before the append, so the buffer never exceeds the limit: 1048000 bytes held plus
    // 1024 read is above 1048576 and returns kMessageTooLong.
    if (raw->size() + size_t(n) > kMaxControlMessage) return kMessageTooLong;
    raw->insert(raw->end(), buf, buf + n);
    if (!LooksComplete(*raw)) continue;
    // The closing tag is only a hint and the parse decides. If it fails, reading goes on until
    // more bytes complete the object, the limit is hit or the peer closes.
    auto obj = media::pl::from_bytes(raw->data(), raw->size());
    if (obj) {
      *out = obj;
      return 0;
    }
  }
}

int ReadExact(int fd, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // Asks for no more than the bytes still due, so data following the raw reply stays in the
    // socket for the next reader.
    ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return orv_errno();
    if (n == 0) return ORV_EIO;
    p += n;
    len -= size_t(n);
  }
  return 0;
}

std::vector<uint8_t> MessageBytes(YkTypeRef plist) { return media::pl::to_xml(plist); }

}  // namespace orv::blockcast::mcast
