// The baseband updater over the simulated baseband: staged updates with the host's data and
// progress, the host failing mid-update, the requirement queries, the manifest answers and
// the migration data out and back.
#include "restore/daemon/firmware/baseband.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "devices/bandlift/bandlift_sim.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/checkpoint/checkpoint_test_util.h"

namespace {
using orv::yk::adopt;

struct Host {
  std::vector<int32_t> progress;
  std::vector<bool> stages;
  int copies = 0;
  int fail_on_copy = -1;  // the copy (from 0) that answers NULL
};

void on_progress(uint32_t kind, int32_t percent, void* context) {
  if (kind == TOLVAR_FW_PROGRESS_BASEBAND) static_cast<Host*>(context)->progress.push_back(percent);
}

YkDataRef copy_firmware(YkDictionaryRef query, void* context) {
  auto* h = static_cast<Host*>(context);
  EXPECT_NE(query, nullptr);
  if (h->copies++ == h->fail_on_copy) return nullptr;
  std::string bytes(1000 + 10 * h->copies, 'f');
  return YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<YkIndex>(bytes.size()));
}

void stage_result(bool ok, YkDictionaryRef, YkErrorRef, void* context) {
  static_cast<Host*>(context)->stages.push_back(ok);
}

class BasebandTest : public ckpt_test::CheckpointTest {
 protected:
  void SetUp() override {
    CheckpointTest::SetUp();
    bandlift_ops_register(devices_bandlift_library());
    tolvar::ResetBasebandQueriesForTest();
    callbacks_.progress = on_progress;
    callbacks_.copy_baseband_firmware = copy_firmware;
    callbacks_.baseband_stage_result = stage_result;
    Registry(true);
  }
  void TearDown() override {
    YkRelease(error_);
    tolvar::ResetBasebandQueriesForTest();
    CheckpointTest::TearDown();
  }
  // The registry, with or without the baseband service (imeisv 7 as little-endian data).
  void Registry(bool baseband) {
    std::string bb =
        baseband ? "<dict><key>class</key><string>RgService</string><key>name</key><string>baseband"
                   "</string><key>properties</key><dict><key>imeisv</key><data>BwAAAA==</data>"
                   "</dict></dict>"
                 : "";
    Write("registry.plist",
          "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
          "</array><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
          "<key>children</key><array><dict><key>class</key><string>RgDTNVRAM</string>"
          "<key>name</key><string>options</string></dict></array></dict>" +
              bb + "</array></dict></plist>");
  }
  void Baseband(const std::string& keys) {
    Write("baseband.plist", "<plist version=\"1.0\"><dict>" + keys + "</dict></plist>");
  }
  orv::yk::Ref<YkMutableDictionaryRef> Options(bool system_root = true) {
    auto o = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
    if (system_root) YkDictionarySetValue(o.get(), YKSTR("System Root"), YKSTR("/mnt1"));
    return o;
  }
  long Code() const { return error_ ? YkErrorGetCode(error_) : 0; }
  std::string Text() const {
    return error_ ? orv::yk::utf8(adopt(YkErrorCopyDescription(error_)).get()) : "";
  }
  std::vector<std::string> Library() {
    std::vector<std::string> out;
    std::istringstream in(Read("baseband.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool Update(YkDictionaryRef options) {
    YkRelease(error_);
    error_ = nullptr;
    return update_baseband(options, &callbacks_, &host_, &error_);
  }
  bool Manifest() {
    YkRelease(error_);
    error_ = nullptr;
    auto o = Options();
    return tolvar_baseband_verify_sealed_manifest(o.get(), &callbacks_, &host_, &error_);
  }

  tolvar_firmware_update_callbacks_t callbacks_{};
  Host host_;
  YkErrorRef error_ = nullptr;
};

TEST_F(BasebandTest, TwoStagesTakeTheHostsDataAndReportProgress) {
  Baseband("<key>Stages</key><integer>2</integer>");
  auto o = Options();
  ASSERT_TRUE(Update(o.get())) << Text();
  EXPECT_EQ(error_, nullptr);
  EXPECT_EQ(host_.copies, 2);
  EXPECT_EQ(host_.progress, (std::vector<int32_t>{-1, 50, 100}));
  EXPECT_EQ(host_.stages, (std::vector<bool>{true, true}));
  const auto lib = Library();
  EXPECT_EQ(std::count(lib.begin(), lib.end(), "stage 1 of 2: 1010 bytes"), 1)
      << Read("baseband.log");
  EXPECT_EQ(std::count(lib.begin(), lib.end(), "stage 2 of 2: 1020 bytes"), 1);
  // The library's options: the fixed ones, the system root and the baseband's imeisv.
  EXPECT_NE(std::find(lib.begin(), lib.end(),
                      "options AutoSetupEnvironment,DisablePing,IMEISoftwareVersion,"
                      "InternalRestore,SystemRoot"),
            lib.end())
      << Read("baseband.log");
  EXPECT_EQ(lib.back(), "release");
  EXPECT_TRUE(Logged("create_baseband_update_options: Got imeisv: 7\n"));
  EXPECT_TRUE(Logged("update_baseband: success\n"));
  EXPECT_TRUE(Logged("bandlift: executing PerformNextStage"));
  EXPECT_TRUE(Logged("update_baseband: calling YkNotificationCenterRemoveEveryObserver\n"));
}

TEST_F(BasebandTest, HostFailingInTheSecondPassGivesErrorThreeAfterTheFirstStage) {
  Baseband("<key>Stages</key><integer>3</integer>");
  host_.fail_on_copy = 1;
  auto o = Options();
  EXPECT_FALSE(Update(o.get()));
  EXPECT_EQ(Code(), 3);
  EXPECT_EQ(Text(), "update_baseband: host failed to provide baseband data");
  EXPECT_EQ(host_.stages, (std::vector<bool>{true}));
  EXPECT_NE(Read("baseband.log").find("stage 1 of 3"), std::string::npos);
  EXPECT_EQ(Read("baseband.log").find("stage 2 of 3"), std::string::npos);
  // Progress stops being observed: a later post reaches nobody.
  EXPECT_EQ(Library().back(), "release");
}

TEST_F(BasebandTest, LibraryFailuresAndMissingAnswers) {
  struct Case {
    const char* setup;
    long code;
    const char* text;
  } cases[] = {
      {"<key>CreateFails</key><true/>", 1004,
       "update_baseband: BandliftExtremeCreateWithError failed"},
      {"<key>RejectOptions</key><true/>", 1004,
       "update_baseband: BandliftSetOptions rejected options"},
      {"<key>Fail</key><array><string>QueryInfo</string></array>", 1004,
       "update_baseband: failed querying baseband info"},
      {"<key>Fail</key><array><string>PerformNextStage</string></array>", 1004,
       "update_baseband: failed to perform next stage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Baseband(c.setup);
    host_ = Host{};
    auto o = Options();
    EXPECT_FALSE(Update(o.get()));
    EXPECT_EQ(Code(), c.code);
    EXPECT_EQ(Text(), c.text);
  }
}

// A program that registered no library: every call takes the path of a handle that cannot
// be created.
TEST_F(BasebandTest, WithoutARegisteredLibraryNoHandleIsCreated) {
  bandlift_ops_register(nullptr);
  EXPECT_FALSE(bandlift_ops_registered());
  auto o = Options();
  EXPECT_FALSE(Update(o.get()));
  EXPECT_EQ(Code(), 1004);
  EXPECT_EQ(Text(), "update_baseband: BandliftExtremeCreateWithError failed");
  EXPECT_EQ(tolvar_baseband_copy_snum(), nullptr);
  EXPECT_FALSE(tolvar_baseband_update_requires_system_filesystem(nullptr));
  EXPECT_EQ(Read("baseband.log"), "");
  bandlift_ops_register(devices_bandlift_library());
  EXPECT_TRUE(bandlift_ops_registered());
}

TEST_F(BasebandTest, WithoutABasebandNothingTouchesTheLibrary) {
  Registry(false);
  auto o = Options(false);
  EXPECT_TRUE(Update(o.get()));
  EXPECT_TRUE(Manifest());
  EXPECT_FALSE(tolvar_baseband_update_requires_system_filesystem(nullptr));
  EXPECT_FALSE(tolvar_baseband_update_requires_data_filesystem());
  EXPECT_EQ(tolvar_baseband_update_required_baseband_data_filesystem_size(nullptr), 0u);
  EXPECT_TRUE(Logged("device does not have a baseband, update skipped\n"));
  EXPECT_EQ(Read("baseband.log"), "");
}

TEST_F(BasebandTest, RequirementsAreAskedOnceAndASystemVolumeIsDemanded) {
  Baseband(
      "<key>RequireSystemPartitionMount</key><true/><key>RequireDataPartitionMount</key>"
      "<true/><key>RequiredRemoteFSPartitionSize</key><integer>4096</integer>");
  YkErrorRef e = reinterpret_cast<YkErrorRef>(1);
  EXPECT_TRUE(tolvar_baseband_update_requires_system_filesystem(&e));
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(tolvar_baseband_update_requires_data_filesystem());
  EXPECT_EQ(tolvar_baseband_update_required_baseband_data_filesystem_size(nullptr), 4096u);
  const auto lib = Library();
  EXPECT_EQ(std::count(lib.begin(), lib.end(), "exec CopyPartitionMountRequirements"), 1);
  // Without "System Root" the update refuses before creating a handle of its own.
  auto o = Options(false);
  EXPECT_FALSE(Update(o.get()));
  EXPECT_EQ(Code(), 1006);
  EXPECT_EQ(Text(),
            "create_baseband_update_options: Baseband requires system filesystem to be "
            "mounted but it is not.");
  EXPECT_EQ(host_.copies, 0);
}

TEST_F(BasebandTest, RequirementQueryErrorsAreKeptForTheProcess) {
  struct Case {
    const char* setup;
    long code;
    long update_code;  // an update's own handle comes first when none can be made
  } cases[] = {
      {"<key>Fail</key><array><string>CopyPartitionMountRequirements</string></array>", 1005, 1005},
      {"<key>RequiredRemoteFSPartitionSize</key><string>big</string>", 3, 3},
      {"<key>CreateFails</key><true/>", 1005, 1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    tolvar::ResetBasebandQueriesForTest();
    Baseband(c.setup);
    YkErrorRef e = nullptr;
    tolvar_baseband_update_requires_system_filesystem(&e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(YkErrorGetCode(e), c.code);
    YkErrorRef again = nullptr;
    tolvar_baseband_update_required_baseband_data_filesystem_size(&again);
    EXPECT_EQ(again, e);  // the same object, no new reference
    // An update without "System Root" hands the caller the query's error.
    auto o = Options(false);
    EXPECT_FALSE(Update(o.get()));
    EXPECT_EQ(Code(), c.update_code);
    if (c.update_code == c.code) {
      EXPECT_TRUE(Logged("create_baseband_update_options: Failed to query baseband.\n"));
    }
  }
}

TEST_F(BasebandTest, ManifestAnswers) {
  struct Case {
    const char* manifest;  // the ManifestInfo dictionary's body, or NULL for no answer
    bool ok;
    long code;
    const char* text;
  } cases[] = {
      {nullptr, true, 0, ""},
      {"<key>CMStatusCode</key><integer>0</integer><key>PMStatusCode</key><integer>0</integer>",
       true, 0, ""},
      {"<key>CMStatusCode</key><integer>0</integer><key>PMStatusCode</key><integer>5</integer>",
       false, 1005,
       "tolvar_baseband_verify_sealed_manifest: baseband rejected provisioning manifest, "
       "PMStatusCode=5\n"},
      {"<key>CMStatusCode</key><integer>2</integer><key>PMStatusCode</key><integer>0</integer>",
       false, 1005,
       "tolvar_baseband_verify_sealed_manifest: baseband rejected calibration manifest, "
       "CMStatusCode=2\n"},
      {"<key>PMStatusCode</key><integer>0</integer>", false, 1005,
       "tolvar_baseband_verify_sealed_manifest: CMStatusCode missing from the answer"},
      {"<key>CMStatusCode</key><integer>0</integer>", false, 1005,
       "tolvar_baseband_verify_sealed_manifest: PMStatusCode missing from the answer"},
      {"<key>CMStatusCode</key><string>zero</string>", false, 3,
       "tolvar_baseband_verify_sealed_manifest: failed to convert CMStatusCode\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest ? c.manifest : "no answer");
    Baseband(c.manifest ? std::string("<key>ManifestInfo</key><dict>") + c.manifest + "</dict>"
                        : "");
    EXPECT_EQ(Manifest(), c.ok);
    EXPECT_EQ(Code(), c.code);
    EXPECT_EQ(Text(), c.text);
  }
  // The check's options.
  const auto lib = Library();
  EXPECT_NE(
      std::find(lib.begin(), lib.end(), "options BootMode,DisallowFusing,EraseEFS,SystemRoot"),
      lib.end())
      << Read("baseband.log");
  Baseband("<key>Fail</key><array><string>performManifestCheck</string></array>");
  EXPECT_FALSE(Manifest());
  EXPECT_EQ(Code(), 1005);
  EXPECT_EQ(host_.stages, (std::vector<bool>{false}));
}

TEST_F(BasebandTest, MigrationDataGoesOutAndComesBack) {
  // 4 KiB of migration data; the baseband needs a data volume, whose root is given.
  std::string blob = "<data>";
  for (int i = 0; i < 4096 / 3; i++) blob += "QUJD";
  blob += "</data>";
  Baseband("<key>MigrationData</key>" + blob +
           "<key>RequiredRemoteFSPartitionSize</key><integer>8192</integer>");
  auto o = Options();
  YkDictionarySetValue(o.get(), YKSTR("Baseband Data Root"), YKSTR("/mnt7"));
  auto out = adopt(tolvar_update_copy_baseband_migration_data(o.get(), &error_));
  ASSERT_NE(out.get(), nullptr) << Text();
  YkDataRef d = orv::yk::get_data(out.get(), "MigrationData");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(YkDataGetLength(d), 4095);
  ASSERT_TRUE(tolvar_update_restore_baseband_migration_data(out.get(), o.get(), &error_)) << Text();
  std::string abc;
  for (int i = 0; i < 4095 / 3; i++) abc += "ABC";
  EXPECT_EQ(Read("baseband-migration.bin"), abc);
  const auto lib = Library();
  EXPECT_NE(std::find(lib.begin(), lib.end(), "options RemoteFSRoot"), lib.end());
  // Without the root, a baseband that needs a data volume refuses both ways.
  auto bare = Options();
  EXPECT_EQ(tolvar_update_copy_baseband_migration_data(bare.get(), &error_), nullptr);
  EXPECT_EQ(Code(), 1006);
  YkRelease(error_);
  error_ = nullptr;
  // A failing command is named.
  Baseband("<key>Fail</key><array><string>RestoreMigrationData</string></array>");
  EXPECT_FALSE(tolvar_update_restore_baseband_migration_data(out.get(), o.get(), &error_));
  EXPECT_EQ(Code(), 1005);
  EXPECT_EQ(Text(),
            "_handle_baseband_data_migration: Bandlift command 'RestoreMigrationData' failed");
}

TEST_F(BasebandTest, ChipSerialNumberIsAskedOnce) {
  Baseband("<key>Snum</key><data>AQID</data>");
  auto a = adopt(tolvar_baseband_copy_snum());
  auto b = adopt(tolvar_baseband_copy_snum());
  ASSERT_NE(a.get(), nullptr);
  EXPECT_EQ(YkDataGetLength(a.get()), 3);
  EXPECT_TRUE(YkEqual(a.get(), b.get()));
  const auto lib = Library();
  EXPECT_EQ(std::count(lib.begin(), lib.end(), "exec CopyIdentifier"), 1);
}

}  // namespace
