#include "restore/daemon/base/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/syslog/syslog_client.h"

namespace tolvar {
namespace {

std::mutex g_log_mutex;     // console, descriptors (writes) and ring
std::mutex g_fd_mutex;      // the descriptor set
std::mutex g_syslog_mutex;  // system-log polling

std::vector<int>* g_fds = nullptr;  // created on the first registration

// The ring: start is the oldest byte, write the next byte to write. Equal means empty;
// the ring therefore holds at most kLogRingSize - 1 bytes.
char* g_ring = nullptr;
size_t g_ring_start = 0;
size_t g_ring_write = 0;
bool g_ring_used = false;

std::atomic<bool> g_buffer_msgs{true};
std::atomic<bool> g_flush_syslog{true};
bool g_syslog_disabled = false;

void RingPut(const char* text, size_t len) {
  if (g_ring == nullptr) {
    g_ring = static_cast<char*>(malloc(kLogRingSize));
    if (g_ring == nullptr) {
      fprintf(stderr, "unable to allocate %lu bytes for log buffer\n",
              static_cast<unsigned long>(kLogRingSize));
      return;
    }
  }
  g_ring_used = true;
  for (size_t i = 0; i < len; i++) {
    g_ring[g_ring_write] = text[i];
    g_ring_write = (g_ring_write + 1) % kLogRingSize;
    if (g_ring_write == g_ring_start) g_ring_start = (g_ring_start + 1) % kLogRingSize;
  }
}

// Copies the ring oldest first into out (which holds kLogRingSize bytes); returns the count.
size_t RingCopy(char* out) {
  if (g_ring == nullptr) return 0;
  size_t n = 0;
  if (g_ring_write >= g_ring_start) {
    n = g_ring_write - g_ring_start;
    memcpy(out, g_ring + g_ring_start, n);
  } else {
    size_t first = kLogRingSize - g_ring_start;
    memcpy(out, g_ring + g_ring_start, first);
    memcpy(out + first, g_ring, g_ring_write);
    n = first + g_ring_write;
  }
  return n;
}

bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

void Emit(bool echo, const char* text, size_t len);

// The system-log cursor: the number of the next record to fetch. Guarded by g_syslog_mutex.
uint64_t g_syslog_cursor = 0;

// Logs the system log's records from the cursor on, each once, as "SYSLOG: <record>".
void PollSyslog(bool echo) {
  std::lock_guard<std::mutex> g(g_syslog_mutex);
  if (g_syslog_disabled) return;
  orv_syslog_client_t* client = orv_syslog_client_open();
  if (client == nullptr) {
    static const char kMsg[] =
        "opening the system log client returned nothing, disabling system log polling";
    Emit(echo, kMsg, sizeof(kMsg) - 1);
    g_syslog_disabled = true;
    return;
  }
  std::vector<orv_syslog_record_t> records(ORV_SYSLOG_FETCH_MAX);
  std::string line;
  for (;;) {
    size_t n = orv_syslog_client_fetch(client, g_syslog_cursor, records.size(), records.data());
    if (n == 0) break;
    for (size_t i = 0; i < n; i++) {
      int need = orv_syslog_format_record(&records[i], nullptr, 0);
      if (need < 0) continue;
      line.assign("SYSLOG: ");
      size_t at = line.size();
      line.resize(at + static_cast<size_t>(need) + 1);
      orv_syslog_format_record(&records[i], &line[at], static_cast<size_t>(need) + 1);
      line.resize(at + static_cast<size_t>(need));
      Emit(echo, line.data(), line.size());
    }
    g_syslog_cursor = records[n - 1].id + 1;
  }
  orv_syslog_client_close(client);
}

void Emit(bool echo, const char* text, size_t len) {
  std::vector<int> failed;
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (echo) {
    fwrite(text, 1, len, stdout);
    fflush(stdout);
  }
  {
    std::lock_guard<std::mutex> f(g_fd_mutex);
    if (g_fds != nullptr) {
      for (int fd : *g_fds) {
        if (!WriteAll(fd, text, len)) failed.push_back(fd);
      }
      for (int fd : failed) {
        fprintf(stderr, "Removing file descriptor %d since it failed to be written to.\n", fd);
        g_fds->erase(std::remove(g_fds->begin(), g_fds->end(), fd), g_fds->end());
        close(fd);
      }
    }
  }
  if (g_buffer_msgs) RingPut(text, std::min(len, kLogStackLine - 1));
}

void LogV(bool echo, const char* format, va_list args) {
  if (g_flush_syslog) PollSyslog(echo);
  char stack[kLogStackLine];
  va_list copy;
  va_copy(copy, args);
  int need = vsnprintf(stack, sizeof(stack), format, copy);
  va_end(copy);
  if (need < 0) return;
  if (static_cast<size_t>(need) < sizeof(stack)) {
    Emit(echo, stack, static_cast<size_t>(need));
    return;
  }
  std::unique_ptr<char, decltype(&free)> heap(static_cast<char*>(malloc(need + 1)), &free);
  if (heap == nullptr) {
    char note[128];
    int n = snprintf(note, sizeof(note), "log message truncated from %lu to %lu bytes\n",
                     static_cast<unsigned long>(need), static_cast<unsigned long>(kLogStackLine));
    Emit(echo, note, static_cast<size_t>(n));
    Emit(echo, stack, sizeof(stack) - 1);
    return;
  }
  vsnprintf(heap.get(), need + 1, format, args);
  Emit(echo, heap.get(), static_cast<size_t>(need));
}

}  // namespace

void ResetLogRingForTest() {
  std::lock_guard<std::mutex> g(g_log_mutex);
  g_ring_start = g_ring_write = 0;
  g_ring_used = false;
}

}  // namespace tolvar

using namespace tolvar;

extern "C" void tolvar_log_msgv(const char* format, va_list args) { LogV(true, format, args); }

extern "C" void tolvar_log_msg(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogV(true, format, ap);
  va_end(ap);
}

extern "C" void tolvar_log_msg_noecho(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogV(false, format, ap);
  va_end(ap);
}

extern "C" void tolvar_log_line(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogV(true, format, ap);
  va_end(ap);
  tolvar_log_msg("\n");
}

extern "C" int tolvar_add_log_fd(int fd) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  std::lock_guard<std::mutex> f(g_fd_mutex);
  if (g_fds == nullptr) {
    g_fds = new (std::nothrow) std::vector<int>();
    if (g_fds == nullptr) {
      fprintf(stderr, "failed to allocate logging file descriptors");
      return -1;
    }
  }
  if (g_ring != nullptr) {
    std::unique_ptr<char[]> copy(new (std::nothrow) char[kLogRingSize]);
    if (copy != nullptr) {
      size_t n = RingCopy(copy.get());
      WriteAll(fd, copy.get(), n);
    }
  }
  try {
    if (std::find(g_fds->begin(), g_fds->end(), fd) == g_fds->end()) g_fds->push_back(fd);
  } catch (...) {
    fprintf(stderr, "failed to allocate file descriptor number");
    return -1;
  }
  return 0;
}

extern "C" int tolvar_remove_log_fd(int fd) {
  std::lock_guard<std::mutex> f(g_fd_mutex);
  if (g_fds == nullptr) {
    fprintf(stderr, "can't remove logging fd since none were added");
    return -1;
  }
  g_fds->erase(std::remove(g_fds->begin(), g_fds->end(), fd), g_fds->end());
  if (close(fd) != 0) {
    int e = orv_errno();
    fprintf(stderr, "failed to close file descriptor '%d', error:%s", fd, orv_strerror(e));
    return e;
  }
  return 0;
}

extern "C" char* tolvar_copy_log_buffer(void) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (!g_ring_used || g_ring == nullptr) return nullptr;
  char* out = static_cast<char*>(malloc(kLogRingSize));
  if (out == nullptr) return nullptr;
  size_t n = RingCopy(out);
  out[n] = '\0';
  return out;
}

extern "C" void tolvar_log_set_buffermsgs(bool on) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  g_buffer_msgs = on;
}

extern "C" void tolvar_set_syslog_flush_msgs(bool on) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  g_flush_syslog = on;
}
