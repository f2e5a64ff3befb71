#include "restore/daemon/base/error.h"

#include <gtest/gtest.h>

#include "platform/plist/yk_ref.h"

namespace {

using orv::yk::adopt;

TEST(TolvarErrorTest, BuildsDomainCodeDescriptionAndUnderlyingError) {
  auto under = adopt(YkErrorCreate(kYkAllocatorDefault, kYkErrorDomainPOSIX, 2, nullptr));
  YkErrorRef err = nullptr;
  tolvar_create_error_yk(&err, kYkErrorDomainTolvar, 7, under,
                         YKSTR("%s: mounting %@ on %s failed"), "tolvar_mount",
                         YKSTR("/dev/disk0s1s1"), "/mnt1");
  auto e = adopt(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(orv::yk::utf8(YkErrorGetDomain(e)), "TolvarErrorDomain");
  EXPECT_EQ(YkErrorGetCode(e), 7);
  auto desc = adopt(YkErrorCopyDescription(e));
  EXPECT_EQ(orv::yk::utf8(desc), "tolvar_mount: mounting /dev/disk0s1s1 on /mnt1 failed");
  auto info = adopt(YkErrorCopyUserInfo(e));
  EXPECT_EQ(YkDictionaryGetValue(info, kYkErrorUnderlyingErrorKey), under.get());
}

TEST(TolvarErrorTest, NoErrorOutCreatesNothingAndOldValueIsNotReleased) {
  tolvar_create_error_yk(nullptr, kYkErrorDomainTolvar, 3, nullptr,
                         YKSTR("%s: path argument is NULL"), "f");
  auto first = adopt(YkErrorCreate(kYkAllocatorDefault, kYkErrorDomainTolvar, 1, nullptr));
  YkErrorRef slot = first.get();
  tolvar_create_error_yk_cstring(&slot, kYkErrorDomainTolvar, 3, nullptr,
                                 "%s: path argument is NULL", "f");
  auto second = adopt(slot);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(YkGetRetainCount(first.get()), 1);  // still ours, untouched
  auto desc = adopt(YkErrorCopyDescription(second));
  EXPECT_EQ(orv::yk::utf8(desc), "f: path argument is NULL");
  auto info = adopt(YkErrorCopyUserInfo(second));
  EXPECT_EQ(YkDictionaryGetValue(info, kYkErrorUnderlyingErrorKey), nullptr);
}

}  // namespace
