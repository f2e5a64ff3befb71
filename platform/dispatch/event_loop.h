// The event queue of a server loop: read readiness on descriptors, waited for with an
// optional time-out.
//
// EventLoop watches descriptors for readability (a listening socket: a connection to
// accept; a pipe or socket: data or end of file). wait() returns one event at a time:
//   ORV_OK         *event is filled: the descriptor, the caller's tag, the bytes available
//                  (FIONREAD; 0 for a listening socket or at end of file) and whether the
//                  peer closed (hang-up or end of file seen);
//   ORV_ETIMEDOUT  the device-time deadline passed first (platform clock);
//   ORV_EINTR      a signal interrupted the wait (callers wait again);
//   other ORV_E*   the wait itself failed.
// Several ready descriptors are reported on successive calls, in turn.
// Level-triggered: a descriptor stays ready until it is read or removed. Not thread-safe:
// one thread owns a loop. Descriptors stay owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"

namespace orv::dispatch {

struct Event {
  int fd = -1;
  uint64_t tag = 0;
  size_t available = 0;
  bool hangup = false;
};

class EventLoop {
 public:
  // A new loop, or nullptr with *err set (an ORV_E* code).
  static std::unique_ptr<EventLoop> create(int* err);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd for readability; ORV_OK or an ORV_E* code (ORV_EEXIST when already added).
  int add_read(int fd, uint64_t tag);
  int remove(int fd);
  int wait(Event* event, const clk::Deadline& deadline = clk::Deadline::never());

 private:
  explicit EventLoop(int epfd) : epfd_(epfd) {}
  int epfd_;
  std::vector<std::pair<int, uint64_t>> tags_;
};

}  // namespace orv::dispatch
