// The Kwelm stand-in in a device directory: sealing-map entries per device, opening a store,
// the sealing check against the recorded identity, and a put that rewrites the store.
#include "platform/kwelm/kwelm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/plist/yk_ref.h"

namespace {

namespace fs = std::filesystem;
using orv::yk::adopt;
using orv::yk::str;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" + body + "</plist>";
}

std::string Store(const char* ecid, const char* records) {
  return Plist(std::string("<dict><key>Format</key><string>KWS1</string><key>ECID</key><integer>") +
               ecid + "</integer><key>Records</key><dict>" + records + "</dict></dict>");
}

const char kCalRecord[] =
    "<key>cal</key><dict><key>0</key><dict><key>Data</key><data>AQI=</data></dict></dict>";

class KwelmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kwelmXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ORVANE_ROOT", root_.c_str(), 1);
    Write(root_ / "capabilities.plist",
          Plist("<dict><key>UniqueChipID</key><integer>4660</integer></dict>"));
    Write(root_ / "kwelm.plist",
          Plist("<dict><key>SealingMap</key><dict><key>4660</key><array><string>cal</string>"
                "</array><key>99</key><array><string>x</string></array></dict></dict>"));
  }
  void TearDown() override {
    unsetenv("ORVANE_ROOT");
    fs::remove_all(root_);
  }
  orv::yk::Ref<YkMutableDictionaryRef> Options(bool allow_incomplete) {
    auto o = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
    auto url = adopt(
        YkURLCreateWithFileSystemPath(nullptr, str("/store").get(), kYkURLPOSIXPathStyle, true));
    auto d = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("dg"), 2));
    YkDictionarySetValue(o.get(), str("DataStore").get(), str("Local").get());
    YkDictionarySetValue(o.get(), str("DataDirectory").get(), url.get());
    YkDictionarySetValue(o.get(), str("Sigpass").get(), d.get());
    YkDictionarySetValue(o.get(), str("TrustObjectDigest").get(), d.get());
    YkDictionarySetValue(o.get(), str("AllowIncompleteData").get(),
                         allow_incomplete ? kYkBooleanTrue : kYkBooleanFalse);
    return o;
  }
  fs::path root_;
};

TEST_F(KwelmTest, EntriesOfThisDeviceOnly) {
  auto entries = adopt(KxKwelmSealingMapGetEntriesForDevice());
  ASSERT_TRUE(entries);
  ASSERT_EQ(YkArrayGetCount(entries.get()), 1);
  EXPECT_EQ(orv::yk::utf8(YkArrayGetValueAtIndex(entries.get(), 0)), "cal");
  Write(root_ / "capabilities.plist",
        Plist("<dict><key>UniqueChipID</key><integer>5</integer></dict>"));
  EXPECT_EQ(KxKwelmSealingMapGetEntriesForDevice(), nullptr);
  fs::remove(root_ / "kwelm.plist");
  EXPECT_EQ(KxKwelmSealingMapGetEntriesForDevice(), nullptr);
}

TEST_F(KwelmTest, SealingChecks) {
  struct Case {
    const char* what;
    std::string store;  // empty: no store file
    bool allow_incomplete;
    int create_code;  // 0: opens
    int verify_code;  // 0: verifies
  } cases[] = {
      {"sealed here", Store("4660", kCalRecord), false, 0, 0},
      {"another device", Store("4661", kCalRecord), true, 0, kKxKwelmNotSealedToDevice},
      {"class missing", Store("4660", ""), false, 0, kKxKwelmIncompleteData},
      {"class missing, allowed", Store("4660", ""), true, 0, 0},
      {"no store", "", false, kKxKwelmStoreUnreadable, 0},
      {"wrong format", Plist("<dict><key>Format</key><string>X</string></dict>"), false,
       kKxKwelmStoreMalformed, 0},
      {"garbage", "not a plist", false, kKxKwelmStoreMalformed, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "store");
    fs::create_directories(root_ / "store");
    if (!c.store.empty()) Write(root_ / "store/kwelm-store.plist", c.store);
    YkErrorRef error = nullptr;
    KxKwelmRef s = KxKwelmCreateWithOptions(Options(c.allow_incomplete).get(), &error);
    if (c.create_code != 0) {
      EXPECT_EQ(s, nullptr) << c.what;
      ASSERT_NE(error, nullptr) << c.what;
      EXPECT_EQ(YkErrorGetCode(error), c.create_code) << c.what;
      YkRelease(error);
      continue;
    }
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(KxKwelmSealingMapVerifySealing(s, &error), c.verify_code == 0) << c.what;
    if (c.verify_code != 0) {
      ASSERT_NE(error, nullptr) << c.what;
      EXPECT_EQ(YkErrorGetCode(error), c.verify_code) << c.what;
      EXPECT_TRUE(YkEqual(YkErrorGetDomain(error), kKxKwelmErrorDomain));
      YkRelease(error);
    }
    KxKwelmRelease(s);
  }
}

TEST_F(KwelmTest, OptionsAreChecked) {
  fs::create_directories(root_ / "store");
  Write(root_ / "store/kwelm-store.plist", Store("4660", kCalRecord));
  for (const char* drop : {"DataStore", "DataDirectory", "Sigpass", "TrustObjectDigest"}) {
    auto o = Options(false);
    YkDictionaryRemoveValue(o.get(), str(drop).get());
    YkErrorRef error = nullptr;
    EXPECT_EQ(KxKwelmCreateWithOptions(o.get(), &error), nullptr) << drop;
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(YkErrorGetCode(error), kKxKwelmBadOptions);
    YkRelease(error);
  }
}

TEST_F(KwelmTest, PutRewritesTheStoreWhole) {
  fs::create_directories(root_ / "store");
  Write(root_ / "store/kwelm-store.plist", Store("4660", kCalRecord));
  YkErrorRef error = nullptr;
  KxKwelmRef s = KxKwelmCreateWithOptions(Options(false).get(), &error);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(KxKwelmSetOption(s, str("SignData").get(), kYkBooleanFalse));
  EXPECT_FALSE(KxKwelmSetOption(s, str("Other").get(), kYkBooleanFalse));
  auto data = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("trust"), 5));
  ASSERT_TRUE(
      KxKwelmDataPut(s, str("trustobject").get(), str("current").get(), data.get(), &error));
  KxKwelmRelease(s);
  EXPECT_FALSE(fs::exists(root_ / "store/kwelm-store.plist.tmp"));
  // The store reopens with both classes; the new record is unsigned.
  s = KxKwelmCreateWithOptions(Options(false).get(), &error);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(KxKwelmSealingMapVerifySealing(s, &error));
  KxKwelmRelease(s);
  std::ifstream in(root_ / "store/kwelm-store.plist");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<key>trustobject</key>"), std::string::npos);
  EXPECT_NE(text.find("dHJ1c3Q="), std::string::npos);  // "trust"
  EXPECT_NE(text.find("<key>cal</key>"), std::string::npos);
}

}  // namespace
