// The firmware calls over a real bundle directory: image URLs as written, ZUK images read,
// the baseband component of each stage, the updaters' information and response, and the
// create fault seam.
#include "platform/authinstall/firmware.h"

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

const char kManifest[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>BuildIdentities</key><array>
<dict><key>Variant</key><string>Customer Upgrade Install</string>
  <key>Components</key><dict/></dict></array>
<key>PersonalizedFirmware</key><dict>
  <key>Brum</key><string>/usr/standalone/firmware/brum.img</string>
  <key>Odd</key><string>a/b</string></dict>
<key>ZUKFirmware</key><dict><key>zuk0</key><string>zuk/zuk0.img</string></dict>
<key>BasebandFirmware</key><array><string>bb/stage0.bin</string><string>../out.bin</string>
</array>
<key>Updaters</key><dict>
  <key>SE</key><dict><key>Firmware</key><string>se.bin</string>
    <key>Response</key><dict><key>Ticket</key><string>t</string></dict></dict>
  <key>Gone</key><dict><key>Firmware</key><string>missing.bin</string></dict></dict>
</dict></plist>
)";

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Bytes(YkTypeRef data) {
  YkDataRef d = orv::yk::as_data(data);
  if (d == nullptr) return "<none>";
  return std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                     static_cast<size_t>(YkDataGetLength(d)));
}

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kxfwXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ORVANE_ROOT", root_.c_str(), 1);
    dir_ = root_ / "bundle";
    Write(dir_ / "BuildManifest.plist", kManifest);
    Write(dir_ / "zuk/zuk0.img", "zuk-image");
    Write(dir_ / "bb/stage0.bin", "bbfw0");
    Write(dir_ / "se.bin", "se-fw");
    object_ = KxAuthInstallCreate(nullptr);
    ASSERT_NE(object_, nullptr);
    auto params = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                  &kYkTypeDictionaryValueCallBacks));
    KxAuthInstallSupportDictionarySetInteger64(params.get(), kKxAuthInstallApParameterECID, 1);
    KxAuthInstallSupportDictionarySetInteger32(params.get(), kKxAuthInstallApParameterChipID, 2);
    KxAuthInstallSupportDictionarySetInteger32(params.get(), kKxAuthInstallApParameterBoardID, 3);
    ASSERT_EQ(KxAuthInstallApSetParameters(object_, params.get()), kKxAuthInstallSuccess);
    bundle_ = adopt(
        YkURLCreateWithFileSystemPath(nullptr, str("/bundle").get(), kYkURLPOSIXPathStyle, true));
  }
  void TearDown() override {
    KxAuthInstallRelease(object_);
    unsetenv("ORVANE_ROOT");
    fs::remove_all(root_);
  }
  fs::path root_, dir_;
  KxAuthInstallRef object_ = nullptr;
  orv::yk::Ref<YkURLRef> bundle_;
};

TEST_F(FirmwareTest, ImageURLsAreThePathsAsWritten) {
  YkDictionaryRef urls = nullptr;
  ASSERT_EQ(KxAuthInstallBundleCopyPersonalizedFirmwareURLs(object_, bundle_.get(), nullptr, &urls),
            kKxAuthInstallSuccess);
  auto held = adopt(urls);
  EXPECT_EQ(YkDictionaryGetCount(urls), 2);
  for (auto [key, path] :
       {std::pair{"Brum", "/usr/standalone/firmware/brum.img"}, std::pair{"Odd", "a/b"}}) {
    YkURLRef url = static_cast<YkURLRef>(YkDictionaryGetValue(urls, str(key).get()));
    ASSERT_NE(url, nullptr) << key;
    auto p = adopt(YkURLCopyFileSystemPath(url, kYkURLPOSIXPathStyle));
    // A relative path is a relative URL, which has no file-system path of its own.
    EXPECT_EQ(p ? orv::yk::utf8(p.get()) : orv::yk::utf8(YkURLGetString(url)), path);
    EXPECT_EQ(p != nullptr, path[0] == '/');
  }
}

TEST_F(FirmwareTest, ZUKImagesAreTheFilesBytes) {
  YkDictionaryRef zuk = nullptr;
  ASSERT_EQ(
      KxAuthInstallBundleCopyPersonalizedZUKFirmwareImages(object_, bundle_.get(), nullptr, &zuk),
      kKxAuthInstallSuccess);
  auto held = adopt(zuk);
  EXPECT_EQ(Bytes(YkDictionaryGetValue(zuk, str("zuk0").get())), "zuk-image");
}

TEST_F(FirmwareTest, BasebandComponentOfEachStage) {
  YkStringRef name = nullptr;
  // No baseband parameters yet.
  EXPECT_EQ(KxAuthInstallBundleCopyNextBasebandComponentName(object_, &name),
            kKxAuthInstallNotConfigured);
  struct Case {
    int64_t stage;
    int status;
    const char* name;
  } cases[] = {{0, 0, "bb/stage0.bin"},
               {1, kKxAuthInstallMalformedBundle, nullptr},  // climbs out of the bundle
               {2, kKxAuthInstallEntryNotFound, nullptr},
               {-1, kKxAuthInstallEntryNotFound, nullptr}};
  YkDictionaryRef urls = nullptr;  // a bundle call first, so that the object knows the bundle
  ASSERT_EQ(KxAuthInstallBundleCopyPersonalizedFirmwareURLs(object_, bundle_.get(), nullptr, &urls),
            0);
  YkRelease(urls);
  for (const Case& c : cases) {
    auto out = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
    auto n = adopt(YkNumberCreateInt64(c.stage));
    YkDictionarySetValue(out.get(), str("Stage").get(), n.get());
    ASSERT_EQ(KxAuthInstallBasebandSetParametersWithUpdaterOutput(object_, out.get()), 0);
    name = nullptr;
    EXPECT_EQ(KxAuthInstallBundleCopyNextBasebandComponentName(object_, &name), c.status)
        << c.stage;
    if (c.name != nullptr) {
      EXPECT_EQ(orv::yk::utf8(name), c.name);
      YkRelease(name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
  auto nonce = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("n"), 1));
  EXPECT_EQ(KxAuthInstallBasebandSetNonce(object_, nonce.get()), 0);
  EXPECT_EQ(KxAuthInstallBasebandSetNonce(object_, nullptr), kKxAuthInstallBadArgument);
}

TEST_F(FirmwareTest, UpdaterInfoThenResponse) {
  auto info = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                              &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(info.get(), str("Stage").get(), str("one").get());
  YkErrorRef error = nullptr;
  // A response before any information was set is refused with an error.
  EXPECT_EQ(KxAuthInstallUpdaterCopyResponse(object_, str("SE").get(), bundle_.get(), &error),
            nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(YkErrorGetCode(error), kKxAuthInstallNotConfigured);
  YkRelease(error);
  error = nullptr;
  YkDataRef fw = nullptr;
  ASSERT_TRUE(KxAuthInstallUpdaterSetInfo(object_, str("SE").get(), info.get(), bundle_.get(),
                                          nullptr, nullptr, nullptr, nullptr, &fw, &error));
  EXPECT_EQ(Bytes(fw), "se-fw");
  YkRelease(fw);
  YkDictionaryRef response =
      KxAuthInstallUpdaterCopyResponse(object_, str("SE").get(), bundle_.get(), &error);
  ASSERT_NE(response, nullptr);
  auto held = adopt(response);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(response, "Ticket")), "t");
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(response, "Updater")), "SE");
  EXPECT_TRUE(YkEqual(orv::yk::get_dict(response, "Info"), info.get()));
  // Unknown updater and a firmware file that is not there.
  for (auto [name, status] : {std::pair{"Nope", kKxAuthInstallEntryNotFound},
                              std::pair{"Gone", kKxAuthInstallEntryNotFound}}) {
    fw = nullptr;
    EXPECT_FALSE(KxAuthInstallUpdaterSetInfo(object_, str(name).get(), info.get(), bundle_.get(),
                                             nullptr, nullptr, nullptr, nullptr, &fw, &error));
    ASSERT_NE(error, nullptr) << name;
    EXPECT_EQ(YkErrorGetCode(error), status);
    EXPECT_TRUE(YkEqual(YkErrorGetDomain(error), kKxAuthInstallErrorDomain));
    EXPECT_EQ(fw, nullptr);
    YkRelease(error);
    error = nullptr;
  }
}

TEST_F(FirmwareTest, CreateFailsWhileTheNamedPathExists) {
  Write(root_ / "authinstall.plist",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
<key>FailCreateWhenPresent</key><string>/fail-now</string></dict></plist>)");
  KxAuthInstallRef o = KxAuthInstallCreate(nullptr);
  EXPECT_NE(o, nullptr);
  KxAuthInstallRelease(o);
  Write(root_ / "fail-now", "");
  EXPECT_EQ(KxAuthInstallCreate(nullptr), nullptr);
  fs::remove(root_ / "fail-now");
  o = KxAuthInstallCreate(nullptr);
  EXPECT_NE(o, nullptr);
  KxAuthInstallRelease(o);
  // With a text: only while the file holds it.
  Write(root_ / "authinstall.plist",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
<key>FailCreateWhenPresent</key><string>/state</string>
<key>FailCreateWhenContains</key><string>step-two</string></dict></plist>)");
  Write(root_ / "state", "step-one");
  o = KxAuthInstallCreate(nullptr);
  EXPECT_NE(o, nullptr);
  KxAuthInstallRelease(o);
  Write(root_ / "state", "step-one step-two");
  EXPECT_EQ(KxAuthInstallCreate(nullptr), nullptr);
}

}  // namespace
