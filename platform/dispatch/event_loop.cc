#include "platform/dispatch/event_loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/errors.h"

namespace orv::dispatch {

std::unique_ptr<EventLoop> EventLoop::create(int* err) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    if (err) *err = orv_errno();
    return nullptr;
  }
  if (err) *err = ORV_OK;
  return std::unique_ptr<EventLoop>(new EventLoop(fd));
}

EventLoop::~EventLoop() { close(epfd_); }

int EventLoop::add_read(int fd, uint64_t tag) {
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;  // the tag is kept beside, looked up when the event is reported
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return orv_errno();
  tags_.emplace_back(fd, tag);
  return ORV_OK;
}

int EventLoop::remove(int fd) {
  if (epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr) != 0) return orv_errno();
  tags_.erase(std::remove_if(tags_.begin(), tags_.end(), [&](auto& t) { return t.first == fd; }),
              tags_.end());
  return ORV_OK;
}

int EventLoop::wait(Event* out, const clk::Deadline& deadline) {
  while (true) {
    // One event per call: with level triggering the kernel rotates ready descriptors, and
    // nothing is reported that the caller's previous action may have made stale.
    epoll_event ev;
    int n = epoll_wait(epfd_, &ev, 1, deadline.host_timeout_ms());
    if (n < 0) return errno == EINTR ? ORV_EINTR : orv_errno();
    if (n == 0) {
      if (deadline.expired()) return ORV_ETIMEDOUT;
      continue;  // host rounding woke us a little early
    }
    Event e;
    e.fd = ev.data.fd;
    for (auto& t : tags_)
      if (t.first == e.fd) e.tag = t.second;
    int avail = 0;
    if (ioctl(e.fd, FIONREAD, &avail) == 0 && avail > 0) e.available = static_cast<size_t>(avail);
    e.hangup = (ev.events & (EPOLLHUP | EPOLLRDHUP)) != 0;
    *out = e;
    return ORV_OK;
  }
}

}  // namespace orv::dispatch
