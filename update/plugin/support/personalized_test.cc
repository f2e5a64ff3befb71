// The identity, bundle, Info.plist, ticket and fstab routines over a device directory: the
// capability answers, a personalised bundle with a ticket from the signed-image fixture
// builder, and real files compared with stat and getfattr.
#include "update/plugin/support/personalized.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/boot/ticket.h"
#include "update/plugin/support/apply_steps.h"
#include "update/plugin/support/testing/log_ring.h"
#include "update/plugin/support/testing/suvel_device.h"
#include "update/plugin/support/trace.h"

namespace {

namespace fs = std::filesystem;
using orv::yk::adopt;
using orv::yk::str;
using suvel::testing::LogRing;

// Packs four characters into one number, first character highest: "DGST" gives 0x44475354. The
// array size of 5 counts the closing zero, so a literal of another length does not compile; the
// uint8_t casts keep a negative char from spreading its sign into the higher bytes.
constexpr uint32_t C(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}

std::string Base64(const std::string& b) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock writes after the text: 48 bytes need 65, and the resize to the returned 64
  // drops the zero.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Production mode is on and its effective counterpart off, so mixing up those two shows. Tests
// change single answers by searching for the exact key and value text; if that text is edited here
// alone, find returns npos and replace throws. "HasOSSEL" is absent, and BundleFailures adds it.
const char kCapabilities[] = R"(<plist version="1.0"><dict>
<key>UniqueChipID</key><integer>1234605616436508552</integer>
<key>BoardId</key><integer>8</integer>
<key>ChipID</key><integer>32784</integer>
<key>SigningFuse</key><true/>
<key>VessaSupported</key><true/>
<key>CertificateSecurityMode</key><true/>
<key>EffectiveProductionStatusAp</key><false/>
<key>EffectiveSecurityModeAp</key><true/>
</dict></plist>)";

// Only the upgrade identity carries a build number and the given components; the erase identity
// has none. A variant with neither name is what the look-ups must refuse with status 9.
std::string Manifest(const std::string& variant_components) {
  return R"(<plist version="1.0"><dict><key>BuildIdentities</key><array>
<dict><key>Variant</key><string>Customer Upgrade Install</string>
<key>Info</key><dict><key>BuildNumber</key><string>12B50</string></dict>
<key>Components</key><dict>)" +
         variant_components + R"(</dict></dict>
<dict><key>Variant</key><string>Customer Erase Install</string>
<key>Components</key><dict></dict></dict>
</array></dict></plist>)";
}

// logo.img is listed here but SetUp writes no such file, so the logo look-up ends as a missing
// entry. No OSSEL image is listed at all, which makes a look-up of one fail with status 8.
const char kAllComponents[] =
    "<key>Mirovex</key><string>kernelcache.img</string>"
    "<key>RestoreMirovex</key><string>kernelcache.img</string>"
    "<key>RestoreDeviceTree</key><string>devicetree.img</string>"
    "<key>RestoreRamDisk</key><string>ramdisk.img</string>"
    "<key>Vornex</key><string>vornex.img</string>"
    "<key>TavixLogo</key><string>logo.img</string>";

// A step's status, error and rv, as the run state holds them.
struct Slots {
  int status = 0;
  YkErrorRef error = nullptr;
  int32_t rv = 0;
  suvel::StepReport report() { return {&status, &error, &rv}; }
};

class PersonalizedTest : public suvel::testing::SuvelDeviceTest {
 protected:
  // Builds the signed ticket once for the whole suite, by running the Python builder into a fresh
  // directory, and keeps its bytes in ticket_. The tests write it to /boot from memory, so
  // removing the copy there never touches the fixture.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/suvel-vessa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fixtures_ = tmpl;
    std::string cmd = std::string("/usr/bin/python3 " ORVANE_SOURCE_DIR_PATH
                                  "/tests/support/vessa/vessa_builder.py ") +
                      fixtures_ + " >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream f(fixtures_ + "/manifest.der", std::ios::binary);
    ticket_ = std::string(std::istreambuf_iterator<char>(f), {});
    ASSERT_FALSE(ticket_.empty());
  }
  static void TearDownTestSuite() { fs::remove_all(fixtures_); }

  // Lays down a working device: answers, manifest, component files, ticket and registry. Each test
  // then removes or changes the piece it is about before InChild runs the code under test.
  void SetUp() override {
    SuvelDeviceTest::SetUp();
    write("/capabilities.plist", kCapabilities);
    fs::create_directories(host("/boot"));
    write("/boot/BuildManifest.plist", Manifest(kAllComponents));
    for (const char* f : {"kernelcache.img", "devicetree.img", "ramdisk.img", "vornex.img"})
      write(std::string("/boot/") + f, f);
    write("/boot/sigpass.der", ticket_);
    // The chosen node publishes the ticket's digest, as the boot loader does.
    unsigned char digest[SHA384_DIGEST_LENGTH];
    // The digest is taken over the same ticket_ bytes that go to /boot/sigpass.der, so the
    // registry and the file agree. Writing another ticket without a new registry would leave the
    // two apart.
    SHA384(reinterpret_cast<const unsigned char*>(ticket_.data()), ticket_.size(), digest);
    std::string hash(reinterpret_cast<char*>(digest), sizeof digest);
    write("/registry.plist",
          "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
          "</array><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
          "<key>children</key><array><dict><key>class</key><string>RgDTEntry</string>"
          "<key>name</key><string>options</string></dict><dict><key>class</key>"
          "<string>RgDTEntry</string><key>name</key><string>chosen</string><key>properties"
          "</key><dict><key>vessa-supported</key><data></data><key>crypto-hash-method</key>"
          "<data>" +
              Base64("sha2-384") + "</data><key>boot-manifest-hash</key><data>" + Base64(hash) +
              "</data></dict></dict></array></dict></array></dict></plist>");
  }

  // calloc leaves each field not set here at zero or NULL. The paths end in "/", as the bundle and
  // Info.plist routines need for their plain joining. The tests do not free the context; they make
  // a new one inside InChild.
  suvel_update_context* NewContext() {
    auto* c = static_cast<suvel_update_context*>(calloc(1, sizeof(suvel_update_context)));
    snprintf(c->package_path, sizeof c->package_path, "/pkg/");
    snprintf(c->boot_path, sizeof c->boot_path, "/boot/");
    snprintf(c->rootA, sizeof c->rootA, "/mnt1/");
    // perrorinfo points into the context itself, so the context has to stay where it is: a copy
    // would still report into the original.
    c->perrorinfo = &c->error;
    c->personalization_variant = str("Customer Upgrade Install").release();
    c->prepared_set = YkSetCreateMutable(nullptr, 0, &kYkTypeSetCallBacks);
    c->trace = WEXTraceCreate();
    c->fault_point = -1;
    return c;
  }

  static std::string fixtures_;
  static std::string ticket_;
};
std::string PersonalizedTest::fixtures_;
std::string PersonalizedTest::ticket_;

TEST_F(PersonalizedTest, DeviceIdentityFromTheCapabilityAnswers) {
  // The lambda returns an int, which rules out ASSERT macros in it: EXPECT failures are turned
  // into the result 1 at the end, and a missing object that later lines would use returns 1 at
  // once.
  ASSERT_TRUE(InChild([&] {
    suvel_device_identity_t id;
    if (!_copy_device_identity(&id)) return 1;
    EXPECT_EQ(id.unique_chip_id, 1234605616436508552u);
    int32_t board = 0, chip = 0;
    YkNumberGetValue(id.board, kYkNumberSInt32Type, &board);
    YkNumberGetValue(id.chip, kYkNumberSInt32Type, &chip);
    EXPECT_EQ(board, 8);
    // ChipID is written as 32784 in the plist, which is 0x8010.
    EXPECT_EQ(chip, 0x8010);
    EXPECT_TRUE(id.production_mode);
    EXPECT_EQ(id.supports_vessa, 1);
    EXPECT_EQ(id.security_mode, 1);
    EXPECT_EQ(id.effective_production_mode, 0);
    EXPECT_EQ(id.effective_security_mode, 1);
    // The parameters the object receives.
    id.ap_nonce = YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("n"), 1);
    // A present object of length zero, unlike a NULL slot, so that the length test in
    // configure_authinstall_object is what leaves it out.
    id.coprocessor_nonce = YkDataCreate(nullptr, nullptr, 0);
    KxAuthInstallRef object = KxAuthInstallCreate(nullptr);
    EXPECT_EQ(configure_authinstall_object(object, &id), 1);
    YkDictionaryRef p = KxAuthInstallApCopyParameters(object);
    int64_t ecid = 0, domain = 0;
    YkNumberGetValue(
        static_cast<YkNumberRef>(YkDictionaryGetValue(p, kKxAuthInstallApParameterECID)),
        kYkNumberSInt64Type, &ecid);
    YkNumberGetValue(
        static_cast<YkNumberRef>(YkDictionaryGetValue(p, kKxAuthInstallApParameterSecurityDomain)),
        kYkNumberSInt64Type, &domain);
    EXPECT_EQ(ecid, 1234605616436508552);
    EXPECT_EQ(domain, 1);
    EXPECT_NE(YkDictionaryGetValue(p, kKxAuthInstallApParameterNonce), nullptr);
    // An empty nonce is left out.
    EXPECT_EQ(YkDictionaryGetValue(p, kKxAuthInstallApParameterCoprocessorNonce), nullptr);
    KxAuthInstallRelease(object);
    // Also releases the two nonces made above, which now belong to the record; the slots read NULL
    // afterwards.
    _release_device_identity(&id);
    EXPECT_EQ(id.board, nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

// The certificate's security mode and the effective one are two answers: a device whose two
// differ (either way) is personalised with each as it answered.
TEST_F(PersonalizedTest, SecurityModeAndEffectiveSecurityModeKeptApart) {
  // The two answers are opposite in each pass, true and false, then false and true, so a value
  // copied into the wrong field or under the wrong key fails whichever way it went.
  for (bool certificate : {true, false}) {
    std::string caps = kCapabilities;
    const std::string from = "<key>CertificateSecurityMode</key><true/>";
    caps.replace(
        caps.find(from), from.size(),
        std::string("<key>CertificateSecurityMode</key>") + (certificate ? "<true/>" : "<false/>"));
    const std::string eff = "<key>EffectiveSecurityModeAp</key><true/>";
    caps.replace(
        caps.find(eff), eff.size(),
        std::string("<key>EffectiveSecurityModeAp</key>") + (certificate ? "<false/>" : "<true/>"));
    write("/capabilities.plist", caps);
    ASSERT_TRUE(InChild([&] {
      suvel_device_identity_t id;
      if (!_copy_device_identity(&id)) return 1;
      EXPECT_EQ(id.security_mode, certificate ? 1 : 0);
      EXPECT_EQ(id.effective_security_mode, certificate ? 0 : 1);
      KxAuthInstallRef object = KxAuthInstallCreate(nullptr);
      EXPECT_EQ(configure_authinstall_object(object, &id), 1);
      YkDictionaryRef p = KxAuthInstallApCopyParameters(object);
      auto boolean = [&](YkStringRef key) {
        // Compares with the one kYkBooleanTrue object. A key that is absent gives NULL and so
        // reads as false: only the checks for true prove that the key was set.
        return YkDictionaryGetValue(p, key) == static_cast<const void*>(kYkBooleanTrue);
      };
      EXPECT_EQ(boolean(kKxAuthInstallApParameterSecurityMode), certificate);
      EXPECT_EQ(boolean(kKxAuthInstallApParameterEffectiveSecurityMode), !certificate);
      // The production modes differ in the answers too (fuse on, effective off).
      EXPECT_TRUE(boolean(kKxAuthInstallApParameterProductionMode));
      EXPECT_FALSE(boolean(kKxAuthInstallApParameterEffectiveProductionMode));
      KxAuthInstallRelease(object);
      _release_device_identity(&id);
      return ::testing::Test::HasFailure() ? 1 : 0;
    })) << "certificate security mode "
        << certificate;
  }
}

TEST_F(PersonalizedTest, DeviceIdentityMissingOrWrongAnswers) {
  struct Case {
    // Replaces one piece of the plist text; an empty second string takes the answer away. expected
    // is the return value of _copy_device_identity.
    const char* from;
    const char* to;
    int expected;
  } cases[] = {
      {"<key>ChipID</key><integer>32784</integer>", "", 0},
      {"<key>SigningFuse</key><true/>", "<key>SigningFuse</key><string>yes</string>", 0},
      {"<key>UniqueChipID</key><integer>1234605616436508552</integer>", "", 0},
      {"<key>EffectiveSecurityModeAp</key><true/>", "", 0},
      // Vessa support is optional.
      {"<key>VessaSupported</key><true/>", "", 1},
  };
  for (const Case& c : cases) {
    std::string caps = kCapabilities;
    caps.replace(caps.find(c.from), strlen(c.from), c.to);
    write("/capabilities.plist", caps);
    ASSERT_TRUE(InChild([&] {
      suvel_device_identity_t id;
      // Fills the record with non-zero bytes, so a routine that did not clear it first would
      // release wild pointers or leave a non-zero identifier.
      memset(&id, 0x5a, sizeof id);
      int got = _copy_device_identity(&id);
      EXPECT_EQ(got, c.expected) << c.from;
      if (got == 0) {
        EXPECT_EQ(id.board, nullptr);
        EXPECT_EQ(id.unique_chip_id, 0u);
      } else {
        EXPECT_EQ(id.supports_vessa, 0);
      }
      _release_device_identity(&id);
      return ::testing::Test::HasFailure() ? 1 : 0;
    }));
  }
}

TEST_F(PersonalizedTest, BundlePathsAndBuildIdentity) {
  ASSERT_TRUE(InChild([&] {
    YkStringRef ticket = nullptr, logo = nullptr, tree = nullptr, kernel = nullptr,
                ramdisk = nullptr, ossel = nullptr;
    // NULL outputs are not looked up. In order the arguments are ticket, logo, restore device
    // tree, kernel cache, restore kernel cache (not asked), RAM disk, Vornex (not asked), restore
    // OSSEL image and OSSEL image (not asked).
    YkErrorRef e = copy_paths_from_personalized_bundle(
        "/boot/", str("Customer Upgrade Install").get(), &ticket, &logo, &tree, &kernel, nullptr,
        &ramdisk, nullptr, &ossel, nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(orv::yk::utf8(ticket), "/boot/sigpass.der");
    EXPECT_EQ(orv::yk::utf8(kernel), "/boot/kernelcache.img");
    EXPECT_EQ(orv::yk::utf8(tree), "/boot/devicetree.img");
    EXPECT_EQ(orv::yk::utf8(ramdisk), "/boot/ramdisk.img");
    // No logo file (status 8 on an optional row), and no OSSEL asked without "HasOSSEL".
    EXPECT_EQ(logo, nullptr);
    EXPECT_EQ(ossel, nullptr);
    EXPECT_NE(LogRing().find("TavixLogo not found in personalized bundle. This may be expected"),
              std::string::npos);
    for (YkStringRef s : {ticket, tree, kernel, ramdisk}) YkRelease(s);
    // Has to start at NULL: SetError releases what it finds there before it stores a new error.
    YkErrorRef err = nullptr;
    auto identity = adopt(
        copy_build_identity_for_variant("/boot/", str("Customer Upgrade Install").get(), &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(orv::yk::utf8(
                  orv::yk::get_string(orv::yk::get_dict(identity.get(), "Info"), "BuildNumber")),
              "12B50");
    // A variant the manifest lacks: code 7 with the library's status.
    EXPECT_EQ(copy_build_identity_for_variant("/boot/", str("Nope").get(), &err), nullptr);
    if (err == nullptr) return 1;
    EXPECT_EQ(YkErrorGetCode(err), 7);
    auto text = adopt(YkErrorCopyDescription(err));
    // 9 is the library's status for a variant it does not find, against 8 for an entry missing
    // within a known variant; the message keeps the two apart.
    EXPECT_NE(orv::yk::utf8(text.get()).find("Could not copy build identity: 9"),
              std::string::npos);
    YkRelease(err);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(PersonalizedTest, BundleFailures) {
  // The order of the look-ups decides which error comes out. In the first case the missing logo is
  // passed over, the device tree is found and the RAM disk stops the call. In the third the logo
  // is asked first, and its being optional does not cover the unknown variant.
  struct Case {
    std::string components;
    bool ossel;
    const char* variant;
    int code;
    const char* text;
  } cases[] = {
      // Without the RAM-disk entry: code 2 naming the key.
      {"<key>Mirovex</key><string>kernelcache.img</string>"
       "<key>RestoreDeviceTree</key><string>devicetree.img</string>",
       false, "Customer Upgrade Install", 2,
       "Could not determine URL for key \"RestoreRamDisk\": 8"},
      {kAllComponents, true, "Customer Upgrade Install", 2,
       "Could not determine URL for key \"OSSELRestoreOS\": 8"},
      {kAllComponents, false, "Other", 2, "Could not determine URL for key \"TavixLogo\": 9"},
  };
  for (const Case& c : cases) {
    write("/boot/BuildManifest.plist", Manifest(c.components));
    std::string caps = kCapabilities;
    if (c.ossel) caps.insert(caps.find("</dict>"), "<key>HasOSSEL</key><true/>");
    write("/capabilities.plist", caps);
    ASSERT_TRUE(InChild([&] {
      YkStringRef a = nullptr, b = nullptr, d = nullptr, f = nullptr, g = nullptr;
      YkErrorRef e = copy_paths_from_personalized_bundle(
          "/boot/", str(c.variant).get(), nullptr, &a, &b, nullptr, nullptr, &d, nullptr, &f, &g);
      if (e == nullptr) return 1;
      EXPECT_EQ(YkErrorGetCode(e), c.code);
      auto text = adopt(YkErrorCopyDescription(e));
      EXPECT_NE(orv::yk::utf8(text.get()).find(c.text), std::string::npos)
          << orv::yk::utf8(text.get());
      YkRelease(e);
      return ::testing::Test::HasFailure() ? 1 : 0;
    }));
  }
  // No identity: code 7.
  write("/capabilities.plist", "<plist version=\"1.0\"><dict/></plist>");
  ASSERT_TRUE(InChild([&] {
    // ConfiguredObject stops at its first stage, before a component is looked up, so k is never
    // written.
    YkStringRef k = nullptr;
    YkErrorRef e = copy_paths_from_personalized_bundle(
        "/boot/", str("Customer Upgrade Install").get(), nullptr, nullptr, nullptr, &k, nullptr,
        nullptr, nullptr, nullptr, nullptr);
    if (e == nullptr) return 1;
    EXPECT_EQ(YkErrorGetCode(e), 7);
    YkRelease(e);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(PersonalizedTest, DataObjectPropertyOfTheTicket) {
  ASSERT_TRUE(InChild([&] {
    auto ticket = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(ticket_.data()),
                                     static_cast<YkIndex>(ticket_.size())));
    // The builder's ticket holds 48 bytes of 0x11 under this object and property; the full
    // comparison checks length and content at once.
    auto digest = adopt(copy_data_object_property(ticket.get(), C("SYSB"), C("DGST")));
    if (!digest) return 1;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(digest.get())),
                          static_cast<size_t>(YkDataGetLength(digest.get()))),
              std::string(48, '\x11'));
    // A known object without this property and, below, four bytes that are no manifest end alike
    // in NULL; the log lines tell the property step from the decoding step.
    EXPECT_FALSE(adopt(copy_data_object_property(ticket.get(), C("SYSB"), C("NONE"))));
    EXPECT_NE(LogRing().find("Failed to parse property"), std::string::npos);
    auto junk = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("junk"), 4));
    EXPECT_FALSE(adopt(copy_data_object_property(junk.get(), C("SYSB"), C("DGST"))));
    EXPECT_NE(LogRing().find("Failed to parse Sigpass as Vessa manifest"), std::string::npos);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(PersonalizedTest, InfoPlistWithComboBase) {
  const std::string combo =
      "<key>BaseUpdate</key><string>old</string><key>MinimumSystemPartition</key>"
      "<integer>100</integer><key>ComboBaseUpdates</key><dict><key>11A1</key><dict>"
      "<key>MinimumSystemPartition</key><integer>3000</integer>"
      "<key>BaseUpdateMinimumSystemPartition</key><integer>2500</integer></dict>"
      "<key>11A2\n</key><dict/></dict>";
  // base and minimum are compared only when the plist loads. In pre, nullptr and "" differ: the
  // first writes no file, which fails on opening when there is a combo list, the second an empty
  // one, which is read and then matches no combo entry.
  struct Case {
    std::string info;  // "" = no Info.plist
    const char* pre;   // nullptr = no pre.build
    bool loads;
    const char* base;
    int64_t minimum;
  } cases[] = {
      {"<key>MinimumSystemPartition</key><integer>9</integer>", nullptr, true, nullptr, 9},
      {combo, "11A1", true, "11A1", 3000},
      {combo, "11A2\n", true, "11A2\n", 100},
      {combo, "11A3", false, nullptr, 0},
      {combo, nullptr, false, nullptr, 0},
      {combo, "", false, nullptr, 0},
      {"", nullptr, false, nullptr, 0},
  };
  std::string long_pre(256, '1');
  for (const Case& c : cases) {
    // The directory is emptied for each case, or the pre.build of one would answer for the next,
    // such as the case that needs it to be absent.
    fs::remove_all(host("/pkg"));
    fs::create_directories(host("/pkg"));
    if (!c.info.empty())
      write("/pkg/Info.plist", "<plist version=\"1.0\"><dict>" + c.info + "</dict></plist>");
    if (c.pre) write("/pkg/pre.build", c.pre);
    ASSERT_TRUE(InChild([&] {
      auto info = adopt(load_and_postprocess_info_plist("/pkg/"));
      EXPECT_EQ(static_cast<bool>(info), c.loads) << c.info << (c.pre ? c.pre : "-");
      if (!info) return ::testing::Test::HasFailure() ? 1 : 0;
      EXPECT_EQ(orv::yk::get_dict(info.get(), "ComboBaseUpdates"), nullptr);
      if (c.base) {
        EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(info.get(), "BaseUpdate")), c.base);
      }
      int64_t minimum = 0;
      YkNumberGetValue(orv::yk::get_number(info.get(), "MinimumSystemPartition"),
                       kYkNumberSInt64Type, &minimum);
      // The value left shows the merge: 11A1 brings its own 3000 in place of 100, the empty entry
      // for "11A2\n" leaves 100, and the plist without combos keeps 9.
      EXPECT_EQ(minimum, c.minimum);
      return ::testing::Test::HasFailure() ? 1 : 0;
    }));
  }
  // A pre.build of 256 bytes is refused; one of 255 is read.
  write("/pkg/Info.plist", "<plist version=\"1.0\"><dict>" + combo + "</dict></plist>");
  write("/pkg/pre.build", long_pre);
  ASSERT_TRUE(InChild([&] {
    EXPECT_FALSE(adopt(load_and_postprocess_info_plist("/pkg/")));
    // The log text matters here: a result of NULL alone would also come from a build that is not
    // listed.
    EXPECT_NE(LogRing().find("error reading 'pre.build' file"), std::string::npos);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(PersonalizedTest, PackageInfoFallsBackToTheUpdatePartition) {
  // The package directory exists but has no Info.plist, so the load from /pkg/ fails and the copy
  // below /mnt2 is the next source.
  fs::create_directories(host("/pkg"));
  write("/mnt2/Info.plist",
        "<plist version=\"1.0\"><dict><key>SystemUpdatePathMap</key><dict><key>a</key>"
        "<string>fw/a.bin</string><key>b</key><string>b.bin</string></dict></dict></plist>");
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = NewContext();
    Slots slots;
    // Success and a recorded error go together here: the fallback gives status 0 and a
    // package_info, yet error 1016 for the first attempt remains, also in the NVRAM variable.
    suvel::LoadPackageInfo(c, slots.report(), nullptr);
    int status = slots.status;
    YkErrorRef error = slots.error;
    EXPECT_EQ(status, 0);
    EXPECT_NE(c->package_info, nullptr);
    // The first failure stays recorded.
    if (error == nullptr) return 1;
    EXPECT_EQ(YkErrorGetCode(error), 1016);
    EXPECT_NE(Nvram("ota-failure-reason").find("1016"), std::string::npos)
        << Nvram("ota-failure-reason");
    EXPECT_NE(LogRing().find("Recording trace point 37"), std::string::npos);
    YkDictionaryRef map = nullptr;
    // Finding the map also puts each of its values in the prepared set, under the path
    // map_prepared_path builds; a directory in the value, as in fw/a.bin, is kept. The count of 2
    // shows that nothing else was added.
    suvel::GetSystemUpdateMap(c, &map);
    EXPECT_NE(map, nullptr);
    EXPECT_TRUE(YkSetContainsValue(c->prepared_set, str("./usr/standalone/update/fw/a.bin").get()));
    EXPECT_TRUE(YkSetContainsValue(c->prepared_set, str("./usr/standalone/update/b.bin").get()));
    EXPECT_EQ(YkSetGetCount(c->prepared_set), 2);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
  // With neither source left the step fails: status takes 1016 and rv -1, and the error names
  // /mnt2/Info.plist.
  fs::remove(host("/mnt2/Info.plist"));
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = NewContext();
    Slots slots;
    suvel::LoadPackageInfo(c, slots.report(), nullptr);
    int status = slots.status, rv = slots.rv;
    YkErrorRef error = slots.error;
    EXPECT_EQ(status, 1016);
    EXPECT_EQ(rv, -1);
    if (error == nullptr) return 1;
    auto text = adopt(YkErrorCopyDescription(error));
    EXPECT_NE(orv::yk::utf8(text.get()).find("/mnt2/Info.plist"), std::string::npos);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(PersonalizedTest, TicketUpdateThroughTheDaemon) {
  // Whether a missing ticket stops the update depends on the hardware model: W21DEV and w21ap go
  // on with status 0 and updated false, while D10AP ends with 1022. The two spellings cover upper
  // and lower case.
  struct Case {
    const char* model;
    bool ticket_present;
    int status;
    bool updated;
  } cases[] = {
      {"D10AP", true, 0, true},
      {"W21DEV", false, 0, false},
      {"w21ap", false, 0, false},
      {"D10AP", false, 1022, true},
  };
  for (const Case& c : cases) {
    if (!c.ticket_present) fs::remove(host("/boot/sigpass.der"));
    ASSERT_TRUE(InChild([&] {
      tolvar::ResetTicketForTest();
      suvel_update_context* ctx = NewContext();
      ctx->hw_model = str(c.model).release();
      Slots slots;
      // Both start opposite to a result looked for: scratch must be set when there is a ticket,
      // updated must be cleared on the tolerated failures.
      bool scratch = false, updated = true;
      suvel::TicketUpdate(ctx, slots.report(), &scratch, &updated);
      EXPECT_EQ(slots.status, c.status) << c.model;
      EXPECT_EQ(updated, c.updated) << c.model;
      EXPECT_EQ(scratch, c.ticket_present);
      std::string log = LogRing();
      EXPECT_NE(log.find("sigpass request being processed"), std::string::npos);
      if (c.ticket_present) {
        auto kept = adopt(tolvar_ticket_copy());
        EXPECT_EQ(kept ? static_cast<size_t>(YkDataGetLength(kept.get())) : 0, ticket_.size());
        EXPECT_NE(log.find("Recording trace point 4\n"), std::string::npos);
      } else if (c.status == 0) {
        EXPECT_NE(log.find("warning: proceeding in spite of sigpass update failure"),
                  std::string::npos);
      }
      return ::testing::Test::HasFailure() ? 1 : 0;
    }));
    // Puts back the ticket a case removed, since the cases share the directory.
    write("/boot/sigpass.der", ticket_);
  }
}

TEST_F(PersonalizedTest, FstabStashKeepsAttributesAndReadsBackOnRetry) {
  fs::create_directories(host("/mnt1/private/etc"));
  std::string fstab = "/dev/disk0s1s1 / velk ro 0 1\n/dev/disk0s1s2 /private/var velk rw 0 2\n";
  write("/mnt1/private/etc/fstab", fstab);
  std::string sys = host("/mnt1/private/etc/fstab");
  // Group, mode, attribute and times get values a freshly made file would not have, so matching
  // them proves they were carried over. The times are set after the write, which would change
  // them. Giving the file to owner 0 and group 80 is asserted, so the test needs the rights for
  // it, as root has.
  ASSERT_EQ(chown(sys.c_str(), 0, 80), 0);
  ASSERT_EQ(chmod(sys.c_str(), 0640), 0);
  ASSERT_EQ(setxattr(sys.c_str(), "user.kept", "1", 1, 0), 0);
  struct timespec times[2] = {{1500000000, 5}, {1500000001, 6}};
  ASSERT_EQ(utimensat(AT_FDCWD, sys.c_str(), times, 0), 0);
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = NewContext();
    YkDataRef stashed = nullptr;
    suvel::StashFstab(c, false, &stashed);
    if (stashed == nullptr) return 1;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(stashed)),
                          static_cast<size_t>(YkDataGetLength(stashed))),
              fstab);
    YkRelease(stashed);
    EXPECT_NE(LogRing().find("successfully backed up fstab to Update partition"),
              std::string::npos);
    struct stat a, b;
    stat(sys.c_str(), &a);
    stat(host("/mnt2/fstab").c_str(), &b);
    EXPECT_EQ(b.st_mode, a.st_mode);
    EXPECT_EQ(b.st_gid, 80u);
    EXPECT_EQ(b.st_mtim.tv_sec, 1500000001);
    EXPECT_EQ(b.st_mtim.tv_nsec, 6);
    std::string cmd = "getfattr --absolute-names -d -m - ";
    // tail drops the first line of the getfattr output, which names the file and so differs
    // between the two.
    EXPECT_EQ(suvel::testing::CommandOutput(cmd + "'" + host("/mnt2/fstab") + "' | tail -n +2"),
              suvel::testing::CommandOutput(cmd + "'" + sys + "' | tail -n +2"));
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
  // A retry reads the stash back even when the system's copy has gone.
  fs::remove(sys);
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = NewContext();
    YkDataRef stashed = nullptr;
    // The second argument tells a retry (true) from a first attempt (false): the retry takes the
    // copy on the Update partition, the system's file being gone.
    suvel::StashFstab(c, true, &stashed);
    if (stashed == nullptr) return 1;
    EXPECT_EQ(static_cast<size_t>(YkDataGetLength(stashed)), fstab.size());
    YkRelease(stashed);
    // Released just above, so it is cleared before it serves as output again. The kept copy still
    // exists at this point, and a first attempt must not fall back on it.
    stashed = nullptr;
    // A first attempt without a system fstab: nothing stashed, never a failure.
    suvel::StashFstab(c, false, &stashed);
    EXPECT_EQ(stashed, nullptr);
    EXPECT_NE(LogRing().find("non-fatal (for now) error"), std::string::npos);
    EXPECT_NE(LogRing().find("could not stat '/mnt1/private/etc/fstab'"), std::string::npos);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

TEST_F(PersonalizedTest, RetryWithoutAKeptFstabKeepsTheSystemsOne) {
  // The attempt before the retry was cut before it kept a copy: the retry keeps the system's
  // fstab (still the old one) as a first attempt does, and leaves the copy for the next one.
  fs::create_directories(host("/mnt1/private/etc"));
  fs::create_directories(host("/mnt2"));
  const std::string fstab = "/dev/disk0s1s1 / velk ro 0 1\n";
  write("/mnt1/private/etc/fstab", fstab);
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = NewContext();
    YkDataRef stashed = nullptr;
    // /mnt2 holds no fstab here, so a retry finds no copy and does a first attempt's work: it
    // returns the system's fstab and writes the copy, which the last line reads from disk.
    suvel::StashFstab(c, true, &stashed);
    if (stashed == nullptr) return 1;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(stashed)),
                          static_cast<size_t>(YkDataGetLength(stashed))),
              fstab);
    YkRelease(stashed);
    EXPECT_NE(LogRing().find("no fstab kept on the Update partition, keeping the system's"),
              std::string::npos);
    EXPECT_NE(LogRing().find("successfully backed up fstab to Update partition"),
              std::string::npos);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
  EXPECT_EQ(suvel::testing::CommandOutput("cat '" + host("/mnt2/fstab") + "'"), fstab);
}

TEST_F(PersonalizedTest, FstabAboveOneMebibyteIsNotStashed) {
  fs::create_directories(host("/mnt1/private/etc"));
  // The limit is inclusive: 1048577 bytes are refused here, 1048576 are taken further down.
  write("/mnt1/private/etc/fstab", std::string(SUVEL_MAX_FSTAB + 1, '#'));
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = NewContext();
    YkDataRef stashed = nullptr;
    suvel::StashFstab(c, false, &stashed);
    EXPECT_EQ(stashed, nullptr);
    EXPECT_NE(LogRing().find("could not allocate buffer"), std::string::npos);
    // A retry meets the same limit: no copy was kept, so it turns to the system's file and stashes
    // nothing either.
    suvel::StashFstab(c, true, &stashed);
    EXPECT_EQ(stashed, nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
  write("/mnt1/private/etc/fstab", std::string(SUVEL_MAX_FSTAB, '#'));
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = NewContext();
    YkDataRef stashed = nullptr;
    suvel::StashFstab(c, false, &stashed);
    EXPECT_NE(stashed, nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  }));
}

}  // namespace
