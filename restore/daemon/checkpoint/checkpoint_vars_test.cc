// The checkpoint variable store: text forms, bounded lists, retry slots, lost stores, the
// flush order and what a flush writes, collection of values found in NVRAM.
#include <string>

#include "restore/daemon/checkpoint/checkpoint_test_util.h"

namespace {

using ckpt_test::CheckpointTest;

// A private chassis whose NVRAM counts as available (its first availability handled).
struct LocalChassis {
  explicit LocalChassis(checkpoint_purpose_t purpose, bool available = true) {
    checkpoint_init_alloc_context(&c);
    c.provider = kCheckpointProviderMonitor;
    c.purpose = purpose;
    c.outcome = 5;
    if (available) {
      c.access = kAccessAvailable;
      c.first_available_handled = true;
    }
  }
  std::string Text(uint32_t id) {
    auto t = checkpoint_nvram_format(&c, id);
    return t ? *t : "<none>";
  }
  checkpoint_chassis_t c;
};

TEST(CheckpointListTest, BoundedListDropsWhatDoesNotFitButTakesLaterShorterElements) {
  std::string a(60, 'a'), b(70, 'b'), c(60, 'c'), d(5, 'd');
  // "{" + a (61) ; c (122) ; d would be 128 > 127: dropped; b never fits.
  EXPECT_EQ(checkpoint_bounded_list({a, b, c, d}), "{" + a + ";" + c + "}");
  EXPECT_EQ(checkpoint_bounded_list({a, b, std::string(3, 'x')}), "{" + a + ";xxx}");
  EXPECT_EQ(checkpoint_bounded_list({}), "{}");
  std::string exact(126, 'e');  // "{" + 126 = 127: fits, and the list is 128 long
  EXPECT_EQ(checkpoint_bounded_list({exact}).size(), 128u);
  EXPECT_EQ(checkpoint_bounded_list({exact + "e"}), "{}");
}

TEST(CheckpointVarsTest, TextFormsOfEachType) {
  LocalChassis l(OTA);
  checkpoint_chassis_t* c = &l.c;
  EXPECT_EQ(l.Text(kVarUnused), "UNKNOWN");
  EXPECT_EQ(l.Text(kVarAutoBoot), "<none>");
  checkpoint_nvram_store_string(c, kVarAutoBoot, "true");
  EXPECT_EQ(l.Text(kVarAutoBoot), "true");
  std::string long_text = std::string(10, 'x') + std::string(250, 'y');  // 260 characters
  checkpoint_nvram_store_string(c, kVarBootCommand, long_text.c_str());
  EXPECT_EQ(l.Text(kVarBootCommand), "~" + long_text.substr(5));
  checkpoint_nvram_store_by_id(c, kVarStepMonitor, 0x11010204, "boot_stage");
  EXPECT_EQ(l.Text(kVarStepMonitor), "{0x11010204:\"boot_stage\"}");
  std::string s243(243, 'z');
  checkpoint_nvram_store_by_id(c, kVarStepError, 7, s243.c_str());
  EXPECT_EQ(l.Text(kVarStepError), "{0x00000007:\"~" + std::string(241, 'z') + "\"}");
  checkpoint_nvram_store_long(c, kVarStepUptime, -1);
  EXPECT_EQ(l.Text(kVarStepUptime), "-1");
  checkpoint_nvram_store_by_boot(c, 1, "EXIT(1)[REBOOT]");
  EXPECT_EQ(l.Text(kVarChildFailures), "{retry:EXIT(1)[REBOOT]}");
  checkpoint_nvram_store_by_boot(c, 0, "SIGNAL(9)[REBOOT]");
  EXPECT_EQ(l.Text(kVarChildFailures), "{initial:SIGNAL(9)[REBOOT];retry:EXIT(1)[REBOOT]}");
  checkpoint_nvram_store_by_id(c, kVarAnomalies, 0, "first");
  checkpoint_nvram_store_by_id(c, kVarAnomalies, 1, "second");
  EXPECT_EQ(l.Text(kVarAnomalies), "{0x00000000:first;0x00000001:second}");
  checkpoint_nvram_store_by_id_int(c, kVarStepIds, 0x1103040A, 3);
  EXPECT_EQ(l.Text(kVarStepIds), "{0x1103040A:3}");
  checkpoint_nvram_store_by_id_try(c, kVarStepWarnings, 0x11060400, 1, "warn");
  EXPECT_EQ(l.Text(kVarStepWarnings), "{0x11060400:{1:\"warn\"}}");
  checkpoint_nvram_store_by_id_try_int(c, kVarStepResults, 0x1107040A, 0, 5);
  checkpoint_nvram_store_by_id_try_int(c, kVarStepResults, 0x1107040A, 2, 0);
  checkpoint_nvram_store_by_id_try_int(c, kVarStepResults, 0x11070400, 0, 1);
  EXPECT_EQ(l.Text(kVarStepResults), "{0x1107040A:{0:5;2:0};0x11070400:{0:1}}");
}

TEST(CheckpointVarsTest, NamesFollowThePurposeAndInvalidIdsUseRowZero) {
  LocalChassis restore(RESTORE), ota(OTA), quiet(QUIET);
  EXPECT_STREQ(checkpoint_get_nvram_name(&restore.c, kVarOutcome), "restore-outcome");
  EXPECT_STREQ(checkpoint_get_nvram_name(&ota.c, kVarOutcome), "ota-outcome");
  EXPECT_STREQ(checkpoint_get_nvram_name(&quiet.c, kVarOutcome), "ota-outcome");
  EXPECT_STREQ(checkpoint_get_nvram_name(&restore.c, kVarRetryEnabled),
               "restore-reboot-retry-enabled");
  EXPECT_STREQ(checkpoint_get_nvram_name(&ota.c, kVarRetryEnabled), "ota-retry-enabled");
  EXPECT_STREQ(checkpoint_get_nvram_name(&ota.c, kVarRetryIds), "ota-retry-ids");
  EXPECT_STREQ(checkpoint_get_nvram_name(&restore.c, 33), "restore-retry-user-progress");
  EXPECT_STREQ(checkpoint_get_nvram_name(&restore.c, kVarAutoBoot), "auto-boot");
  tolvar::ResetLogRingForTest();
  EXPECT_STREQ(checkpoint_get_nvram_name(&ota.c, 42), "ota-unused");
  EXPECT_NE(CheckpointTest::Ring().find(
                "CHECKPOINT_INTERNAL_ERROR(checkpoint_get_nvram_name): invalid variable ID=42\n"),
            std::string::npos);
}

TEST(CheckpointVarsTest, RebootRetryRedirectsStepVariablesToRetrySlots) {
  LocalChassis l(OTA);
  l.c.reboot_retry = true;
  checkpoint_nvram_store_by_id_int(&l.c, kVarStepIds, 0x11030501, 1);
  EXPECT_TRUE(l.c.slots[kVarRetryIds].dirty);
  EXPECT_FALSE(l.c.slots[kVarStepIds].dirty);
  EXPECT_EQ(l.Text(kVarRetryIds), "{0x11030501:1}");
  // The simulator's retry variables read the stores of the plain ones.
  checkpoint_nvram_store_string(&l.c, kVarSimRepeat, "2");
  EXPECT_EQ(l.Text(kVarSimRetryRepeat), "2");
}

TEST(CheckpointVarsTest, NinthBeginIsLostWithOneLogLine) {
  LocalChassis l(OTA, false);
  tolvar::ResetLogRingForTest();
  for (uint32_t id = 1; id <= 9; id++) {
    checkpoint_record(&l.c, CHECKPOINT_EVENT_BEGIN, CHECKPOINT_ENGINE_SUVEL, 0, 0x500 + id, "step",
                      0, 0, nullptr);
  }
  std::string ids = l.Text(kVarStepIds);
  EXPECT_EQ(ids.find("0x11030509"), std::string::npos);
  EXPECT_NE(ids.find("0x11030501:1;"), std::string::npos);
  EXPECT_NE(ids.find("0x11030508:8}"), std::string::npos);
  std::string ring = CheckpointTest::Ring();
  const char* lost =
      "CHECKPOINT_INTERNAL_ERROR(checkpoint_nvram_store_lost): "
      "{checkpoint_nvram_store_by_id_int} tracking information lost on store";
  size_t first = ring.find(lost);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(ring.find(lost, first + 1), std::string::npos);
  // step-names was full too; only the counter goes on.
  EXPECT_EQ(l.c.lost_count, 2u);
}

TEST(CheckpointVarsTest, ErrorDescriptionWalksUnderlyingErrors) {
  const void* ik[] = {kYkErrorDescriptionKey};
  const void* iv[] = {YKSTR("inner")};
  YkErrorRef inner =
      YkErrorCreateWithUserInfoKeysAndValues(kYkAllocatorDefault, YKSTR("D1"), 2, ik, iv, 1);
  const void* ok[] = {YKSTR("YkLocalizedDescription"), kYkErrorDescriptionKey,
                      kYkErrorUnderlyingErrorKey, kYkErrorLocalizedFailureReasonKey};
  const void* ov[] = {YKSTR("localized"), YKSTR("outer"), inner, YKSTR("reason")};
  YkErrorRef outer =
      YkErrorCreateWithUserInfoKeysAndValues(kYkAllocatorDefault, YKSTR("D0"), 1, ok, ov, 4);
  EXPECT_EQ(checkpoint_error_description(outer), "[0]LD(localized)|D(outer)|FR(reason)[1]D(inner)");
  YkRelease(outer);
  YkRelease(inner);
  // A chain longer than 16 levels stops at 16; a long result keeps its last 242 characters.
  YkErrorRef e = nullptr;
  for (int i = 0; i < 20; i++) {
    const void* k[] = {kYkErrorDescriptionKey, kYkErrorUnderlyingErrorKey};
    const void* v[] = {YKSTR("0123456789"), e};
    YkErrorRef n = YkErrorCreateWithUserInfoKeysAndValues(kYkAllocatorDefault, YKSTR("D"), i, k, v,
                                                          e != nullptr ? 2 : 1);
    YkRelease(e);
    e = n;
  }
  std::string d = checkpoint_error_description(e);
  EXPECT_EQ(d.size(), 242u);
  EXPECT_EQ(d.substr(d.size() - 17), "[15]D(0123456789)");
  YkRelease(e);
}

class CheckpointFlushTest : public CheckpointTest {};

TEST_F(CheckpointFlushTest, ClassesInOrderAutoBootLastWithTheSync) {
  LocalChassis l(OTA);
  checkpoint_chassis_t* c = &l.c;
  checkpoint_set_var(c, kVarAutoBoot, "true");
  checkpoint_set_var(c, kVarBootCommand, "upgrade");
  checkpoint_set_var(c, kVarUpgradeRetry, "true");
  checkpoint_set_var(c, kVarOutcome, "initial_engine");
  checkpoint_set_var(c, kVarRetryZone, "true");
  checkpoint_nvram_store_by_id_int(c, kVarStepIds, 0x11030400, 1);
  checkpoint_request_sync(c, "point-of-no-return");
  ClearCalls();
  checkpoint_nvram_flush(c);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"ota-reboot-retry-zone=true", "ota-step-ids={0x11030400:1}",
                                      "ota-outcome=initial_engine", "upgrade-retry=true",
                                      "boot-command=upgrade", "-s auto-boot=true"}));
  EXPECT_EQ(Var("ota-step-ids"), "{0x11030400:1}");
  EXPECT_FALSE(c->slots[kVarStepIds].dirty);
  EXPECT_TRUE(
      Logged("CHECKPOINT NOTICE: (NVRAM set) auto-boot=true [sync=true] "
             "(point-of-no-return)\n"));
  EXPECT_FALSE(c->sync_pending);
}

TEST_F(CheckpointFlushTest, UnchangedValuesAreNotWrittenAgain) {
  LocalChassis l(OTA);
  checkpoint_chassis_t* c = &l.c;
  checkpoint_set_var(c, kVarOutcome, "initial_engine");
  checkpoint_nvram_flush(c);
  ClearCalls();
  checkpoint_set_var(c, kVarOutcome, "initial_engine");  // dirty, same text
  checkpoint_nvram_flush(c);
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(c->slots[kVarOutcome].dirty);
  checkpoint_set_var(c, kVarOutcome, "initial_engine_no_return");
  checkpoint_nvram_flush(c);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ota-outcome=initial_engine_no_return"}));
  // A deletion forgets what was written: the same value is written again.
  checkpoint_nvram_delete_var(c, kVarOutcome, false, false);
  ClearCalls();
  checkpoint_set_var(c, kVarOutcome, "initial_engine_no_return");
  checkpoint_nvram_flush(c);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ota-outcome=initial_engine_no_return"}));
  EXPECT_EQ(Var("ota-outcome"), "initial_engine_no_return");
}

TEST_F(CheckpointFlushTest, FailedWriteEndsTheFlushAndKeepsTheRestDirty) {
  LocalChassis l(RESTORE);
  checkpoint_chassis_t* c = &l.c;
  checkpoint_set_var(c, kVarRetryEnabled, "true");
  checkpoint_set_var(c, kVarOutcome, "initial_monitor");
  std::string saved = Read("usr/sbin/nvram");
  Write("usr/sbin/nvram", "#!/bin/sh\nexit 3\n");
  checkpoint_nvram_flush(c);
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_nvram_set): failed to set NVRAM "
             "variable restore-reboot-retry-enabled=true 7:"));
  EXPECT_TRUE(c->slots[kVarRetryEnabled].dirty);
  EXPECT_TRUE(c->slots[kVarOutcome].dirty);
  Write("usr/sbin/nvram", saved);
  checkpoint_nvram_flush(c);
  EXPECT_EQ(Var("restore-reboot-retry-enabled"), "true");
  EXPECT_EQ(Var("restore-outcome"), "initial_monitor");
}

TEST_F(CheckpointFlushTest, NothingIsWrittenWhileNvramIsUnavailableOrForQuiet) {
  LocalChassis quiet(QUIET);
  checkpoint_set_var(&quiet.c, kVarOutcome, "initial_engine");
  checkpoint_nvram_flush(&quiet.c);
  LocalChassis off(OTA, false);
  off.c.access = kAccessUnavailable;
  checkpoint_set_var(&off.c, kVarOutcome, "initial_engine");
  checkpoint_nvram_flush(&off.c);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(off.c.slots[kVarOutcome].dirty);
}

TEST_F(CheckpointFlushTest, CollectionReadsStringsNumbersAndDataAndRefusesOthers) {
  Write("nvram.plist",
        "<plist version=\"1.0\"><dict><key>ota-uuid</key><string>AAAA</string>"
        "<key>ota-outcome</key><data>aW5pdGlhbF9tb25pdG9y</data>"
        "<key>ota-step-uptime</key><integer>42</integer>"
        "<key>ota-retry-enabled</key><true/></dict></plist>");
  LocalChassis l(OTA);
  checkpoint_nvram_collect(&l.c, &l.c.pre);
  EXPECT_STREQ(checkpoint_collected(&l.c.pre, kVarUuid), "AAAA");
  EXPECT_STREQ(checkpoint_collected(&l.c.pre, kVarOutcome), "initial_monitor");
  EXPECT_STREQ(checkpoint_collected(&l.c.pre, kVarStepUptime), "42");
  EXPECT_EQ(checkpoint_collected(&l.c.pre, kVarRetryEnabled), nullptr);
  EXPECT_TRUE(Logged("CHECKPOINT NOTICE: Pre-existing NVRAM variable: ota-uuid=AAAA\n"));
  EXPECT_TRUE(
      Logged("CHECKPOINT_INTERNAL_ERROR(checkpoint_nvram_collect_var): unsupported nvram "
             "variable type for ota-retry-enabled\n"));
  checkpoint_nvram_collect(&l.c, &l.c.pre);
  EXPECT_TRUE(Logged("first available indication when already collected"));
}

TEST_F(CheckpointFlushTest, BootControlDeletesNeedPermission) {
  SetNvram({{"boot-command", "upgrade"}, {"ota-outcome", "x"}});
  LocalChassis l(OTA);
  EXPECT_FALSE(checkpoint_nvram_delete_var(&l.c, kVarBootCommand, false, false));
  EXPECT_TRUE(Logged("invalid delete of BOOT-CONTROL NVRAM ID 2\n"));
  EXPECT_EQ(Var("boot-command"), "upgrade");
  EXPECT_TRUE(checkpoint_nvram_delete_var(&l.c, kVarBootCommand, true, false));
  EXPECT_EQ(Var("boot-command"), "<none>");
  EXPECT_FALSE(checkpoint_nvram_delete_var(&l.c, 42, true, false));
  EXPECT_TRUE(Logged("invalid delete of NVRAM ID 42\n"));
}

}  // namespace
