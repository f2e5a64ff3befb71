// The entry point, the step tables, the update context, the progress sink and the
// always-moving progress task. Everything that starts queues runs in forked children.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/plist/yk_dict_builder.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/context.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/flow/verify_steps.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/testing/suvel_device.h"
#include "update/plugin/support/utilities.h"

namespace {

using orv::yk::adopt;
using orv::yk::utf8;

class FlowTest : public suvel::testing::SuvelDeviceTest {
 protected:
  static std::string Ring() {
    char* log = tolvar_copy_log_buffer();
    std::string s = log != nullptr ? log : "";
    free(log);
    return s;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(FlowTest, RegistrationGivesTheStaticDescriptorAndANewOptionsDictionary) {
  tolvar_plugin_info_t* info = nullptr;
  YkDictionaryRef options = nullptr;
  ASSERT_EQ(tolvar_register_plugin_opt(&info, &options), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(static_cast<const void*>(info), suvel::PluginDescriptorAddress());
  EXPECT_EQ(info->version, 0);
  EXPECT_STREQ(info->name, "suvel");
  ASSERT_EQ(info->handler_count, 1);
  EXPECT_EQ(info->handlers[0].type, TOLVAR_AUTONOMOUS_HANDLER);
  EXPECT_EQ(utf8(info->handlers[0].name), "suvel_patch");
  EXPECT_EQ(info->handlers[0].function, reinterpret_cast<const void*>(&patch));
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(YkDictionaryGetCount(options), 1);
  EXPECT_EQ(YkDictionaryGetValue(options, YKSTR("LoadSystemOSSEL")), kYkBooleanFalse);
  tolvar_plugin_info_t* again = nullptr;
  YkDictionaryRef options2 = nullptr;
  ASSERT_EQ(tolvar_register_plugin_opt(&again, &options2), 1);
  EXPECT_EQ(again, info);
  EXPECT_NE(options2, options);
  YkRelease(options);
  YkRelease(options2);
}

TEST_F(FlowTest, RegistrationWithoutOptionsFailsWithRecord14) {
  ASSERT_TRUE(InChild([&] {
    suvel::FailRegisterOptionsForTest(true);
    tolvar_plugin_info_t* info = nullptr;
    YkDictionaryRef options = reinterpret_cast<YkDictionaryRef>(1);
    EXPECT_EQ(tolvar_register_plugin_opt(&info, &options), 0);
    EXPECT_NE(info, nullptr);  // set before anything could fail
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(Nvram("ota-result"), "WEX 14");
    EXPECT_EQ(Nvram("ota-failure-reason"),
              "WEX 14 (could not create tolvar register options dictionary);");
    return HasFailure() ? 1 : 0;
  }));
}

TEST(StepTables, IdentifiersAreUniqueAndCleanupFollows) {
  std::set<uint32_t> ids;
  for (const auto* t : {&suvel::MainTable(), &suvel::CleanupTable()})
    for (const auto& r : *t) EXPECT_TRUE(ids.insert(r.id).second) << r.name;
  EXPECT_EQ(suvel::MainTable().size(), 79u);
  EXPECT_EQ(suvel::MainTable().front().id, 0x500u);
  EXPECT_EQ(suvel::MainTable().back().id, 0x548u);
  for (uint32_t unused : {0x508u, 0x510u, 0x52eu, 0x52fu, 0x530u, 0x54eu, 0x550u})
    EXPECT_EQ(ids.count(unused), 0u) << unused;
  ASSERT_EQ(suvel::CleanupTable().size(), 5u);
  EXPECT_EQ(suvel::CleanupTable().front().id, 0x549u);
  EXPECT_EQ(suvel::CleanupTable().back().id, 0x54du);
}

// Every row of both tables has its step: no row of the update is left out of this build.
TEST(StepTables, EveryRowHasItsStep) {
  for (const char* n : suvel::PlaceholderNames()) ADD_FAILURE() << n << " has no step";
  // The two steps that claim success run only behind the checks that prove it: the
  // verification against post.qit and the final check are real steps placed before them,
  // and "success" is written after the update partition's deletion.
  std::map<std::string, size_t> at;
  const auto& main = suvel::MainTable();
  for (size_t i = 0; i < main.size(); i++)
    if (main[i].step != nullptr) at[main[i].name] = i;
  for (const char* claim : {"mount_filesystems_final_fsck", "ota_result_success"}) {
    if (at.count(claim) == 0) continue;
    for (const char* proof : {"verify_postqit", "unmount_filesystems_final_fsck", "final_fsck"}) {
      ASSERT_EQ(at.count(proof), 1u) << claim << " without " << proof;
      EXPECT_LT(at[proof], at[claim]) << claim << " before " << proof;
    }
  }
  if (at.count("ota_result_success") != 0) {
    ASSERT_EQ(at.count("delete_update_partition"), 1u);
    EXPECT_LT(at["delete_update_partition"], at["ota_result_success"]);
    EXPECT_LT(at["mount_filesystems_final_fsck"], at["ota_result_success"]);
  }
}

TEST_F(FlowTest, ContextIsCompleteAndFailureLeavesNothing) {
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = suvel::CreateUpdateContext();
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return 1;
    EXPECT_NE(c->progress_queue, nullptr);
    EXPECT_STREQ(orv_queue_get_label(c->progress_queue), "com.tavix.suvel.progress");
    EXPECT_EQ(c->error, nullptr);
    EXPECT_EQ(c->perrorinfo, &c->error);
    EXPECT_EQ(c->progress_function, &suvelProgressCallback);
    EXPECT_EQ(c->progress_context, c);
    for (const auto& p : c->phases) EXPECT_EQ(p.rate, 1.0);
    EXPECT_EQ(c->fault_point, 0);
    EXPECT_NE(c->trace, nullptr);
    for (const void* m :
         {static_cast<const void*>(c->obsolete_list), (const void*)c->hard_link_set,
          (const void*)c->symbolic_link_list, (const void*)c->new_directory_list,
          (const void*)c->add_set, (const void*)c->patch_set, (const void*)c->prepared_set,
          (const void*)c->status_dictionary, (const void*)c->open_files})
      EXPECT_NE(m, nullptr);
    EXPECT_EQ(c->package_path[0], '\0');
    EXPECT_EQ(c->rootA_path, nullptr);

    // The prepared set cannot be made: the step fails with 1014 and a failure record.
    suvel::FailContextMemberForTest("prepared_set");
    tolvar::ResetLogRingForTest();
    suvel::RunState rs;
    suvel::step_alloc_context(rs);
    EXPECT_EQ(rs.ctx, nullptr);
    EXPECT_EQ(rs.status, 1014);
    EXPECT_NE(rs.error, nullptr);
    EXPECT_NE(Ring().find("could not allocate prepared set\n"), std::string::npos);
    EXPECT_EQ(Nvram("ota-result"), "WEX 1014");
    EXPECT_EQ(Nvram("ota-failure-reason"),
              "WEX 1014 (update context did not allocate and initialize);");
    suvel::FailContextMemberForTest(nullptr);
    return HasFailure() ? 1 : 0;
  }));
}

// The progress sink on a real progress queue; each report runs to the end of the queue.
struct Sink {
  suvel_update_context* ctx;
  explicit Sink(suvel_update_context* c) : ctx(c) {}
  void Report(double percent) {
    auto d = adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
    auto n = adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberDoubleType, &percent));
    YkDictionarySetValue(d, kWEXStatusKeyPercentComplete, n);
    EXPECT_EQ(suvelProgressCallback(d, ctx), 0);
    orv_sync_f(ctx->progress_queue, nullptr, [](void*) {});
  }
};

TEST_F(FlowTest, ProgressSink) {
  ASSERT_TRUE(InChild([&] {
    {
      suvel_update_context* c = suvel::CreateUpdateContext();
      c->displayed_progress = 30.0;
      Sink s(c);
      tolvar::ResetLogRingForTest();
      for (double p : {10.0, 10.0, 8.0, 12.0}) s.Report(p);
      EXPECT_EQ(c->actual_progress, 12.0);
      std::string log = Ring();
      EXPECT_EQ(Count(log, "actual progress: "), 2u);  // for 10 and 12
      EXPECT_EQ(log.find("tolvar_display_set_granular_progress"), std::string::npos);
    }
    {
      suvel_update_context* c = suvel::CreateUpdateContext();
      Sink s(c);
      tolvar::ResetLogRingForTest();
      for (double p : {1.0, 4.0, 7.0, 10.0}) s.Report(p);
      std::string log = Ring();
      EXPECT_EQ(Count(log, "actual progress: "), 2u);
      EXPECT_NE(log.find("actual progress: 7.000000%"), std::string::npos);
      EXPECT_NE(log.find("actual progress: 10.000000%"), std::string::npos);
      EXPECT_EQ(c->last_logged_actual_progress, 7.0);  // the value before the last line
    }
    {
      suvel_update_context* c = suvel::CreateUpdateContext();
      c->displayed_progress = 40.0;
      Sink s(c);
      tolvar::ResetLogRingForTest();
      s.Report(150.0);
      std::string log = Ring();
      EXPECT_NE(log.find("actual progress (100.000000%) taking over from auto progress "
                         "(40.000000%)"),
                std::string::npos);
      EXPECT_NE(log.find("actual progress: 100.000000%\n"), std::string::npos);
      EXPECT_NE(log.find("tolvar_display_set_granular_progress: 100.000000"), std::string::npos);
      EXPECT_EQ(c->actual_progress, 100.0);
      // The bar stays full and the always-moving task has nothing left to do.
      EXPECT_EQ(c->displayed_progress, 100.0);
      suvel::NudgeProgress(c, 1.0);
      EXPECT_EQ(c->displayed_progress, 100.0);
    }
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(suvelProgressCallback(nullptr, nullptr), 0);
    EXPECT_NE(Ring().find("Non-fatal: Could not allocate copy of status dictionary\n"),
              std::string::npos);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FlowTest, AlwaysMovingTaskNudgesFromTwoToFull) {
  setenv("ORVANE_TIME_SCALE", "100000", 1);  // the 3000 s sweep takes 30 ms
  ASSERT_TRUE(InChild([&] {
    suvel::RunState rs;
    suvel::step_alloc_context(rs);
    EXPECT_NE(rs.ctx, nullptr);
    if (rs.ctx == nullptr) return 1;
    tolvar::ResetLogRingForTest();
    suvel::step_set_progress_0(rs);
    EXPECT_EQ(rs.ctx->displayed_progress, 2.0);
    EXPECT_NE(Ring().find("tolvar_display_set_granular_progress: 2.000000"), std::string::npos);
    suvel::AlwaysMovingProgress(rs.ctx);  // returns once the nudges reach 100
    orv_sync_f(rs.ctx->progress_queue, nullptr, [](void*) {});
    std::string log = Ring();
    EXPECT_NE(log.find("starting always moving progress bar\n"), std::string::npos);
    EXPECT_NE(log.find("ending always moving progress bar\n"), std::string::npos);
    EXPECT_NE(log.find("nudging progress bar to 2.980000%"), std::string::npos);
    EXPECT_GE(Count(log, "nudging progress bar to"), 100u);
    // Logged once it moved five points past the last logged value (0 at first).
    EXPECT_NE(log.find("): progress: 5.920000%\n"), std::string::npos);
    EXPECT_NE(log.find("): progress: 11.800000%\n"), std::string::npos);
    EXPECT_GE(rs.ctx->displayed_progress, 100.0 - 1e-9);
    return HasFailure() ? 1 : 0;
  }));
  unsetenv("ORVANE_TIME_SCALE");
}

}  // namespace

// The daemon's baseband query lives in its firmware library, which this test does not link
// (its log function would meet the plug-in's): the answer is set by each case.
namespace {
uint32_t g_baseband_required = 0;
YkErrorRef g_baseband_error = nullptr;
}  // namespace
extern "C" uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(
    YkErrorRef* error) {
  // Like most error outs, the slot is written only when there is an error (the daemon keeps
  // its reference to it).
  if (error != nullptr && g_baseband_error != nullptr) *error = g_baseband_error;
  return g_baseband_required;
}

namespace {

// A tolerated problem an earlier row left in the context's error slot.
YkErrorRef Warning() {
  return _create_error_internal(kYkErrorDomainZupkit, 1099, nullptr, nullptr, "a warning");
}

TEST_F(FlowTest, BasebandRequirementRow) {
  struct Row {
    const char* what;
    bool warning_before;  // a warning in the context's slot before the row
    uint32_t required;
    bool daemon_error;
    int status;
  } rows[] = {
      {"not required", false, 0, false, 0},
      {"warning left by an earlier row", true, 0, false, 0},
      {"required and missing", false, 4096, false, 1010},
      {"required and missing after a warning", true, 4096, false, 1010},
      {"the daemon cannot tell", false, 0, true, 1011},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(InChild([&] {
      suvel::RunState rs;
      rs.ctx = suvel::CreateUpdateContext();
      if (r.warning_before) rs.ctx->error = Warning();
      g_baseband_required = r.required;
      g_baseband_error = r.daemon_error ? _create_error_internal(YKSTR("TolvarErrorDomain"), 1005,
                                                                 nullptr, nullptr, "no answer")
                                        : nullptr;
      suvel::step_update_required_baseband(rs);
      EXPECT_EQ(rs.status, r.status) << r.what;
      if (r.status == 0) {
        EXPECT_EQ(rs.error, nullptr) << r.what;
        EXPECT_EQ(rs.ctx->error, nullptr) << r.what;  // the warning is not kept as an answer
        EXPECT_EQ(Nvram("ota-result"), "") << r.what;
      } else {
        EXPECT_EQ(Nvram("ota-result"), "WEX " + std::to_string(r.status)) << r.what;
      }
      return HasFailure() ? 1 : 0;
    })) << r.what;
  }
}

// With every device node empty the mount routine has nothing to do: a warning an earlier row
// left in the slot is neither this row's failure nor a failure record.
TEST_F(FlowTest, MountAllRowIgnoresAnEarlierWarning) {
  ASSERT_TRUE(InChild([&] {
    suvel::RunState rs;
    rs.ctx = suvel::CreateUpdateContext();
    rs.ctx->error = Warning();
    tolvar::ResetLogRingForTest();
    suvel::step_mount_all_filesystems(rs);
    EXPECT_EQ(rs.status, 0);
    EXPECT_EQ(rs.ctx->error, nullptr);
    EXPECT_EQ(Nvram("ota-result"), "");
    EXPECT_NE(Ring().find("disks mounted.\n"), std::string::npos);
    EXPECT_NE(Ring().find("Recording trace point 1\n"), std::string::npos);
    return HasFailure() ? 1 : 0;
  }));
}

TEST(VolumeRoutines, MountTableAndCheckerCommands) {
  size_t n = 0;
  const suvel::FilesystemRow* rows = suvel::Filesystems(&n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(rows[0].device, suvel::system_device_node_path);
  EXPECT_STREQ(rows[0].mount_point, "/mnt1");
  EXPECT_EQ(rows[1].device, suvel::data_device_node_path);
  EXPECT_STREQ(rows[1].mount_point, "/mnt1/private/var");
  EXPECT_EQ(rows[2].device, suvel::baseband_data_device_node_path);
  EXPECT_STREQ(rows[2].mount_point, "/mnt1/private/var/wireless/baseband_data");
  EXPECT_STREQ(rows[2].reformat_name, "Baseband Data");
  EXPECT_FALSE(rows[2].journaled);
  EXPECT_FALSE(rows[2].p_flag);
  EXPECT_EQ(rows[0].reformat_name, nullptr);
  EXPECT_EQ(rows[1].reformat_name, nullptr);

  struct Vector {
    bool velk;
    std::vector<std::string> argv;
  } vectors[] = {
      {true, {"/System/Library/Filesystems/velk.fs/velkverify", "-fdn", "/dev/disk0s1s2"}},
      {false, {"/sbin/plusverify", "-fdy", "/dev/disk0s1s2"}},
  };
  for (const Vector& v : vectors) {
    suvel::suvel_using_VELK = v.velk;
    suvel::CheckerCommand c = suvel::ChooseChecker("/dev/disk0s1s2");
    std::vector<std::string> got;
    for (const char* const* a = c.argv; *a != nullptr; a++) got.emplace_back(*a);
    EXPECT_EQ(got, v.argv);
  }
  suvel::suvel_using_VELK = false;
}

TEST_F(FlowTest, UnmountOfNothingSucceedsAndMountPointFailureIsPosix) {
  ASSERT_TRUE(InChild([&] {
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(suvel::unmount_filesystem("/mnt3"), 0);
    EXPECT_NE(Ring().find("no filesystem mounted at '/mnt3'"), std::string::npos);
    EXPECT_EQ(suvel::unmount_all_filesystems(), 0);  // every row empty: nothing to do
    YkErrorRef e = nullptr;
    EXPECT_EQ(suvel::_mount_filesystem_with_error("/dev/disk0s1s1", "/missing/mnt1", &e), 2);
    EXPECT_NE(e, nullptr);
    if (e != nullptr) {
      EXPECT_EQ(YkErrorGetDomain(e), kYkErrorDomainPOSIX);
      EXPECT_EQ(YkErrorGetCode(e), 2);
      auto d = adopt(YkErrorCopyDescription(e));
      EXPECT_NE(utf8(d.get()).find("mkdir(/missing/mnt1) failed:2 - No such file or directory"),
                std::string::npos)
          << utf8(d.get());
      YkRelease(e);
    }
    EXPECT_FALSE(suvel::_filesystem_is_mounted("/dev/disk0s1s1", "/mnt1"));
    return HasFailure() ? 1 : 0;
  }));
}

}  // namespace

namespace {

// The update property list's bad input, one row each: every refused update path gives 1015
// and leaves the context's paths empty; the ignore list falls back to the default one when
// it is not an array; the forced failure without a type takes the fail action.
class UpdatePlistTest : public FlowTest {
 protected:
  // Writes /mnt2/Update.plist with "update-path" (a string, or the number 7 when NULL) and
  // the extra entries.
  void WritePlist(const char* update_path, const std::function<void(orv::yk::DictBuilder&)>& more) {
    mkdir(host("/mnt1").c_str(), 0755);
    mkdir(host("/mnt2").c_str(), 0755);
    orv::yk::DictBuilder d;
    if (update_path != nullptr)
      d.set_text("update-path", update_path);
    else
      d.set_int("update-path", 7);
    if (more) more(d);
    ASSERT_EQ(store_dict(d.get(), "/mnt2/Update.plist"), 0);
  }
  static YkIndex ErrorCode(const suvel_update_context* c) {
    return c->error != nullptr ? YkErrorGetCode(c->error) : 0;
  }
};

TEST_F(UpdatePlistTest, RefusedUpdatePaths) {
  // "/mnt1" + path + "source/payloadv2/" must fit 1024 bytes.
  const std::string longest = "/" + std::string(1024 - 5 - 17 - 2, 'a') + "/";
  struct Row {
    const char* what;
    const char* path;  // NULL: a number
    int result;
  } rows[] = {
      {"not a string", nullptr, 0},
      {"one byte too long", nullptr, 0},
      {"without a leading slash", "private/var/Zupkit/update/", 0},
      {"with a .. component", "/private/var/../../etc/", 0},
      {"a .. at the end", "/private/..", 0},
      {"the root", "/", 0},
      {"the root twice", "//", 0},
      {"dots in a name are fine", "/private/var/a..b/", 1},
      {"the longest that fits", longest.c_str(), 1},
  };
  const std::string too_long = "/" + std::string(1024 - 5 - 17 - 1, 'a') + "/";
  rows[1].path = too_long.c_str();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WritePlist(r.path, nullptr);
    ASSERT_TRUE(InChild([&] {
      suvel_update_context* c = suvel::CreateUpdateContext();
      YkDictionaryRef out = nullptr;
      EXPECT_EQ(suvel::load_update_plist(c, "/mnt2/Update.plist", &out), r.result);
      if (r.result == 0) {
        EXPECT_EQ(ErrorCode(c), 1015);
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(c->scratch_path, "");
        EXPECT_STREQ(c->payload_path, "");
      } else {
        EXPECT_EQ(ErrorCode(c), 0);
        EXPECT_EQ(std::string(c->scratch_path), std::string("/mnt1") + r.path);
        EXPECT_EQ(std::string(c->payload_path),
                  std::string("/mnt1") + r.path + "source/payloadv2/");
        EXPECT_LE(strlen(c->payload_path), 1024u);
        if (out != nullptr) YkRelease(out);
      }
      return HasFailure() ? 1 : 0;
    }));
  }
}

TEST_F(UpdatePlistTest, PathsListsAndOptions) {
  WritePlist("/private/var/Zupkit/update/", [](orv::yk::DictBuilder& d) {
    auto list = adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    YkArrayAppendValue(list.get(), YKSTR("/a/"));
    d.set("ignore-list", list.get());
    orv::yk::DictBuilder options;
    options.set_text("SuvelFailAt", "C");  // point 3
    options.set_text("SuvelCRCFailOnce", "/mnt1/usr/bin/tool");
    d.set("apply-options", options.get());
  });
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = suvel::CreateUpdateContext();
    YkDictionaryRef out = nullptr;
    EXPECT_EQ(suvel::load_update_plist(c, "/mnt2/Update.plist", &out), 1);
    EXPECT_NE(out, nullptr);
    EXPECT_STREQ(c->scratch_path, "/mnt1/private/var/Zupkit/update/");
    EXPECT_STREQ(c->package_path, "/mnt1/private/var/Zupkit/update/source/");
    EXPECT_STREQ(c->rootA, "/mnt1/");
    EXPECT_EQ(c->rootA_path, c->rootA);
    EXPECT_STREQ(c->rootB_path, "/mnt1/private/var/Zupkit/update/target/root/");
    EXPECT_STREQ(c->boot_path, "/mnt1/private/var/Zupkit/update/target/boot/");
    struct stat st;
    EXPECT_EQ(stat(host("/mnt1").c_str(), &st), 0);
    EXPECT_EQ(c->rootA_dev, static_cast<int32_t>(st.st_dev));
    EXPECT_EQ(YkArrayGetCount(c->ignore_list), 5);
    if (YkArrayGetCount(c->ignore_list) != 5) return 1;
    EXPECT_EQ(utf8(YkArrayGetValueAtIndex(c->ignore_list, 0)), "/a/");
    EXPECT_EQ(utf8(YkArrayGetValueAtIndex(c->ignore_list, 4)), "/private/var/");
    EXPECT_EQ(c->fault_point, 3);
    EXPECT_EQ(c->fault_action, 0);  // no "SuvelFailureType": the fail action
    EXPECT_EQ(utf8(c->crc_fault_path), "/mnt1/usr/bin/tool");
    YkRelease(out);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(UpdatePlistTest, IgnoreListNotAnArrayGivesTheDefault) {
  WritePlist("/u/", [](orv::yk::DictBuilder& d) { d.set_text("ignore-list", "/a/"); });
  ASSERT_TRUE(InChild([&] {
    suvel_update_context* c = suvel::CreateUpdateContext();
    YkDictionaryRef out = nullptr;
    EXPECT_EQ(suvel::load_update_plist(c, "/mnt2/Update.plist", &out), 1);
    auto defaults = adopt(copy_ignored_paths());
    EXPECT_TRUE(YkEqual(c->ignore_list, defaults.get()));
    if (out != nullptr) YkRelease(out);
    return HasFailure() ? 1 : 0;
  }));
}

// No property list on the system volume: the row fails with 1068, and the loader's own
// error (1013) is the failure record and the step's error.
TEST_F(UpdatePlistTest, MissingListFailsTheSystemVolumeRow) {
  ASSERT_TRUE(InChild([&] {
    suvel::RunState rs;
    rs.ctx = suvel::CreateUpdateContext();
    suvel::step_load_update_plist(rs);
    EXPECT_EQ(rs.status, 1068);
    EXPECT_EQ(rs.rv, -1);
    EXPECT_EQ(Nvram("ota-result"), "WEX 1013");
    const std::string reason = Nvram("ota-failure-reason");
    EXPECT_EQ(reason.rfind("WEX 1013 (could not load suvel options from "
                           "'/mnt1/var/Zupkit/Update.plist'.",
                           0),
              0u)
        << reason;
    EXPECT_EQ(rs.error, rs.ctx->error);
    auto chain = adopt(copy_underlying_error_description(rs.error));
    EXPECT_EQ(utf8(chain.get()), reason);
    return HasFailure() ? 1 : 0;
  }));
}

// A co-processor device whose firmware is missing from the update partition: the record
// names the missing file, and so does the step's error.
TEST_F(UpdatePlistTest, MissingCoprocessorFirmwareIsTheRecordAndTheStepError) {
  ASSERT_TRUE(InChild([&] {
    orv::yk::DictBuilder caps;
    caps.set_flag("HasOSSEL", true);
    EXPECT_EQ(store_dict(caps.get(), "/capabilities.plist"), 0);
    mkdir(host("/mnt2").c_str(), 0755);
    suvel::RunState rs;
    rs.ctx = suvel::CreateUpdateContext();
    suvel::step_boot_ossel(rs);
    EXPECT_EQ(rs.status, 1052);
    EXPECT_EQ(rs.rv, -1);
    EXPECT_EQ(Nvram("ota-result"), "WEX 1052");
    const std::string reason = Nvram("ota-failure-reason");
    EXPECT_EQ(reason, "WEX 1052 (Missing /mnt2/ossel-firmware from update partition);");
    auto chain = adopt(copy_underlying_error_description(rs.error));
    EXPECT_EQ(utf8(chain.get()), reason);
    EXPECT_EQ(Nvram("auto-boot"), "");
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(UpdatePlistTest, ApplyOptionsReserve) {
  struct Row {
    long long mib;
    uint64_t taken;
  } rows[] = {{512, 512}, {0, 0}, {-1, 0}, {-4096, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mib);
    WritePlist("/u/", [&](orv::yk::DictBuilder& d) {
      orv::yk::DictBuilder options;
      options.set_int("SystemPartitionReserveMiB", r.mib);
      d.set("apply-options", options.get());
    });
    ASSERT_TRUE(InChild([&] {
      suvel::RunState rs;
      rs.ctx = suvel::CreateUpdateContext();
      EXPECT_EQ(suvel::load_update_plist(rs.ctx, "/mnt2/Update.plist", &rs.update_options), 1);
      tolvar::ResetLogRingForTest();
      suvel::step_process_apply_options(rs);
      EXPECT_EQ(rs.status, 0);
      EXPECT_EQ(rs.system_reserve_mib, r.taken);
      EXPECT_EQ(Ring().find("ignoring negative") != std::string::npos, r.mib < 0);
      return HasFailure() ? 1 : 0;
    }));
  }
}

// Absolute links below the root are rewritten to resolve below /mnt1; the others are left.
class FixupLinksTest : public FlowTest {
 protected:
  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), host(at).c_str()), 0) << at;
  }
  std::string Target(const std::string& at) {
    char buf[4096];
    ssize_t n = readlink(host(at).c_str(), buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }
  void SetUp() override {
    FlowTest::SetUp();
    for (const char* d : {"/mnt1", "/mnt1/u", "/mnt1/u/d", "/mnt1/System", "/mnt1/System/Library"})
      mkdir(host(d).c_str(), 0755);
    write("/mnt1/System/Library/x", "x");
  }
};

TEST_F(FixupLinksTest, TheFourExamplesAndATargetTooLong) {
  const std::string long_target = "/" + std::string(1019, 'l');  // 1020 bytes: 1025 fixed
  const std::string fits = "/" + std::string(1017, 'f');         // 1018 bytes: 1023 fixed
  struct Row {
    const char* link;
    std::string target;
    std::string after;
  } rows[] = {
      {"/mnt1/u/d/sys", "/System/Library/x", "/mnt1/System/Library/x"},
      {"/mnt1/u/under", "/mnt1/x", "/mnt1/x"},
      {"/mnt1/u/relative", "../x", "../x"},
      {"/mnt1/u/prefix", "/mnt10", "/mnt10"},
      {"/mnt1/u/long", long_target, long_target},
      {"/mnt1/u/fits", fits, "/mnt1" + fits},
  };
  for (const Row& r : rows) Link(r.target, r.link);
  tolvar::ResetLogRingForTest();
  suvel::fixup_links("/mnt1/u/");
  for (const Row& r : rows) EXPECT_EQ(Target(r.link), r.after) << r.link;
  const std::string ring = Ring();
  EXPECT_NE(ring.find("fixing up '/mnt1/u/d/sys' -> '/mnt1/System/Library/x'\n"), std::string::npos)
      << ring;
  EXPECT_NE(ring.find("not fixing up '/mnt1/u/long'"), std::string::npos) << ring;
  // The fixed link that names nothing is logged.
  EXPECT_NE(ring.find("access(/mnt1" + fits + ") -> "), std::string::npos);
  // No temporary name is left behind.
  for (const auto& e : std::filesystem::directory_iterator(host("/mnt1/u")))
    EXPECT_EQ(e.path().filename().string().find(".suvel-link"), std::string::npos);
}

TEST_F(FixupLinksTest, FailedRenameKeepsTheOldLink) {
  Link("/System/Library/x", "/mnt1/u/sys");
  suvel::FailLinkRenameForTest(true);
  tolvar::ResetLogRingForTest();
  suvel::fixup_links("/mnt1/u");
  suvel::FailLinkRenameForTest(false);
  EXPECT_EQ(Target("/mnt1/u/sys"), "/System/Library/x");
  EXPECT_NE(Ring().find("unable to fix up '/mnt1/u/sys'"), std::string::npos) << Ring();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(host("/mnt1/u")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "sys"}));
  // Run again without the fault: the link is fixed then.
  suvel::fixup_links("/mnt1/u");
  EXPECT_EQ(Target("/mnt1/u/sys"), "/mnt1/System/Library/x");
}

// A conversion that crashed the device is not run again: the indicator equal to the build
// version fails with 1061, never on a device already converted to a container.
TEST_F(FlowTest, ConversionFailureRow) {
  struct Row {
    const char* what;
    bool velk;
    const char* indicator;  // NULL: not set
    const char* build;
    int status;
  } rows[] = {
      // NVRAM keeps its values from row to row: the row without an indicator comes first.
      {"no indicator", false, nullptr, "9A334v", 0},
      {"same build, HFS Plus", false, "9A334v", "9A334v", 1061},
      {"other build", false, "9A334v", "9A335", 0},
      {"case differs", false, "9A334v", "9A334V", 0},
      {"same build, container device", true, "9A334v", "9A334v", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(InChild([&] {
      orv::yk::DictBuilder caps;
      caps.set_text("BuildVersion", r.build);
      EXPECT_EQ(store_dict(caps.get(), "/capabilities.plist"), 0);
      if (r.indicator != nullptr) SetNvram("ota-conv-panic-indicator", r.indicator);
      suvel::suvel_using_VELK = r.velk;
      suvel::RunState rs;
      rs.ctx = suvel::CreateUpdateContext();
      suvel::step_check_conversion_failure(rs);
      EXPECT_EQ(rs.status, r.status);
      EXPECT_EQ(utf8(rs.target_build_version), r.build);
      if (r.status != 0) {
        EXPECT_EQ(Nvram("ota-result"), "WEX 1061");
      }
      return HasFailure() ? 1 : 0;
    }));
  }
}

// The J8X check reads the chip identifier answer; only the two configured ones count.
TEST_F(FlowTest, J8XChipIdentifiers) {
  struct Row {
    const char* what;
    std::function<void(orv::yk::DictBuilder&)> answer;
    int j8x;
  } rows[] = {
      {"first", [](orv::yk::DictBuilder& d) { d.set_int("ChipID", SUVEL_J8X_CHIP_ID_1); }, 1},
      {"second", [](orv::yk::DictBuilder& d) { d.set_int("ChipID", SUVEL_J8X_CHIP_ID_2); }, 1},
      {"another chip", [](orv::yk::DictBuilder& d) { d.set_int("ChipID", 0x1234); }, 0},
      {"not a number", [](orv::yk::DictBuilder& d) { d.set_text("ChipID", "0x7a10"); }, 0},
      {"no answer", [](orv::yk::DictBuilder&) {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    orv::yk::DictBuilder caps;
    r.answer(caps);
    ASSERT_EQ(store_dict(caps.get(), "/capabilities.plist"), 0);
    EXPECT_EQ(suvel::is_device_j8x(), r.j8x);
  }
}

// The asset sizes of the progress calculation: no assets give a patch fraction of 0 (never
// NaN) and sizes of 4 GiB or more saturate the 32-bit fields.
TEST(ProgressCalculation, AssetSizes) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct Row {
    uint64_t payload, patches;
    double fraction;
    uint32_t payload_bytes, patch_bytes;
    int64_t total;
  } rows[] = {
      {0, 0, 0.0, 0, 0, 0},
      {1, 3, 0.75, 1, 3, 4},
      {4 * kGiB - 1, 0, 0.0, UINT32_MAX, 0, static_cast<int64_t>(4 * kGiB - 1)},
      {4 * kGiB, 4 * kGiB, 0.5, UINT32_MAX, UINT32_MAX, static_cast<int64_t>(8 * kGiB)},
      {5 * kGiB, 1, 1.0 / (5 * kGiB + 1), UINT32_MAX, 1, static_cast<int64_t>(5 * kGiB + 1)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.payload);
    suvel_update_context c = {};
    suvel::set_asset_sizes(&c, r.payload, r.patches);
    EXPECT_FALSE(std::isnan(c.patch_fraction));
    EXPECT_DOUBLE_EQ(c.patch_fraction, r.fraction);
    EXPECT_EQ(c.payload_bytes, r.payload_bytes);
    EXPECT_EQ(c.patch_bytes, r.patch_bytes);
    EXPECT_EQ(c.phases[2].total, r.total);
  }
}

}  // namespace
