#include "restore/daemon/host/framing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::string Ring() {
  char* p = tolvar_copy_log_buffer();
  std::string s = p != nullptr ? p : "";
  free(p);
  return s;
}

TEST(TolvarFramingTest, RoundTripSmallAndLarge) {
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

TEST(TolvarFramingTest, BadFramesFailWithTheirMessages) {
  tolvar_set_syslog_flush_msgs(false);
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
    ASSERT_EQ(write(p.a, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    shutdown(p.a, SHUT_WR);
    std::vector<uint8_t> body;
    EXPECT_FALSE(tolvar::ReadFrame(p.b, &body));
    char want[256];
    snprintf(want, sizeof(want), c.logged, p.b);
    EXPECT_NE(Ring().find(want), std::string::npos) << Ring();
  }
}

TEST(TolvarFramingTest, SendToClosedPeerFails) {
  Pair p;
  close(p.b);
  p.b = -1;
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(tolvar::WriteFrame(p.a, big.data(), big.size()));
}

}  // namespace
