/*
 * Builds a small update package on disk, usually damages it, and checks what
 * verify_package_signature and verify_package_contents return, log and leave in the error slot.
 * Build has to run first in a package test: it makes the trees and the package, sets source_ and
 * points ctx_ at the result, and Src and Flip then work from source_. The table tests tear the
 * fixture down and set it up again for each row, so one row's damage cannot reach the next. The
 * file loader's test needs no package and works on a plain file.
 */
#include "update/plugin/support/package_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "update/plugin/support/testing/verify_fixture.h"

namespace {

namespace fs = std::filesystem;
using suvel::testing::VerifyTest;

class PackageTest : public VerifyTest {
 protected:
  // An update from an old tree to a new one through the fixture; the context's source
  // directory is the package's.
  void Build(const std::string& extra = "") {
    // The sizes matter to the tests below: the new tree's files add up to 70000 + 3000 + 0 + 5 =
    // 73005 bytes, the figure the progress checks use, and the file of 0 bytes gives the payload
    // an entry without content.
    MakeFile("/trees/old/usr/lib/x", 100, 1);
    MakeFile("/trees/new/usr/lib/x", 70000, 2);
    MakeFile("/trees/new/usr/lib/y", 3000, 3);
    MakeFile("/trees/new/usr/lib/empty", 0);
    MakeFile("/trees/new/usr/share/z", 5, 4);
    // MakeFile takes paths inside the test root, while Package is given host paths, hence root_ in
    // front. The extra text goes to the package builder and changes the package it makes.
    source_ = Package(root_ + "/trees/old", root_ + "/trees/new", extra);
    Context();
    snprintf(ctx_.package_path, sizeof ctx_.package_path, "%s", source_.c_str());
    // The format puts no slash between the two parts, so source_ must end in one.
    snprintf(ctx_.payload_path, sizeof ctx_.payload_path, "%spayloadv2/", source_.c_str());
  }
  std::string Src(const std::string& rel) const { return host(source_ + rel); }
  // Inverts the lowest bit of one byte in place. A negative position counts from the end, so -1 is
  // the last byte.
  void Flip(const std::string& rel, long at) {
    std::fstream f(Src(rel), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at, at < 0 ? std::ios::end : std::ios::beg);
    // The absolute position is kept because reading the byte moves the file position past it;
    // without seeking back, the changed byte would land on its neighbour.
    const long pos = static_cast<long>(f.tellg());
    char c;
    f.get(c);
    f.seekp(pos);
    f.put(static_cast<char>(c ^ 1));
  }
  std::string source_;
};

TEST_F(PackageTest, FixturePackageVerifies) {
  Build();
  EXPECT_EQ(verify_package_signature(&ctx_), 1) << Ring();
  EXPECT_TRUE(Logged("Verifying the package signature\n"));
  EXPECT_EQ(verify_package_contents(&ctx_), 1) << ErrorText();
  EXPECT_EQ(ctx_.error, nullptr);
  EXPECT_TRUE(Logged("Verifying the package contents\n"));
  // Progress counts file bytes, so the empty entry adds nothing to the sum.
  EXPECT_EQ(ctx_.phases[1].done, 70000 + 3000 + 5);
}

// Every signature problem gives 0 and leaves the error slot alone.
TEST_F(PackageTest, BadSignaturesNeverVerify) {
  const std::string cert = "/System/Library/Tethra/CorvelRuveriraDirivi.pem";
  struct Row {
    const char* what;
    const char* extra;
    std::function<void()> change;
    const char* line;
  } rows[] = {
      {"another key", "--other-key", [] {}, "Could not verify signature\n"},
      {"one bit of payload.qit", "", [this] { Flip("payload.qit", -1); },
       "Could not verify signature\n"},
      {"empty signature", "",
       [this] { std::ofstream(Src("payload.qit.signature"), std::ios::trunc); },
       "Could not verify signature\n"},
      // Refused before anything is allocated for it.
      {"8 KiB signature", "", [this] { fs::resize_file(Src("payload.qit.signature"), 8192); },
       "payload.qit.signature is 8192 bytes, more than 2048\n"},
      {"signature beyond what is allocated for one", "",
       [this] { fs::resize_file(Src("payload.qit.signature"), 8192); },
       "Could not allocate signature\n"},
      {"certificate missing", "", [&] { fs::remove(host(cert)); },
       "Could not load file /System/Library/Tethra/CorvelRuveriraDirivi.pem into ykdata\n"},
      {"certificate not PEM", "", [&] { std::ofstream(host(cert)) << "not a certificate\n"; },
       "Could not load certificate\n"},
      {"certificate over 1 MiB", "",
       [&] { fs::resize_file(host(cert), SUVEL_MAX_CERTIFICATE_BYTES + 1); },
       "file too large or not a regular file (limit 1048576 bytes). file: "
       "/System/Library/Tethra/CorvelRuveriraDirivi.pem\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The test framework has already run SetUp once, so each round first takes that state down.
    // The context is zeroed in between so that no flag, path or error of the row before is left in
    // it.
    TearDown();
    ctx_ = {};
    SetUp();
    Build(r.extra);
    r.change();
    // Building the package may log too; with the ring emptied here, the expected line can only
    // come from the call under test.
    tolvar::ResetLogRingForTest();
    EXPECT_EQ(verify_package_signature(&ctx_), 0);
    EXPECT_TRUE(Logged(r.line)) << Ring();
    EXPECT_EQ(ctx_.error, nullptr);
  }
}

TEST_F(PackageTest, ChangedPayloadFilesAreAllLoggedAndTheFirstKept) {
  Build();
  // The size stays at the 70000 bytes Build gave the file, so only the digest can show the change.
  MakeFile(source_ + "payloadv2/usr/lib/x", 70000, 9);
  EXPECT_EQ(verify_package_contents(&ctx_), 0);
  EXPECT_NE(ErrorText().find("SHA-1 mismatch for " + source_ + "payloadv2/usr/lib/x: "),
            std::string::npos)
      << ErrorText();
  EXPECT_EQ(YkErrorGetCode(ctx_.error), SUVEL_PACKAGE_ERROR_CODE);
  EXPECT_TRUE(Logged("SHA-1 mismatch for " + source_ +
                     "payloadv2/usr/lib/x persists on the uncached reading\n"));

  // The first file is still changed at this point, so the second run meets two mismatches.
  MakeFile(source_ + "payloadv2/usr/share/z", 5, 9);
  tolvar::ResetLogRingForTest();
  EXPECT_EQ(verify_package_contents(&ctx_), 0);
  // Both are logged; the slot holds the first in enumeration order.
  EXPECT_TRUE(Logged("SHA-1 mismatch for " + source_ + "payloadv2/usr/lib/x: ")) << Ring();
  EXPECT_TRUE(Logged("SHA-1 mismatch for " + source_ + "payloadv2/usr/share/z: ")) << Ring();
  EXPECT_NE(ErrorText().find("payloadv2/usr/lib/x"), std::string::npos) << ErrorText();
  EXPECT_EQ(ErrorText().find("payloadv2/usr/share/z"), std::string::npos) << ErrorText();
  // The recorded digest is shown as 40 hex digits after "should be".
  EXPECT_NE(ErrorText().find(" should be "), std::string::npos);
}

TEST_F(PackageTest, ShortOpaqueDataIsRefused) {
  // 19 bytes is one short of a SHA-1 digest, the nearest length that has to be refused.
  Build("--opaque-bytes ./payloadv2/usr/lib/y=19");
  EXPECT_EQ(verify_package_contents(&ctx_), 0);
  EXPECT_NE(
      ErrorText().find("The filesystem object for ./payloadv2/usr/lib/y has invalid opaque data"),
      std::string::npos)
      << ErrorText();
  EXPECT_EQ(YkErrorGetCode(ctx_.error), SUVEL_PACKAGE_ERROR_CODE);
}

// An entry of size 0 lists an empty file: one that is gone or has grown is refused.
TEST_F(PackageTest, EmptyEntriesMustStayEmpty) {
  Build();
  fs::remove(Src("payloadv2/usr/lib/empty"));
  EXPECT_EQ(verify_package_contents(&ctx_), 0);
  EXPECT_NE(ErrorText().find("payloadv2/usr/lib/empty could not be digested"), std::string::npos)
      << ErrorText();
  write(source_ + "payloadv2/usr/lib/empty", "usr/lib\n");
  EXPECT_EQ(verify_package_contents(&ctx_), 0);
  // The slot must now name this mismatch and not the missing file of the call before.
  EXPECT_NE(ErrorText().find("SHA-1 mismatch for " + source_ + "payloadv2/usr/lib/empty"),
            std::string::npos)
      << ErrorText();
  EXPECT_EQ(YkErrorGetCode(ctx_.error), SUVEL_PACKAGE_ERROR_CODE);
  // Emptying the file again must bring back a result of 1, so the failures before it leave nothing
  // behind that decides a later check.
  write(source_ + "payloadv2/usr/lib/empty", "");
  EXPECT_EQ(verify_package_contents(&ctx_), 1) << ErrorText();
}

// Whatever lies below the assets directory without being listed (a file, a directory, a
// link, also beside listed ones) is refused, each logged, the first in the error slot.
TEST_F(PackageTest, UnlistedAssetsAreRefused) {
  struct Row {
    const char* what;
    std::function<void()> change;
    const char* named;
  };
  const Row rows[] = {
      {"a file", [this] { write(source_ + "payloadv2/removed.txt", "usr\n"); },
       "payloadv2/removed.txt"},
      {"an empty file", [this] { write(source_ + "payloadv2/links.txt", ""); },
       "payloadv2/links.txt"},
      {"a file in a new directory",
       [this] {
         // The expected text is only the start of this path, so it is found whether the message
         // names the new directory or the file inside it.
         fs::create_directories(Src("payloadv2/patches/usr/lib"));
         write(source_ + "payloadv2/patches/usr/lib/x", "BXDIFF50");
       },
       "payloadv2/patches"},
      {"a file in a listed directory",
       [this] { write(source_ + "payloadv2/usr/lib/planted", "x"); }, "payloadv2/usr/lib/planted"},
      {"a link to a listed file",
       [this] { fs::create_symlink("usr/lib/x", Src("payloadv2/payload")); }, "payloadv2/payload"},
      {"a directory where a file is listed",
       [this] {
         // The name stays listed; what no longer fits is the type, a directory in place of a file
         // of 5 bytes.
         fs::remove(Src("payloadv2/usr/share/z"));
         fs::create_directories(Src("payloadv2/usr/share/z"));
       },
       "payloadv2/usr/share/z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    ctx_ = {};
    SetUp();
    Build();
    row.change();
    EXPECT_EQ(verify_package_contents(&ctx_), 0);
    EXPECT_NE(ErrorText().find(row.named), std::string::npos) << ErrorText();
    EXPECT_EQ(YkErrorGetCode(ctx_.error), SUVEL_PACKAGE_ERROR_CODE);
  }
}

// An entry named through ".." would be read outside the package: a copy of the payload
// one level up matches its digests, and is still never read.
TEST_F(PackageTest, DotDotNamesAreRefused) {
  Build("--rename ./payloadv2=..");
  // The renamed entries now point one level above the source directory. Putting matching files
  // there means that a digest mismatch or a missing file cannot be the cause of the failure, which
  // leaves the name itself.
  fs::copy(Src("payloadv2"), Src("../"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  EXPECT_EQ(verify_package_contents(&ctx_), 0);
  EXPECT_NE(ErrorText().find("names a path outside the package"), std::string::npos) << ErrorText();
  // No progress means that no payload byte was counted as read.
  EXPECT_EQ(ctx_.phases[1].done, 0);
}

TEST_F(PackageTest, CalculatingModeOnlyAddsTheSize) {
  Build();
  // A real check would fail on this missing file, so the result of 1 below shows that calculating
  // mode does not look at the payload files.
  fs::remove(Src("payloadv2/usr/lib/x"));
  ctx_.flags |= SUVEL_FLAG_CALCULATING;
  EXPECT_EQ(verify_package_contents(&ctx_), 1);
  EXPECT_TRUE(Logged("(Calculating) Verifying the package contents\n"));
  // The size added is approximate, so the test asks only for at least the 73005 bytes of the
  // files.
  EXPECT_GE(ctx_.phases[1].total, 73005);
  EXPECT_EQ(ctx_.phases[1].done, 0);
}

TEST_F(PackageTest, MissingPayloadQitStoresAnError) {
  Build();
  fs::remove(Src("payload.qit"));
  EXPECT_EQ(verify_package_contents(&ctx_), 0);
  EXPECT_NE(ErrorText().find("Could not open " + source_ + "payload.qit"), std::string::npos);
  EXPECT_EQ(verify_package_signature(&ctx_), 0);
}

TEST_F(PackageTest, DataWithContentsOfFile) {
  write("/blob", "abc");
  YkDataRef d = nullptr;
  EXPECT_EQ(_createYkDataWithContentsOfFile(orv::yk::str("/blob").get(), &d), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(YkDataGetLength(d), 3);
  // The caller owns the returned object and releases it. The pointer keeps its old value
  // afterwards, so the null check after the failing call shows that the loader itself resets the
  // output.
  YkRelease(d);
  EXPECT_EQ(_createYkDataWithContentsOfFile(orv::yk::str("/none").get(), &d), -1);
  EXPECT_EQ(d, nullptr);
  EXPECT_TRUE(Logged("open failed: No such file or directory. file: /none\n")) << Ring();
  EXPECT_TRUE(Logged("failed to load /none: -1\n"));
}

}  // namespace
