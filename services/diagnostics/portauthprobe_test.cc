#include "services/diagnostics/portauthprobe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

YkDictionaryRef inputs(const char* challenge, const int64_t* key) {
  YkMutableDictionaryRef d = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks);
  if (challenge) {
    YkStringRef k = YkStringCreateWithCString(nullptr, "challenge", kYkStringEncodingUTF8);
    YkStringRef v = YkStringCreateWithCString(nullptr, challenge, kYkStringEncodingUTF8);
    YkDictionarySetValue(d, k, v);
    YkRelease(k);
    YkRelease(v);
  }
  if (key) {
    YkStringRef k = YkStringCreateWithCString(nullptr, "keyIndex", kYkStringEncodingUTF8);
    YkNumberRef v = YkNumberCreate(nullptr, kYkNumberSInt64Type, key);
    YkDictionarySetValue(d, k, v);
    YkRelease(k);
    YkRelease(v);
  }
  return d;
}

TEST(PortAuthProbe, InputValidationTable) {
  const int64_t zero = 0, one = 1, two = 2, minus = -1;
  const struct {
    const char* challenge;
    const int64_t* key;
    bool ok;
    size_t bytes;
  } rows[] = {
      {"AAECAwQFBgc=", &zero, true, 8},
      {"AAECAwQFBgc=", &one, true, 8},
      {"AAECAw==", &one, true, 4},
      {"AAECAwQFBgcI", &zero, true, 9},    // 12 characters
      {"AAECAwQFBgcIC", &zero, false, 0},  // 13 characters
      {"", &zero, false, 0},
      {"not base64!!", &zero, false, 0},
      {"AAE", &zero, false, 0},
      {"A=AA", &zero, false, 0},
      {"AAECAwQFBgc=", &two, false, 0},
      {"AAECAwQFBgc=", &minus, false, 0},
      {"AAECAwQFBgc=", nullptr, false, 0},
      {nullptr, &zero, false, 0},
  };
  for (const auto& r : rows) {
    YkDictionaryRef d = inputs(r.challenge, r.key);
    portauthprobe::Inputs in;
    EXPECT_EQ(portauthprobe::validate_and_initialize_parameters(d, &in), r.ok)
        << (r.challenge ? r.challenge : "(none)") << " " << (r.key ? *r.key : 99);
    if (r.ok) {
      EXPECT_EQ(in.challenge.size(), r.bytes);
    }
    YkRelease(d);
  }
}

TEST(PortAuthProbe, Base64AndArchiveStatusCodes) {
  const uint8_t b[] = {0xfb, 0xff, 0x00, 0x10};
  EXPECT_EQ(portauthprobe::base64_encode(b, 4), "+/8AEA==");
  std::vector<uint8_t> out;
  ASSERT_TRUE(portauthprobe::base64_decode("+/8AEA==", &out));
  EXPECT_EQ(out, std::vector<uint8_t>(b, b + 4));
  EXPECT_EQ(portauthprobe::status_code_for_archive_error(false, 3), -999);
  EXPECT_EQ(portauthprobe::status_code_for_archive_error(true, 1), -2009);
  EXPECT_EQ(portauthprobe::status_code_for_archive_error(true, 10), -2000);
  EXPECT_EQ(portauthprobe::status_code_for_archive_error(true, 11), -999);
  EXPECT_EQ(portauthprobe::status_code_for_archive_error(true, 0), -999);
}

}  // namespace
