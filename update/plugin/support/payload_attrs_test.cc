/*
 * Checks the attribute record and its comparison with a volume, on files in a temporary device
 * root. The fixture lays out two files below /mnt1 and puts two user attributes on the first only.
 * One test writes a record, reads it back and feeds the reader damaged lines; the other compares
 * hand-made records with the two files through Compare, which gathers the report texts. Names on
 * disk carry the prefix "user.", names in the record do not.
 */
#include "update/plugin/support/payload_attrs.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

orv_patch::AttributeDigest Sha(const std::string& v) {
  orv_patch::AttributeDigest d{};
  SHA1(reinterpret_cast<const uint8_t*>(v.data()), v.size(), d.data());
  return d;
}

class PayloadAttrsTest : public orv::testing::TempRootTest {
 protected:
  PayloadAttrsTest() : TempRootTest("payattrs") {}
  void SetUp() override {
    TempRootTest::SetUp();
    fs::create_directories(host("/mnt1/usr/bin"));
    fs::create_directories(host("/mnt2"));
    std::ofstream(host("/mnt1/usr/bin/a")) << "a";
    std::ofstream(host("/mnt1/usr/bin/b")) << "b";
    if (setxattr(host("/mnt1/usr/bin/a").c_str(), "user.one", "1", 1, 0) != 0)
      GTEST_SKIP() << "no user attributes on this file system";
    setxattr(host("/mnt1/usr/bin/a").c_str(), "user.two", "22", 2, 0);
  }
  // Gathers each report text; returning true from the callback keeps the comparison going to the
  // end. The default skipped path is empty and equals no path in these records.
  std::vector<std::string> Compare(const orv_patch::EntryAttributes& attrs,
                                   const std::string& skipped = "") {
    std::vector<std::string> found;
    suvel::ComparePayloadAttributes(
        "/mnt1/", attrs, [&](const std::string& rel) { return rel == skipped; },
        [&](const std::string&, const std::string& text) {
          found.push_back(text);
          return true;
        });
    return found;
  }
};

TEST_F(PayloadAttrsTest, RecordRoundTripsAndMalformedLinesAreRefused) {
  const orv_patch::EntryAttributes attrs = {
      {"usr/bin/a", {{"one", Sha("1")}, {"two", Sha("22")}}},
      {"odd name\nwith a line", {{"x y", Sha("")}}},
  };
  ASSERT_TRUE(suvel::WritePayloadAttributes(attrs, "/mnt2/rec"));
  orv_patch::EntryAttributes back;
  EXPECT_EQ(suvel::ReadPayloadAttributes("/mnt2/rec", &back), 1);
  EXPECT_EQ(back, attrs);
  EXPECT_EQ(suvel::ReadPayloadAttributes("/mnt2/none", &back), 0);
  // One defect each: a path that is not hexadecimal, no digest, a digest of two bytes, and a last
  // line without its newline. back must come out empty each time.
  for (const char* bad : {"zz 6f6e65 00\n", "75 6f6e65\n", "75 6f6e65 0011\n",
                          "75 6f6e65 0000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(bad);
    std::ofstream(host("/mnt2/bad"), std::ios::trunc) << bad;
    EXPECT_EQ(suvel::ReadPayloadAttributes("/mnt2/bad", &back), -1);
    EXPECT_TRUE(back.empty());
  }
}

TEST_F(PayloadAttrsTest, MissingAndDifferingAttributesAreFound) {
  struct Row {
    const char* what;
    orv_patch::EntryAttributes attrs;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"all there", {{"usr/bin/a", {{"one", Sha("1")}, {"two", Sha("22")}}}}, {}},
      {"missing",
       {{"usr/bin/b", {{"one", Sha("1")}}}},
       {"'/mnt1/usr/bin/b' lacks the extended attribute one"}},
      {"other value",
       {{"usr/bin/a", {{"two", Sha("2")}}}},
       {"'/mnt1/usr/bin/a' has another value of the extended attribute two"}},
      // An entry that is not there is the first check's finding.
      {"not on the volume", {{"usr/bin/gone", {{"one", Sha("1")}}}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Compare(row.attrs), row.want);
  }
  // The same record as in the "missing" row, which does report; the skipped path must silence it.
  EXPECT_TRUE(Compare({{"usr/bin/b", {{"one", Sha("1")}}}}, "usr/bin/b").empty());
}

}  // namespace
