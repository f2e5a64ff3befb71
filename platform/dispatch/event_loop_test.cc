/*
 * Drives EventLoop with real pipes and a loopback TCP socket, checking the tag, byte count,
 * hang-up flag and error code that come back. Readiness is level-triggered, so the tests consume
 * what was reported before they wait for the next event.
 */
#include "platform/dispatch/event_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/errors.h"

namespace orv::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, PipeBytesEndOfFileAndTimeout) {
  int err;
  auto loop = EventLoop::create(&err);
  ASSERT_TRUE(loop) << err;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(loop->add_read(p[0], 7), ORV_OK);
  // The kernel refuses the second add, and add_read() returns before storing a second tag.
  EXPECT_EQ(loop->add_read(p[0], 7), ORV_EEXIST);
  Event ev;
  EXPECT_EQ(loop->wait(&ev, clk::Deadline::after(20ms)), ORV_ETIMEDOUT);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  ASSERT_EQ(loop->wait(&ev, clk::Deadline::after(10s)), ORV_OK);
  EXPECT_EQ(ev.fd, p[0]);
  EXPECT_EQ(ev.tag, 7u);
  EXPECT_EQ(ev.available, 1u);
  char c;
  // Without this read the pipe would stay readable and the next event would still count one byte.
  ASSERT_EQ(read(p[0], &c, 1), 1);
  close(p[1]);
  ASSERT_EQ(loop->wait(&ev, clk::Deadline::after(10s)), ORV_OK);
  EXPECT_EQ(ev.available, 0u);
  EXPECT_TRUE(ev.hangup);
  EXPECT_EQ(loop->remove(p[0]), ORV_OK);
  // The closed pipe would still report a hang-up if it were watched, so the time-out shows that
  // remove() took effect.
  EXPECT_EQ(loop->wait(&ev, clk::Deadline::after(10ms)), ORV_ETIMEDOUT);
  close(p[0]);
}

TEST(EventLoop, ListeningSocketAndPipeTogether) {
  int err;
  auto loop = EventLoop::create(&err);
  ASSERT_TRUE(loop);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 8), 0);
  socklen_t len = sizeof a;
  // No port was set before bind(), so the kernel chose one; connect() needs it.
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(loop->add_read(ls, 1), ORV_OK);
  ASSERT_EQ(loop->add_read(p[0], 2), ORV_OK);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection into the backlog, so this returns before accept() is
  // called.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(p[1], "ab", 2), 2);
  bool saw_listen = false, saw_pipe = false;
  for (int i = 0; i < 2; i++) {
    Event ev;
    ASSERT_EQ(loop->wait(&ev, clk::Deadline::after(10s)), ORV_OK);
    if (ev.tag == 1) {
      saw_listen = true;
      int s = accept(ls, nullptr, nullptr);
      EXPECT_GE(s, 0);
      close(s);
    } else {
      saw_pipe = true;
      EXPECT_EQ(ev.available, 2u);
      char buf[2];
      ASSERT_EQ(read(p[0], buf, 2), 2);
    }
  }
  EXPECT_TRUE(saw_listen && saw_pipe);
  close(c);
  close(ls);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace orv::dispatch
