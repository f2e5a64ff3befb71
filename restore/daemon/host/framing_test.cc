/*
 * Runs the framing code over real connected sockets, mostly with the writer on its own thread,
 * because a frame larger than the socket buffers would block a single thread that both writes and
 * reads. Failures are checked by their text in the log ring, and the budget by its process-wide
 * counter. Both outlive a single test, so tests that look at them reset the ring or first check
 * that the counter is zero.
 */
#include "restore/daemon/host/framing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "restore/daemon/base/log.h"

namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int s[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    a = s[0];
    b = s[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// The copied log buffer belongs to the caller and is freed here; a null copy reads as an empty
// string.
std::string Ring() {
  char* p = tolvar_copy_log_buffer();
  std::string s = p != nullptr ? p : "";
  free(p);
  return s;
}

TEST(TolvarFramingTest, RoundTripSmallAndLarge) {
  // The sizes cover the empty body, single-send frames and, with 200000, the path above 64 KiB
  // where length and body are sent separately.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{10000}, size_t{200000}}) {
    Pair p;
    std::string msg(n, 'm');
    std::thread t([&] { EXPECT_TRUE(tolvar::WriteFrame(p.a, msg.data(), msg.size())); });
    std::vector<uint8_t> body;
    EXPECT_TRUE(tolvar::ReadFrame(p.b, &body));
    t.join();
    EXPECT_EQ(std::string(body.begin(), body.end()), msg);
  }
}

// A frame of kLargeFrame bytes or more, whole or cut short, asks its connection to give the
// allocator's free memory back once; smaller frames do not.
TEST(TolvarFramingTest, LargeFramesAskForTheirMemoryBack) {
  // The mark is per thread, so this needs every earlier read on this thread to have stayed below
  // kLargeFrame.
  EXPECT_FALSE(tolvar::ReleaseFrameMemory());
  const struct {
    size_t size;
    bool whole, large;
  } rows[] = {
      {tolvar::kLargeFrame - 1, true, false},
      {tolvar::kLargeFrame, true, true},
      {size_t{3} << 20, false, true},
  };
  for (const auto& r : rows) {
    Pair p;
    std::string msg(r.size, 'm');
    std::thread t([&] {
      if (r.whole) {
        EXPECT_TRUE(tolvar::WriteFrame(p.a, msg.data(), msg.size()));
      } else {
        // Builds the frame by hand: the prefix announces 3 MiB but only 1000 bytes follow.
        const uint32_t n = htonl(static_cast<uint32_t>(r.size));
        EXPECT_EQ(write(p.a, &n, 4), 4);
        EXPECT_EQ(write(p.a, msg.data(), 1000), 1000);
        // Without this the reader would wait for the rest for ever, as the socket stays open until
        // the pair is destroyed.
        shutdown(p.a, SHUT_WR);
      }
    });
    std::vector<uint8_t> body;
    EXPECT_EQ(tolvar::ReadFrame(p.b, &body), r.whole) << r.size;
    t.join();
    body.clear();
    EXPECT_EQ(tolvar::ReleaseFrameMemory(), r.large) << r.size;
    EXPECT_FALSE(tolvar::ReleaseFrameMemory()) << r.size << ": once per frame";
  }
}

TEST(TolvarFramingTest, BadFramesFailWithTheirMessages) {
  tolvar_set_syslog_flush_msgs(false);
  // Inputs with zero bytes carry an explicit length, since a plain literal would end at the first
  // zero. The literal "\x10" stands apart from "abc" because a, b and c are hex digits and would
  // join the escape. The last prefix is 67108865, one byte above the default limit.
  struct Case {
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"", "recv(%d, 4) failed: connection closed\nunable to read message size: -1\n"},
      {std::string("\0\0", 2), "failed: connection closed\nunable to read message size: -1"},
      {std::string("\0\0\0\x10"
                   "abc",
                   7),
       "recv(%d, 13) failed: connection closed\n"
       "unable to read message: -1\n"},
      {std::string("\xff\xff\xff\xff", 4), "unable to read message: -1\n"},
      {std::string("\x04\x00\x00\x01", 4), "exceeds the limit"},
  };
  for (const auto& c : cases) {
    tolvar::ResetLogRingForTest();
    Pair p;
    // These few bytes fit the socket buffer, so no writer thread is needed.
    ASSERT_EQ(write(p.a, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    shutdown(p.a, SHUT_WR);
    std::vector<uint8_t> body;
    EXPECT_FALSE(tolvar::ReadFrame(p.b, &body));
    char want[256];
    // The receiving descriptor fills in the %d where a pattern has one; the other patterns ignore
    // it.
    snprintf(want, sizeof(want), c.logged, p.b);
    EXPECT_NE(Ring().find(want), std::string::npos) << Ring();
  }
}

TEST(TolvarFramingTest, SendToClosedPeerFails) {
  Pair p;
  close(p.b);
  // Keeps the destructor from closing the same number twice.
  p.b = -1;
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(tolvar::WriteFrame(p.a, big.data(), big.size()));
}

// A connected pair of TCP sockets on 127.0.0.1.
struct TcpPair {
  int a = -1, b = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(sa);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(listen(l, 1), 0);
    // The bind used port 0, so the port the system picked is read back for the connect.
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sa), &n), 0);
    a = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection, so one thread can connect first and accept
    // afterwards.
    EXPECT_EQ(connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    b = accept(l, nullptr, nullptr);
    close(l);
  }
  ~TcpPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

TEST(TolvarFramingTest, FrameBudgetIsSharedByAllReceives) {
  tolvar_set_syslog_flush_msgs(false);
  tolvar::ResetLogRingForTest();
  const size_t budget = tolvar::FrameBudget();
  ASSERT_EQ(tolvar::FrameBudgetInUse(), 0u);
  // Another receive holds all of the budget but 100 KiB.
  auto other = std::make_unique<tolvar::FrameHold>();
  ASSERT_TRUE(other->Add(budget - 100 * 1024));
  // 200 KiB does not fit in the 100 KiB left, and the refused charge leaves the counter as it was.
  EXPECT_FALSE(tolvar::FrameHold().Add(200 * 1024));

  // A 300 KiB frame passes it: refused as a receive failure of this connection alone.
  TcpPair p;
  std::string msg(300 * 1024, 'm');
  std::thread t([&] { tolvar::WriteFrame(p.a, msg.data(), msg.size()); });
  std::vector<uint8_t> body;
  // The first 64 KiB are charged, which leaves 36 KiB; growing to 128 KiB needs 64 KiB more and is
  // refused.
  EXPECT_FALSE(tolvar::ReadFrame(p.b, &body));
  // The rest of the frame is never read, so the writer may be blocked in send. Ending the
  // connection before the join releases it, and its result is not checked because it may fail.
  shutdown(p.b, SHUT_RDWR);
  t.join();
  EXPECT_TRUE(body.empty());
  EXPECT_NE(Ring().find("message of 307200 bytes would pass the frame budget of"),
            std::string::npos)
      << Ring();
  // The 64 KiB charged before the refusal have been given back.
  EXPECT_EQ(tolvar::FrameBudgetInUse(), budget - 100 * 1024);

  // A frame within what is left is received, and its charge lasts while its hold does.
  TcpPair q;
  std::string small(90 * 1024, 's');
  std::thread u([&] { EXPECT_TRUE(tolvar::WriteFrame(q.a, small.data(), small.size())); });
  {
    tolvar::FrameHold hold;
    // The charges are 64 KiB and then 26 KiB, as the capacity stops at the announced 90 KiB.
    EXPECT_TRUE(tolvar::ReadFrame(q.b, &body, tolvar::kMaxFrame, &hold));
    u.join();
    EXPECT_EQ(body.size(), small.size());
    EXPECT_GE(hold.bytes(), small.size());
    EXPECT_EQ(tolvar::FrameBudgetInUse(), budget - 100 * 1024 + hold.bytes());
  }
  EXPECT_EQ(tolvar::FrameBudgetInUse(), budget - 100 * 1024);

  // Once the other receive ends, the large frame is received on a new connection.
  other.reset();
  EXPECT_EQ(tolvar::FrameBudgetInUse(), 0u);
  TcpPair r;
  std::thread w([&] { EXPECT_TRUE(tolvar::WriteFrame(r.a, msg.data(), msg.size())); });
  EXPECT_TRUE(tolvar::ReadFrame(r.b, &body));
  w.join();
  EXPECT_EQ(std::string(body.begin(), body.end()), msg);
  // No hold was passed, so the charge is gone although body still has the 300 KiB.
  EXPECT_EQ(tolvar::FrameBudgetInUse(), 0u);
}

}  // namespace
