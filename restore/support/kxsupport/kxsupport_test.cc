// Conversions, dictionaries, logging and digests of the support library, with Python's
// base64 and openssl dgst as independent checks.
#include "restore/support/kxsupport/kxsupport.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"

namespace {
using orv::yk::adopt;

std::vector<std::pair<int, std::string>> g_lines;
void capture(int level, const char* message) { g_lines.emplace_back(level, message); }

struct Capture {
  Capture() {
    g_lines.clear();
    KxSupportLogSetHandler(capture);
  }
  ~Capture() { KxSupportLogSetHandler(nullptr); }
  bool has(int level, const std::string& text) const {
    for (auto& [l, m] : g_lines)
      if (l == level && m == text) return true;
    return false;
  }
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string bytes_of(YkDataRef d) {
  if (!d) return "<none>";
  return std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                     static_cast<size_t>(YkDataGetLength(d)));
}

YkNumberRef num(int64_t v) { return YkNumberCreateInt64(v); }

TEST(KxHex, ParsesPairsAndRefusesBadInput) {
  struct Row {
    const char* text;
    size_t length;
    const char* expect;  // nullptr: failure
    size_t expect_len;
  } rows[] = {
      {"0x1a2B", 6, "\x1a\x2b", 2}, {"1a2", 3, nullptr, 0},  // third digit without partner
      {"", 0, nullptr, 0},                                   // empty
      {"0x", 2, nullptr, 0},                                 // prefix alone
      {"zz", 2, nullptr, 0},                                 // bad digit
      {"ab\0cd", 5, "\xab", 1},                              // terminator ends the parse
      {"abc", 2, "\xab", 1},                                 // never reads past the given length
      {"a", 1, nullptr, 0},                                  // odd length, one digit
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto d = adopt(KxSupportCopyDataFromAsciiEncodedHex(nullptr, r.text, r.length));
    uint8_t* buf = nullptr;
    size_t len = 0;
    int rc = KxSupportCopyBytesFromAsciiEncodedHex(r.text, r.length, &buf, &len);
    if (!r.expect) {
      EXPECT_EQ(d.get(), nullptr);
      EXPECT_NE(rc, 0);
      EXPECT_EQ(buf, nullptr);
    } else {
      EXPECT_EQ(bytes_of(d), std::string(r.expect, r.expect_len));
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len),
                std::string(r.expect, r.expect_len));
      free(buf);
    }
  }
  uint8_t* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(KxSupportCopyBytesFromAsciiEncodedHex("1a2", 3, &buf, &len), 99);
  EXPECT_EQ(KxSupportCopyBytesFromAsciiEncodedHex("12", 0, &buf, &len), 1);
  // An odd-length text given exactly (no terminator after it) is refused without reading on.
  std::vector<char> odd = {'1', '2', '3'};
  EXPECT_EQ(KxSupportCopyBytesFromAsciiEncodedHex(odd.data(), odd.size(), &buf, &len), 99);
}

TEST(KxHex, StringFormsAndUpperCaseText) {
  char* text = nullptr;
  size_t len = 0;
  ASSERT_EQ(KxSupportCommonCopyHexStringFromUInt32(0x12AB, &text, &len), 0);
  EXPECT_STREQ(text, "000012AB");
  EXPECT_EQ(len, 9u);
  free(text);
  auto s64 = adopt(KxSupportCopyHexStringFromUInt64(nullptr, 0x0102030405060708ull));
  EXPECT_EQ(orv::yk::utf8(s64.get()), "0102030405060708");
  const uint8_t raw[] = {0xde, 0xad, 0x0f};
  auto data = adopt(YkDataCreate(nullptr, raw, 3));
  auto hs = adopt(KxSupportCopyHexStringFromData(nullptr, data.get()));
  EXPECT_EQ(orv::yk::utf8(hs.get()), "DEAD0F");
  YkDataRef back = nullptr;
  ASSERT_EQ(KxSupportCopyDataFromHexString(nullptr, hs.get(), &back), 0);
  EXPECT_TRUE(YkEqual(back, data.get()));
  YkRelease(back);
  EXPECT_EQ(KxSupportCopyDataFromHexString(nullptr, YKSTR("abc"), &back), 3);
  Capture cap;
  auto empty = adopt(YkDataCreate(nullptr, nullptr, 0));
  EXPECT_EQ(KxSupportCopyHexStringFromData(nullptr, empty.get()), nullptr);
  EXPECT_TRUE(cap.has(3, "KxSupportCopyHexStringFromData: dataPtr is NULL"));
}

TEST(KxHex, MissingArgumentsAreRefusedByName) {
  const uint8_t raw[] = {1};
  char* text = nullptr;
  uint8_t* buf = nullptr;
  size_t len = 0;
  auto one = adopt(YkDataCreate(nullptr, raw, 1));
  YkStringRef encoded = nullptr;
  YkDataRef decoded = nullptr;
  struct Row {
    std::function<int()> call;
    const char* line;
  };
  const Row rows[] = {
      {[&] { return KxSupportCommonCopyHexStringFromData(nullptr, 1, &text, &len); },
       "KxSupportCommonCopyHexStringFromData: bufferToCovert is NULL"},
      {[&] { return KxSupportCommonCopyHexStringFromData(raw, 0, &text, &len); },
       "KxSupportCommonCopyHexStringFromData: bufferToConvertLength is 0"},
      {[&] { return KxSupportCommonCopyHexStringFromData(raw, 1, nullptr, &len); },
       "KxSupportCommonCopyHexStringFromData: outHexString is NULL"},
      {[&] { return KxSupportCommonCopyHexStringFromUInt32(7, &text, nullptr); },
       "KxSupportCommonCopyHexStringFromUInt32: outHexStringLength is NULL"},
      {[&] { return KxSupportCopyBytesFromAsciiEncodedHex(nullptr, 2, &buf, &len); },
       "KxSupportCopyBytesFromAsciiEncodedHex: asciiBuffer is NULL"},
      {[&] { return KxSupportCopyBytesFromAsciiEncodedHex("12", 0, &buf, &len); },
       "KxSupportCopyBytesFromAsciiEncodedHex: asciiBufferLength is 0"},
      {[&] { return KxSupportCopyBytesFromAsciiEncodedHex("12", 2, nullptr, &len); },
       "KxSupportCopyBytesFromAsciiEncodedHex: outDataBuffer is NULL"},
      {[&] { return KxSupportCopyBytesFromAsciiEncodedHex("12", 2, &buf, nullptr); },
       "KxSupportCopyBytesFromAsciiEncodedHex: outDataBufferLength is NULL"},
      {[&] { return KxSupportBase64Encode(nullptr, nullptr, &encoded); },
       "KxSupportBase64Encode: value == NULL"},
      {[&] { return KxSupportBase64Encode(nullptr, one.get(), nullptr); },
       "KxSupportBase64Encode: outEncodedValue == NULL"},
      {[&] { return KxSupportBase64Decode(nullptr, nullptr, &decoded); },
       "KxSupportBase64Decode: value == NULL"},
      {[&] { return KxSupportBase64Decode(nullptr, YKSTR(""), &decoded); },
       "KxSupportBase64Decode: value length == 0: ''"},
      {[&] { return KxSupportBase64Decode(nullptr, YKSTR("AQ=="), nullptr); },
       "KxSupportBase64Decode: outDecodedValue == NULL"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Capture cap;
    EXPECT_EQ(r.call(), kKxSupportMissingArgument);
    EXPECT_TRUE(cap.has(3, r.line));
  }
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(encoded, nullptr);
  EXPECT_EQ(decoded, nullptr);
}

TEST(KxBase64, MatchesPythonBothWays) {
  // Lengths around the padding cases and a larger random block.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 64u, 1000u}) {
    SCOPED_TRACE(n);
    auto rnd = adopt(KxSupportCreateRandomNumber(n));
    ASSERT_EQ(static_cast<size_t>(YkDataGetLength(rnd.get())), n);
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
      char b[3];
      snprintf(b, sizeof b, "%02x", YkDataGetBytePtr(rnd.get())[i]);
      hex += b;
    }
    YkStringRef enc = nullptr;
    ASSERT_EQ(KxSupportBase64Encode(nullptr, rnd.get(), &enc), 0);
    std::string ours = orv::yk::utf8(enc);
    std::string py =
        run("/usr/bin/python3 -c \"import base64,sys;"
            "print(base64.b64encode(bytes.fromhex('" +
            hex + "')).decode(),end='')\"");
    EXPECT_EQ(ours, py);
    YkDataRef dec = nullptr;
    ASSERT_EQ(KxSupportBase64Decode(nullptr, enc, &dec), 0);
    EXPECT_TRUE(YkEqual(dec, rnd.get()));
    YkRelease(dec);
    YkRelease(enc);
  }
}

TEST(KxBase64, BlanksSkippedAndLineBreakDropsGroup) {
  struct Row {
    const char* text;
    const char* expect;
  } rows[] = {{"YWJj", "abc"}, {"YW Jj", "abc"}, {"YWI=", "ab"}, {"YWJjZA==", "abcd"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto text = adopt(YkStringCreateWithCString(nullptr, r.text, kYkStringEncodingUTF8));
    YkDataRef d = nullptr;
    ASSERT_EQ(KxSupportBase64Decode(nullptr, text.get(), &d), 0);
    EXPECT_EQ(bytes_of(d), r.expect);
    YkRelease(d);
  }
  // The group before the line feed is dropped: only the group after it remains.
  YkDataRef d = nullptr;
  ASSERT_EQ(KxSupportBase64Decode(nullptr, YKSTR("YW\nYWJj"), &d), 0);
  EXPECT_EQ(bytes_of(d), "abc");
  YkRelease(d);
  EXPECT_EQ(KxSupportBase64Decode(nullptr, YKSTR("===="), &d), 3);
  EXPECT_EQ(KxSupportBase64Decode(nullptr, YKSTR(""), &d), 1);
}

TEST(KxDict, KeyPathsGetAndSet) {
  Capture cap;
  auto one = adopt(num(1));
  auto inner = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(inner.get(), YKSTR("b"), one.get());
  auto outer = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(outer.get(), YKSTR("a"), inner.get());
  EXPECT_TRUE(
      YkEqual(KxSupportGetValueForKeyPathInDict(nullptr, outer.get(), YKSTR("a.b")), one.get()));
  EXPECT_EQ(KxSupportGetValueForKeyPathInDict(nullptr, outer.get(), YKSTR("a.c")), nullptr);
  EXPECT_TRUE(cap.has(8, "KxSupportGetValueForKeyPathInDict: 'c' not found in '" +
                             orv::yk::describe(inner.get()) + "'"));
  // Through a non-dictionary the walk ends.
  EXPECT_EQ(KxSupportGetValueForKeyPathInDict(nullptr, outer.get(), YKSTR("a.b.c")), nullptr);

  auto two = adopt(num(2));
  auto set =
      adopt(KxSupportCopySetValueForKeyPathInDict(nullptr, outer.get(), YKSTR("a.x.y"), two.get()));
  ASSERT_TRUE(set);
  EXPECT_TRUE(
      YkEqual(KxSupportGetValueForKeyPathInDict(nullptr, set.get(), YKSTR("a.x.y")), two.get()));
  EXPECT_TRUE(
      YkEqual(KxSupportGetValueForKeyPathInDict(nullptr, set.get(), YKSTR("a.b")), one.get()));
  // The original is unchanged.
  EXPECT_EQ(KxSupportGetValueForKeyPathInDict(nullptr, outer.get(), YKSTR("a.x")), nullptr);
  // A number on the path fails the whole.
  EXPECT_EQ(KxSupportCopySetValueForKeyPathInDict(nullptr, outer.get(), YKSTR("a.b.z"), two.get()),
            nullptr);
}

YkDictionaryRef parse(const char* xml_body) {
  std::string xml =
      std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">") + xml_body + "</plist>";
  return static_cast<YkDictionaryRef>(YkPropertyListCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), 0, nullptr, nullptr));
}

TEST(KxDict, MergeRecursesAndRefusesTypeConflicts) {
  auto base =
      adopt(parse("<dict><key>x</key><integer>1</integer><key>d</key><dict><key>p</key>"
                  "<integer>1</integer></dict></dict>"));
  auto overlay =
      adopt(parse("<dict><key>d</key><dict><key>q</key><integer>2</integer></dict>"
                  "<key>y</key><integer>3</integer></dict>"));
  auto expect =
      adopt(parse("<dict><key>x</key><integer>1</integer><key>d</key><dict><key>p"
                  "</key><integer>1</integer><key>q</key><integer>2</integer></dict>"
                  "<key>y</key><integer>3</integer></dict>"));
  ASSERT_TRUE(base && overlay && expect);
  YkMutableDictionaryRef out = nullptr;
  ASSERT_EQ(KxSupportCreateMergedDictionary(nullptr, base.get(), overlay.get(), &out), 0);
  EXPECT_TRUE(YkEqual(out, expect.get())) << orv::yk::describe(out);
  YkRelease(out);

  auto flat = adopt(parse("<dict><key>d</key><integer>1</integer></dict>"));
  out = nullptr;
  EXPECT_EQ(KxSupportCreateMergedDictionary(nullptr, flat.get(), overlay.get(), &out), 8);
  YkRelease(out);
  auto empty = adopt(parse("<dict/>"));
  out = nullptr;
  EXPECT_EQ(KxSupportCreateMergedDictionary(nullptr, base.get(), empty.get(), &out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(KxDict, OverridesWithFilterAndBlockStops) {
  auto overrides =
      adopt(parse("<dict><key>fw-a</key><integer>1</integer><key>other</key>"
                  "<integer>2</integer><key>fw-b</key><integer>3</integer></dict>"));
  YkMutableDictionaryRef target = YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  ASSERT_EQ(KxSupportApplyDictionaryOverrides(nullptr, overrides.get(), &target, YKSTR("fw-")), 0);
  EXPECT_EQ(YkDictionaryGetCount(target), 2);
  EXPECT_FALSE(YkDictionaryContainsKey(target, YKSTR("other")));
  YkRelease(target);
  EXPECT_EQ(KxSupportApplyDictionaryOverrides(nullptr, overrides.get(), nullptr, nullptr), 1);

  int calls = 0;
  KxSupportApplyBlockToDictionary(
      overrides.get(),
      [](YkTypeRef, YkTypeRef, void* ctx) { return ++*static_cast<int*>(ctx) == 2 ? 0 : 1; },
      &calls);
  EXPECT_EQ(calls, 2);
}

TEST(KxObjects, NumbersStringsArrays) {
  uint32_t v = 0;
  auto big = adopt(YkNumberCreateInt64(0x123456789ll));
  EXPECT_EQ(KxSupportGetUInt32(big.get(), &v), 0);
  EXPECT_EQ(v, 0x23456789u);
  auto real = adopt(YkNumberCreateDouble(1.5));
  EXPECT_EQ(KxSupportGetUInt32(real.get(), &v), 3);
  EXPECT_EQ(KxSupportGetUInt32(nullptr, &v), 1);
  struct {
    const char* text;
    bool ok;
    uint32_t value;
  } rows[] = {{"42", true, 42},
              {"0x1F", true, 31},
              {"017", true, 15},
              {"99999999999999999999999", false, 0}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    uint32_t out = 0;
    auto s = adopt(YkStringCreateWithCString(nullptr, r.text, kYkStringEncodingUTF8));
    EXPECT_EQ(KxSupportYkStringToUInt32(s.get(), &out), r.ok);
    if (r.ok) {
      EXPECT_EQ(out, r.value);
    }
  }
  auto a = adopt(KxSupportYkArrayCreateWithObjects(nullptr, YKSTR("a"), YKSTR("b"), nullptr));
  EXPECT_EQ(YkArrayGetCount(a.get()), 2);
  const int32_t idx[] = {3, 1, 3};
  auto set = adopt(KxSupportCreateSetFromYkIndexArray(idx, 3));
  EXPECT_EQ(YkSetGetCount(set.get()), 2);
  auto empty_set = adopt(KxSupportCreateSetFromYkIndexArray(idx, 0));
  EXPECT_EQ(YkSetGetCount(empty_set.get()), 0);
  char* c = nullptr;
  size_t clen = 0;
  ASSERT_EQ(KxSupportCreateCStringFromYkString(YKSTR("h\xc3\xa9"), &c, &clen), 0);
  EXPECT_STREQ(c, "h\xc3\xa9");
  free(c);
  EXPECT_EQ(orv::yk::utf8(KxSupportGetLibraryVersionString()), "libkxsupport-???");
  // The random generator returns exactly what was asked for, including odd lengths.
  for (size_t n : {0u, 1u, 7u, 33u}) {
    auto r = adopt(KxSupportCreateRandomNumber(n));
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<size_t>(YkDataGetLength(r.get())), n);
  }
}

TEST(KxLog, PrefixFormatObjectsAndDump) {
  Capture cap;
  KxSupportLogInternal(4, "fn", "value %@ and %d", YKSTR("x"), 7);
  KxSupportLogInternal(3, nullptr, "plain");
  std::string long_text(5000, 'z');
  KxSupportLogInternal(3, "big", "%s", long_text.c_str());
  const uint8_t bytes[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 255};
  KxSupportLogDumpMemory(7, "dump", "blk", bytes, sizeof bytes);
  ASSERT_GE(g_lines.size(), 7u);
  EXPECT_EQ(g_lines[0], std::make_pair(4, std::string("fn: value x and 7")));
  EXPECT_EQ(g_lines[1].second, ": plain");
  EXPECT_EQ(g_lines[2].second, "big: " + long_text);
  EXPECT_EQ(g_lines[3].second, "dump: [blk: 18 bytes]");
  EXPECT_EQ(g_lines[4].second, ": 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ");
  EXPECT_EQ(g_lines[5].second, ": 10 ff ");
  EXPECT_EQ(g_lines[6].second, "dump: -----------------------------------------------");

  YkErrorRef under = nullptr, err = nullptr;
  ASSERT_TRUE(KxSupportCreateErrorInternal(&under, kKxSupportErrorDomain, 4, nullptr, "inner"));
  ASSERT_TRUE(
      KxSupportCreateErrorInternal(&err, kKxSupportErrorDomain, 2, under, "%s: %d", "f", 3));
  EXPECT_EQ(YkErrorGetCode(err), 2);
  EXPECT_EQ(orv::yk::utf8(YkErrorGetDomain(err)), "KxSupportErrorDomain");
  auto info = adopt(YkErrorCopyUserInfo(err));
  EXPECT_EQ(orv::yk::utf8(YkDictionaryGetValue(info.get(), kYkErrorDescriptionKey)), "f: 3");
  EXPECT_EQ(YkDictionaryGetValue(info.get(), kYkErrorUnderlyingErrorKey), under);
  EXPECT_FALSE(KxSupportCreateErrorInternal(nullptr, kKxSupportErrorDomain, 1, nullptr, "x"));
  YkRelease(err);
  YkRelease(under);
}

class KxDigestFile : public orv::testing::TempRootTest {};

TEST_F(KxDigestFile, OneShotAndFileDigestsMatchOpenssl) {
  // 3 MiB and a bit of patterned bytes.
  std::string path = host("/blob");
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 3 * 1048576 + 123; ++i) f.put(static_cast<char>((i * 7) ^ (i >> 11)));
  }
  auto hex = [](const uint8_t* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      snprintf(b, sizeof b, "%02x", d[i]);
      s += b;
    }
    return s;
  };
  auto oracle = [&](const char* alg) {
    std::string out = run(std::string("openssl dgst -") + alg + " -r " + path);
    return out.substr(0, out.find(' '));
  };
  auto url =
      adopt(YkURLCreateWithFileSystemPath(nullptr, YKSTR("/blob"), kYkURLPOSIXPathStyle, false));
  struct {
    const char* alg;
    uint32_t len;
    const orv_digest_descriptor* const* slot;
  } rows[] = {{"sha1", 20, &sha1_digest_info},
              {"sha256", 32, &sha256_digest_info},
              {"sha384", 48, &sha384_digest_info}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.alg);
    KxSupportDigestInfo info = {r.len, nullptr};
    YkErrorRef err = nullptr;
    auto d = adopt(KxSupportCreateDigest(url.get(), 100000, &info, &err));
    ASSERT_TRUE(d) << orv::yk::describe(err);
    EXPECT_EQ(hex(YkDataGetBytePtr(d.get()), r.len), oracle(r.alg));
    EXPECT_EQ(info.algorithm, r.slot);
  }
  // One-shot digests of a short text against openssl.
  std::string small = host("/small");
  {
    std::ofstream f(small, std::ios::binary);
    f << "abc";
  }
  uint8_t out[64];
  struct {
    int (*fn)(const void*, size_t, uint8_t*);
    const char* alg;
    size_t len;
  } one[] = {{KxSupportDigestMd5, "md5", 16},
             {KxSupportDigestSha1, "sha1", 20},
             {KxSupportDigestSha256, "sha256", 32},
             {KxSupportDigestSha384, "sha384", 48},
             {KxSupportDigestSha512, "sha512", 64}};
  for (auto& r : one) {
    SCOPED_TRACE(r.alg);
    ASSERT_EQ(r.fn("abc", 3, out), 0);
    std::string o = run(std::string("openssl dgst -") + r.alg + " -r " + small);
    EXPECT_EQ(hex(out, r.len), o.substr(0, o.find(' ')));
  }
  EXPECT_EQ(KxSupportDigestSha256(nullptr, 3, out), 1);
  KxSupportDigestInfo bad = {64, nullptr};
  void* state = nullptr;
  EXPECT_EQ(KxSupportDigestInitContext(&bad, &state), 13);
  KxSupportDigestInfo s256 = {32, &sha256_digest_info};
  EXPECT_EQ(KxSupportDigestCompute("abc", 3, out, 32, &s256), 0);
  EXPECT_EQ(KxSupportDigestCompute("abc", 3, out, 20, &s256), 1);  // length mismatch
  KxSupportDigestInfo noslot = {32, nullptr};
  EXPECT_EQ(KxSupportDigestCompute("abc", 3, out, 32, &noslot), 1);
}

TEST_F(KxDigestFile, ReadChunksDefaultSizeAndErrors) {
  {
    std::ofstream f(host("/three"), std::ios::binary);
    std::string mib(1048576, 'q');
    for (int i = 0; i < 3; ++i) f << mib;
  }
  auto url =
      adopt(YkURLCreateWithFileSystemPath(nullptr, YKSTR("/three"), kYkURLPOSIXPathStyle, false));
  std::vector<size_t> sizes;
  YkErrorRef err = nullptr;
  ASSERT_TRUE(KxSupportReadChunks(
      url.get(), "rb", 0,
      [](const void*, size_t n, void* ctx, YkErrorRef*) {
        static_cast<std::vector<size_t>*>(ctx)->push_back(n);
        return true;
      },
      &sizes, &err));
  EXPECT_EQ(sizes, std::vector<size_t>(3, 1048576));
  // A callback that refuses ends with code 4 and its error underneath.
  ASSERT_FALSE(KxSupportReadChunks(
      url.get(), "rb", 0,
      [](const void*, size_t, void*, YkErrorRef* e) {
        KxSupportCreateErrorInternal(e, kKxSupportErrorDomain, 77, nullptr, "no");
        return false;
      },
      nullptr, &err));
  EXPECT_EQ(YkErrorGetCode(err), 4);
  auto info = adopt(YkErrorCopyUserInfo(err));
  EXPECT_EQ(orv::yk::utf8(YkDictionaryGetValue(info.get(), kYkErrorDescriptionKey)),
            "KxSupportReadChunks: callback failed");
  auto under =
      static_cast<YkErrorRef>(YkDictionaryGetValue(info.get(), kYkErrorUnderlyingErrorKey));
  ASSERT_TRUE(under);
  EXPECT_EQ(YkErrorGetCode(under), 77);
  YkRelease(err);
  err = nullptr;
  auto missing =
      adopt(YkURLCreateWithFileSystemPath(nullptr, YKSTR("/nope"), kYkURLPOSIXPathStyle, false));
  KxSupportDigestInfo s256 = {32, nullptr};
  EXPECT_EQ(KxSupportCreateDigest(missing.get(), 0, &s256, &err), nullptr);
  EXPECT_EQ(YkErrorGetCode(err), 4);
  YkRelease(err);
}

}  // namespace
