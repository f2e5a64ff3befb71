/*
 * Exercises reading a file-system table and rewriting it, with files placed below the fixture's
 * host directory. Each rewrite case states the table before and after, sets up the probed media
 * that decide the type column, and has findmnt parse the result as a second opinion. The other
 * tests cover a missing table, failures that must leave the old table in place, and the limits and
 * access kinds of the reader.
 */
#include "restore/daemon/storage/fstab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/storage/storage.h"
#include "restore/daemon/storage/storage_test_util.h"

namespace {

using namespace tolvar::testing;

class FstabTest : public StorageTest {
 protected:
  // Makes the storage look like a container (or not) for the type column.
  void Velk(bool velk) {
    // The two registries differ in whether a TavixVelkContainer scheme sits inside the partition;
    // the empty one stands for storage without a container.
    if (velk)
      Registry(Disk0(Scheme("RgGUIDPartitionScheme",
                            Media("C", "disk0s1", false, "7C3457EF-0000-11AA-AA11-00306543ECAC",
                                  Scheme("TavixVelkContainer", Media("System", "disk0s1s1"))))));
    else
      Registry("");
    // The probe has to follow Registry, since the answer checked next comes from the probed media.
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(tolvar_probe_media(nullptr));
    ASSERT_EQ(tolvar_device_is_formatted_for_velk(), velk);
  }
  // findmnt's own parser must read the rewritten table without an error.
  void VerifyWithFindmnt(const std::string& device_path) {
    // popen hands back standard output alone, so standard error is merged into it to be searched
    // and shown on failure.
    std::string cmd = "findmnt --verify --verbose --tab-file " + host(device_path) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // The exit status is not used: --verify also checks more than syntax, such as whether sources
    // exist, and nodes like /dev/sys are made up.
    pclose(p);
    EXPECT_NE(out.find("0 parse errors"), std::string::npos) << out;
  }
};

// Runs each row through the full rewrite. In the row on dropped lines, "/dev/x / hfs" has 3 fields
// and "/dev/a /b c d 1 2 3" has 7, so both go, as do the comment and the blank line. "/dev/y
// /private/var hfs rw" has the minimum of 4 and stays, and its missing numbers are written as "0
// 0".
TEST_F(FstabTest, RewriteTable) {
  struct Row {
    const char* what;
    std::string before;
    bool velk;
    int writable;
    bool extra;
    std::string after;
  } rows[] = {
      {"first two entries kept, third dropped",
       "/dev/disk0s1s1 / hfs ro 0 1\n/dev/disk0s1s2 /private/var hfs rw,nosuid 0 2\n"
       "/dev/disk0s1s3 /private/var/wireless hfs rw 0 2\n",
       false, 0, false, "/dev/sys / hfs ro 0 1\n/dev/data /private/var hfs rw,nosuid 0 2\n"},
      {"root made writable", "/dev/x / hfs ro,nosuid 0 1\n", false, 1, false,
       "/dev/sys / hfs rw,nosuid 0 1\n"},
      {"root left as it is with the flag 0", "/dev/x / hfs ro,nosuid 0 1\n", false, 0, false,
       "/dev/sys / hfs ro,nosuid 0 1\n"},
      {"other mount points get /dev/null", "/dev/x /mnt/other hfs rw 0 2\n", false, 0, false,
       "/dev/null /mnt/other hfs rw 0 2\n"},
      {"comments, short and long lines are dropped",
       "# comment\n/dev/x / hfs\n/dev/a /b c d 1 2 3\n\n/dev/y /private/var hfs rw\n", false, 0,
       false, "/dev/data /private/var hfs rw 0 0\n"},
      {"a container names the type velk", "/dev/x / hfs ro 0 1\n", true, 0, true,
       "/dev/sys / velk ro 0 1\n/dev/e1 /private/var/e1 velk rw,nosuid,nodev 0 2\n"
       "/dev/e2 /private/var/e2 velk rw,nosuid,nodev 0 2\n"},
      {"additional volumes are hfs otherwise", "/dev/x / hfs ro 0 1\n", false, 0, true,
       "/dev/sys / hfs ro 0 1\n/dev/e1 /private/var/e1 hfs rw,nosuid,nodev 0 2\n"
       "/dev/e2 /private/var/e2 hfs rw,nosuid,nodev 0 2\n"},
      {"only the ro option itself becomes rw", "/dev/x / hfs errors=remount-ro,ro 0 1\n", false, 1,
       false, "/dev/sys / hfs errors=remount-ro,rw 0 1\n"},
      {"tabs and runs of blanks split fields", "/dev/x\t/\t hfs  ro,noatime\t0 1\n", false, 1,
       false, "/dev/sys / hfs rw,noatime 0 1\n"},
      {"a long option string is kept whole", "/dev/x / hfs ro," + std::string(400, 'o') + " 0 1\n",
       false, 0, false, "/dev/sys / hfs ro," + std::string(400, 'o') + " 0 1\n"},
  };
  // The two arrays run in parallel: the node and the mount point at the same index describe one
  // additional volume. They are built once and shared by the rows that set extra.
  auto nodes = orv::yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  auto points = orv::yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  for (const char* n : {"/dev/e1", "/dev/e2"})
    YkArrayAppendValue(nodes.get(), orv::yk::str(n).get());
  for (const char* p : {"/private/var/e1", "/private/var/e2"})
    YkArrayAppendValue(points.get(), orv::yk::str(p).get());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Set again for each row because the probed state outlasts a row: the container row is
    // followed by one that expects "hfs".
    Velk(r.velk);
    write("/mnt1/fstab", r.before);
    YkErrorRef err = nullptr;
    EXPECT_TRUE(tolvar_update_fstab_with_additional_devnodes(
        "/mnt1/fstab", "/dev/sys", "/dev/data", r.extra ? nodes.get() : nullptr,
        r.extra ? points.get() : nullptr, r.extra ? 2 : 0, r.writable, &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(read("/mnt1/fstab"), r.after);
    // The temporary file must be gone after a success, which shows that it was renamed and not
    // copied.
    EXPECT_FALSE(std::filesystem::exists(host("/mnt1/fstab.new")));
    VerifyWithFindmnt("/mnt1/fstab");
  }
}

TEST_F(FstabTest, MissingTableSucceedsAndWritesNothing) {
  EXPECT_TRUE(tolvar_update_fstab_with_devnodes("/mnt1/fstab", "/dev/a", "/dev/b", 0, nullptr));
  EXPECT_FALSE(std::filesystem::exists(host("/mnt1/fstab")));
  EXPECT_FALSE(std::filesystem::exists(host("/mnt1/fstab.new")));
  // The log line tells this case apart from a rewrite that returned success for another reason.
  EXPECT_NE(Ring().find("no fstab found on system partition\n"), std::string::npos);
}

TEST_F(FstabTest, FailuresKeepTheOldTable) {
  write("/mnt1/fstab", "/dev/x / hfs ro 0 1\n");
  // The temporary name is taken by a directory: the table cannot be written.
  std::filesystem::create_directories(host("/mnt1/fstab.new"));
  YkErrorRef err = nullptr;
  EXPECT_FALSE(tolvar_update_fstab_with_devnodes("/mnt1/fstab", "/dev/a", "/dev/b", 0, &err));
  ASSERT_NE(err, nullptr);
  // Takes over the reference handed out through err, so it is released when the test ends.
  auto held = orv::yk::adopt(err);
  EXPECT_EQ(orv::yk::utf8(YkErrorGetDomain(err)), orv::yk::utf8(kYkErrorDomainPOSIX));
  EXPECT_EQ(read("/mnt1/fstab"), "/dev/x / hfs ro 0 1\n");
  // Clears the first obstacle, so that the next failure can come only from the table itself.
  std::filesystem::remove(host("/mnt1/fstab.new"));

  // A table that cannot be read is reported with its error number.
  std::filesystem::remove(host("/mnt1/fstab"));
  // A directory under the table's name does exist, so this is not the missing-table case, which
  // would succeed.
  std::filesystem::create_directories(host("/mnt1/fstab"));
  YkErrorRef err2 = nullptr;
  EXPECT_FALSE(tolvar_update_fstab_with_devnodes("/mnt1/fstab", "/dev/a", "/dev/b", 0, &err2));
  ASSERT_NE(err2, nullptr);
  auto held2 = orv::yk::adopt(err2);
  auto desc = orv::yk::adopt(YkErrorCopyDescription(err2));
  // The shorter function was called, yet the message carries the name of the longer one: errors of
  // both are reported under that name.
  EXPECT_NE(
      orv::yk::utf8(desc.get()).find("tolvar_update_fstab_with_additional_devnodes: unable to"),
      std::string::npos);
}

TEST_F(FstabTest, ReadStopsAtCapacityAndFindsTheAccessKind) {
  std::filesystem::create_directories(host("/etc"));
  // Four valid lines meet room for three, so "d" is left out. In the first line "nosuid" is no
  // access kind and "sw" comes before "ro", which gives "sw"; "noatime" alone falls back to "rw".
  write("/etc/fstab", "a / t nosuid,sw,ro\nb /x t xx\nc /y t noatime\nd /z t rw\n");
  tolvar_fstab_entry_t e[3] = {};
  int count = 3;
  ASSERT_EQ(tolvar_read_fstab("/etc/fstab", e, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(e[0].access, "sw");
  EXPECT_STREQ(e[1].access, "xx");
  EXPECT_STREQ(e[2].access, "rw");
  tolvar_free_fstab_entries(e, count);
  // Starts from a count other than 0, so the check below proves that the failed read reset it.
  count = 1;
  EXPECT_EQ(tolvar_read_fstab("/etc/none", e, &count), ORV_ENOENT);
  EXPECT_EQ(count, 0);
}

}  // namespace
