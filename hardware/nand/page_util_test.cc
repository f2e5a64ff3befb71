#include "hardware/nand/page_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardware/nand/nand_state.h"

namespace {

class PageUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    gBankCount = 4;
    gBlocksPerBank = 8;
    gPagesPerBlock = 16;
    optVerbose = 2;
    optSuppressHexdump = 0;
  }
};

TEST_F(PageUtil, PageAddresses) {
  struct Case {
    const char* text;
    int ok;
    uint32_t bank, page;
    uint8_t all;
  };
  const Case cases[] = {
      {"p0x10", 1, 0, 16, 1}, {"p17", 1, 0, 17, 1},     {"b0x2", 1, 0, 32, 1}, {"b3", 1, 0, 48, 1},
      {"2b3", 1, 2, 48, 0},   {"3p0x7f", 1, 3, 127, 0}, {"1p5", 1, 1, 5, 0},   {"x5", 0, 0, 0, 0},
      {"4p0", 0, 0, 0, 0},    {"p128", 0, 0, 0, 0},  // pages of a bank
      {"p127", 1, 0, 127, 1}, {"b8", 0, 0, 0, 0},       {"p5x", 0, 0, 0, 0},   {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t bank = 99, page = 99;
    uint8_t all = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_page_address(c.text, &bank, &page, &all), c.ok) << c.text;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.ok) {
      EXPECT_EQ(bank, c.bank) << c.text;
      EXPECT_EQ(page, c.page) << c.text;
      EXPECT_EQ(all, c.all) << c.text;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("bad page address '" + std::string(c.text) + "' ("), std::string::npos)
          << err;
    }
  }
  testing::internal::CaptureStderr();
  uint32_t b, p;
  uint8_t a;
  parse_page_address("x5", &b, &p, &a);
  parse_page_address("4p0", &b, &p, &a);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad page address 'x5' (invalid format)"), std::string::npos);
  EXPECT_NE(err.find("bad page address '4p0' (out of range)"), std::string::npos);
}

TEST_F(PageUtil, HexdumpPageCollapsesRepeats) {
  std::vector<uint8_t> data(48, 0xaa);
  testing::internal::CaptureStdout();
  hexdump_page("page 1", data.data(), 48, nullptr, 0);
  const std::string row = "0000" + std::string();
  std::string want = "page 1\n0000 ";
  for (int i = 0; i < 16; ++i) want += " aa";
  want += "\n ...\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
  optSuppressHexdump = 1;
  testing::internal::CaptureStdout();
  hexdump_page("t", data.data(), 48, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "t\n");
}

TEST_F(PageUtil, HexdumpForms) {
  const uint8_t b[] = {'A', 0x01, 'z'};
  testing::internal::CaptureStdout();
  hexdump(b, 3);
  hexdumpnooffset(b, 3);
  hexdump(b, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0x00000000  41 01 7a" + std::string(13 * 3, ' ') + "  A.z" + std::string(13, ' ') +
                "\nA.z" + std::string(13, ' ') + "  (41 01 7a" + std::string(13 * 3, ' ') + ")\n");
}

TEST_F(PageUtil, FillAndCompare) {
  std::vector<uint8_t> buf(10, 0);
  const uint8_t pat[] = {1, 2, 3, 4};
  EXPECT_EQ(fill_buffer(buf.data(), buf.size(), pat, 4), 10u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2}));
  EXPECT_EQ(compare_buffer(buf.data(), buf.size(), pat, 4), 0);
  buf[9] = 9;
  EXPECT_EQ(compare_buffer(buf.data(), buf.size(), pat, 4), 1);
}

TEST_F(PageUtil, ProgressBar) {
  progress_init(0);
  testing::internal::CaptureStdout();
  progress_update(0);
  progress_update(0);
  progress_init(4);
  progress_update(2);
  progress_update(4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " |" + std::string(50, '.') + "| 0/0\n" + " |" + std::string(25, '*') +
                std::string(25, '.') + "| 2/4\r" + " |" + std::string(50, '*') + "| 4/4\n");
  optVerbose = 3;
  testing::internal::CaptureStderr();
  progress_update(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "progress: 1/4\n");
}

int g_visits = 0;
int answer_one(uint32_t, uint32_t) {
  ++g_visits;
  return 1;
}

TEST_F(PageUtil, Iteration) {
  optVerbose = 0;
  g_visits = 0;
  EXPECT_EQ(foreach_block(answer_one), 0);
  EXPECT_EQ(g_visits, 32);
  g_visits = 0;
  EXPECT_EQ(foreach_page(answer_one), -1);
  EXPECT_EQ(g_visits, 1);
}

TEST_F(PageUtil, ContentTests) {
  const uint8_t ok[] = {'a', ' ', '~'};
  const uint8_t bad[] = {'a', 0x80};
  const uint8_t del[] = {0x7f};
  EXPECT_EQ(isAscii(ok, 3), 1);
  EXPECT_EQ(isAscii(bad, 2), 0);
  EXPECT_EQ(isAscii(del, 1), 0);
  EXPECT_EQ(isAscii(bad, 0), 1);
  EXPECT_EQ(page_is_blank(0xffffffff, 0xffffffff, 0xfffffffc), 1);
  EXPECT_EQ(page_is_blank(0xfffffffe, 0xfffffffe, 0xfffffffe), 0);
}

TEST_F(PageUtil, ServiceWaitWithZeroLimitLooksOnce) {
  EXPECT_EQ(wait_for_rg_service_matching_class_with_timeout("NoSuchClassAnywhere", 0),
            Rg_OBJECT_NULL);
}

}  // namespace
