// Booster discovery and matching over real bundles with MODULE libraries.
#include "probe/core/booster.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/testing/temp_root.h"
#include "probe/core/log.h"
#include "probe/core/testing_probe.h"

namespace {

class BoosterTest : public orv::testing::TempRootTest {
 protected:
  void Bundle(const std::string& dir, const std::string& name, const std::string& keys,
              const char* module) {
    std::string b = dir + "/" + name + ".plugin";
    std::string hb = host(b);
    std::string cmd = "mkdir -p '" + hb + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    write(b + "/Info.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>BundleIdentifier</key>"
          "<string>com.test." +
              name +
              "</string><key>BundleExecutable</key><string>module.so"
              "</string>" +
              keys + "</dict></plist>");
    ASSERT_EQ(symlink(module, (hb + "/module.so").c_str()), 0);
  }
  void TearDown() override {
    ZDbooster_cleanup();
    TempRootTest::TearDown();
  }
};

TEST_F(BoosterTest, CallsBeforeInitFail) {
  char** list = nullptr;
  int n = 0;
  EXPECT_EQ(ZDbooster_get_all_boosters("SWDFlash", &list, &n), -48);
  EXPECT_EQ(ZDbooster_refresh(), -48);
  EXPECT_TRUE(probetest::history_has("Booster System Is Not Initialized"));
  EXPECT_EQ(ZDbooster_destroy_list(nullptr, 0), -6);
}

TEST_F(BoosterTest, FlashBoostersMatchByKeys) {
  const std::string dir = "/bp/boosters/swdflashers";
  Bundle(dir, "stm",
         "<key>aod_type</key><string>stm</string><key>socs_supported</key>"
         "<array><string>STM32L4</string></array>",
         BOOSTER_MODULE);
  Bundle(dir, "nxp", "<key>aod_type</key><string>NXP</string>", BOOSTER_MODULE);
  Bundle(dir, "noinit", "<key>aod_type</key><integer>5</integer>", BOOSTER_NOINIT_MODULE);
  const char* root = "/bp";
  ASSERT_EQ(ZDbooster_init_with_paths(&root, 1), 0);
  char** ids = nullptr;
  int n = 0;
  ASSERT_EQ(ZDbooster_get_all_boosters("SWDFlash", &ids, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(ids[0], "com.test.noinit");
  ZDbooster_destroy_list(ids, n);
  ASSERT_EQ(ZDbooster_get_all_boosters("CPU", &ids, &n), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(n, 0);

  ZDswdflash_info_t stm{"STM32L4", 1, 0};
  auto f = reinterpret_cast<int (*)()>(ZDbooster_swdflash_entry(&stm, nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f(), 42);
  ZDswdflash_info_t wrong_soc{"STM32F0", 1, 0};
  EXPECT_EQ(ZDbooster_swdflash_entry(&wrong_soc, nullptr), nullptr);
  ZDswdflash_info_t nxp{nullptr, 2, 0};
  EXPECT_NE(ZDbooster_swdflash_entry(&nxp, nullptr), nullptr);
  // The bundle without its init function is skipped, and the host goes on.
  ZDswdflash_info_t five{nullptr, 5, 0};
  EXPECT_EQ(ZDbooster_swdflash_entry(&five, nullptr), nullptr);
  EXPECT_TRUE(probetest::history_has("Could Not Find The Zandor Init Function: com.test.noinit"));
  ASSERT_EQ(ZDbooster_get_loaded_boosters("SWDFlash", &ids, &n), 0);
  EXPECT_EQ(n, 2);
  ZDbooster_destroy_list(ids, n);
  EXPECT_EQ(ZDbooster_print_boosters_detailed(nullptr), 0);
}

TEST_F(BoosterTest, CpuBoosterNeedsDbgarch) {
  const std::string dir = "/bp/boosters/cpus";
  Bundle(dir, "nodbg", "<key>implementer</key><string>Arm</string>", BOOSTER_MODULE);
  const char* root = "/bp";
  ASSERT_EQ(ZDbooster_init_with_paths(&root, 1), 0);
  char** ids = nullptr;
  int n = 0;
  ASSERT_EQ(ZDbooster_get_all_boosters("CPU", &ids, &n), 0);
  EXPECT_EQ(n, 1);
  ZDbooster_destroy_list(ids, n);
  BoosterManager_CPU m;
  m.add_location("/bp/boosters/cpus");
  m.get_booster_bundles();
  auto d = orv::yk::Ref<YkMutableDictionaryRef>::adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  long long impl = 0x41;
  auto num = orv::yk::Ref<YkNumberRef>::adopt(
      YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt64Type, &impl));
  YkDictionarySetValue(d.get(), orv::yk::str("implementer").get(), num.get());
  EXPECT_EQ(m.match_booster(d.get()), nullptr);
  // The bundle identifier matches whatever the other keys say, ignoring case.
  YkDictionarySetValue(d.get(), orv::yk::str("bundle_id").get(),
                       orv::yk::str("COM.TEST.NODBG").get());
  EXPECT_NE(m.match_booster(d.get()), nullptr);
}

}  // namespace
