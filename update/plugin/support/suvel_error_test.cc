/*
 * Checks the error builders and the chained description through the public functions. References
 * are held by adopt, so they are released at the end of the test, and the text is compared as
 * UTF-8. The builder test also reads the log ring, since building an error with a text writes a
 * log line.
 */
#include "update/plugin/support/suvel_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"

namespace {

using orv::yk::adopt;
using orv::yk::utf8;

// Takes over the new string so it is released here, and gives "<null>" when there is none.
std::string Describe(YkErrorRef e) {
  auto d = adopt(static_cast<YkStringRef>(copy_underlying_error_description(e)));
  return d ? utf8(d.get()) : "<null>";
}

// The fourth case differs from the first in one letter's case and must keep its full name. A null
// error gives null from both functions.
TEST(SuvelError, ShortDomains) {
  struct Case {
    const char* domain;
    const char* shortname;
  };
  const Case cases[] = {{"ZupkitErrorDomain", "WEX"},
                        {"TolvarErrorDomain", "TVD"},
                        {"ZupkitQITErrorDomain", "ZupkitQITErrorDomain"},
                        {"zupkitErrorDomain", "zupkitErrorDomain"},  // case-sensitive
                        {"YkErrorDomainPOSIX", "YkErrorDomainPOSIX"}};
  for (const Case& c : cases) {
    auto e = adopt(YkErrorCreate(kYkAllocatorDefault, orv::yk::str(c.domain), 3, nullptr));
    EXPECT_EQ(utf8(get_short_error_domain(e)), c.shortname) << c.domain;
  }
  EXPECT_EQ(get_short_error_domain(nullptr), nullptr);
  EXPECT_EQ(copy_underlying_error_description(nullptr), nullptr);
}

// Uses a C string directive in the inner error and an object directive in the outer one. The
// underlying error and the target are compared by pointer, so the user info must hold the same
// objects rather than equal ones.
TEST(SuvelError, BuilderFillsUserInfoAndLogs) {
  tolvar::ResetLogRingForTest();
  auto under = adopt(_create_error_internal(YKSTR("TolvarErrorDomain"), 7, nullptr, nullptr,
                                            "tool %s failed", "nvram"));
  auto target = orv::yk::str("target");
  auto e = adopt(_create_error_internal(kYkErrorDomainZupkit, 1055, under, target,
                                        "failed to verify against %@", YKSTR("pre.qit")));
  ASSERT_TRUE(e);
  auto info = adopt(YkErrorCopyUserInfo(e));
  EXPECT_EQ(utf8(YkDictionaryGetValue(info, kYkErrorDescriptionKey)),
            "failed to verify against pre.qit");
  EXPECT_EQ(YkDictionaryGetValue(info, kYkErrorUnderlyingErrorKey), under.get());
  EXPECT_EQ(YkDictionaryGetValue(info, YKSTR("target_update")), target.get());
  EXPECT_EQ(Describe(e), "WEX 1055 (failed to verify against pre.qit);TVD 7 (tool nvram failed);");
  // The log comes back as a buffer of its own, freed at the end.
  char* log = tolvar_copy_log_buffer();
  ASSERT_NE(log, nullptr);
  EXPECT_NE(std::string(log).find(
                "suvel: ZupkitErrorDomain error 1055 - failed to verify against pre.qit\n"),
            std::string::npos);
  free(log);
}

// The caller's entry must appear in the error, while the caller's dictionary still counts 1
// because the description went into a copy.
TEST(SuvelError, UserInfoIsCopiedAndKept) {
  auto extra = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(extra, YKSTR("path"), YKSTR("/mnt1/x"));
  auto e = adopt(_create_error_internal_with_userinfo(YKSTR("ZupkitQITErrorDomain"), 1, nullptr,
                                                      nullptr, extra, "checksum mismatch"));
  auto info = adopt(YkErrorCopyUserInfo(e));
  EXPECT_EQ(utf8(YkDictionaryGetValue(info, YKSTR("path"))), "/mnt1/x");
  EXPECT_EQ(YkDictionaryGetCount(extra), 1);  // the caller's dictionary is not changed
  // Another domain keeps its whole name in the description.
  EXPECT_EQ(Describe(e), "ZupkitQITErrorDomain 1 (checksum mismatch);");
}

// Built from the inside out: error 12 is made first and has no cause, and error 1 ends up as the
// head. The description therefore runs from 1001 to 1010 and leaves out 1011 and 1012. The vector
// keeps a reference to each link while the next is built.
TEST(SuvelError, ChainOfTwelveIsDescribedByItsFirstTen) {
  std::vector<orv::yk::Ref<YkErrorRef>> chain;
  YkErrorRef under = nullptr;
  for (int i = 12; i >= 1; i--) {
    chain.push_back(
        adopt(_create_error_internal(kYkErrorDomainZupkit, 1000 + i, under, nullptr, "e%d", i)));
    under = chain.back().get();
  }
  std::string expected;
  for (int i = 1; i <= 10; i++)
    expected += "WEX " + std::to_string(1000 + i) + " (e" + std::to_string(i) + ");";
  EXPECT_EQ(Describe(under), expected);
}

// Made without the plug-in's builder, so there is no user info to take a text from; the code and
// the semicolon remain.
TEST(SuvelError, ErrorWithoutTextHasNoParentheses) {
  auto e = adopt(YkErrorCreate(kYkAllocatorDefault, YKSTR("TolvarErrorDomain"), 4, nullptr));
  EXPECT_EQ(Describe(e), "TVD 4;");
}

}  // namespace
