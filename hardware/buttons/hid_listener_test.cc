/*
 * Feeds hand-built reports straight to the handler, without a device or run loop, and compares the
 * captured text.
 */
#include "hardware/buttons/hid_listener.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string handle(const std::vector<uint8_t>& r) {
  testing::internal::CaptureStdout();
  hid_input_report_handler(r.data(), r.size());
  return testing::internal::GetCapturedStdout();
}

// Copies the timestamp in host byte order, just as the handler reads it back.
std::vector<uint8_t> report(uint64_t ts, uint8_t type, std::vector<uint8_t> payload) {
  std::vector<uint8_t> r(8);
  memcpy(r.data(), &ts, 8);
  r.push_back(type);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

TEST(HidReports, Kinds) {
  // The bytes 05 70 00 00 read as 0x7005, and the next four as the count 12.
  EXPECT_EQ(handle(report(5, 2, {0x05, 0x70, 0, 0, 12, 0, 0, 0})),
            "\ntimestamp: 5, STATUS: errorCode(0x7005), 12 packet_drops observed\n");
  // An unknown code still prints its header, but no status text.
  EXPECT_EQ(handle(report(5, 2, {0x09, 0x70, 0, 0, 1, 0, 0, 0})),
            "\ntimestamp: 5, STATUS: errorCode(0x7009), \n");
  const std::string miso = handle(report(7, 1, std::vector<uint8_t>(16, 0x41)));
  EXPECT_EQ(miso.substr(0, 25), "\ntimestamp: 7, MISO: \n000");
  // One newline opens the line, one ends the header, and the 16 payload bytes fill a single dump
  // row.
  EXPECT_EQ(std::count(miso.begin(), miso.end(), '\n'), 3);
  EXPECT_EQ(handle(report(1, 9, {1, 2})), "");
  // Under 9 bytes there is no header to read: nothing is printed.
  EXPECT_EQ(handle(std::vector<uint8_t>(8, 1)), "");
  // A status report cut short reads only what is there.
  EXPECT_EQ(handle(report(3, 2, {0x01, 0x70})), "\ntimestamp: 3, STATUS: errorCode(0x0), \n");
}

}  // namespace
