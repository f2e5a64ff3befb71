// The firmware step table: enable options, immediate retries, the error-slot rules and the
// step-tracking files across a reboot retry. The updaters here replace the stand-ins and
// record their calls.
#include "restore/daemon/firmware/firmware_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "restore/daemon/base/error.h"
#include "restore/daemon/checkpoint/checkpoint_test_util.h"

namespace {
std::vector<std::string> g_calls;
// Per updater: result and, when set, the code of an error handed back.
struct Outcome {
  bool ok = true;
  int error_code = 0;
};
std::map<std::string, Outcome> g_outcomes;

bool record(const char* name, YkErrorRef* error) {
  g_calls.push_back(name);
  Outcome o = g_outcomes[name];
  if (o.error_code)
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, o.error_code, nullptr,
                                   "%s: simulated", name);
  return o.ok;
}
}  // namespace

#define RECORDING(name)                                                                   \
  extern "C" bool name(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, \
                       YkErrorRef* error) {                                               \
    return record(#name, error);                                                          \
  }
RECORDING(update_Vorn)
RECORDING(update_gas_gauge)
RECORDING(update_ir_mcu)
RECORDING(update_brenn)
RECORDING(update_swdhid)
RECORDING(update_tcon)
RECORDING(update_sarn)
RECORDING(update_tarvel)
RECORDING(install_zuk)
RECORDING(update_usbc)
RECORDING(update_baseband)
RECORDING(update_se)

namespace {
using orv::yk::adopt;
namespace fs = std::filesystem;

const std::vector<std::string> kAll = {"update_Vorn",  "update_gas_gauge", "update_ir_mcu",
                                       "update_brenn", "update_swdhid",    "update_tcon",
                                       "update_sarn",  "update_tarvel",    "install_zuk",
                                       "update_usbc",  "update_baseband",  "update_se"};

class FirmwareTest : public ckpt_test::CheckpointTest {
 protected:
  void SetUp() override {
    CheckpointTest::SetUp();
    g_calls.clear();
    g_outcomes.clear();
    tolvar_update_set_checkpoint_path(nullptr);
  }
  void TearDown() override {
    tolvar_update_set_checkpoint_path(nullptr);
    YkRelease(error_);
    CheckpointTest::TearDown();
  }
  // Runs the firmware table, inside an update engine of the given purpose when asked (the
  // plug-in's case).
  bool Run(YkDictionaryRef options, checkpoint_purpose_t outer = UNKNOWN) {
    YkRelease(error_);
    error_ = nullptr;
    if (outer == UNKNOWN) return tolvar_update_device_firmware(options, &callbacks_, this, &error_);
    bool result = false;
    ckpt_test::Table t;
    t.Add(0x500, "firmware",
          [&] { result = tolvar_update_device_firmware(options, &callbacks_, this, &error_); });
    checkpoint_engine_t* e = checkpoint_engine_init(outer, CHECKPOINT_ENGINE_SUVEL, 0);
    int status = 0;
    checkpoint_engine_perform(e, t.Build(), &status, nullptr);
    checkpoint_engine_free(e);
    return result;
  }
  orv::yk::Ref<YkMutableDictionaryRef> Options() {
    return adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  }
  long ErrorCode() const { return error_ ? YkErrorGetCode(error_) : 0; }
  std::string ErrorText() const {
    return error_ ? orv::yk::utf8(orv::yk::adopt(YkErrorCopyDescription(error_)).get()) : "";
  }
  tolvar_firmware_update_callbacks_t callbacks_{};
  YkErrorRef error_ = nullptr;
};

TEST_F(FirmwareTest, EmptyOptionsRunEveryUpdaterInTableOrder) {
  auto o = Options();
  EXPECT_TRUE(Run(o.get()));
  EXPECT_EQ(g_calls, kAll);
  EXPECT_EQ(error_, nullptr);
  EXPECT_TRUE(Logged("entering tolvar_update_device_firmware\n"));
}

TEST_F(FirmwareTest, EnableOptions) {
  struct Case {
    const char* key;
    YkTypeRef value;
    bool result;
    const char* skipped;
    long code;
    const char* logged;
  };
  auto one = adopt(YkNumberCreateInt64(1));
  const Case cases[] = {
      {"Vorn", kYkBooleanFalse, true, "update_Vorn", 0, "'Vorn' update disabled\n"},
      {"Vorn", kYkBooleanTrue, true, nullptr, 0, nullptr},
      {"Baseband", one.get(), false, "update_baseband", 2, "'Baseband' update disabled\n"},
      {"Tarvel", kYkBooleanFalse, true, "update_tarvel", 0, "'Tarvel' update disabled\n"},
      {"K2V", kYkBooleanFalse, true, nullptr, 0, nullptr},  // not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    tolvar::ResetLogRingForTest();
    g_calls.clear();
    auto o = Options();
    YkDictionarySetValue(o.get(), orv::yk::str(c.key).get(), c.value);
    EXPECT_EQ(Run(o.get()), c.result);
    std::vector<std::string> expect;
    for (auto& n : kAll) {
      if (!c.skipped || n != c.skipped) expect.push_back(n);
      // A bad enable value fails its step, which ends the table.
      if (c.code != 0 && n == c.skipped) break;
    }
    EXPECT_EQ(g_calls, expect);
    EXPECT_EQ(ErrorCode(), c.code);
    if (c.code == 2) {
      EXPECT_EQ(ErrorText(),
                "tolvar_update_device_firmware_enabled: 'Baseband' argument had "
                "unexpected value");
    }
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged));
    }
  }
}

TEST_F(FirmwareTest, FailingGasGaugeRunsThreeTimesAndStopsTheTable) {
  g_outcomes["update_gas_gauge"] = {false, 1002};
  auto o = Options();
  EXPECT_FALSE(Run(o.get()));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"update_Vorn", "update_gas_gauge",
                                               "update_gas_gauge", "update_gas_gauge"}));
  EXPECT_EQ(ErrorCode(), 1002);
  EXPECT_TRUE(Logged("Update[Gas Gauge] error - update_gas_gauge: simulated\n"));
}

TEST_F(FirmwareTest, ErrorSlotRules) {
  struct Case {
    const char* name;
    std::map<std::string, Outcome> outcomes;
    bool result;
    long code;
  } cases[] = {
      // An informational error of a successful updater is kept when nothing else comes.
      {"info kept", {{"update_Vorn", {true, 11}}}, true, 11},
      // The first information wins over later information.
      {"first info", {{"update_Vorn", {true, 11}}, {"update_se", {true, 12}}}, true, 11},
      // A failure's error replaces earlier information.
      {"failure replaces info",
       {{"update_Vorn", {true, 11}}, {"update_tcon", {false, 1009}}},
       false,
       1009},
      // A failure without an error leaves the information.
      {"silent failure", {{"update_Vorn", {true, 11}}, {"update_tcon", {false, 0}}}, false, 11},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    g_outcomes = c.outcomes;
    auto o = Options();
    EXPECT_EQ(Run(o.get()), c.result);
    EXPECT_EQ(ErrorCode(), c.code);
  }
  // Without an error slot nothing is kept and nothing leaks.
  g_outcomes = {{"update_Vorn", {true, 11}}, {"update_tcon", {false, 1009}}};
  auto o = Options();
  EXPECT_FALSE(tolvar_update_device_firmware(o.get(), &callbacks_, this, nullptr));
  EXPECT_FALSE(tolvar_update_device_firmware(nullptr, &callbacks_, this, nullptr));
}

TEST_F(FirmwareTest, TrackingFilesSkipOnlyTheBasebandStepOnRebootRetry) {
  fs::create_directories(root_ / "var/fwtrack");
  auto dir = orv::yk::str("/var/fwtrack");
  tolvar_update_set_checkpoint_path(dir.get());
  EXPECT_TRUE(Logged("Checkpointing information will be stored to /var/fwtrack\n"));
  EXPECT_TRUE(YkEqual(tolvar_update_get_checkpoint_path(), dir.get()));

  // First attempt of an update with reboot retry enabled: every step is tracked.
  SetNvram({{"ota-retry-enabled", "true"}});
  auto o = Options();
  EXPECT_TRUE(Run(o.get(), OTA));
  EXPECT_EQ(g_calls, kAll);
  for (const char* f : {"0x1300", "0x1303", "0x1309", "0x130A"})
    EXPECT_TRUE(fs::exists(root_ / "var/fwtrack" / f)) << f;
  EXPECT_TRUE(Logged("step [0x1303] update_baseband tracked as performed\n"));

  // The next boot retries: the baseband step (not repeatable) is skipped, the others run.
  tolvar::ResetCheckpointForTest();
  SetNvram({{"ota-outcome", "initial_engine_no_return"},
            {"ota-reboot-retry-zone", "true"},
            {"ota-retry-enabled", "true"},
            {"auto-boot", "true"},
            {"boot-command", "upgrade"},
            {"upgrade-retry", "true"}});
  tolvar::ResetLogRingForTest();
  g_calls.clear();
  EXPECT_TRUE(Run(o.get(), OTA));
  std::vector<std::string> expect;
  for (auto& n : kAll)
    if (n != "update_baseband") expect.push_back(n);
  EXPECT_EQ(g_calls, expect);
  EXPECT_TRUE(Logged("step [0x1303] update_baseband already performed (not repeating)\n"));

  // Without the baseband's file the retry runs it.
  fs::remove(root_ / "var/fwtrack/0x1303");
  tolvar::ResetCheckpointForTest();
  SetNvram({{"ota-outcome", "initial_engine_no_return"},
            {"ota-reboot-retry-zone", "true"},
            {"ota-retry-enabled", "true"},
            {"upgrade-retry", "true"}});
  g_calls.clear();
  EXPECT_TRUE(Run(o.get(), OTA));
  EXPECT_EQ(g_calls, kAll);

  tolvar_update_set_checkpoint_path(nullptr);
  EXPECT_TRUE(Logged("Checkpointing information no longer stored to filesystem\n"));
  EXPECT_EQ(tolvar_update_get_checkpoint_path(), nullptr);
}

TEST_F(FirmwareTest, FailedStepIsNotTrackedSoTheRetryRunsIt) {
  fs::create_directories(root_ / "var/fwtrack");
  tolvar_update_set_checkpoint_path(orv::yk::str("/var/fwtrack").get());
  SetNvram({{"ota-retry-enabled", "true"}});
  g_outcomes["update_baseband"] = {false, 1011};
  auto o = Options();
  EXPECT_FALSE(Run(o.get(), OTA));
  EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "update_baseband"), g_calls.end());
  EXPECT_FALSE(fs::exists(root_ / "var/fwtrack/0x1303"))
      << "a failed baseband step was tracked as performed";
  EXPECT_FALSE(Logged("step [0x1303] update_baseband tracked as performed\n"));
  EXPECT_TRUE(fs::exists(root_ / "var/fwtrack/0x1300"));  // the steps before it succeeded

  // The next boot retries: the step that failed runs again, and now succeeds.
  tolvar::ResetCheckpointForTest();
  SetNvram({{"ota-outcome", "initial_engine_no_return"},
            {"ota-reboot-retry-zone", "true"},
            {"ota-retry-enabled", "true"},
            {"upgrade-retry", "true"}});
  tolvar::ResetLogRingForTest();
  g_calls.clear();
  g_outcomes.clear();
  EXPECT_TRUE(Run(o.get(), OTA));
  EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "update_baseband"), g_calls.end())
      << "the retry skipped the step that had failed";
  EXPECT_FALSE(Logged("update_baseband already performed"));
}

TEST_F(FirmwareTest, NoTrackingOutsideAnUpdate) {
  fs::create_directories(root_ / "var/fwtrack");
  tolvar_update_set_checkpoint_path(orv::yk::str("/var/fwtrack").get());
  auto o = Options();
  EXPECT_TRUE(Run(o.get()));  // a restore: no reboot retry, no files
  EXPECT_TRUE(fs::is_empty(root_ / "var/fwtrack"));
}

}  // namespace
