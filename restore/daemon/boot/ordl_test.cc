#include "restore/daemon/boot/ordl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

namespace {

uint32_t Word(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint32_t kScab = ORDL_CODE('S', 'C', 'A', 'B');
constexpr uint32_t kData = ORDL_CODE('D', 'A', 'T', 'A');
constexpr uint32_t kType = ORDL_CODE('T', 'Y', 'P', 'E');

TEST(Ordl, NewImageHoldsATypeTagAndFinalisesToFullSize) {
  tolvar_ordl_image_t* img = nullptr;
  ASSERT_EQ(ordl_create(&img, 0, kScab), 0);
  EXPECT_EQ(img->data_size, 28u);
  const uint8_t* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(ordl_finalize(img, &buf, &len, 0, 0), 0);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(memcmp(buf, "ldrO", 4), 0);  // the code's bytes appear reversed
  EXPECT_EQ(Word(buf + 4), 48u);
  EXPECT_EQ(Word(buf + 8), 28u);
  EXPECT_EQ(Word(buf + 12), 0u);
  EXPECT_EQ(Word(buf + 16), kScab);
  EXPECT_EQ(Word(buf + 20), kType);
  EXPECT_EQ(Word(buf + 24), 28u);
  EXPECT_EQ(Word(buf + 28), 4u);
  EXPECT_EQ(Word(buf + 32), kScab);
  uint64_t type = 0;
  EXPECT_EQ(ordl_get_number(img, kType, &type, 0), 0);
  EXPECT_EQ(type, kScab);
  ordl_free(&img);
  EXPECT_EQ(img, nullptr);

  ASSERT_EQ(ordl_create(&img, 0, ORDL_CODE('c', 'e', 'r', 't')), 0);
  EXPECT_EQ(img->data_size, 0u);  // a certificate image has no TYPE tag
  ordl_free(&img);
}

TEST(Ordl, AlignmentWidensThePreviousTag) {
  tolvar_ordl_image_t* img = nullptr;
  ASSERT_EQ(ordl_create(&img, 0, kScab), 0);
  ASSERT_EQ(ordl_add_tag(img, kData, "hello", 5, 32), 0);
  EXPECT_EQ(img->data_size, 60u);  // 28 rounded to 32, then a 28-byte tag
  const uint8_t* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(ordl_finalize(img, &buf, &len, 0, 0), 0);
  EXPECT_EQ(Word(buf + 20 + 4), 32u);  // the TYPE tag now spans 32 bytes
  EXPECT_EQ(Word(buf + 20 + 32), kData);
  EXPECT_EQ(Word(buf + 20 + 36), 28u);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(ordl_find_tag(img, kData, &data, &size, 0), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(memcmp(data, "hello", 5), 0);
  size = 6;
  EXPECT_EQ(ordl_find_tag(img, kData, &data, &size, 0), 22);
  EXPECT_EQ(ordl_find_tag(img, kData, &data, nullptr, 1), 2);
  EXPECT_EQ(ordl_find_tag(img, ORDL_ANY_TAG, &data, nullptr, 1), 0);
  EXPECT_EQ(ordl_tag_exists(img, ORDL_CODE('N', 'O', 'N', 'E')), 2);

  // Parsing the finalised bytes finds the same chain.
  std::vector<uint8_t> copy(buf, buf + len);
  tolvar_ordl_image_t* parsed = nullptr;
  ASSERT_EQ(ordl_parse(&parsed, copy.data(), copy.size(), 0), 0);
  EXPECT_EQ(parsed->last_tag, 32);
  size = 0;
  ASSERT_EQ(ordl_find_tag(parsed, kData, &data, &size, 0), 0);
  EXPECT_EQ(memcmp(data, "hello", 5), 0);
  ordl_free(&parsed);
  ordl_free(&img);
}

TEST(Ordl, NumbersAndStrings) {
  tolvar_ordl_image_t* img = nullptr;
  ASSERT_EQ(ordl_create(&img, 64, kScab), 0);
  ASSERT_EQ(ordl_add_number_tag(img, ORDL_CODE('N', 'U', 'M', '4'), 0xFFFFFFFE, 0), 0);
  ASSERT_EQ(ordl_add_number_tag(img, ORDL_CODE('N', 'U', 'M', '8'), 1, 2), 0);
  ASSERT_EQ(ordl_add_int32_tag(img, ORDL_CODE('I', 'N', 'T', '4'), 0x1234567890ULL), 0);
  ASSERT_EQ(ordl_add_string_tag(img, ORDL_CODE('S', 'T', 'R', 'G'), "abc"), 0);
  uint64_t u = 0;
  int64_t s = 0;
  EXPECT_EQ(ordl_get_number(img, ORDL_CODE('N', 'U', 'M', '4'), &u, 0), 0);
  EXPECT_EQ(u, 0xFFFFFFFEu);
  EXPECT_EQ(ordl_get_signed_number(img, ORDL_CODE('N', 'U', 'M', '4'), &s, 0), 0);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(ordl_get_number(img, ORDL_CODE('N', 'U', 'M', '8'), &u, 0), 0);
  EXPECT_EQ(u, 0x200000001ULL);
  EXPECT_EQ(ordl_get_number(img, ORDL_CODE('I', 'N', 'T', '4'), &u, 0), 0);
  EXPECT_EQ(u, 0x34567890u);
  EXPECT_EQ(ordl_get_number(img, ORDL_CODE('S', 'T', 'R', 'G'), &u, 0), 22);  // 7 bytes
  char* str = nullptr;
  ASSERT_EQ(ordl_get_string(img, ORDL_CODE('S', 'T', 'R', 'G'), &str, 0), 0);
  EXPECT_STREQ(str, "abc");
  free(str);
  ordl_free(&img);
}

std::vector<uint8_t> Header(uint32_t magic, uint32_t full, uint32_t data, uint32_t sig,
                            uint32_t type) {
  std::vector<uint8_t> b(20);
  uint32_t w[5] = {magic, full, data, sig, type};
  memcpy(b.data(), w, 20);
  return b;
}

void Tag(std::vector<uint8_t>& b, uint32_t code, uint32_t total, uint32_t size) {
  uint32_t w[3] = {code, total, size};
  b.insert(b.end(), reinterpret_cast<uint8_t*>(w), reinterpret_cast<uint8_t*>(w) + 12);
  b.resize(b.size() + (total > 12 ? total - 12 : 0));
}

TEST(Ordl, ParseTableOfHeadersAndChains) {
  const uint32_t magic = ORDL_CODE('O', 'r', 'd', 'l');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int want;
  };
  std::vector<uint8_t> good = Header(magic, 48, 28, 0, kScab);
  Tag(good, kType, 28, 4);
  std::vector<uint8_t> bad_chain = Header(magic, 48, 28, 0, kScab);
  Tag(bad_chain, kType, 40, 4);  // runs past the data
  bad_chain.resize(48);
  std::vector<uint8_t> tiny_tag = Header(magic, 48, 28, 0, kScab);
  Tag(tiny_tag, kType, 8, 4);  // below the 12-byte minimum
  tiny_tag.resize(48);
  std::vector<uint8_t> signed_img = Header(magic, 48, 28, 16, kScab);
  Tag(signed_img, kType, 28, 4);
  const Case cases[] = {
      {"good", good, 0},
      {"other magic", Header(ORDL_CODE('O', 'r', 'd', 'k'), 20, 0, 0, kScab), 22},
      {"short", std::vector<uint8_t>(19), 22},
      {"data past the buffer", Header(magic, 100, 80, 0, kScab), 22},
      {"signed size above data", Header(magic, 20, 0, 4, kScab), 22},
      {"full size too small", Header(magic, 30, 28, 0, kScab), 22},
      {"chain past the data", bad_chain, 22},
      {"tag below minimum", tiny_tag, 22},
      {"signed", signed_img, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = c.bytes;
    if (c.want == 22 && b.size() >= 20 && std::string(c.name) == "full size too small") {
      b.resize(48);
    }
    tolvar_ordl_image_t* img = nullptr;
    EXPECT_EQ(ordl_parse(&img, b.data(), b.size(), 0), c.want) << c.name;
    ordl_free(&img);
  }

  // A parsed signed image is sealed: adding and padding give 30; with the borrow flag it
  // refers to the caller's buffer.
  tolvar_ordl_image_t* img = nullptr;
  ASSERT_EQ(ordl_parse(&img, signed_img.data(), signed_img.size(), 1), 0);
  EXPECT_EQ(img->buffer, signed_img.data());
  EXPECT_EQ(ordl_add_tag(img, kData, "x", 1, 0), 30);
  EXPECT_EQ(ordl_pad(img, 4), 30);
  EXPECT_NE(ordl_verify(img, 0), 0);  // no signature tags, and no back-end anyway
  ordl_free(&img);
}

TEST(Ordl, SigningAndVerificationAlwaysFail) {
  tolvar_ordl_image_t* img = nullptr;
  ASSERT_EQ(ordl_create(&img, 0, kScab), 0);
  const uint8_t* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(ordl_finalize(img, &buf, &len, 1, 0), 45);
  EXPECT_EQ((img->data_size + 8) % 64, 0u);  // padded for the signature
  ordl_free(&img);

  // A sealed image with SHSH and CERT after the signed area still fails, and the failure
  // is remembered.
  const uint32_t magic = ORDL_CODE('O', 'r', 'd', 'l');
  std::vector<uint8_t> b = Header(magic, 20 + 28 + 28 + 28, 28 + 28 + 28, 28, kScab);
  Tag(b, kType, 28, 4);
  Tag(b, 0x53485348, 28, 16);
  Tag(b, ORDL_CODE('C', 'E', 'R', 'T'), 28, 16);
  ASSERT_EQ(ordl_parse(&img, b.data(), b.size(), 0), 0);
  EXPECT_EQ(ordl_verify(img, 0), 45);
  EXPECT_EQ(img->flags & (kOrdlFlagVerifyRan | kOrdlFlagVerifyFailed),
            uint32_t(kOrdlFlagVerifyRan | kOrdlFlagVerifyFailed));
  EXPECT_EQ(ordl_verify(img, 0), 45);
  ASSERT_EQ(ordl_strip_signature(img), 0);
  EXPECT_EQ(img->data_size, 28u);
  EXPECT_EQ(ordl_add_tag(img, kData, "x", 1, 0), 0);  // no longer sealed
  ordl_free(&img);
}

}  // namespace
