// Failure and warning records, written through the daemon's NVRAM service and the device's
// nvram program, read back with the nvram program.
#include "update/plugin/support/failure_record.h"

#include <gtest/gtest.h>

#include <string>

#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/testing/suvel_device.h"

namespace {

using orv::yk::adopt;

class FailureRecordTest : public suvel::testing::SuvelDeviceTest {};

YkErrorRef Wex(int code, const std::string& text, YkErrorRef under = nullptr) {
  return _create_error_internal(kYkErrorDomainZupkit, code, under, nullptr, "%s", text.c_str());
}

TEST_F(FailureRecordTest, FailureWritesResultAndReason) {
  ASSERT_TRUE(InChild([&] {
    auto daemon = adopt(
        _create_error_internal(YKSTR("TolvarErrorDomain"), 7, nullptr, nullptr, "mount failed"));
    auto e = adopt(Wex(1054, "unable to mount update partition", daemon));
    suvel_store_failure_info(e);
    EXPECT_EQ(Nvram("ota-result"), "WEX 1054");
    EXPECT_EQ(Nvram("ota-failure-reason"),
              "WEX 1054 (unable to mount update partition);TVD 7 (mount failed);");
    suvel_store_failure_info(nullptr);  // nothing
    EXPECT_EQ(Nvram("ota-result"), "WEX 1054");
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FailureRecordTest, LongFailureReasonIsCutTo128InNvram) {
  ASSERT_TRUE(InChild([&] {
    auto e = adopt(Wex(1021, std::string(300, 'r')));
    suvel_store_failure_info(e);
    EXPECT_EQ(Nvram("ota-failure-reason").size(), 128u);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FailureRecordTest, WarningEdgeCases) {
  struct Case {
    const char* label;
    const char* result;      // "ota-result" before, or NULL
    std::string old_reason;  // "" for none
    std::string warning;     // the description of the warning's error
    std::string expected;    // "ota-failure-reason" after
  };
  const std::string old100(100, 'o');
  const std::string old127(127, 'o');
  auto desc = [](const std::string& t) { return "WEX 1055 (" + t + ");"; };
  const std::string text40 = desc(std::string(28, 'n'));  // 40 characters
  const std::string text27 = desc(std::string(15, 'n'));  // 27 characters
  const Case cases[] = {
      {"200 characters, no old reason", nullptr, "", std::string(188, 'w'),
       desc(std::string(188, 'w')).substr(0, 128)},
      {"100 + 40", nullptr, old100, std::string(28, 'n'), old100 + ";" + text40.substr(0, 27)},
      {"100 + 27 fits whole", nullptr, old100, std::string(15, 'n'), old100 + ";" + text27},
      {"old reason of 127", nullptr, old127, "x", old127},
      {"after a failure record", "WEX 1053", "kept", "x", "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(InChild([&] {
      if (c.result != nullptr) SetNvram("ota-result", c.result);
      if (!c.old_reason.empty()) SetNvram("ota-failure-reason", c.old_reason);
      auto e = adopt(Wex(1055, c.warning));
      suvel_store_warning_info(e);
      EXPECT_EQ(Nvram("ota-failure-reason"), c.expected);
      EXPECT_EQ(Nvram("ota-result"), c.result != nullptr ? c.result : "");
      return HasFailure() ? 1 : 0;
    }));
  }
}

TEST_F(FailureRecordTest, ChainWithoutDescriptionWritesResultOnly) {
  ASSERT_TRUE(InChild([&] {
    // An error without a text: the chained description still names the short domain and
    // the code, with no text in parentheses.
    auto e = adopt(YkErrorCreate(kYkAllocatorDefault, kYkErrorDomainZupkit, 1009, nullptr));
    suvel_store_failure_info(e);
    EXPECT_EQ(Nvram("ota-result"), "WEX 1009");
    EXPECT_EQ(Nvram("ota-failure-reason"), "WEX 1009;");
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FailureRecordTest, WarningAfterFailureChangesNothingEvenWithoutReason) {
  ASSERT_TRUE(InChild([&] {
    auto f = adopt(Wex(1053, "unable to find update partition"));
    suvel_store_failure_info(f);
    const std::string before = Nvram("ota-failure-reason");
    auto w = adopt(Wex(1055, "failed to verify against pre.qit"));
    suvel_store_warning_info(w);
    EXPECT_EQ(Nvram("ota-failure-reason"), before);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FailureRecordTest, CopyNvramValueOfAnotherTypeIsNull) {
  write("/nvram.plist",
        "<plist version=\"1.0\"><dict><key>n</key><integer>5</integer><key>bad</key>"
        "<data>//4=</data><key>d</key><data>aGk=</data></dict></plist>");
  ASSERT_TRUE(InChild([&] {
    EXPECT_EQ(copy_nvram_value(YKSTR("n")), nullptr);
    EXPECT_EQ(copy_nvram_value(YKSTR("bad")), nullptr);
    auto d = adopt(copy_nvram_value(YKSTR("d")));
    EXPECT_EQ(orv::yk::utf8(d.get()), "hi");
    EXPECT_EQ(copy_nvram_value(YKSTR("absent")), nullptr);
    char* log = tolvar_copy_log_buffer();
    std::string text = log != nullptr ? log : "";
    free(log);
    EXPECT_NE(text.find("NVRAM variable n is not YkData type"), std::string::npos);
    EXPECT_NE(text.find("unable to create string from YkData of NVRAM variable bad"),
              std::string::npos);
    return HasFailure() ? 1 : 0;
  }));
}

TEST_F(FailureRecordTest, CopyNvramVariableReadsTheOptionsEntry) {
  write("/nvram.plist",
        "<plist version=\"1.0\"><dict><key>ota-uuid</key><data>QUJD</data></dict></plist>");
  ASSERT_TRUE(InChild([&] {
    auto v = adopt(copy_nvram_variable(YKSTR("ota-uuid")));
    EXPECT_EQ(YkDataGetLength(orv::yk::as_data(v.get())), 3);
    EXPECT_EQ(copy_nvram_variable(YKSTR("absent")), nullptr);
    return HasFailure() ? 1 : 0;
  }));
  // A device tree without its options entry.
  write("/registry.plist",
        "<plist version=\"1.0\"><dict><key>entries</key><array><dict><key>class</key>"
        "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
        "</dict></array></dict></plist>");
  ASSERT_TRUE(InChild([&] {
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(copy_nvram_variable(YKSTR("ota-uuid")), nullptr);
    char* log = tolvar_copy_log_buffer();
    std::string text = log != nullptr ? log : "";
    free(log);
    EXPECT_NE(text.find("Could not get options entry from the device tree\n"), std::string::npos);
    return HasFailure() ? 1 : 0;
  }));
}

}  // namespace
