// The replacement check's choice of nested table and the nested engines that cannot be made.
// Each case runs in a forked child: the checkpoint chassis and NVRAM are process-wide.
#include "update/plugin/flow/replace_steps.h"

#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "platform/plist/yk_dict_builder.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/context.h"
#include "update/plugin/flow/convert_steps.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/testing/suvel_device.h"
#include "update/plugin/support/trace.h"
#include "update/plugin/support/utilities.h"

// The daemon's baseband query lives in its firmware library, which this test does not link:
// no baseband data volume is needed.
extern "C" uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(YkErrorRef*) {
  return 0;
}

namespace {

using orv::yk::adopt;
using orv::yk::utf8;

class ReplaceStepsTest : public suvel::testing::SuvelDeviceTest {
 protected:
  // A run state with a context whose package is a delta (or a full replacement) and whose
  // patch set holds the fstab.
  static suvel::RunState* MakeRun(bool delta) {
    auto* rs = new suvel::RunState;
    rs->ctx = suvel::CreateUpdateContext();
    orv::yk::DictBuilder info;
    if (delta) info.set_text("BaseUpdate", "9A100");
    rs->ctx->package_info = static_cast<YkDictionaryRef>(YkRetain(info.get()));
    YkSetAddValue(rs->ctx->patch_set, YKSTR("./private/etc/fstab"));
    YkSetAddValue(rs->ctx->patch_set, YKSTR("./usr/bin/tool"));
    return rs;
  }
  static bool FstabInPatchSet(suvel::RunState* rs) {
    return YkSetContainsValue(rs->ctx->patch_set, YKSTR("./private/etc/fstab"));
  }
  static std::string Ring() {
    char* log = tolvar_copy_log_buffer();
    std::string s = log != nullptr ? log : "";
    free(log);
    return s;
  }
  static std::string ErrorText(YkErrorRef e) {
    if (e == nullptr) return "";
    auto d = adopt(YkErrorCopyDescription(e));
    return utf8(d.get());
  }
};

// A delta on a container device: the incremental table runs its three rows (the obsolete
// path of the assets' list leaves the system root, the rest stays), the fstab leaves the
// patch set (the other entries stay) and the trace gains 5, 8 and 7.
TEST_F(ReplaceStepsTest, DeltaOnAContainerRunsTheIncrementalTable) {
  namespace fs = std::filesystem;
  fs::create_directories(host("/assets"));
  fs::create_directories(host("/mnt1/usr/bin"));
  write("/mnt1/usr/bin/obsolete-tool", "bye\n");
  write("/mnt1/usr/bin/tool", "stays\n");
  write("/assets/removed.txt", "usr/bin/obsolete-tool\n");
  ASSERT_TRUE(InChild([&] {
    suvel::suvel_using_VELK = true;
    suvel::RunState* rs = MakeRun(true);
    strcpy(rs->ctx->rootA, "/mnt1/");
    rs->ctx->rootA_path = rs->ctx->rootA;
    strcpy(rs->ctx->payload_path, "/assets/");
    suvel::step_check_replacement_package(*rs);
    EXPECT_EQ(rs->status, 0) << ErrorText(rs->error);
    EXPECT_FALSE(FstabInPatchSet(rs));
    EXPECT_TRUE(YkSetContainsValue(rs->ctx->patch_set, YKSTR("./usr/bin/tool")));
    auto crumbs = adopt(WEXTraceEncodeToString(rs->ctx->trace));
    EXPECT_EQ(utf8(crumbs.get()), "2:EHG");
    EXPECT_EQ(rs->engine, nullptr);  // the main engine (none here) is back
    const std::string ring = Ring();
    EXPECT_NE(ring.find("Beginning system modification."), std::string::npos);
    EXPECT_NE(ring.find("Deleting obsolete paths in parallel..."), std::string::npos);
    EXPECT_NE(ring.find("NOT_REPLACE:[0x1041] delete_obsolete"), std::string::npos) << ring;
    EXPECT_NE(ring.find("NOT_REPLACE:[0x1042] check_velk"), std::string::npos) << ring;
    return HasFailure() ? 1 : 0;
  }));
  EXPECT_FALSE(fs::exists(host("/mnt1/usr/bin/obsolete-tool")));
  EXPECT_TRUE(fs::exists(host("/mnt1/usr/bin/tool")));
  EXPECT_FALSE(fs::exists(host("/assets/removed.txt")));  // the list is used up
}

// A nested engine that cannot be made fails the row with 1066 naming its kind; nothing of
// the nested table runs and the fstab stays in the patch set.
TEST_F(ReplaceStepsTest, NestedEngineThatCannotBeMadeFailsWith1066) {
  struct Row {
    const char* what;
    checkpoint_engine_kind_t kind;
    bool delta;
    bool velk;
    bool via_check_velk;
    const char* text;
  } rows[] = {
      {"full replacement", CHECKPOINT_ENGINE_FULL_REPLACE, false, true, false,
       "Unable to initialize FULL_REPLACE checkpoint engine"},
      {"delta", CHECKPOINT_ENGINE_NOT_REPLACE, true, true, false,
       "Unable to initialize NOT_REPLACE checkpoint engine"},
      {"conversion", CHECKPOINT_ENGINE_VELK_CONVERT, true, false, true,
       "Unable to initialize VELK_CONVERT checkpoint engine"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(InChild([&] {
      suvel::suvel_using_VELK = r.velk;
      suvel::FailNestedEngineForTest(r.kind);
      suvel::RunState* rs = MakeRun(r.delta);
      if (r.via_check_velk)
        suvel::step_check_velk(*rs);
      else
        suvel::step_check_replacement_package(*rs);
      EXPECT_EQ(rs->status, 1066);
      EXPECT_EQ(ErrorText(rs->error), r.text);
      EXPECT_EQ(Nvram("ota-result"), "WEX 1066");
      EXPECT_TRUE(FstabInPatchSet(rs));
      const std::string ring = Ring();
      EXPECT_EQ(ring.find("CHECKPOINT BEGIN"), std::string::npos) << ring;
      EXPECT_EQ(ring.find("seconds elapsed so far"), std::string::npos);
      return HasFailure() ? 1 : 0;
    }));
  }
}

// The conversion rows leave a device already on a container, or of the J8X family, alone;
// velk_prepare_upgrade still fetches the build version.
TEST_F(ReplaceStepsTest, ContainerAndJ8XDevicesNeverConvert) {
  struct Row {
    const char* what;
    bool velk;
    int chip;
  } rows[] = {{"container", true, 0x1234}, {"J8X", false, SUVEL_J8X_CHIP_ID_1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(InChild([&] {
      orv::yk::DictBuilder caps;
      caps.set_text("BuildVersion", "9A334v");
      caps.set_int("ChipID", r.chip);
      EXPECT_EQ(store_dict(caps.get(), "/capabilities.plist"), 0);
      suvel::suvel_using_VELK = r.velk;
      suvel::RunState* rs = MakeRun(true);
      suvel::step_check_velk(*rs);
      suvel::step_velk_prepare_upgrade(*rs);
      EXPECT_EQ(rs->status, 0);
      EXPECT_EQ(utf8(rs->target_build_version), "9A334v");
      EXPECT_EQ(Nvram("ota-conv-panic-indicator"), "");
      EXPECT_FALSE(suvel::converted_from_hfs);
      const std::string ring = Ring();
      EXPECT_EQ(ring.find("Converting from HFS to VELK"), std::string::npos);
      EXPECT_EQ(ring.find("VELK_CONVERT"), std::string::npos);
      return HasFailure() ? 1 : 0;
    }));
  }
}

}  // namespace
