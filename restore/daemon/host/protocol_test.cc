/*
 * Checks the two text converters of the protocol code: Pack builds 7-bit panic logs for
 * UnpackPanicLog to read back, and LogTextForHost is run on valid, cut-off and malformed UTF-8.
 */
#include "restore/daemon/host/protocol.h"

#include <gtest/gtest.h>

namespace {

// Packs 7-bit characters the way the panic log stores them.
std::vector<uint8_t> Pack(const std::string& s) {
  // Rounds up to whole bytes: 8 characters need 56 bits, so (56 + 7) / 8 = 7 bytes, and 2
  // characters need 14 bits, so 21 / 8 = 2.
  std::vector<uint8_t> out((s.size() * 7 + 7) / 8, 0);
  for (size_t i = 0; i < s.size(); i++) {
    for (int b = 0; b < 7; b++) {
      // Bit b of character i goes to stream bit 7 * i + b, lowest bit first, which mirrors the
      // unpacking.
      if ((s[i] >> b) & 1) out[(7 * i + b) / 8] |= static_cast<uint8_t>(1u << ((7 * i + b) % 8));
    }
  }
  return out;
}

TEST(TolvarPanicLogTest, SevenBytesHoldEightCharacters) {
  auto packed = Pack("panic!!x");
  ASSERT_EQ(packed.size(), 7u);
  EXPECT_EQ(tolvar::UnpackPanicLog(packed.data(), packed.size()), "panic!!x");
}

TEST(TolvarPanicLogTest, StopsAtZeroAndNeverReadsPast) {
  struct Case {
    std::string text;
    size_t len;
    std::string want;
  } cases[] = {
      {"ab", 2, "ab"},    // 2 bytes: floor(16/7) = 2 characters
      {"abc", 3, "abc"},  // 3 bytes: 3 characters, the last bits padding
      {std::string("ab\0cd", 5), 5, "ab"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto packed = Pack(c.text);
    packed.resize(c.len);
    // This copy holds just len bytes, so a read beyond them would leave the vector.
    std::vector<uint8_t> exact(packed.begin(), packed.end());
    EXPECT_EQ(tolvar::UnpackPanicLog(exact.data(), exact.size()), c.want) << c.text;
  }
}

TEST(TolvarLogsValueTest, InvalidBytesAndControlsBecomeReplacement) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain\ttext\r\n", "plain\ttext\r\n"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"cut \xe2\x82", "cut " + r + r},
      {"\x1b[1mbold", r + "[1mbold"},
      {"\xc0\xaf \xed\xa0\x80", r + r + " " + r + r + r},
      {"\xff", r},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvar::LogTextForHost(c.in.c_str()), c.want) << c.in;
}

}  // namespace
