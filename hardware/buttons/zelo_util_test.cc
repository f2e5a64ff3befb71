#include "hardware/buttons/zelo_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string dump(const std::vector<uint8_t>& b, const char* label = nullptr) {
  testing::internal::CaptureStdout();
  hex_dump(b.data(), b.size(), label);
  return testing::internal::GetCapturedStdout();
}

TEST(HexDump, TwoLinesWithAlignedShortTail) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 20; ++i) b.push_back(static_cast<uint8_t>(0x41 + i));
  b[3] = ' ';
  b[4] = 0x80;
  EXPECT_EQ(dump(b),
            "00000000: 41 42 43 20 80 46 47 48  49 4a 4b 4c 4d 4e 4f 50  | ABC..FGH IJKLMNOP\n"
            "00000010: 51 52 53 54                                       | QRST\n");
  EXPECT_EQ(dump({}), "");
  EXPECT_EQ(dump({0x7f}, "payload"),
            "payload 00000000: 7f                                                | .\n");
}

TEST(CheckReport, Format) {
  testing::internal::CaptureStderr();
  report_check_failure("zelotoollib", "kr == 0 ", "bail", "unsupported function", "x.cc", 12,
                       (int)0xE00002C7);
  report_check_failure("pressmeter", nullptr, nullptr, nullptr, "x.cc", 0, 0);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Assertion failed: zelotoollib: Check failed: kr == 0  bail unsupported function x.cc:12 "
      "unsupported function (0xe00002c7)\n"
      "Assertion failed: pressmeter: \n");
}

TEST(ParseNumber, Values) {
  EXPECT_EQ(parse_number("-0x10", "n"), -16);
  EXPECT_EQ(parse_number("+12", "n"), 12);
  EXPECT_EQ(parse_number("0", "n"), 0);
  EXPECT_EQ(parse_number32("0x1ffffffff", "n"), 0xffffffffu);
  EXPECT_EQ(scale_by_1000(-3), -3000);
}

TEST(ParseNumberDeathTest, BadTextAborts) {
  for (const char* bad : {"12a", "", "0x", "0xzz", "-", "99999999999999999999999"})
    EXPECT_DEATH(parse_number(bad, "count"), "") << bad;
}

TEST(TypedValues, WidthsAndStop) {
  const char* args[] = {"u16", "0d300", "1ff", "-x"};
  int index = 0;
  uint8_t buf[16];
  size_t len = 99;
  parse_typed_values(4, const_cast<char**>(args), &index, buf, sizeof buf, &len);
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x2c, 0x01, 0xff, 0x01}));
  EXPECT_EQ(index, 3);
  const char* plain[] = {"0x12", "34"};
  index = 0;
  parse_typed_values(2, const_cast<char**>(plain), &index, buf, sizeof buf, &len);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  index = 2;
  parse_typed_values(2, const_cast<char**>(plain), &index, buf, sizeof buf, &len);
  EXPECT_EQ(len, 0u);
}

TEST(TypedValuesDeathTest, RangeAndCapacity) {
  const char* big[] = {"u8", "100"};
  int index = 0;
  uint8_t buf[4];
  size_t len;
  EXPECT_EXIT(parse_typed_values(2, const_cast<char**>(big), &index, buf, sizeof buf, &len),
              testing::ExitedWithCode(1), "");
  const char* many[] = {"u32", "1", "2"};
  index = 0;
  EXPECT_EXIT(parse_typed_values(3, const_cast<char**>(many), &index, buf, sizeof buf, &len),
              testing::ExitedWithCode(1), "");
  const char* neg[] = {"u32", "-1"};  // "-1" ends the list
  index = 0;
  parse_typed_values(2, const_cast<char**>(neg), &index, buf, sizeof buf, &len);
  EXPECT_EQ(len, 0u);
  const char* negdec[] = {"0d-5"};
  index = 0;
  EXPECT_EXIT(parse_typed_values(1, const_cast<char**>(negdec), &index, buf, sizeof buf, &len),
              testing::ExitedWithCode(1), "");
}

TEST(Formatters, UnsignedAndTextOrHex) {
  const uint8_t two[] = {1, 2};
  testing::internal::CaptureStdout();
  print_unsigned(nullptr, 0, two, 2);
  print_unsigned(nullptr, 0, two, 5);
  const uint8_t text[] = {'h', 'i', 0};
  print_text_or_hex(nullptr, 0, text, 3);
  const uint8_t bin[] = {1, 'a'};
  print_text_or_hex(nullptr, 0, bin, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("513\nhi") + '\0' +
                "\n00000000: 01 61                                             | .a\n");
}

}  // namespace
