#include "restore/daemon/host/framing.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/base/errors.h"
#include "restore/daemon/base/log.h"

namespace tolvar {
namespace {

// Reads exactly len bytes into p; logs and returns false on an error or an early close.
bool RecvAll(int sock, uint8_t* p, size_t len) {
  while (len > 0) {
    ssize_t r = recv(sock, p, len, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      tolvar_log_line("recv(%d, %lu) failed: %s", sock, static_cast<unsigned long>(len),
                      orv_strerror(orv_errno()));
      return false;
    }
    if (r == 0) {
      tolvar_log_line("recv(%d, %lu) failed: connection closed", sock,
                      static_cast<unsigned long>(len));
      return false;
    }
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

bool SendAll(int sock, const uint8_t* p, size_t len) {
  while (len > 0) {
    ssize_t w = send(sock, p, len, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      tolvar_log_line("send(%d, %lu) failed: %s", sock, static_cast<unsigned long>(len),
                      orv_strerror(orv_errno()));
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool ReadFrame(int sock, std::vector<uint8_t>* body, uint32_t max) {
  uint8_t hdr[4];
  body->clear();
  if (!RecvAll(sock, hdr, sizeof(hdr))) {
    tolvar_log_line("unable to read message size: %d", -1);
    return false;
  }
  uint32_t len = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) |
                 uint32_t{hdr[3]};
  if (len > max) {
    tolvar_log_line("message size %u exceeds the limit of %u bytes", len, max);
    tolvar_log_line("unable to read message: %d", -1);
    return false;
  }
  // Grow with the bytes that actually arrive, a step at a time.
  constexpr size_t kStep = 64 * 1024;
  size_t got = 0;
  while (got < len) {
    size_t want = std::min<size_t>(len - got, kStep);
    body->resize(got + want);
    if (!RecvAll(sock, body->data() + got, want)) {
      tolvar_log_line("unable to read message: %d", -1);
      body->clear();
      return false;
    }
    got += want;
  }
  return true;
}

bool WriteFrame(int sock, const void* data, size_t len) {
  if (len > UINT32_MAX) return false;
  uint32_t n = static_cast<uint32_t>(len);
  uint8_t hdr[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  // Length and body leave in one send where they fit, so that a small reply is one segment
  // (two small sends would meet the peer's delayed acknowledgement).
  if (len <= 64 * 1024) {
    std::vector<uint8_t> buf(4 + len);
    memcpy(buf.data(), hdr, 4);
    if (len > 0) memcpy(buf.data() + 4, data, len);
    return SendAll(sock, buf.data(), buf.size());
  }
  if (!SendAll(sock, hdr, sizeof(hdr))) return false;
  return SendAll(sock, static_cast<const uint8_t*>(data), len);
}

}  // namespace tolvar
