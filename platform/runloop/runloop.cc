#include "platform/runloop/runloop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

struct OrvRunLoopSource {
  int fd = -1;              // >= 0: a descriptor source
  int64_t interval_ns = 0;  // > 0: a timer
  int64_t next_ns = 0;
  OrvRunLoopCallback callback = nullptr;
  void* info = nullptr;
  std::string mode;
  bool removed = false;
};

struct OrvRunLoop {
  std::vector<std::unique_ptr<OrvRunLoopSource>> sources;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  ~OrvRunLoop() {
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }
};

const char* const kOrvRunLoopDefaultMode = "kOrvRunLoopDefaultMode";

namespace {

thread_local std::unique_ptr<OrvRunLoop> t_loop;

void sweep(OrvRunLoop* loop) {
  loop->sources.erase(
      std::remove_if(loop->sources.begin(), loop->sources.end(),
                     [](const std::unique_ptr<OrvRunLoopSource>& s) { return s->removed; }),
      loop->sources.end());
}

}  // namespace

extern "C" {

OrvRunLoopRef OrvRunLoopGetCurrent(void) {
  if (!t_loop) {
    auto loop = std::make_unique<OrvRunLoop>();
    if (pipe2(loop->wake, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    t_loop = std::move(loop);
  }
  return t_loop.get();
}

OrvRunLoopSourceRef OrvRunLoopAddFileDescriptor(OrvRunLoopRef loop, int fd,
                                                OrvRunLoopCallback callback, void* info,
                                                const char* mode) {
  if (!loop || fd < 0 || !callback) return nullptr;
  auto s = std::make_unique<OrvRunLoopSource>();
  s->fd = fd;
  s->callback = callback;
  s->info = info;
  s->mode = mode ? mode : kOrvRunLoopDefaultMode;
  loop->sources.push_back(std::move(s));
  return loop->sources.back().get();
}

OrvRunLoopSourceRef OrvRunLoopAddTimer(OrvRunLoopRef loop, double interval_seconds,
                                       OrvRunLoopCallback callback, void* info, const char* mode) {
  if (!loop || !(interval_seconds > 0) || !callback) return nullptr;
  auto s = std::make_unique<OrvRunLoopSource>();
  s->interval_ns = static_cast<int64_t>(interval_seconds * 1e9);
  if (s->interval_ns < 1) s->interval_ns = 1;
  s->next_ns = orv_monotonic_ns() + s->interval_ns;
  s->callback = callback;
  s->info = info;
  s->mode = mode ? mode : kOrvRunLoopDefaultMode;
  loop->sources.push_back(std::move(s));
  return loop->sources.back().get();
}

void OrvRunLoopRemoveSource(OrvRunLoopRef loop, OrvRunLoopSourceRef source) {
  if (!loop || !source) return;
  for (auto& s : loop->sources)
    if (s.get() == source) s->removed = true;
}

void OrvRunLoopStop(OrvRunLoopRef loop) {
  if (!loop) return;
  loop->stop.store(true);
  const char c = 1;
  // Async-signal-safe: a full pipe already holds a wake-up.
  ssize_t r = write(loop->wake[1], &c, 1);
  (void)r;
}

int OrvRunLoopRunInMode(const char* mode, double seconds, bool return_after_source_handled) {
  OrvRunLoop* loop = OrvRunLoopGetCurrent();
  if (!loop) return kOrvRunLoopRunFinished;
  const std::string m = mode ? mode : kOrvRunLoopDefaultMode;
  const bool forever = !(seconds < 1e12);
  const int64_t deadline =
      forever ? INT64_MAX : orv_monotonic_ns() + static_cast<int64_t>(seconds * 1e9);
  for (;;) {
    if (loop->stop.exchange(false)) return kOrvRunLoopRunStopped;
    sweep(loop);
    std::vector<OrvRunLoopSource*> active;
    for (auto& s : loop->sources)
      if (s->mode == m) active.push_back(s.get());
    if (active.empty()) return kOrvRunLoopRunFinished;
    const int64_t now = orv_monotonic_ns();
    int64_t wake_at = deadline;
    std::vector<pollfd> fds = {{loop->wake[0], POLLIN, 0}};
    for (OrvRunLoopSource* s : active) {
      if (s->fd >= 0)
        fds.push_back({s->fd, POLLIN, 0});
      else
        wake_at = std::min(wake_at, s->next_ns);
    }
    int timeout = -1;
    if (wake_at != INT64_MAX) {
      const int64_t left_ms = wake_at > now ? (wake_at - now + 999999) / 1000000 : 0;
      timeout = orv_host_timeout_ms(left_ms);
    }
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return kOrvRunLoopRunFinished;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(loop->wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (loop->stop.exchange(false)) return kOrvRunLoopRunStopped;
    bool handled = false;
    size_t fi = 1;
    for (OrvRunLoopSource* s : active) {
      if (s->fd < 0) continue;
      const short rev = fds[fi++].revents;
      if (!s->removed && (rev & (POLLIN | POLLHUP | POLLERR))) {
        s->callback(s->info);
        handled = true;
      }
    }
    const int64_t after = orv_monotonic_ns();
    for (OrvRunLoopSource* s : active) {
      if (s->fd >= 0 || s->removed || s->next_ns > after) continue;
      s->next_ns = after + s->interval_ns;
      s->callback(s->info);
      handled = true;
    }
    if (handled && return_after_source_handled) return kOrvRunLoopRunHandledSource;
    if (orv_monotonic_ns() >= deadline) return kOrvRunLoopRunTimedOut;
  }
}

void OrvRunLoopRun(void) {
  for (;;) {
    const int r = OrvRunLoopRunInMode(kOrvRunLoopDefaultMode, 1e30, false);
    if (r == kOrvRunLoopRunStopped || r == kOrvRunLoopRunFinished) return;
  }
}

}  // extern "C"
