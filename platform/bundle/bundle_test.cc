// Bundles: information lists, module loading by absolute path, bad bundles.
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/testing/temp_root.h"
#include "platform/plist/yk_ref.h"

namespace {

class BundleTest : public orv::testing::TempRootTest {
 protected:
  // Creates the bundle's directory and its parents inside the test root, then the information
  // list. A failed ASSERT leaves only this helper, not the calling test.
  void Make(const std::string& dir, const std::string& info) {
    ASSERT_EQ(system(("mkdir -p '" + host(dir) + "'").c_str()), 0);
    write(dir + "/Info.plist", info);
  }
  static std::string Info(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  }
};

TEST_F(BundleTest, OpensListsAndLoads) {
  Make("/b/good.plugin", Info("<key>BundleIdentifier</key><string>com.test.good</string>"
                              "<key>BundleExecutable</key><string>m.so</string>"
                              "<key>aod_type</key><integer>1</integer>"));
  // The module is linked, not copied: dlopen follows the link, while BundleExecutable remains a
  // plain name.
  ASSERT_EQ(symlink(BUNDLE_TEST_MODULE, host("/b/good.plugin/m.so").c_str()), 0);
  Make("/b/other.txt", Info(""));
  auto list = orv::bundle_list("/b", "plugin");
  ASSERT_EQ(list, (std::vector<std::string>{"/b/good.plugin"}));
  orv_bundle_t* b = orv_bundle_open(list[0].c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(orv_bundle_identifier(b), "com.test.good");
  EXPECT_NE(orv::yk::get_number(orv_bundle_info(b), "aod_type"), nullptr);
  auto f = reinterpret_cast<int (*)()>(orv_bundle_symbol(b, "bundle_test_answer"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f(), 42);
  // The module is loaded by now, so this fails in dlsym and takes its error text from there.
  EXPECT_EQ(orv_bundle_symbol(b, "no_such_symbol"), nullptr);
  EXPECT_STRNE(orv_bundle_error(b), "");
  orv_bundle_close(b);
}

TEST_F(BundleTest, BadBundles) {
  Make("/b/array.plugin", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  EXPECT_EQ(orv_bundle_open("/b/array.plugin"), nullptr);
  Make("/b/garbage.plugin", "not a property list");
  EXPECT_EQ(orv_bundle_open("/b/garbage.plugin"), nullptr);
  EXPECT_EQ(orv_bundle_open("/b/missing.plugin"), nullptr);
  // Opening succeeds, because the executable's name is looked at only by orv_bundle_symbol, which
  // refuses the slash.
  Make("/b/escape.plugin", Info("<key>BundleExecutable</key><string>../x.so</string>"));
  orv_bundle_t* b = orv_bundle_open("/b/escape.plugin");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(orv_bundle_symbol(b, "bundle_test_answer"), nullptr);
  orv_bundle_close(b);
  // An empty dictionary is still a bundle: the identifier reads as "" and only the look-up fails.
  Make("/b/noexe.plugin", Info(""));
  b = orv_bundle_open("/b/noexe.plugin");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(orv_bundle_identifier(b), "");
  EXPECT_EQ(orv_bundle_symbol(b, "x"), nullptr);
  orv_bundle_close(b);
  // The padding alone, 1048576 + 10 spaces, passes the limit. Spaces between tags are otherwise
  // harmless in XML, which leaves size as the reason for the refusal.
  std::string big(ORV_BUNDLE_MAX_INFO + 10, ' ');
  Make("/b/big.plugin", Info(big));
  EXPECT_EQ(orv_bundle_open("/b/big.plugin"), nullptr);
}

}  // namespace
