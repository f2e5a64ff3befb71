#include "services/relay/rp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/clock/clock.h"
#include "platform/plist/plist_io.h"
#include "platform/service/service.h"
#include "services/relay/relay_log.h"

namespace orv::relay {
namespace {

const char* sys_error() { return orv_strerror(orv_errno()); }

// Host milliseconds left before deadline_ns (device time), -1 without limit.
int remaining_ms(int64_t deadline_ns) {
  if (deadline_ns < 0) return -1;
  int64_t left = deadline_ns - orv_monotonic_ns();
  if (left <= 0) return 0;
  return orv_host_timeout_ms((left + 999999) / 1000000);
}

int64_t deadline_after(int timeout_ms) {
  return timeout_ms < 0 ? -1 : orv_monotonic_ns() + int64_t{timeout_ms} * 1000000;
}

}  // namespace

RPSocket::RPSocket(int fd) : fd_(fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)
    RLOG_ERRNO(kError, sys_error(), "setsockopt for %s", description().c_str());
#endif
}

RPSocket::RPSocket(const TethraConnOps* ops, tethra_conn_t conn)
    : fd_(ops->get_socket(conn)), ops_(ops), conn_(conn) {}

RPSocket::~RPSocket() {
  RLOG(kNotice, "Closed %s after reading %lld bytes and writing %lld bytes\n",
       description().c_str(), static_cast<long long>(read_.load()),
       static_cast<long long>(written_.load()));
  if (ops_ != nullptr)
    ops_->disconnect(conn_);
  else if (fd_ >= 0)
    ::close(fd_);
}

std::string RPSocket::name() const {
  std::lock_guard<std::mutex> g(lock_);
  return name_;
}

std::string RPSocket::description() const {
  char buf[128];
  const char* kind = ops_ != nullptr ? "tethra fd" : "fd";
  std::lock_guard<std::mutex> g(lock_);
  if (name_.empty())
    snprintf(buf, sizeof buf, "<RPSocket %p: %s=%d>", static_cast<const void*>(this), kind, fd_);
  else
    snprintf(buf, sizeof buf, "<RPSocket %p: %s=%d %s>", static_cast<const void*>(this), kind, fd_,
             name_.c_str());
  return buf;
}

void RPSocket::set_name(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  name_ = name;
}

ssize_t RPSocket::read(void* buf, size_t size) {
  ssize_t n;
  do n = ops_ != nullptr ? ops_->recv(conn_, buf, size) : ::recv(fd_, buf, size, 0);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    read_ += static_cast<uint64_t>(n);
    if (log_enabled(nullptr, kDebug))
      _LogBuffer(nullptr, __func__, __LINE__, description(), false, static_cast<uint8_t*>(buf),
                 static_cast<size_t>(n));
  }
  return n;
}

ssize_t RPSocket::write(const void* bytes, size_t size) {
  ssize_t n;
  do n = ops_ != nullptr ? ops_->send(conn_, bytes, size) : ::send(fd_, bytes, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    written_ += static_cast<uint64_t>(n);
    if (log_enabled(nullptr, kDebug))
      _LogBuffer(nullptr, __func__, __LINE__, description(), true,
                 static_cast<const uint8_t*>(bytes), static_cast<size_t>(n));
  }
  return n;
}

bool RPSocket::wait_readable(int timeout_ms) {
  struct pollfd p = {fd_, POLLIN, 0};
  int64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the read that follows reports the error
  }
}

void RPSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void RPSocket::close() {
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

RPSocketRef RPSocket::accept(int timeout_ms) {
  if (timeout_ms >= 0 && !wait_readable(timeout_ms)) return nullptr;
  int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    RLOG_ERRNO(kError, sys_error(), "accept for %s", description().c_str());
    return nullptr;
  }
  return std::make_shared<RPSocket>(c);
}

int RPSocket::get_port() {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    RLOG_ERRNO(kError, sys_error(), "getsockname for %s", description().c_str());
    return -1;
  }
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  RLOG(kError, "unknown family %d for %s\n", ss.ss_family, description().c_str());
  return -1;
}

pid_t RPSocket::peer_pid() {
  orv::service::Peer peer;
  if (orv::service::peer_of(fd_, &peer) != ORV_OK || peer.pid <= 0) {
    RLOG_ERRNO(kError, sys_error(), "getsockopt");
    return -1;
  }
  return peer.pid;
}

ssize_t RPSocketRead(RPSocket& s, void* buf, size_t size) { return s.read(buf, size); }

bool RPSocketReadBuffer(RPSocket& s, void* buf, size_t n, int timeout_ms) {
  auto* p = static_cast<uint8_t*>(buf);
  int64_t deadline = deadline_after(timeout_ms);
  size_t got = 0;
  while (got < n) {
    if (deadline >= 0 && !s.wait_readable(remaining_ms(deadline))) {
      RLOG(kError, "read error on %s: timed out\n", s.description().c_str());
      return false;
    }
    ssize_t r = s.read(p + got, n - got);
    if (r < 0) {
      RLOG_ERRNO(kError, sys_error(), "read error on %s", s.description().c_str());
      return false;
    }
    if (r == 0) {
      RLOG(kError, "EOF on %s\n", s.description().c_str());
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool RPSocketWrite(RPSocket& s, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < n) {
    ssize_t w = s.write(p + done, n - done);
    if (w <= 0) {
      RLOG(kError, "failed to write %zu bytes to %s\n", n, s.description().c_str());
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

yk::Ref<YkDictionaryRef> RPSocketReadDictionary(RPSocket& s, int timeout_ms) {
  uint32_t len = 0;
  int64_t deadline = deadline_after(timeout_ms);
  if (!RPSocketReadBuffer(s, &len, sizeof len, timeout_ms) || len == 0xFFFFFFFFu) {
    RLOG(kError, "failed to read length from %s\n", s.description().c_str());
    return {};
  }
  if (len > kMaxFrame) {
    RLOG(kError, "YkDataCreateMutable failed for len %d for %s\n", static_cast<int>(len),
         s.description().c_str());
    return {};
  }
  std::vector<uint8_t> body(len);
  if (len &&
      !RPSocketReadBuffer(s, body.data(), len, timeout_ms < 0 ? -1 : remaining_ms(deadline))) {
    RLOG(kError, "RPSocketReadBuffer failed from %s\n", s.description().c_str());
    return {};
  }
  std::string err;
  auto plist = yk::adopt(yk::read_binary(body.data(), body.size(), &err));
  if (!plist) {
    RLOG(kError, "failed to deserialize dictionary from %s: %s\n", s.description().c_str(),
         err.c_str());
    return {};
  }
  if (!yk::as_dict(plist.get())) {
    RLOG(kError, "plist from %s was not a dictionary\n", s.description().c_str());
    return {};
  }
  return yk::retain(yk::as_dict(plist.get()));
}

std::string frame_dictionary(YkDictionaryRef dict) {
  std::string body, err;
  if (!dict || !yk::write_binary(dict, &body, &err) || body.size() > kMaxFrame) return {};
  uint32_t len = static_cast<uint32_t>(body.size());
  std::string out(reinterpret_cast<const char*>(&len), sizeof len);
  return out + body;
}

bool RPSocketWriteDictionary(RPSocket& s, YkDictionaryRef dict) {
  if (!dict) {
    RLOG(kError, "no dictionary to send to %s\n", s.description().c_str());
    return false;
  }
  std::string body, err;
  if (!yk::write_binary(dict, &body, &err)) {
    RLOG(kError, "failed to serialize dictionary to %s: %s\n", s.description().c_str(),
         err.c_str());
    return false;
  }
  uint32_t len = static_cast<uint32_t>(body.size());
  if (!RPSocketWrite(s, &len, sizeof len) || !RPSocketWrite(s, body.data(), body.size())) {
    RLOG(kError, "failed to write length to %s\n", s.description().c_str());
    return false;
  }
  return true;
}

RPSocketRef RPCreateSocketAcceptingWithAddress() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  const int port = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    RLOG_ERRNO(kError, sys_error(), "setsockopt(SO_REUSEADDR, port=%d)", port);
    ::close(fd);
    return nullptr;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    RLOG_ERRNO(kError, sys_error(), "bind(port=%d)", port);
    ::close(fd);
    return nullptr;
  }
  if (listen(fd, 128) != 0) {
    RLOG_ERRNO(kError, sys_error(), "listen(port=%d)", port);
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<RPSocket>(fd);
}

int get_initra_socket(const std::string& name) {
  int fd = orv::service::handed_over_socket(name);
  if (fd < 0) RLOG(kError, "initra_activate_socket: no sockets for %s\n", name.c_str());
  return fd;
}

void reset_stats(RPSocket& s) {
  if (s.bytes_read() || s.bytes_written())
    RLOG(kNotice, "Reset stats for %s after reading %lld bytes and writing %lld bytes\n",
         s.description().c_str(), static_cast<long long>(s.bytes_read()),
         static_cast<long long>(s.bytes_written()));
  s.reset_counters();
}

void ExchangeData(RPSocketRef a, RPSocketRef b) {
  std::vector<uint8_t> buf(kExchangeChunk);
  struct pollfd p[2] = {{a->fd(), POLLIN, 0}, {b->fd(), POLLIN, 0}};
  RPSocket* sides[2] = {a.get(), b.get()};
  for (bool running = true; running;) {
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && running; ++i) {
      if (!p[i].revents) continue;
      RPSocket& from = *sides[i];
      RPSocket& to = *sides[1 - i];
      ssize_t n = from.read(buf.data(), buf.size());
      if (n == 0) {
        RLOG(kNotice, "EOF from %s\n", from.description().c_str());
        running = false;
      } else if (n < 0) {
        RLOG_ERRNO(kError, sys_error(), "RPSocketRead from %s", from.description().c_str());
        running = false;
      } else if (!RPSocketWrite(to, buf.data(), static_cast<size_t>(n))) {
        RLOG(kNotice, "RPSocketWrite failed to %s\n", to.description().c_str());
        running = false;
      }
    }
  }
  a->close();
  b->close();
}

void start_exchange(RPSocketRef a, RPSocketRef b) {
  std::thread([a, b] { ExchangeData(a, b); }).detach();
}

}  // namespace orv::relay
