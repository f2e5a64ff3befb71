// ART decoding: the accepted shape and the refusals (version, counter width, trailing bytes,
// negative subcounters).
#include "hardware/coprocessor/ossel_art.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ArtShape {
  Bytes version = {0x00};
  Bytes counter = {0x05};
  Bytes subcounters = cat({tlv(0xC1, {0x07}), tlv(0xC3, {0x00, 0x90})});
  Bytes after_set;
};

Bytes make_art(const ArtShape& s) {
  Bytes payload =
      tlv(0x30, cat({tlv(0x02, s.counter), tlv(0x04, Bytes(20, 0x11)), tlv(0x04, Bytes(20, 0x22)),
                     tlv(0x04, Bytes(20, 0x33)), tlv(0x31, s.subcounters), s.after_set}));
  return tlv(0x30, cat({tlv(0x02, s.version), payload, tlv(0x04, {'t', 'r'})}));
}

TEST(OsselArt, DecodesEveryField) {
  Bytes art = make_art({});
  OsselArtFields f = {};
  ASSERT_EQ(parse_art(&f, art.data(), art.data() + art.size()), 0);
  EXPECT_EQ(f.counter, 5u);
  ASSERT_EQ(f.manifestHashLength, 20u);
  EXPECT_EQ(f.manifestHash[0], 0x11);
  EXPECT_EQ(f.sleepHash[19], 0x22);
  EXPECT_EQ(f.restoreNonce[0], 0x33);
  uint64_t v = 0;
  EXPECT_EQ(OSSELARTCounterFind(1, &v, f.subcountersStart, f.subcountersEnd), 1);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(OSSELARTCounterFind(3, &v, f.subcountersStart, f.subcountersEnd), 1);
  EXPECT_EQ(v, 0x90u);
  EXPECT_EQ(OSSELARTCounterFind(2, &v, f.subcountersStart, f.subcountersEnd), 0);
  size_t tl = 0;
  const uint8_t* trailer = nullptr;
  const uint8_t *ps = nullptr, *pe = nullptr;
  EXPECT_EQ(OSSELART_decode(&ps, &pe, &tl, &trailer, art.data(), art.data() + art.size()),
            art.data() + art.size());
  EXPECT_EQ(tl, 2u);
}

TEST(OsselArt, RefusesMalformedTokens) {
  struct Case {
    const char* name;
    ArtShape shape;
  };
  std::vector<Case> cases(4);
  cases[0].name = "version 1";
  cases[0].shape.version = {0x01};
  cases[1].name = "counter above 64 bits";
  cases[1].shape.counter = {0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  cases[2].name = "bytes after the subcounter SET";
  cases[2].shape.after_set = tlv(0x05, {});
  cases[3].name = "negative counter";
  cases[3].shape.counter = {0x80};
  for (const Case& c : cases) {
    Bytes art = make_art(c.shape);
    OsselArtFields f = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_art(&f, art.data(), art.data() + art.size()), 1) << c.name;
    testing::internal::GetCapturedStdout();
  }
  // Truncations never read past the end.
  Bytes art = make_art({});
  for (size_t n = 0; n < art.size(); ++n) {
    Bytes cut(art.begin(), art.begin() + static_cast<long>(n));
    OsselArtFields f = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_art(&f, cut.data(), cut.data() + cut.size()), 1) << n;
    testing::internal::GetCapturedStdout();
  }
}

TEST(OsselArt, NegativeSubcounterStopsTheSearch) {
  ArtShape s;
  s.subcounters = cat({tlv(0xC1, {0x80}), tlv(0xC2, {0x05})});
  Bytes art = make_art(s);
  OsselArtFields f = {};
  ASSERT_EQ(parse_art(&f, art.data(), art.data() + art.size()), 0);
  uint64_t v = 0;
  EXPECT_EQ(OSSELARTCounterFind(2, &v, f.subcountersStart, f.subcountersEnd), 0);
}

TEST(OsselArt, PrintShowsFieldsAndSubcountersHighestFirst) {
  Bytes art = make_art({});
  testing::internal::CaptureStdout();
  EXPECT_EQ(print_art(art.data(), art.data() + art.size()), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Successfully parsed ART:\ncounter: 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("manifest hash (20 bytes): 1111"), std::string::npos) << out;
  size_t three = out.find("subcounters[3]: 144\n"), one = out.find("subcounters[1]: 7\n");
  ASSERT_NE(three, std::string::npos) << out;
  ASSERT_NE(one, std::string::npos) << out;
  EXPECT_LT(three, one);
}

}  // namespace
