#include "update/plugin/support/qit_verify.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/testing/in_child.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/testing/verify_fixture.h"

namespace {

namespace fs = std::filesystem;
using suvel::testing::VerifyTest;

class QitVerifyTest : public VerifyTest {
 protected:
  // The old system volume at /mnt1 and its Qit file at /mnt2/pre.qit.
  void SetUp() override {
    VerifyTest::SetUp();
    MakeFile("/mnt1/usr/lib/x", 5000, 1);
    MakeFile("/mnt1/usr/lib/big", 300000, 2);
    MakeFile("/mnt1/usr/bin/tool", 10, 3);
    MakeFile("/mnt1/private/var/log/old", 10, 4);
    MakeFile("/mnt1/vol/inner", 10, 5);
    fs::create_directories(host("/mnt1/usr/share/empty"));
    fs::create_symlink("x_long_target", host("/mnt1/usr/lib/lnk"));
    // A long target that the Qit file can still record (and that verifies unchanged).
    fs::create_symlink(std::string(1010, 'a'), host("/mnt1/usr/lib/longlnk"));
    QitOf(host("/mnt1"), "/mnt2/pre.qit");
    ASSERT_TRUE(fs::exists(host("/mnt2/pre.qit")));
    Context();
  }
  int Verify() { return verify_preqit_with_path(&ctx_, "/mnt2/pre.qit"); }
  static YkIndex Code(YkErrorRef e) { return e != nullptr ? YkErrorGetCode(e) : 0; }
  std::string Domain() const {
    return ctx_.error != nullptr ? orv::yk::utf8(YkErrorGetDomain(ctx_.error)) : "";
  }
  bool IgnoreListHas(const std::string& path) const {
    for (YkIndex i = 0; i < YkArrayGetCount(ctx_.ignore_list); i++)
      if (orv::yk::utf8(YkArrayGetValueAtIndex(ctx_.ignore_list, i)) == path) return true;
    return false;
  }
};

TEST_F(QitVerifyTest, UnchangedVolumeVerifies) {
  EXPECT_EQ(Verify(), 1) << Ring();
  EXPECT_EQ(ctx_.error, nullptr) << ErrorText();
  EXPECT_TRUE(Logged("Verifying with the pre.qit\n"));
  EXPECT_TRUE(Logged("VERIFY_START\n"));
  // Phase 1 counted the files, phase 3 the second pass.
  EXPECT_GE(ctx_.phases[1].done, 300000 + 5000 + 10);
  EXPECT_GT(ctx_.phases[3].done + ctx_.phases[3].time, -1);
  EXPECT_NE(ctx_.status_dictionary, nullptr);
}

TEST_F(QitVerifyTest, ProgressOffSendsNoReports) {
  ctx_.flags |= SUVEL_FLAG_NO_VERIFY_PROGRESS;
  EXPECT_EQ(Verify(), 1) << Ring();
  EXPECT_EQ(ctx_.phases[1].done, 0);
  EXPECT_EQ(ctx_.phases[3].done, 0);
}

// Calculating mode only adds the totals; a changed volume is not even looked at.
TEST_F(QitVerifyTest, CalculatingModeOnlyAddsTotals) {
  fs::remove(host("/mnt1/usr/lib/x"));
  ctx_.flags |= SUVEL_FLAG_CALCULATING;
  EXPECT_EQ(Verify(), 1);
  EXPECT_TRUE(Logged("(Calculating) Verifying with the pre.qit\n"));
  EXPECT_GE(ctx_.phases[1].total, 305010);
  EXPECT_EQ(ctx_.phases[3].total, SUVEL_VERIFY_SEARCH_ESTIMATE_US);
  EXPECT_EQ(ctx_.phases[1].done, 0);
  EXPECT_EQ(ctx_.error, nullptr);
}

// One change each; every one fails over a code-3 error that names the path and recommends
// a full replacement.
TEST_F(QitVerifyTest, DifferencesFailWithTheirErrors) {
  struct Row {
    const char* what;
    std::function<void()> change;
    const char* text;
  } rows[] = {
      {"missing", [this]() { fs::remove(host("/mnt1/usr/lib/x")); }, "'./usr/lib/x' is missing"},
      {"kind",
       [this]() {
         fs::remove(host("/mnt1/usr/lib/x"));
         fs::create_directories(host("/mnt1/usr/lib/x"));
       },
       "'./usr/lib/x' is a different type"},
      {"retargeted",
       [this]() {
         fs::remove(host("/mnt1/usr/lib/lnk"));
         fs::create_symlink("y_long_target", host("/mnt1/usr/lib/lnk"));
       },
       "'./usr/lib/lnk' symlink changed"},
      // A target that is a prefix of the recorded one matches over the bytes read, but not
      // in length.
      {"prefix target",
       [this]() {
         fs::remove(host("/mnt1/usr/lib/lnk"));
         fs::create_symlink("x_long", host("/mnt1/usr/lib/lnk"));
       },
       "'./usr/lib/lnk' symlink changed"},
      // A target that fills the 1024 bytes read is never taken for the recorded one.
      {"target past 1023 bytes",
       [this]() {
         fs::remove(host("/mnt1/usr/lib/longlnk"));
         fs::create_symlink(std::string(1010, 'a') + std::string(100, 'b'),
                            host("/mnt1/usr/lib/longlnk"));
       },
       "'./usr/lib/longlnk' symlink changed"},
      {"file added", [this]() { MakeFile("/mnt1/usr/bin/new", 3); },
       "'./usr/bin/new' has been added"},
      {"directory added", [this]() { MakeFile("/mnt1/newdir/f", 3); },
       "'./newdir/' has been added"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    ctx_ = {};
    SetUp();
    r.change();
    EXPECT_EQ(Verify(), 0);
    ASSERT_NE(ctx_.error, nullptr) << Ring();
    EXPECT_EQ(Code(ctx_.error), 3);
    EXPECT_EQ(Domain(), "ZupkitErrorDomain");
    EXPECT_NE(ErrorText().find(r.text), std::string::npos) << ErrorText();
    EXPECT_NE(ErrorText().find("WEXFullReplacementRecommened"), std::string::npos) << ErrorText();
    EXPECT_TRUE(Logged("did not verify and is not on the exception list.\n"));
    EXPECT_TRUE(Logged("Failed to verify pre.qit against root.\n"));
  }
}

TEST_F(QitVerifyTest, ChangedContentsFailWithTheQitError) {
  MakeFile("/mnt1/usr/lib/x", 5000, 9);
  EXPECT_EQ(Verify(), 0);
  ASSERT_NE(ctx_.error, nullptr);
  EXPECT_EQ(Domain(), "ZupkitQITErrorDomain");
  EXPECT_EQ(Code(ctx_.error), 1);
  EXPECT_NE(ErrorText().find("contents of '/mnt1/usr/lib/x' don't match qit ("), std::string::npos)
      << ErrorText();
  // The second reading went past the cache.
  EXPECT_TRUE(Logged("opened /mnt1/usr/lib/x with F_NOCACHE\n"));
}

// The walk reports every finding to its callback: an added directory and the file in it.
TEST_F(QitVerifyTest, WalkReportsAddedDirectoryAndItsFiles) {
  MakeFile("/mnt1/newdir/f", 3);
  std::vector<std::pair<int, std::string>> seen;
  auto record = [](int finding, const char* name, const void*, int32_t, QITQitRef, void* c) {
    auto* v = static_cast<std::vector<std::pair<int, std::string>>*>(c);
    v->push_back({finding, name != nullptr ? name : ""});
    return 1;
  };
  EXPECT_EQ(verify_uberqit("/mnt2/pre.qit", "/mnt1/", record, &seen), 0);
  auto has = [&](int f, const std::string& n) {
    for (auto& s : seen)
      if (s.first == f && s.second == n) return true;
    return false;
  };
  EXPECT_TRUE(has(SUVEL_VERIFY_START, ""));
  EXPECT_TRUE(has(SUVEL_VERIFY_OK, "./usr/lib/x"));
  EXPECT_TRUE(has(SUVEL_VERIFY_OK, "./usr/lib/lnk"));
  EXPECT_TRUE(has(SUVEL_VERIFY_ADDED, "./newdir/"));
  EXPECT_TRUE(has(SUVEL_VERIFY_ADDED, "./newdir/f"));
  EXPECT_TRUE(has(SUVEL_VERIFY_PRESENT, "."));
  EXPECT_TRUE(has(SUVEL_VERIFY_PRESENT, "./usr/lib/x"));
  // A callback that stops at the start ends the walk with success at once.
  seen.clear();
  auto stop = [](int, const char*, const void*, int32_t, QITQitRef, void* c) {
    static_cast<std::vector<std::pair<int, std::string>>*>(c)->push_back({0, ""});
    return 0;
  };
  EXPECT_EQ(verify_uberqit("/mnt2/pre.qit", "/mnt1/", stop, &seen), 0);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(QitVerifyTest, WrongOwnerIsRepaired) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ASSERT_EQ(lchown(host("/mnt1/usr/lib/x").c_str(), 1234, 5678), 0);
  ASSERT_EQ(lchown(host("/mnt1/usr/lib/lnk").c_str(), 1234, 0), 0);
  EXPECT_EQ(Verify(), 1) << ErrorText();
  struct stat st;
  ASSERT_EQ(lstat(host("/mnt1/usr/lib/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  ASSERT_EQ(lstat(host("/mnt1/usr/lib/lnk").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(Logged("Incorrect owner at path /mnt1/usr/lib/x\n"));
  EXPECT_TRUE(Logged("Incorrect group at path /mnt1/usr/lib/x\n"));
  EXPECT_TRUE(Logged("owner and group fixed on /mnt1/usr/lib/x\n"));
}

TEST_F(QitVerifyTest, IgnoreListPathsAreTolerated) {
  fs::remove(host("/mnt1/private/var/log/old"));
  MakeFile("/mnt1/private/var/log/new", 4);
  EXPECT_EQ(Verify(), 1) << ErrorText();
  EXPECT_TRUE(Logged("'/mnt1/private/var/log/old' is on the exception list\n"));
  EXPECT_TRUE(Logged("'/mnt1/private/var/log/new' is on the exception list\n"));
  // Without the entry on the list the same change fails.
  YkRelease(ctx_.ignore_list);
  ctx_.ignore_list = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
  EXPECT_EQ(Verify(), 0);
}

// Another volume mounted inside the root: its paths are tolerated and added to the ignore
// list, and the second pass does not enter it. The mount is a tmpfs in a private mount
// namespace of a child process.
TEST_F(QitVerifyTest, PathsOnAnotherVolumeAreToleratedAndIgnored) {
  const std::string mnt = host("/mnt1/vol");
  const std::string no_ns = host("/no-namespace");
  const bool ok = orv::testing::finishes_in_child(
      [&]() -> int {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", mnt.c_str(), "tmpfs", 0, "mode=0755") != 0) {
          std::ofstream(no_ns) << "no";
          return 0;
        }
        MakeFile("/mnt1/vol/other", 5);
        const int r = Verify();
        const bool listed = IgnoreListHas("/vol/inner");
        const bool logged = Logged("'/mnt1/vol/inner' is on different device than '/mnt1/'\n");
        const bool entered = Logged("/vol/other");
        umount(mnt.c_str());
        if (r != 1) fprintf(stderr, "verify: %s\n", ErrorText().c_str());
        return r == 1 && listed && logged && !entered ? 0 : 1;
      },
      std::chrono::seconds(120));
  if (fs::exists(no_ns)) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(ok);
}

TEST_F(QitVerifyTest, ForcedCrcFaultMatchesOnTheUncachedAttempt) {
  ctx_.crc_fault_path = YkStringCreateWithCString(nullptr, "/usr/lib/x", kYkStringEncodingUTF8);
  EXPECT_EQ(Verify(), 1) << ErrorText();
  EXPECT_TRUE(Logged("CRC matched on uncached attempt\n"));
  ASSERT_NE(ctx_.error, nullptr);
  EXPECT_EQ(Domain(), "ZupkitQITErrorDomain");
  EXPECT_NE(ErrorText().find("Simulated bad CRC for /mnt1/usr/lib/x"), std::string::npos)
      << ErrorText();
  // With the slot taken, the earlier error stays.
  YkRelease(ctx_.error);
  ctx_.error = _create_error_internal(kYkErrorDomainZupkit, 99, nullptr, nullptr, "earlier");
  EXPECT_EQ(Verify(), 1);
  EXPECT_EQ(Code(ctx_.error), 99);
}

TEST_F(QitVerifyTest, MissingQitFileFailsWithAccessError) {
  EXPECT_EQ(verify_preqit_with_path(&ctx_, "/mnt2/none.qit"), 0);
  ASSERT_NE(ctx_.error, nullptr);
  EXPECT_EQ(Domain(), orv::yk::utf8(kYkErrorDomainPOSIX));
  EXPECT_NE(ErrorText().find("access(/mnt2/none.qit) -> "), std::string::npos) << ErrorText();
  EXPECT_TRUE(Logged("Could not open qit /mnt2/none.qit\n"));
}

TEST_F(QitVerifyTest, PathOnDeviceLooksAtTheNearestExistingAncestor) {
  struct stat st;
  ASSERT_EQ(lstat(host("/mnt1").c_str(), &st), 0);
  struct Row {
    const char* path;
    dev_t dev;
    bool want;
  } rows[] = {
      {"/mnt1/usr/lib/x", st.st_dev, true},
      {"/mnt1/usr/lib/none/deeper", st.st_dev, true},
      {"/mnt1/usr/lib/x", st.st_dev + 1, false},
      {"relative/none", st.st_dev, false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_path_on_device(r.path, r.dev), r.want) << r.path;
  EXPECT_FALSE(is_path_on_device(std::string(1100, 'a').insert(0, "/").c_str(), st.st_dev));
}

TEST_F(QitVerifyTest, ReplacementPackageIsOneWithoutBaseUpdate) {
  EXPECT_FALSE(is_replacement_package(&ctx_));
  EXPECT_TRUE(Logged("package info plist is null\n"));
  auto d = orv::yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                    &kYkTypeDictionaryValueCallBacks));
  ctx_.package_info = d.get();
  EXPECT_TRUE(is_replacement_package(&ctx_));
  YkDictionarySetValue(d.get(), orv::yk::str("BaseUpdate").get(), kYkBooleanTrue);
  EXPECT_FALSE(is_replacement_package(&ctx_));
  ctx_.package_info = nullptr;
}

// The post-update Qit file of a package made by the fixture, against a volume that holds
// the new tree.
TEST_F(QitVerifyTest, PostQitOfAFixturePackage) {
  const std::string trees = root_ + "/trees";
  MakeFile("/trees/old/usr/lib/x", 100, 1);
  MakeFile("/trees/new/usr/lib/x", 120, 2);
  MakeFile("/trees/new/usr/lib/added", 7, 3);
  fs::remove_all(host("/mnt1"));
  const std::string source = Package(trees + "/old", trees + "/new");
  snprintf(ctx_.package_path, sizeof ctx_.package_path, "%s", source.c_str());
  Context();
  // The old tree fails against post.qit; with the new files in place it passes.
  EXPECT_EQ(verify_postqit(&ctx_), 0);
  EXPECT_TRUE(Logged("Failed to verify post.qit against root.\n"));
  fs::copy(host("/trees/new/usr"), host("/mnt1/usr"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  YkRelease(ctx_.error);
  ctx_.error = nullptr;
  EXPECT_EQ(verify_postqit(&ctx_), 1) << ErrorText() << Ring();
  EXPECT_TRUE(Logged("Verifying with the post.qit\n"));
}

// A package whose new tree is in place on the volume, for the checks below.
class PostQitInPlaceTest : public QitVerifyTest {
 protected:
  void SetUp() override {
    QitVerifyTest::SetUp();
    MakeFile("/trees/old/usr/lib/x", 100, 1);
    MakeFile("/trees/new/usr/lib/x", 120, 2);
    MakeFile("/trees/new/usr/lib/tool", 30, 4);
    ASSERT_EQ(chmod(host("/trees/new/usr/lib/tool").c_str(), 0755), 0);
    fs::remove_all(host("/mnt1"));
    const std::string source = Package(root_ + "/trees/old", root_ + "/trees/new");
    snprintf(ctx_.package_path, sizeof ctx_.package_path, "%s", source.c_str());
    fs::copy(host("/trees/new/usr"), host("/mnt1/usr"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    Context();
  }
};

// The root's device number kept in the context may be an earlier mount's: the volume is
// mounted again between the rows. A difference on the root's own volume must still fail.
TEST_F(PostQitInPlaceTest, DifferenceFailsWhatEverDeviceNumberTheContextKept) {
  ASSERT_EQ(verify_postqit(&ctx_), 1) << ErrorText() << Ring();
  MakeFile("/mnt1/usr/lib/x", 120, 9);
  struct stat st;
  ASSERT_EQ(stat(host("/mnt1").c_str(), &st), 0);
  for (const int32_t kept :
       {static_cast<int32_t>(st.st_dev), static_cast<int32_t>(st.st_dev + 1), int32_t{0}}) {
    SCOPED_TRACE(kept);
    ctx_.rootA_dev = kept;
    EXPECT_EQ(verify_postqit(&ctx_), 0);
    EXPECT_NE(ErrorText().find("don't match qit"), std::string::npos) << ErrorText();
    EXPECT_EQ(ctx_.rootA_dev, static_cast<int32_t>(st.st_dev));
    YkRelease(ctx_.error);
    ctx_.error = nullptr;
  }
}

// Modes, owners and groups against post.qit: each difference fails with its text, unless
// the path is on the exception list.
TEST_F(PostQitInPlaceTest, MetadataCheckFindsModesAndOwners) {
  struct Row {
    const char* what;
    std::function<void(const std::string&)> change;
    const char* text;  // nullptr: the check passes
  };
  const std::vector<Row> rows = {
      {"as laid out", [](const std::string&) {}, nullptr},
      {"mode", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); },
       "has mode 0600 instead of 0755"},
      {"set-uid bit", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 04755), 0); },
       "has mode 4755 instead of 0755"},
      {"owner", [](const std::string& p) { ASSERT_EQ(lchown(p.c_str(), 501, -1), 0); },
       "is owned by 501:0 instead of 0:0"},
      {"group", [](const std::string& p) { ASSERT_EQ(lchown(p.c_str(), -1, 20), 0); },
       "is owned by 0:20 instead of 0:0"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "owners need root";
  const std::string tool = host("/mnt1/usr/lib/tool");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    ASSERT_EQ(lchown(tool.c_str(), 0, 0), 0);
    row.change(tool);
    EXPECT_EQ(verify_postqit_metadata(&ctx_), row.text == nullptr ? 1 : 0) << ErrorText();
    if (row.text != nullptr) {
      EXPECT_NE(ErrorText().find(row.text), std::string::npos) << ErrorText();
      EXPECT_TRUE(Logged("did not verify and is not on the exception list"));
      // On the exception list the same difference is tolerated.
      YkArrayAppendValue(ctx_.ignore_list, orv::yk::str("/usr/lib/tool").get());
      YkRelease(ctx_.error);
      ctx_.error = nullptr;
      EXPECT_EQ(verify_postqit_metadata(&ctx_), 1) << ErrorText();
      YkArrayRemoveValueAtIndex(ctx_.ignore_list, YkArrayGetCount(ctx_.ignore_list) - 1);
    } else {
      EXPECT_EQ(ErrorText(), "");
    }
  }
}

}  // namespace
