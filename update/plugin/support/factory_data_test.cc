// The factory-data migration in a device directory with the Kwelm stand-in: the cases of
// support, ticket, trust object, sealing, a missing directory, a failed copy and a run cut
// between the two renames.
#include "update/plugin/support/factory_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/plist/yk_ref.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/testing/suvel_device.h"

namespace {

namespace fs = std::filesystem;
using orv::yk::adopt;

const char kDir[] = "/mnt1/System/Library/Caches/com.tavix.factorydata";
const char kScratch[] = "/mnt1/var/update/";

std::string Plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" + body + "</plist>";
}

std::string Store(const char* ecid) {
  return Plist(std::string("<dict><key>Format</key><string>KWS1</string><key>ECID</key><integer>") +
               ecid + "</integer><key>Records</key><dict/></dict>");
}

class FactoryDataTest : public suvel::testing::SuvelDeviceTest {
 protected:
  static void SetUpTestSuite() {
    // A boot ticket whose "rfta" object carries a "DGST".
    std::string cmd = std::string("/usr/bin/python3 -c \"import sys; sys.path.insert(0, '") +
                      ORVANE_SOURCE_DIR_PATH +
                      "/tests/support/vessa'); from vessa_builder import *; "
                      "b = manifest_body([prop('ECID', integer(4660))], [prop('rfta', "
                      "set_(prop('DGST', octets(bytes(range(48))))))]); "
                      "sys.stdout.buffer.write(manifest(b, b'sig', []))\"";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) ticket_.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
  }
  void SetUp() override {
    SuvelDeviceTest::SetUp();
    write("/capabilities.plist",
          Plist("<dict><key>UniqueChipID</key><integer>4660</integer></dict>"));
    write("/kwelm.plist", Plist("<dict><key>SealingMap</key><dict><key>4660</key><array>"
                                "<string>cal</string></array></dict></dict>"));
    fs::create_directories(host(std::string(kScratch) + "temporary_kwelm_data_store/sub"));
    write(std::string(kScratch) + "temporary_kwelm_data_store/kwelm-store.plist", Store("4660"));
    write(std::string(kScratch) + "temporary_kwelm_data_store/sub/record", "new-record");
    write(std::string(kScratch) + "trustobject", "trust-bytes");
    fs::create_directories(host(kDir));
    write(std::string(kDir) + "/old-file", "old");
  }
  // Runs the migration in a child; the error's code and description, or 0 and "".
  void Migrate(bool with_ticket, int* code, std::string* text) {
    const std::string ticket = with_ticket ? ticket_ : "";
    std::string result_file = host("/result");
    ASSERT_TRUE(InChild([&] {
      suvel_update_context ctx{};
      snprintf(ctx.scratch_path, sizeof ctx.scratch_path, "%s", kScratch);
      auto t = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(ticket.data()),
                                  static_cast<YkIndex>(ticket.size())));
      YkErrorRef e = migrate_kwelm_data(&ctx, "/mnt1", ticket.empty() ? nullptr : t.get());
      std::ofstream out(result_file);
      if (e == nullptr) {
        out << "0\n";
      } else {
        auto d = adopt(YkErrorCopyDescription(e));
        auto chain = adopt(copy_underlying_error_description(e));
        out << YkErrorGetCode(e) << "\n"
            << orv::yk::utf8(d.get()) << "\n"
            << orv::yk::utf8(chain.get());
        YkRelease(e);
      }
      return 0;
    }));
    std::ifstream in(result_file);
    in >> *code;
    std::getline(in, *text);
    text->assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string Read(const std::string& device_path) {
    std::ifstream in(host(device_path));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool OldKept() { return Read(std::string(kDir) + "/old-file") == "old"; }
  bool Replaced() {
    return !fs::exists(host(std::string(kDir) + "/old-file")) &&
           Read(std::string(kDir) + "/sub/record") == "new-record" &&
           Read(std::string(kDir) + "/kwelm-store.plist").find("<key>trustobject</key>") !=
               std::string::npos;
  }
  static std::string ticket_;
};
std::string FactoryDataTest::ticket_;

TEST_F(FactoryDataTest, ReplacesTheDirectoryAndStoresTheTrustObject) {
  int code = -1;
  std::string text;
  Migrate(true, &code, &text);
  EXPECT_EQ(code, 0) << text;
  EXPECT_TRUE(Replaced());
  EXPECT_FALSE(fs::exists(host(std::string(kDir) + ".suvel-old")));
  EXPECT_FALSE(fs::exists(host(std::string(kDir) + ".suvel-new")));
  // The prepared store itself is left as it was.
  EXPECT_EQ(Read(std::string(kScratch) + "temporary_kwelm_data_store/kwelm-store.plist"),
            Store("4660"));
}

TEST_F(FactoryDataTest, NoFactoryDataDirectoryIsCreated) {
  fs::remove_all(host("/mnt1/System"));
  int code = -1;
  std::string text;
  Migrate(true, &code, &text);
  EXPECT_EQ(code, 0) << text;
  EXPECT_TRUE(Replaced());
}

TEST_F(FactoryDataTest, FailuresKeepTheOldDirectory) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool ticket;
    const char* text;
  } cases[] = {
      {"no sealing-map entries", [&] { fs::remove(host("/kwelm.plist")); }, false, nullptr},
      {"no ticket", [] {}, false, "No Sigpass provided"},
      {"trust object missing", [&] { fs::remove(host(std::string(kScratch) + "trustobject")); },
       true, "Failed to load trust object from /mnt1/var/update/trustobject"},
      {"copy fails", [] { suvel::FailFactoryDataCopyForTest(true); }, true,
       "Failed to copyfile(3) from path /mnt1/var/update/temporary_kwelm_data_store to "
       "/mnt1/System/Library/Caches/com.tavix.factorydata: Input/output error"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    int code = -1;
    std::string text;
    Migrate(c.ticket, &code, &text);
    suvel::FailFactoryDataCopyForTest(false);
    EXPECT_EQ(code, c.text ? 13 : 0) << c.what;
    if (c.text) {
      EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    }
    EXPECT_TRUE(OldKept()) << c.what;
    EXPECT_FALSE(fs::exists(host(std::string(kDir) + ".suvel-new"))) << c.what;
    TearDown();
  }
}

TEST_F(FactoryDataTest, SealingRefusedIsCode13OverTheLibrarysError) {
  write(std::string(kScratch) + "temporary_kwelm_data_store/kwelm-store.plist", Store("99"));
  int code = -1;
  std::string text;
  Migrate(true, &code, &text);
  EXPECT_EQ(code, 13);
  EXPECT_NE(text.find("Kwelm data in system partition did not verify"), std::string::npos) << text;
  EXPECT_NE(text.find("sealed to device 99, not 4660"), std::string::npos) << text;
}

TEST_F(FactoryDataTest, ACutBetweenTheRenamesIsMendedByTheNextRun) {
  // The state a cut after the first rename leaves: the old directory aside, none in place.
  fs::rename(host(kDir), host(std::string(kDir) + ".suvel-old"));
  fs::remove(host(std::string(kScratch) + "trustobject"));
  int code = -1;
  std::string text;
  Migrate(true, &code, &text);  // fails before touching anything: the old data comes back
  EXPECT_EQ(code, 13);
  write(std::string(kScratch) + "trustobject", "trust-bytes");
  Migrate(true, &code, &text);
  EXPECT_EQ(code, 0) << text;
  EXPECT_TRUE(Replaced());
  EXPECT_FALSE(fs::exists(host(std::string(kDir) + ".suvel-old")));
}

}  // namespace
