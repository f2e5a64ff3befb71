/*
 * Compares the printed text and the returned count with exact strings for hand-built update
 * buffers. One buffer of four entries serves the whole test, which runs it in full, cut to its
 * first entry, and with a count of zero.
 */
#include "hardware/buttons/analytics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The value goes out low byte first, so -5 becomes fb ff ff ff. Casting to unsigned before the
// shift keeps negative values well defined.
std::vector<uint8_t> entry(uint8_t op, uint8_t key, int32_t v) {
  std::vector<uint8_t> e = {op, key};
  for (int i = 0; i < 4; ++i)
    e.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  e.push_back(0);  // the seventh byte of an entry carries nothing here
  return e;
}

TEST(Analytics, EntriesBadKeysAndShortBuffers) {
  std::vector<uint8_t> buf = {0xee};
  // Keys 40 and 41 sit on both sides of the table's end: the first still has a name, the second
  // does not.
  for (auto e : {entry(2, 0, -5), entry(3, 40, 7), entry(1, 41, 0), entry(0, 1, 0)})
    buf.insert(buf.end(), e.begin(), e.end());
  testing::internal::CaptureStdout();
  EXPECT_EQ(print_analytics_updates(nullptr, buf.data(), buf.size(), 4), 4u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TALY_CALLBACK: set com.tavix.imbra.button.click.count -5\n"
            "TALY_CALLBACK: add com.tavix.imbra.test 7\n"
            "TALY_CALLBACK: clear <bad key 41>\n"
            "TALY_CALLBACK: NOPcom.tavix.imbra.button.single_click.count\n");
  // A count larger than the buffer holds stops at its end.
  testing::internal::CaptureStdout();
  // Eight bytes are the skipped byte plus one entry, yet the result is still the count asked for.
  EXPECT_EQ(print_analytics_updates(nullptr, buf.data(), 8, 1000000), 1000000u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TALY_CALLBACK: set com.tavix.imbra.button.click.count -5\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(print_analytics_updates(nullptr, buf.data(), buf.size(), 0), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
