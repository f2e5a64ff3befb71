// Unit tests of tunnelrelay's logging, framing, splice and identifier helpers over real
// socket pairs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "services/relay/relay_log.h"
#include "services/relay/relay_service.h"
#include "services/relay/rp_socket.h"

namespace orv::relay {
namespace {

struct Pair {
  RPSocketRef a, b;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a = std::make_shared<RPSocket>(sv[0]);
    b = std::make_shared<RPSocket>(sv[1]);
  }
};

void put(RPSocket& s, const std::string& bytes) {
  ASSERT_TRUE(RPSocketWrite(s, bytes.data(), bytes.size()));
}

std::string len32(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

yk::Ref<YkMutableDictionaryRef> sample() {
  auto d =
      yk::adopt(createCommandDictionaryWithArgs("BeginCtrl", static_cast<const char*>(nullptr)));
  dict_set_int32(d.get(), "CtrlProtoVersion", 2);
  return d;
}

TEST(RelayLog, LevelsAreNormalised) {
  const struct { int32_t in, out; } rows[] = {{-1, 5}, {-3, 0}, {12, 7}, {0, 0}, {7, 7}, {4, 4}};
  for (const auto& r : rows) EXPECT_EQ(normalize_level(r.in), r.out) << r.in;
  EXPECT_STREQ(level_name(-1), "Notice");
  EXPECT_STREQ(level_name(99), "Debug");
}

TEST(RelayLog, DumpOfTwentyBytesHasTwoLinesTheSecondPadded) {
  std::string bytes = "0123456789abcdef\x01xyz";
  std::string out =
      hex_dump_lines(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true);
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(out.substr(0, nl),
            ">>>   30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef");
  EXPECT_EQ(out.substr(nl + 1), ">>>   01 78 79 7a " + std::string(12 * 3, ' ') + " .xyz\n");
  EXPECT_EQ(hex_dump_lines(reinterpret_cast<const uint8_t*>("A"), 1, false).substr(0, 9),
            "<<<   41 ");
}

TEST(RelayLog, CommandDictionaryStopsAtAMissingValue) {
  auto one = yk::str("1");
  auto d = yk::adopt(createCommandDictionaryWithArgs(
      "X", "a", static_cast<YkTypeRef>(one.get()), "b", static_cast<YkTypeRef>(nullptr), "c",
      static_cast<YkTypeRef>(one.get()), static_cast<const char*>(nullptr)));
  EXPECT_EQ(yk::utf8(yk::get_string(d.get(), "Command")), "X");
  EXPECT_TRUE(yk::get_string(d.get(), "a"));
  EXPECT_FALSE(yk::get_string(d.get(), "c"));
  int32_t v = 0;
  EXPECT_FALSE(dict_get_int32(d.get(), "a", &v));
}

TEST(RPFramedDictionary, RoundTripAcrossPartialWrites) {
  Pair p;
  std::string f = frame_dictionary(sample().get());
  ASSERT_GT(f.size(), 4u);
  std::thread w([&] {
    for (char c : f) {
      ASSERT_TRUE(RPSocketWrite(*p.a, &c, 1));
      usleep(100);
    }
  });
  auto d = RPSocketReadDictionary(*p.b, 5000);
  w.join();
  ASSERT_TRUE(d);
  int32_t v = 0;
  EXPECT_TRUE(dict_get_int32(d.get(), "CtrlProtoVersion", &v));
  EXPECT_EQ(v, 2);
}

TEST(RPFramedDictionary, BadFramesAreRefused) {
  std::string body = frame_dictionary(sample().get()).substr(4);
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"length 0xFFFFFFFF", len32(0xFFFFFFFFu)},
      {"length 0xFFFFFFFE", len32(0xFFFFFFFEu)},
      {"above the cap", len32(kMaxFrame + 1)},
      {"zero length", len32(0)},
      {"EOF inside the body", len32(static_cast<uint32_t>(body.size())) + body.substr(0, 5)},
      {"EOF inside the length", std::string("\x05\x00", 2)},
      {"not a property list", len32(8) + "garbage!"},
  };
  for (const auto& r : rows) {
    Pair p;
    put(*p.a, r.bytes);
    p.a->shutdown();
    EXPECT_FALSE(RPSocketReadDictionary(*p.b, 2000)) << r.name;
  }
}

TEST(RPFramedDictionary, ArrayRootIsNotADictionary) {
  // A binary list whose root is an empty array: header, one object (0xA0), offset table and
  // trailer.
  std::string arr("bplist00\xa0\x08", 10);
  std::string trailer(32, '\0');
  trailer[6] = 1;   // offset size
  trailer[7] = 1;   // object reference size
  trailer[15] = 1;  // object count
  trailer[31] = 9;  // offset table offset
  arr += trailer;
  Pair p;
  put(*p.a, len32(static_cast<uint32_t>(arr.size())) + arr);
  EXPECT_FALSE(RPSocketReadDictionary(*p.b, 2000));
}

TEST(RPSocket, ReadBufferTimesOut) {
  Pair p;
  char buf[10];
  put(*p.a, "abc");
  EXPECT_FALSE(RPSocketReadBuffer(*p.b, buf, sizeof buf, 50));
}

TEST(RPSocket, AcceptWithTimeoutAndNothingPendingGivesNone) {
  auto l = RPCreateSocketAcceptingWithAddress();
  ASSERT_TRUE(l);
  EXPECT_GT(l->get_port(), 0);
  EXPECT_FALSE(l->accept(50));
  EXPECT_FALSE(l->accept(0));
}

TEST(RPSocket, ExchangePassesBothWaysAndEndsTogether) {
  Pair left, right;
  std::thread pump([&] { ExchangeData(left.b, right.a); });
  std::string up(200000, 'u'), down(150000, 'd');
  std::thread w([&] { put(*left.a, up); });
  put(*right.b, down);
  std::string got_up(up.size(), 0), got_down(down.size(), 0);
  ASSERT_TRUE(RPSocketReadBuffer(*right.b, got_up.data(), got_up.size(), 5000));
  ASSERT_TRUE(RPSocketReadBuffer(*left.a, got_down.data(), got_down.size(), 5000));
  w.join();
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
  left.a->shutdown();  // one end goes: the other side is closed as well
  pump.join();
  char c;
  EXPECT_EQ(right.b->read(&c, 1), 0);
  reset_stats(*right.a);
  EXPECT_EQ(right.a->bytes_read(), 0u);
}

TEST(Relay, IdentifiersAreTwentyFourHexDigitsAndDiffer) {
  std::string a = make_identifier(), b = make_identifier();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orv::relay
