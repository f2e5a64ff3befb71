// The re-encoding read back by our signed-image decoder and by `openssl asn1parse`, and the
// images and dictionaries it refuses.
#include "platform/authinstall/authinstall.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "platform/vessa/vessa.h"

namespace {

using Bytes = std::vector<uint8_t>;
using orv::yk::adopt;

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes ia5(const std::string& s) { return tlv(0x16, Bytes(s.begin(), s.end())); }

Bytes payload(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
  return tlv(0x30, cat({ia5("VSXP"), ia5("ibot"), ia5("1"), tlv(0x04, data)}));
}
// An unsigned manifest of the right shape: only its bytes matter to the re-encoding.
Bytes manifest() {
  return tlv(0xA0, tlv(0x30, cat({ia5("VSXM"), tlv(0x02, {0}), tlv(0x31, {}), tlv(0x04, {1, 2, 3}),
                                  tlv(0x30, {})})));
}
Bytes old_restore_info() { return tlv(0xA1, tlv(0x30, cat({ia5("VSXR"), tlv(0x31, {})}))); }
Bytes container(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }

orv::yk::Ref<YkDataRef> data_of(const Bytes& b) {
  return adopt(YkDataCreate(kYkAllocatorDefault, b.data(), static_cast<YkIndex>(b.size())));
}
Bytes bytes_of(YkDataRef d) {
  const uint8_t* p = YkDataGetBytePtr(d);
  return Bytes(p, p + YkDataGetLength(d));
}

orv::yk::Ref<YkDictionaryRef> nonce_dict(const Bytes& nonce) {
  auto d = adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(d.get(), YKSTR("BNCN"), data_of(nonce).get());
  return orv::yk::Ref<YkDictionaryRef>::retain(d.get());
}

constexpr DERTag kBNCN = 0xE000000000000000ull | VESSA_CODE('B', 'N', 'C', 'N');

std::string asn1parse(const Bytes& der) {
  char path[] = "/tmp/authinstall_test.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
  close(fd);
  std::string cmd = std::string("openssl asn1parse -inform DER -in ") + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? pclose(p) : -1;
  unlink(path);
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST(AuthInstall, AddsTheNonceAndKeepsPayloadAndManifest) {
  const Bytes nonce = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
  // With and without a manifest, a restore-info section there before or not, and a payload
  // long enough for two-byte lengths.
  const std::vector<Bytes> images = {
      container({ia5("VSSA"), payload(40)}),
      container({ia5("VSSA"), payload(300), manifest()}),
      container({ia5("VSSA"), payload(40), manifest(), old_restore_info()}),
  };
  for (const Bytes& img : images) {
    YkDataRef out = nullptr;
    ASSERT_EQ(
        KxAuthInstallApVessaEncodeRestoreInfo(data_of(img).get(), nonce_dict(nonce).get(), &out),
        kKxAuthInstallSuccess);
    Bytes enc = bytes_of(out);
    YkRelease(out);
    VessaImage decoded{};
    ASSERT_EQ(VessaDecodeInit(enc.data(), enc.size(), &decoded), 0);
    const uint8_t* value = nullptr;
    size_t length = 0;
    ASSERT_EQ(VessaDecodeGetRestoreInfoData(&decoded, kBNCN, &value, &length), 0);
    EXPECT_EQ(Bytes(value, value + length), nonce);
    // The payload is the original one, byte for byte.
    VessaImage original{};
    ASSERT_EQ(VessaDecodeInit(img.data(), img.size(), &original), 0);
    EXPECT_EQ(Bytes(decoded.payloadEncoding.data,
                    decoded.payloadEncoding.data + decoded.payloadEncoding.length),
              Bytes(original.payloadEncoding.data,
                    original.payloadEncoding.data + original.payloadEncoding.length));
    bool has_manifest = false, had_manifest = false;
    VessaDecodeManifestExists(&decoded, &has_manifest);
    VessaDecodeManifestExists(&original, &had_manifest);
    EXPECT_EQ(has_manifest, had_manifest);
    std::string text = asn1parse(enc);
    EXPECT_NE(text.find(":VSXR"), std::string::npos) << text;
    EXPECT_NE(text.find(":BNCN"), std::string::npos) << text;
    EXPECT_NE(text.find("[HEX DUMP]:DEADBEEF01020304"), std::string::npos) << text;
  }
}

TEST(AuthInstall, ValueTypesAndSetOrder) {
  auto d = adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  auto num = adopt(YkNumberCreateInt64(-200));
  auto big = adopt(YkNumberCreateInt64(0x8000));
  YkDictionarySetValue(d.get(), YKSTR("ZZZZ"), num.get());
  YkDictionarySetValue(d.get(), YKSTR("AAAA"), big.get());
  YkDictionarySetValue(d.get(), YKSTR("BOOL"), kYkBooleanTrue);
  YkDictionarySetValue(d.get(), YKSTR("TEXT"), YKSTR("hello"));
  Bytes img = container({ia5("VSSA"), payload(10)});
  YkDataRef out = nullptr;
  ASSERT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(data_of(img).get(), d.get(), &out), 0);
  Bytes enc = bytes_of(out);
  YkRelease(out);
  VessaImage v{};
  ASSERT_EQ(VessaDecodeInit(enc.data(), enc.size(), &v), 0);
  uint32_t u = 0;
  ASSERT_EQ(VessaDecodeGetRestoreInfoInteger(
                &v, 0xE000000000000000ull | VESSA_CODE('A', 'A', 'A', 'A'), &u),
            0);
  EXPECT_EQ(u, 0x8000u);
  bool b = false;
  ASSERT_EQ(VessaDecodeGetRestoreInfoBoolean(
                &v, 0xE000000000000000ull | VESSA_CODE('B', 'O', 'O', 'L'), &b),
            0);
  EXPECT_TRUE(b);
  std::string text = asn1parse(enc);
  EXPECT_NE(text.find("INTEGER           :-C8"), std::string::npos) << text;
  EXPECT_NE(text.find("IA5STRING         :hello"), std::string::npos) << text;
  // DER SET order: the encodings sorted, so AAAA's property comes before the others.
  EXPECT_LT(text.find(":AAAA"), text.find(":BOOL"));
  EXPECT_LT(text.find(":TEXT"), text.find(":ZZZZ"));
}

TEST(AuthInstall, NullDictionaryLeavesNoRestoreInfo) {
  Bytes img = container({ia5("VSSA"), payload(10), old_restore_info()});
  YkDataRef out = nullptr;
  ASSERT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(data_of(img).get(), nullptr, &out), 0);
  EXPECT_EQ(bytes_of(out), container({ia5("VSSA"), payload(10)}));
  YkRelease(out);
}

TEST(AuthInstall, RefusesWhatIsNoContainerAndBadDictionaries) {
  Bytes good = container({ia5("VSSA"), payload(10)});
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cut(good.begin(), good.end() - 1);
  Bytes huge_len = {0x30, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x16};
  struct Row {
    const char* what;
    Bytes image;
  } rows[] = {
      {"trailing byte", trailing},
      {"cut short", cut},
      {"length beyond the data", huge_len},
      {"other type string", container({ia5("VSSB"), payload(10)})},
      {"no payload", container({ia5("VSSA")})},
      {"manifest before payload", container({ia5("VSSA"), manifest(), payload(10)})},
      {"two restore infos",
       container({ia5("VSSA"), payload(4), old_restore_info(), old_restore_info()})},
      {"extra element",
       container({ia5("VSSA"), payload(4), manifest(), old_restore_info(), ia5("x")})},
      {"not a sequence", tlv(0x31, cat({ia5("VSSA"), payload(4)}))},
      {"one byte", Bytes{0x30}},
  };
  for (const Row& r : rows) {
    YkDataRef out = nullptr;
    EXPECT_EQ(
        KxAuthInstallApVessaEncodeRestoreInfo(data_of(r.image).get(), nonce_dict({1}).get(), &out),
        kKxAuthInstallMalformedImage)
        << r.what;
    EXPECT_EQ(out, nullptr) << r.what;
  }
  auto bad = adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(bad.get(), YKSTR("LONGER"), kYkBooleanTrue);
  YkDataRef out = nullptr;
  EXPECT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(data_of(good).get(), bad.get(), &out),
            kKxAuthInstallBadRestoreInfo);
  auto arr = adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
  auto bad2 = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(bad2.get(), YKSTR("BNCN"), arr.get());
  EXPECT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(data_of(good).get(), bad2.get(), &out),
            kKxAuthInstallBadRestoreInfo);
  EXPECT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(nullptr, bad2.get(), &out),
            kKxAuthInstallBadArgument);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(KxAuthInstallGetStatusString(kKxAuthInstallMalformedImage), "malformed image");
}

}  // namespace

namespace {

// Refused calls reach the installed log handler, one line each; good calls and calls
// without a handler log nothing.
std::vector<std::string> g_lines;
void CollectLine(const char* message) { g_lines.emplace_back(message); }

TEST(AuthInstall, RefusalsGoThroughTheLogHandler) {
  g_lines.clear();
  Bytes good = container({ia5("VSSA"), payload(10)});
  YkDataRef out = nullptr;
  EXPECT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(data_of(Bytes{0x30}).get(), nullptr, &out),
            kKxAuthInstallMalformedImage);
  EXPECT_TRUE(g_lines.empty());
  KxAuthInstallLogSetHandler(CollectLine);
  EXPECT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(data_of(Bytes{0x30}).get(), nullptr, &out),
            kKxAuthInstallMalformedImage);
  EXPECT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(nullptr, nullptr, &out),
            kKxAuthInstallBadArgument);
  ASSERT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(data_of(good).get(), nullptr, &out),
            kKxAuthInstallSuccess);
  YkRelease(out);
  KxAuthInstallLogSetHandler(nullptr);
  EXPECT_EQ(KxAuthInstallApVessaEncodeRestoreInfo(nullptr, nullptr, &out),
            kKxAuthInstallBadArgument);
  EXPECT_EQ(g_lines,
            (std::vector<std::string>{"KxAuthInstallApVessaEncodeRestoreInfo: malformed image",
                                      "KxAuthInstallApVessaEncodeRestoreInfo: bad argument"}));
}

}  // namespace
