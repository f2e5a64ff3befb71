#include "restore/daemon/storage/nvram.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/device_store.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/conversion_metrics.h"
#include "restore/daemon/monitor.h"
#include "restore/daemon/storage/storage.h"

namespace fs = std::filesystem;
using orv::yk::adopt;

namespace {

// A device directory with the test NVRAM tool, an empty NVRAM and a boot time.
class TolvarNvramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolvar_set_syslog_flush_msgs(false);
    char tmpl[] = "/tmp/tolvar-nvram-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "usr/sbin");
    // The device's nvram program, behind a wrapper that keeps a log of its calls.
    Write("usr/sbin/nvram",
          std::string("#!/bin/sh\necho \"$*\" >> \"$ORVANE_ROOT/nvram-calls.log\"\n"
                      "exec ") +
              TOLVAR_TEST_NVRAM_TOOL + " \"$@\"\n");
    fs::permissions(root_ / "usr/sbin/nvram", fs::perms::owner_all);
    Write("nvram.plist", "<plist version=\"1.0\"><dict/></plist>");
    WriteRegistry(true, true);
    Write("sysctl.plist",
          "<plist version=\"1.0\"><dict><key>kern.boottime</key><integer>1700000000</integer>"
          "</dict></plist>");
    setenv("ORVANE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVANE_ROOT");
    fs::remove_all(root_);
  }
  // The registry: the device tree with (or without) its options entry, and (or without)
  // the NVRAM resource.
  void WriteRegistry(bool options, bool resource) {
    Write("registry.plist",
          std::string("<plist version=\"1.0\"><dict><key>resources</key><array>") +
              (resource ? "<string>RgNVRAM</string>" : "") +
              "</array><key>entries</key><array><dict><key>class</key>"
              "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree"
              "</string><key>children</key><array>" +
              (options ? "<dict><key>class</key><string>RgDTEntry</string><key>name</key>"
                         "<string>options</string></dict>"
                       : "") +
              "</array></dict></array></dict></plist>");
  }
  void Write(const char* rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  std::string Calls() {
    std::ifstream f(root_ / "nvram-calls.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static std::string Var(const char* name) {
    auto v = adopt(tolvar_copy_NVRAM_variable(YkStringMakeConstant(name), nullptr));
    return orv::yk::as_string(v.get()) != nullptr ? orv::yk::utf8(v.get()) : "<none>";
  }
  orv::yk::Ref<YkDictionaryRef> Shadow() { return tolvar::LoadDeviceDict("/shadow.plist"); }
  void EnableShadow() { ASSERT_TRUE(tolvar_set_NVRAM_persistent_path(YKSTR("/shadow.plist"))); }
  fs::path root_;
};

TEST_F(TolvarNvramTest, SetDeleteAndCopy) {
  EXPECT_TRUE(tolvar_set_NVRAM_variable(YKSTR("a"), YKSTR("1"), nullptr));
  EXPECT_EQ(Var("a"), "1");
  EXPECT_TRUE(tolvar_delete_NVRAM_variable(YKSTR("a"), nullptr));
  EXPECT_EQ(Var("a"), "<none>");
  EXPECT_TRUE(tolvar_set_NVRAM_variable_sync(YKSTR("b"), YKSTR("2"), nullptr, true));
  EXPECT_NE(Calls().find("-s b=2\n"), std::string::npos);
}

TEST_F(TolvarNvramTest, FailingToolGivesErrorCode7) {
  Write("usr/sbin/nvram", "#!/bin/sh\nexit 3\n");
  YkErrorRef err = nullptr;
  EXPECT_FALSE(tolvar_set_NVRAM_variable(YKSTR("a"), YKSTR("1"), &err));
  auto e = adopt(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(YkErrorGetCode(e), 7);
  EXPECT_EQ(orv::yk::utf8(YkErrorGetDomain(e)), "TolvarErrorDomain");
  auto d = adopt(YkErrorCopyDescription(e));
  EXPECT_EQ(orv::yk::utf8(d),
            "tolvar_set_NVRAM_variable_sync_no_shadow: /usr/sbin/nvram failed to set 'a' to '1'");
}

TEST_F(TolvarNvramTest, NvramThatNeverAppearsFailsWithCode4) {
  setenv("ORVANE_TIME_SCALE", "1000", 1);  // the 60 s wait takes 60 ms
  WriteRegistry(true, false);
  for (int i = 0; i < 2; i++) {  // the second call gives up at once
    YkErrorRef err = nullptr;
    EXPECT_FALSE(tolvar_set_NVRAM_variable(YKSTR("a"), YKSTR("1"), &err));
    auto e = adopt(err);
    ASSERT_TRUE(e);
    EXPECT_EQ(YkErrorGetCode(e), 4);
    auto d = adopt(YkErrorCopyDescription(e));
    EXPECT_EQ(orv::yk::utf8(d),
              "tolvar_set_NVRAM_variable_sync_no_shadow: timeout waiting for nvram service");
  }
  EXPECT_EQ(Calls(), "");
}

TEST_F(TolvarNvramTest, UnpartitionedNandKeepsNvramUnavailableWithoutGivingUp) {
  tolvar::ResetNandPartitioningCacheForTest();
  // A boot-from-NAND device whose NAND is not partitioned yet.
  Write("registry.plist",
        "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
        "</array><key>entries</key><array><dict><key>class</key><string>RgPlatformExpertDevice"
        "</string><key>name</key><string>device-tree</string><key>children</key><array><dict>"
        "<key>class</key><string>RgDTEntry</string><key>name</key><string>options</string>"
        "</dict></array></dict><dict><key>class</key><string>RgFlashController</string>"
        "<key>children</key><array><dict><key>class</key><string>RgService</string><key>name"
        "</key><string>disk</string><key>properties</key><dict><key>boot-from-nand</key><data>"
        "AQAAAA==</data><key>is-bfn-partitioned</key><false/></dict></dict></array></dict>"
        "</array></dict></plist>");
  EXPECT_FALSE(tolvar_check_NVRAM_access());
  YkErrorRef err = nullptr;
  EXPECT_FALSE(tolvar_set_NVRAM_variable(YKSTR("a"), YKSTR("1"), &err));
  auto e = adopt(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(YkErrorGetCode(e), 4);
  EXPECT_EQ(Calls(), "");
  // Once partitioned (the cached answer forgotten), NVRAM is there at once.
  tolvar::ResetNandPartitioningCacheForTest();
  WriteRegistry(true, true);
  EXPECT_TRUE(tolvar_check_NVRAM_access());
  EXPECT_TRUE(tolvar_set_NVRAM_variable(YKSTR("a"), YKSTR("1"), nullptr));
  EXPECT_EQ(Var("a"), "1");
}

TEST_F(TolvarNvramTest, MissingOptionsEntryIsAMachError) {
  WriteRegistry(false, true);
  YkErrorRef err = nullptr;
  EXPECT_EQ(tolvar_copy_NVRAM_variable(YKSTR("x"), &err), nullptr);
  auto e = adopt(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(static_cast<uint32_t>(YkErrorGetCode(e)), 0xe00002c0u);
}

TEST_F(TolvarNvramTest, LimitTruncatesNvramButShadowKeepsWholeValue) {
  EnableShadow();
  std::string big(300, 'v');
  auto value = orv::yk::str(big);
  EXPECT_TRUE(tolvar_set_NVRAM_shadow_limit(YKSTR("reason"), value, nullptr, false, false, 128));
  EXPECT_EQ(Var("reason"), std::string(128, 'v'));
  auto shadow = Shadow();
  ASSERT_TRUE(shadow);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(shadow, "reason")), big);
  YkDictionaryRef file_only = orv::yk::get_dict(shadow, "tolvar-file-only-vars");
  ASSERT_NE(file_only, nullptr);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(file_only, "reason")), big);
  YkDictionaryRef nv = orv::yk::get_dict(shadow, "tolvar-nvram-shadow-vars");
  ASSERT_NE(nv, nullptr);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(nv, "reason")), std::string(128, 'v'));
}

TEST_F(TolvarNvramTest, ShadowOnlySetNeverRunsTool) {
  EnableShadow();
  EXPECT_TRUE(tolvar_set_NVRAM_shadow(YKSTR("quiet"), YKSTR("q"), nullptr, nullptr, false, true));
  EXPECT_EQ(Calls().find("quiet="), std::string::npos);
  EXPECT_EQ(Var("quiet"), "<none>");
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(Shadow(), "quiet")), "q");
}

TEST_F(TolvarNvramTest, DeleteRemovesFromFileEvenIfOlderFileListedIt) {
  // An older file of this update lists "old" among its file-only variables.
  Write("shadow.plist",
        "<plist version=\"1.0\"><dict><key>tolvar-file-only-vars</key><dict><key>old</key>"
        "<string>o</string><key>kept</key><string>k</string></dict></dict></plist>");
  EnableShadow();
  auto s = Shadow();
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(s, "kept")), "k");
  EXPECT_TRUE(tolvar_delete_NVRAM_variable(YKSTR("old"), nullptr));
  s = Shadow();
  EXPECT_EQ(orv::yk::get_string(s, "old"), nullptr);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(s, "kept")), "k");
  EXPECT_EQ(Var("tolvar-nvram-sequence"), "2");  // one write per persisted change
}

TEST_F(TolvarNvramTest, SessionOfAnotherBootWritesNoFile) {
  EnableShadow();
  ASSERT_TRUE(tolvar_set_NVRAM_variable_sync_no_shadow(YKSTR("tolvar-nvram-session"),
                                                       YKSTR("12345"), nullptr, 0));
  fs::remove(root_ / "shadow.plist");
  EXPECT_TRUE(tolvar_set_NVRAM_variable(YKSTR("x"), YKSTR("y"), nullptr));
  EXPECT_FALSE(fs::exists(root_ / "shadow.plist"));
}

TEST_F(TolvarNvramTest, AppendWithLimit) {
  struct Case {
    const char* old;
    YkIndex limit;
    const char* want;
  } cases[] = {
      {nullptr, 0, "new"},
      {"a", 0, "a;new"},
      {"a;b", 128, "a;b;new"},
  };
  for (const auto& c : cases) {
    if (c.old != nullptr) {
      ASSERT_TRUE(tolvar_set_NVRAM_variable(YKSTR("v"), YkStringMakeConstant(c.old), nullptr));
    } else {
      tolvar_delete_NVRAM_variable(YKSTR("v"), nullptr);
    }
    append_nvram_var_limit(YKSTR("v"), YKSTR("new"), c.limit);
    EXPECT_EQ(Var("v"), c.want);
  }
  // A value that has reached the limit stays as it is.
  std::string full(128, 'r');
  ASSERT_TRUE(tolvar_set_NVRAM_variable(YKSTR("v"), orv::yk::str(full), nullptr));
  append_nvram_var_limit(YKSTR("v"), YKSTR("9"), 128);
  EXPECT_EQ(Var("v"), full);
}

TEST_F(TolvarNvramTest, ConversionMetrics) {
  fs::create_directories(root_ / "mnt5");
  struct Case {
    const char* log;  // nullptr: no file
    bool ok;
    const char* pre;
    const char* post;
    const char* warning;
  } cases[] = {
      {"first\n\nsecond\nthird\n", true, "first", "second",
       "WARNING: 1 log lines dropped from /mnt5/conversion_logs\n"},
      {"", true, "<none>", "<none>", nullptr},
      {"only\nno newline", false, "<none>", "<none>",
       "WARNING: 1: no newline character detected while reading /mnt5/conversion_logs\n"},
      {nullptr, false, "<none>", "<none>", "WARNING: Could not read file /mnt5/conversion_logs\n"},
  };
  for (const auto& c : cases) {
    tolvar_delete_NVRAM_variable(YKSTR("OTA-pre-conversion"), nullptr);
    tolvar_delete_NVRAM_variable(YKSTR("OTA-post-conversion"), nullptr);
    fs::remove(root_ / "mnt5/conversion_logs");
    if (c.log != nullptr) Write("mnt5/conversion_logs", c.log);
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(tolvar_sync_conversion_metrics_nvram(), c.ok) << c.log;
    EXPECT_EQ(Var("OTA-pre-conversion"), c.pre);
    EXPECT_EQ(Var("OTA-post-conversion"), c.post);
    char* ring = tolvar_copy_log_buffer();
    std::string r = ring != nullptr ? ring : "";
    free(ring);
    if (c.warning != nullptr) {
      EXPECT_NE(r.find(c.warning), std::string::npos) << r;
    } else {
      EXPECT_EQ(r.find("WARNING: "), std::string::npos) << r;
    }
  }
}

TEST_F(TolvarNvramTest, ConversionMetricsInsideStep) {
  fs::create_directories(root_ / "mnt5");
  Write("mnt5/conversion_logs", "a\nb\n");
  checkpoint_engine_t* engine = checkpoint_engine_init(UNKNOWN, CHECKPOINT_ENGINE_UNIT_TEST, 0);
  bool ok = false;
  tolvar::StepBlock b([&] { ok = tolvar_sync_conversion_metrics_nvram_checkpoint(engine); });
  checkpoint_step_t steps[] = {{1, "metrics", &b, 1, 0, {0, 0}},
                               {0, nullptr, nullptr, 0, 0, {0, 0}}};
  int status = 0;
  tolvar::ResetLogRingForTest();
  checkpoint_engine_perform(engine, steps, &status, nullptr);
  checkpoint_engine_free(engine);
  EXPECT_TRUE(ok);
  char* ring = tolvar_copy_log_buffer();
  std::string r = ring != nullptr ? ring : "";
  free(ring);
  EXPECT_NE(r.find("[0x0001] OTA-pre-conversion:a;OTA-post-conversion:b\n"), std::string::npos)
      << r;
  EXPECT_NE(Calls().find("-s OTA-post-conversion=b\n"), std::string::npos);
}

}  // namespace
