// The bundle calls over real bundle directories: present and absent components, variants,
// manifests of the wrong shape and paths that leave the bundle.
#include "platform/authinstall/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
<dict><key>Variant</key><string>Customer Erase Install</string>
  <key>Build</key><string>12A100</string>
  <key>Components</key><dict>
    <key>Mirovex</key><string>kernel/mirovex.img</string>
    <key>RestoreRamDisk</key><string>ramdisk.img</string>
    <key>TavixLogo</key><string>logo.img</string>
  </dict></dict>
<dict><key>Variant</key><string>Customer Upgrade Install</string>
  <key>Components</key><dict>
    <key>Mirovex</key><string>kernel/mirovex.img</string>
    <key>Vornex</key><string>../outside.img</string>
    <key>RestoreDeviceTree</key><string>devicetree.img</string>
  </dict></dict>
</array></dict></plist>
)";

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kxbundleXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    unsetenv("ORVANE_ROOT");
    Write(dir_ / "BuildManifest.plist", kManifest);
    Write(dir_ / "kernel/mirovex.img", "kernel");
    Write(dir_ / "ramdisk.img", "ramdisk");
    Write(dir_ / "sigpass.der", "ticket");
    object_ = KxAuthInstallCreate(nullptr);
    ASSERT_NE(object_, nullptr);
    auto params = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                  &kYkTypeDictionaryValueCallBacks));
    KxAuthInstallSupportDictionarySetInteger64(params.get(), kKxAuthInstallApParameterECID,
                                               0x1122334455667788);
    KxAuthInstallSupportDictionarySetInteger32(params.get(), kKxAuthInstallApParameterChipID,
                                               0x8010);
    KxAuthInstallSupportDictionarySetInteger32(params.get(), kKxAuthInstallApParameterBoardID, 8);
    KxAuthInstallSupportDictionarySetBoolean(params.get(), kKxAuthInstallApParameterSecurityMode,
                                             true);
    ASSERT_EQ(KxAuthInstallApSetParameters(object_, params.get()), kKxAuthInstallSuccess);
    bundle_ = adopt(YkURLCreateWithFileSystemPath(nullptr, str(dir_.string()).get(),
                                                  kYkURLPOSIXPathStyle, true));
  }
  void TearDown() override {
    KxAuthInstallRelease(object_);
    fs::remove_all(dir_);
  }
  int UrlFor(YkStringRef key, const char* variant, std::string* path) {
    YkURLRef url = nullptr;
    int rc =
        KxAuthInstallBundleCopyURLForKey(object_, key, str(variant).get(), bundle_.get(), &url);
    if (rc == kKxAuthInstallSuccess) {
      auto p = adopt(YkURLCopyFileSystemPath(url, kYkURLPOSIXPathStyle));
      *path = orv::yk::utf8(p.get());
      YkRelease(url);
    }
    return rc;
  }
  fs::path dir_;
  KxAuthInstallRef object_ = nullptr;
  orv::yk::Ref<YkURLRef> bundle_;
};

TEST_F(BundleTest, ComponentURLsAndTheirStatuses) {
  struct Case {
    YkStringRef key;
    const char* variant;
    int status;
    const char* relative;
  } cases[] = {
      {kKxAuthInstallBuildIdentityApMirovexKey, "Customer Erase Install", 0, "kernel/mirovex.img"},
      {kKxAuthInstallBuildIdentityApRestoreRamDiskKey, "Customer Erase Install", 0, "ramdisk.img"},
      // Named but its file is not in the bundle, and not named at all.
      {kKxAuthInstallBuildIdentityApTavixLogoKey, "Customer Erase Install", 8, nullptr},
      {kKxAuthInstallBuildIdentityApVornexKey, "Customer Erase Install", 8, nullptr},
      {kKxAuthInstallBuildIdentityApRestoreRamDiskKey, "Customer Upgrade Install", 8, nullptr},
      // A path that climbs out of the bundle is a malformed bundle, never a file outside.
      {kKxAuthInstallBuildIdentityApVornexKey, "Customer Upgrade Install",
       kKxAuthInstallMalformedBundle, nullptr},
      {kKxAuthInstallBuildIdentityApMirovexKey, "Nope", kKxAuthInstallVariantNotFound, nullptr},
  };
  Write(dir_.parent_path() / "outside.img", "x");
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(UrlFor(c.key, c.variant, &path), c.status) << orv::yk::utf8(c.key) << c.variant;
    if (c.relative) {
      EXPECT_EQ(path, (dir_ / c.relative).string());
    }
  }
  fs::remove(dir_.parent_path() / "outside.img");
}

TEST_F(BundleTest, BuildIdentityIsTheVariantsDictionary) {
  YkDictionaryRef identity = nullptr;
  ASSERT_EQ(KxAuthInstallBundleCopyBuildIdentityForVariant(
                object_, bundle_.get(), str("Customer Erase Install").get(), &identity),
            0);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(identity, "Build")), "12A100");
  YkRelease(identity);
  identity = nullptr;
  EXPECT_EQ(KxAuthInstallBundleCopyBuildIdentityForVariant(object_, bundle_.get(),
                                                           str("Other").get(), &identity),
            kKxAuthInstallVariantNotFound);
  EXPECT_EQ(identity, nullptr);
}

TEST_F(BundleTest, BadManifestsAreMalformedBundles) {
  const char* manifests[] = {
      "",
      "not a property list",
      "<plist version=\"1.0\"><array/></plist>",
      "<plist version=\"1.0\"><dict><key>BuildIdentities</key><dict/></dict></plist>",
      "<plist version=\"1.0\"><dict><key>BuildIdentities</key><array><dict><key>Variant</key>"
      "<string>a</string></dict></array></dict></plist>",
      "<plist version=\"1.0\"><dict><key>BuildIdentities</key><array><string>a</string>"
      "</array></dict></plist>",
  };
  for (const char* m : manifests) {
    Write(dir_ / "BuildManifest.plist", m);
    std::string path;
    EXPECT_EQ(UrlFor(kKxAuthInstallBuildIdentityApMirovexKey, "a", &path),
              kKxAuthInstallMalformedBundle)
        << m;
  }
  fs::remove(dir_ / "BuildManifest.plist");
  std::string path;
  EXPECT_EQ(UrlFor(kKxAuthInstallBuildIdentityApMirovexKey, "a", &path),
            kKxAuthInstallMalformedBundle);
}

TEST_F(BundleTest, ObjectWithoutParametersIsRefused) {
  KxAuthInstallRef bare = KxAuthInstallCreate(nullptr);
  YkDictionaryRef identity = nullptr;
  EXPECT_EQ(KxAuthInstallBundleCopyBuildIdentityForVariant(
                bare, bundle_.get(), str("Customer Erase Install").get(), &identity),
            kKxAuthInstallNotConfigured);
  auto empty = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                               &kYkTypeDictionaryValueCallBacks));
  EXPECT_EQ(KxAuthInstallApSetParameters(bare, empty.get()), kKxAuthInstallBadArgument);
  EXPECT_EQ(KxAuthInstallBasebandSetParametersWithUpdaterOutput(bare, empty.get()), 0);
  KxAuthInstallRelease(bare);
}

TEST_F(BundleTest, TicketThroughAppendedComponentAndFileData) {
  YkURLRef url = nullptr;
  ASSERT_EQ(KxAuthInstallSupportCopyURLWithAppendedComponent(
                bundle_.get(), KxAuthInstallBundleGetSigpassComponentPath(), &url),
            0);
  YkDataRef data = nullptr;
  ASSERT_EQ(KxAuthInstallSupportCreateDataFromFileURL(url, &data), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(data)),
                        static_cast<size_t>(YkDataGetLength(data))),
            "ticket");
  YkRelease(data);
  YkRelease(url);
  fs::remove(dir_ / "sigpass.der");
  ASSERT_EQ(KxAuthInstallSupportCopyURLWithAppendedComponent(
                bundle_.get(), KxAuthInstallBundleGetSigpassComponentPath(), &url),
            0);
  data = nullptr;
  EXPECT_EQ(KxAuthInstallSupportCreateDataFromFileURL(url, &data), kKxAuthInstallEntryNotFound);
  EXPECT_EQ(data, nullptr);
  YkRelease(url);
}

TEST_F(BundleTest, PathsResolveInsideTheDeviceDirectory) {
  setenv("ORVANE_ROOT", dir_.c_str(), 1);
  Write(dir_ / "boot/BuildManifest.plist", kManifest);
  Write(dir_ / "boot/kernel/mirovex.img", "kernel");
  auto inside = adopt(
      YkURLCreateWithFileSystemPath(nullptr, str("/boot/").get(), kYkURLPOSIXPathStyle, true));
  YkURLRef url = nullptr;
  EXPECT_EQ(
      KxAuthInstallBundleCopyURLForKey(object_, kKxAuthInstallBuildIdentityApMirovexKey,
                                       str("Customer Erase Install").get(), inside.get(), &url),
      0);
  if (url) {
    auto p = adopt(YkURLCopyFileSystemPath(url, kYkURLPOSIXPathStyle));
    EXPECT_EQ(orv::yk::utf8(p.get()), "/boot/kernel/mirovex.img");
    YkRelease(url);
  }
  unsetenv("ORVANE_ROOT");
}

}  // namespace
