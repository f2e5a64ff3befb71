#include "reporting/panic/haltscribe.h"

#include <gtest/gtest.h>

#include "reporting/panic/panic_report.h"

namespace orv::panic {
namespace {

std::vector<uint8_t> pack(const std::string& s) {
  // An independent packer: bit i*7+k of the stream is bit k of character i.
  std::vector<uint8_t> out((s.size() * 7 + 7) / 8, 0);
  for (size_t i = 0; i < s.size(); ++i)
    for (int k = 0; k < 7; ++k)
      if ((static_cast<unsigned char>(s[i]) >> k) & 1)
        out[(i * 7 + k) / 8] |= static_cast<uint8_t>(1 << ((i * 7 + k) % 8));
  return out;
}

TEST(Unpack, SevenBitText) {
  std::vector<uint8_t> p = pack("panic(cpu 0): btn_rst");
  EXPECT_EQ(unpack_panic_text(p.data(), p.size()).substr(0, 21), "panic(cpu 0): btn_rst");
  uint8_t seven[7] = {}, eight[8] = {};
  EXPECT_EQ(unpack_panic_text(seven, 7).size(), 8u);
  EXPECT_EQ(unpack_panic_text(eight, 8).size(), 9u);
}

TEST(NvramText, ValuesFromTextAndBack) {
  bool ok;
  auto n = yk::adopt(static_cast<YkTypeRef>(YkNumberCreateInt64(999)));
  EXPECT_EQ(panic_info_to_string(n.get(), &ok), "999");
  n = yk::adopt(static_cast<YkTypeRef>(YkNumberCreateInt64(1000)));
  EXPECT_EQ(panic_info_to_string(n.get(), &ok), "0x3e8");
  n = yk::adopt(static_cast<YkTypeRef>(YkNumberCreateInt64(-2)));
  EXPECT_EQ(panic_info_to_string(n.get(), &ok), "0xfffffffe");
  n = yk::adopt(static_cast<YkTypeRef>(YkNumberCreateInt64(-1)));
  EXPECT_EQ(panic_info_to_string(n.get(), &ok), "-1");
  EXPECT_FALSE(nvram_value_from_string("yes", "boolean"));
  EXPECT_TRUE(nvram_value_from_string("true", "boolean"));
  auto d = nvram_value_from_string("a%41%4", "data");
  EXPECT_FALSE(d);
  d = nvram_value_from_string("a%41%4a", "data");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(yk::as_data(d.get()))), 3),
            "aAJ");
  auto num = nvram_value_from_string("0x10", "number");
  int32_t v = 0;
  YkNumberGetValue(yk::as_number(num.get()), kYkNumberSInt32Type, &v);
  EXPECT_EQ(v, 16);
  uint8_t gg[] = {'g', 'g', 0, 'x'};
  auto g = yk::adopt(static_cast<YkTypeRef>(YkDataCreate(nullptr, gg, 4)));
  EXPECT_EQ(gas_gauge_info_to_string(g.get(), &ok), "gg");
}

TEST(PanicReports, PrefixesAndHeaderKey) {
  PanicReport p("panic: btn_rst pressed");
  EXPECT_EQ(p.reportNamePrefix(), "forceReset");
  std::string first;
  p.generateLogAtLevel(1, [&](const report::Dict& d) {
    if (first.empty()) first = d.has("string") ? "string" : "panicString";
  });
  EXPECT_EQ(first, "string");
  std::vector<uint8_t> ota = {'U', '1', 0};
  LegacyPanicReport gg(report::kDilytProblemTypeGasGauge, 0, "charge", &ota);
  EXPECT_EQ(gg.reportNamePrefix(), "gasgauge");
  EXPECT_NE(gg.text().find("OTA UUID:            U1\n\ncharge"), std::string::npos) << gg.text();
  int calls = 0;
  EXPECT_EQ(gg.streamContentAtLevel(1, [&](const std::string&) { return ++calls, 5; }), 5);
}

}  // namespace
}  // namespace orv::panic
