/*
 * Pins the error numbers, their texts and the translation from Linux, so that a shifted table
 * entry or a changed constant shows up as a failed row. The first test looks at the system's
 * numbering alone; the second feeds Linux values through the translation.
 */
#include "platform/base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

TEST(Errors, NumbersAndTextsUsedInMessages) {
  struct Row {
    int code;
    int expect;
    const char* text;
  } rows[] = {
      {ORV_ECORRUPT, 92, "Illegal byte sequence"},
      {ORV_ENOTSUP, 45, "Operation not supported"},
      {ORV_ETIMEDOUT, 60, "Operation timed out"},
      {ORV_EFTYPE, 79, "Inappropriate file type or format"},
      {ORV_EINPROGRESS, 36, "Operation now in progress"},
      {ORV_ENXIO, 6, "Device not configured"},
      {ORV_ENOTEMPTY, 66, "Directory not empty"},
      {ORV_ENAMETOOLONG, 63, "File name too long"},
      {ORV_EUNSUPFEATURE, 75, "Program version wrong"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.code, r.expect);
    EXPECT_STREQ(orv_strerror(r.code), r.text) << r.code;
  }
  // One number above the table and one below it, to cover both bounds.
  EXPECT_EQ(std::string(orv_strerror(4242)), "Unknown error: 4242");
  EXPECT_EQ(std::string(orv_strerror(-1)), "Unknown error: -1");
}

TEST(Errors, LinuxErrnoTranslation) {
  struct Row {
    int linux_errno;
    int orv;
  } rows[] = {
      {0, 0},
      {ENOENT, ORV_ENOENT},
      {EAGAIN, ORV_EAGAIN},            // Linux 11, here 35
      {EINPROGRESS, ORV_EINPROGRESS},  // Linux 115, here 36
      {ENOTEMPTY, ORV_ENOTEMPTY},      // Linux 39, here 66
      {ETIMEDOUT, ORV_ETIMEDOUT},      // Linux 110, here 60
      {EILSEQ, ORV_EILSEQ},            // Linux 84, here 92
      {EOPNOTSUPP, ORV_ENOTSUP},
      {ENAMETOOLONG, ORV_ENAMETOOLONG},
      {EDEADLK, ORV_EDEADLK},
      {EHWPOISON, ORV_EIO},  // no counterpart
  };
  for (const auto& r : rows) EXPECT_EQ(orv_from_errno(r.linux_errno), r.orv) << r.linux_errno;
  // Set directly before the call, because orv_errno reads whatever errno holds then.
  errno = ENOSPC;
  EXPECT_EQ(orv_errno(), ORV_ENOSPC);
}
