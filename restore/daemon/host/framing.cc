/*
 * Moves length-prefixed frames over blocking sockets and limits the memory that incoming bodies
 * take. ReadFrame decodes the length, then alternates between charging the process-wide counter
 * through a FrameHold, growing the body and receiving into it. The counter is shared by all
 * threads, while the mark for a large frame belongs to the thread that read it, so
 * ReleaseFrameMemory has to run on that same thread.
 */
#include "restore/daemon/host/framing.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <new>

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
      // The length logged is what was still missing, not what was asked for: a 16-byte body cut
      // after 3 bytes logs 13.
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
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the whole
    // process.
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

// Sum of the bytes_ of all live holds; only Add and Reset change it.
std::atomic<size_t> g_frame_bytes{0};

thread_local bool t_large_frame = false;  // a large frame was read since the last release

}  // namespace

size_t FrameBudget() {
  static const size_t budget = [] {
    const char* v = getenv("ORVANE_TOLVAR_FRAME_BUDGET");
    if (v == nullptr || *v == '\0') return kDefaultFrameBudget;
    char* end = nullptr;
    // strtoull reports overflow through errno alone, so errno is cleared first. Values such as
    // "12x" or "0" fall back to the default.
    errno = 0;
    unsigned long long n = strtoull(v, &end, 10);
    if (errno != 0 || *end != '\0' || n == 0 || n > SIZE_MAX) return kDefaultFrameBudget;
    return static_cast<size_t>(n);
  }();
  return budget;
}

size_t FrameBudgetInUse() { return g_frame_bytes.load(); }

bool FrameHold::Add(size_t n) {
  const size_t budget = FrameBudget();
  size_t cur = g_frame_bytes.load();
  do {
    // Comparing against budget - n keeps cur + n from wrapping, and testing n first keeps the
    // subtraction from doing so. With a budget of 100 and 90 in use, 20 is refused because 90 >
    // 80. A failed exchange reloads cur, and the test runs again.
    if (n > budget || cur > budget - n) return false;
  } while (!g_frame_bytes.compare_exchange_weak(cur, cur + n));
  bytes_ += n;
  return true;
}

void FrameHold::Reset() {
  if (bytes_ != 0) g_frame_bytes.fetch_sub(bytes_);
  bytes_ = 0;
}

bool ReadFrame(int sock, std::vector<uint8_t>* body, uint32_t max, FrameHold* hold) {
  FrameHold own;
  // Without a caller's hold the charge ends when this function returns, even though the body lives
  // on.
  if (hold == nullptr) hold = &own;
  hold->Reset();
  uint8_t hdr[4];
  body->clear();
  if (!RecvAll(sock, hdr, sizeof(hdr))) {
    tolvar_log_line("unable to read message size: %d", -1);
    return false;
  }
  // Each byte is widened before its shift, since a plain uint8_t would become a signed int. The
  // bytes 00 01 00 00 give 65536.
  uint32_t len = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) |
                 uint32_t{hdr[3]};
  if (len > max) {
    tolvar_log_line("message size %u exceeds the limit of %u bytes", len, max);
    tolvar_log_line("unable to read message: %d", -1);
    return false;
  }
  // Marked before the body arrives, so a large frame that is cut short or refused by the budget
  // counts too.
  if (len >= kLargeFrame) t_large_frame = true;
  // Grow with the bytes that actually arrive, a step at a time; the capacity grows
  // geometrically up to the announced length, and each growth is charged to the budget
  // before it is allocated.
  constexpr size_t kStep = 64 * 1024;
  // Drops the capacity kept from an earlier frame, which the freshly reset hold does not cover.
  std::vector<uint8_t>().swap(*body);
  size_t got = 0;
  while (got < len) {
    size_t want = std::min<size_t>(len - got, kStep);
    if (got + want > body->capacity()) {
      // For a frame of 200000 bytes the capacity goes 65536, 131072, 200000, and the charges are
      // 65536, 65536 and 68928.
      size_t cap = std::min<size_t>(len, std::max(got + want, 2 * body->capacity()));
      bool charged = hold->Add(cap - hold->bytes());
      if (charged) {
        try {
          body->reserve(cap);
        } catch (const std::bad_alloc&) {
          charged = false;
        }
      }
      if (!charged) {
        tolvar_log_line("message of %u bytes would pass the frame budget of %lu bytes", len,
                        static_cast<unsigned long>(FrameBudget()));
        tolvar_log_line("unable to read message: %d", -1);
        // The memory is freed before its charge is returned, so the budget does not offer bytes
        // that are still in use.
        std::vector<uint8_t>().swap(*body);
        hold->Reset();
        return false;
      }
    }
    body->resize(got + want);
    if (!RecvAll(sock, body->data() + got, want)) {
      tolvar_log_line("unable to read message: %d", -1);
      std::vector<uint8_t>().swap(*body);
      hold->Reset();
      return false;
    }
    got += want;
  }
  return true;
}

bool ReleaseFrameMemory() {
  if (!t_large_frame) return false;
  // Cleared so that one large frame leads to one trim; the next call returns false until another
  // large frame is read.
  t_large_frame = false;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return true;
}

void FixAllocatorThresholds() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeFrame));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeFrame));
#endif
}

bool WriteFrame(int sock, const void* data, size_t len) {
  // A length that does not fit the four-byte prefix is refused before anything is sent.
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
