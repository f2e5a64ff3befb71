#include "platform/tethra/tethra.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/service/service.h"

struct tethra_conn {
  int fd;
};

namespace {

constexpr int kAcceptErrorPauseUs = 100000;

void serve(int listener, tethra_delivery_fn deliver, void* context) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno != EINTR && errno != ECONNABORTED) ::usleep(kAcceptErrorPauseUs);
      continue;
    }
    deliver(context, new tethra_conn{c});
  }
}

}  // namespace

#define TETHRA_EXPORT extern "C" __attribute__((visibility("default")))

TETHRA_EXPORT int tethra_checkin_relq(const char* service, tethra_delivery_fn deliver,
                                      void* context) {
  if (service == nullptr || deliver == nullptr) return ORV_EINVAL;
  int fd = -1;
  int rc = orv::service::orv_service_check_in(service, &fd, SOCK_STREAM);
  if (rc != ORV_OK) return rc;
  std::thread(serve, fd, deliver, context).detach();
  return ORV_OK;
}

TETHRA_EXPORT ssize_t tethra_send(tethra_conn_t conn, const void* bytes, size_t size) {
  if (conn == nullptr) {
    errno = EBADF;
    return -1;
  }
  return ::send(conn->fd, bytes, size, MSG_NOSIGNAL);
}

TETHRA_EXPORT ssize_t tethra_recv(tethra_conn_t conn, void* buf, size_t size) {
  if (conn == nullptr) {
    errno = EBADF;
    return -1;
  }
  return ::recv(conn->fd, buf, size, 0);
}

TETHRA_EXPORT void tethra_disconnect(tethra_conn_t conn) {
  if (conn == nullptr) return;
  ::close(conn->fd);
  delete conn;
}

TETHRA_EXPORT int tethra_get_socket(tethra_conn_t conn) { return conn != nullptr ? conn->fd : -1; }
