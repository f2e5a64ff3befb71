#include "restore/daemon/boot/ticket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/testing/in_child.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"

namespace fs = std::filesystem;
using orv::yk::adopt;

namespace {

constexpr uint32_t C(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}

std::string Base64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> Sha384(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> d(48);
  SHA384(b.data(), b.size(), d.data());
  return d;
}

std::vector<uint8_t> Sha1(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> d(20);
  SHA1(b.data(), b.size(), d.data());
  return d;
}

// One property of the chosen node: a data value, or the presence-only "vessa-supported".
struct Prop {
  std::string key;
  std::vector<uint8_t> data;
};

// The manifest from the signed-image fixture builder is the current-form ticket.
class TicketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ticket-fixtures-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fixtures_ = tmpl;
    std::string cmd = std::string("/usr/bin/python3 " ORVANE_SOURCE_DIR_PATH
                                  "/tests/support/vessa/vessa_builder.py ") +
                      fixtures_;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream f(fixtures_ + "/manifest.der", std::ios::binary);
    manifest_ = std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    ASSERT_FALSE(manifest_.empty());
  }
  static void TearDownTestSuite() { fs::remove_all(fixtures_); }

  void SetUp() override {
    tolvar_set_syslog_flush_msgs(false);
    char tmpl[] = "/tmp/tolvar-ticket-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // registry.plist with a device tree, and (when chosen) its chosen node.
  void Registry(const std::vector<Prop>& props, bool chosen = true) {
    std::string p;
    for (const auto& pr : props) {
      p += "<key>" + pr.key + "</key><data>" + Base64(pr.data) + "</data>";
    }
    std::string node = chosen ? "<dict><key>class</key><string>RgDTEntry</string><key>name</key>"
                                "<string>chosen</string><key>properties</key><dict>" +
                                    p + "</dict></dict>"
                              : "";
    std::ofstream(root_ / "registry.plist")
        << "<plist version=\"1.0\"><dict><key>entries</key><array><dict><key>class</key>"
           "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
           "<key>children</key><array>"
        << node << "</array></dict></array></dict></plist>";
  }

  // Runs fn in a child with ORVANE_ROOT set and a fresh ticket state.
  bool InChild(const std::function<int()>& fn) {
    return orv::testing::finishes_in_child(
        [&] {
          setenv("ORVANE_ROOT", root_.c_str(), 1);
          tolvar::ResetTicketForTest();
          return fn();
        },
        std::chrono::seconds(60));
  }

  static YkDataRef CopyTicket(void* context) {
    auto* b = static_cast<std::vector<uint8_t>*>(context);
    return YkDataCreate(kYkAllocatorDefault, b->data(), static_cast<YkIndex>(b->size()));
  }

  static std::string fixtures_;
  static std::vector<uint8_t> manifest_;
  fs::path root_;
};
std::string TicketTest::fixtures_;
std::vector<uint8_t> TicketTest::manifest_;

#define CHECK(c)                                 \
  do {                                           \
    if (!(c)) {                                  \
      fprintf(stderr, "check failed: %s\n", #c); \
      return __LINE__;                           \
    }                                            \
  } while (0)

TEST_F(TicketTest, CurrentFormIsAcceptedOnceWrittenAndQueried) {
  Registry({{"vessa-supported", {}},
            {"crypto-hash-method", Bytes("sha2-384")},
            {"boot-manifest-hash", Sha384(manifest_)}});
  fs::create_directories(root_ / "mnt/System/Library/Caches");
  EXPECT_TRUE(InChild([&] {
    std::vector<uint8_t> ticket = manifest_;
    YkErrorRef error = nullptr;
    CHECK(tolvar_ticket_update(nullptr, CopyTicket, &ticket, &error));
    CHECK(error == nullptr);
    CHECK(!tolvar_ticket_is_Ordl());
    // A second update is refused and keeps the first ticket.
    std::vector<uint8_t> other = Bytes("other");
    CHECK(!tolvar_ticket_update(nullptr, CopyTicket, &other, &error));
    CHECK(error != nullptr && YkErrorGetCode(error) == 7);
    YkRelease(error);
    auto copy = adopt(tolvar_ticket_copy());
    CHECK(copy && YkDataGetLength(copy.get()) == static_cast<YkIndex>(manifest_.size()));

    CHECK(tolvar_ticket_has_boolean_entitlement(C("PROD")));
    CHECK(!tolvar_ticket_has_boolean_entitlement(C("CHIP")));  // an INTEGER
    CHECK(!tolvar_ticket_has_boolean_entitlement(C("NONE")));
    auto digest = adopt(tolvar_ticket_copy_data_object_property(C("SYSB"), C("DGST")));
    CHECK(digest && YkDataGetLength(digest.get()) == 48 &&
          YkDataGetBytePtr(digest.get())[0] == 0x11);
    CHECK(!adopt(tolvar_ticket_copy_data_object_property(C("SYSB"), C("EPRO"))));

    CHECK(tolvar_ticket_write("/mnt", &error));
    YkDataRef ordl = nullptr;
    CHECK(tolvar_ticket_create_Ordl(&ordl, &error) && ordl == nullptr);
    return 0;
  }));
  // The installed file is byte-equal to the ticket.
  std::ofstream(root_ / "expected.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(manifest_.data()), manifest_.size());
  std::string cmd = "cmp " + (root_ / "expected.der").string() + " " +
                    (root_ / "mnt/System/Library/Caches/sigpass.der").string();
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(TicketTest, RefusalTable) {
  struct Case {
    const char* name;
    std::vector<Prop> props;
    bool chosen;
    int source;  // 0 the manifest, 1 no ticket, 2 a string instead of data
    long code;
  };
  const std::vector<uint8_t> good = Sha384(manifest_);
  std::vector<uint8_t> wrong = good;
  wrong[5] ^= 1;
  const Case cases[] = {
      {"20-byte digest for sha2-384",
       {{"vessa-supported", {}},
        {"crypto-hash-method", Bytes("sha2-384")},
        {"boot-manifest-hash", Sha1(manifest_)}},
       true,
       0,
       3},
      {"different digest",
       {{"vessa-supported", {}},
        {"crypto-hash-method", Bytes("sha2-384")},
        {"boot-manifest-hash", wrong}},
       true,
       0,
       3},
      {"unknown method",
       {{"vessa-supported", {}},
        {"crypto-hash-method", Bytes("md5")},
        {"boot-manifest-hash", good}},
       true,
       0,
       4},
      {"missing digest",
       {{"vessa-supported", {}}, {"crypto-hash-method", Bytes("sha2-384")}},
       true,
       0,
       3},
      {"SHA-1 default against a SHA-384 digest",
       {{"vessa-supported", {}}, {"boot-manifest-hash", good}},
       true,
       0,
       3},
      {"no chosen node", {}, false, 0, static_cast<long>(0xE0000001)},
      {"no ticket", {{"vessa-supported", {}}}, true, 1, 8},
      {"not data", {{"vessa-supported", {}}}, true, 2, 3},
  };
  for (const auto& c : cases) {
    Registry(c.props, c.chosen);
    EXPECT_TRUE(InChild([&] {
      std::vector<uint8_t> ticket = manifest_;
      YkErrorRef error = nullptr;
      bool ok = false;
      if (c.source == 0) {
        ok = tolvar_ticket_update(nullptr, CopyTicket, &ticket, &error);
      } else if (c.source == 1) {
        ok = tolvar_ticket_update(
            nullptr, [](void*) -> YkDataRef { return nullptr; }, nullptr, &error);
      } else {
        ok = tolvar_ticket_update(
            nullptr,
            [](void*) -> YkDataRef {
              return reinterpret_cast<YkDataRef>(
                  YkStringCreateWithCString(kYkAllocatorDefault, "x", kYkStringEncodingUTF8));
            },
            nullptr, &error);
      }
      CHECK(!ok);
      CHECK(error != nullptr);
      if (YkErrorGetCode(error) != c.code) {
        fprintf(stderr, "code %ld\n", static_cast<long>(YkErrorGetCode(error)));
        return 1;
      }
      YkRelease(error);
      CHECK(tolvar_ticket_copy() == nullptr);
      CHECK(tolvar_ticket_write("/mnt", &error));  // nothing to write
      return 0;
    })) << c.name;
  }
}

// DER helpers for the older-form ticket.
std::vector<uint8_t> Tlv(std::vector<uint8_t> ident, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out = std::move(ident);
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Context-specific primitive item whose tag number is a four-character code.
std::vector<uint8_t> CodeItem(uint32_t code, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> groups;
  for (uint32_t n = code; n != 0; n >>= 7) groups.insert(groups.begin(), n & 0x7F);
  std::vector<uint8_t> ident = {0x9F};
  for (size_t i = 0; i < groups.size(); ++i) {
    ident.push_back(static_cast<uint8_t>(groups[i] | (i + 1 < groups.size() ? 0x80 : 0)));
  }
  return Tlv(ident, content);
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(TicketTest, OlderFormTakesSha1AndWrapsIntoAnOrdlImage) {
  const std::vector<uint8_t> ticket =
      Tlv({0x30}, Cat({Tlv({0x30}, {}),
                       Tlv({0x31}, Cat({CodeItem(C("BNCH"), std::vector<uint8_t>(8, 0xAB)),
                                        CodeItem(C("LONG"), std::vector<uint8_t>(33, 1))})),
                       Tlv({0x04}, std::vector<uint8_t>(16, 0x55)), Tlv({0xA1}, {})}));
  Registry({{"root-ticket-hash", Sha1(ticket)}});
  EXPECT_TRUE(InChild([&] {
    std::vector<uint8_t> t = ticket;
    YkErrorRef error = nullptr;
    CHECK(tolvar_ticket_update(nullptr, CopyTicket, &t, &error));
    CHECK(tolvar_ticket_is_Ordl());
    auto bnch = adopt(tolvar_ticket_Ordl_copy_data(C("BNCH")));
    CHECK(bnch && YkDataGetLength(bnch.get()) == 8 && YkDataGetBytePtr(bnch.get())[7] == 0xAB);
    CHECK(!adopt(tolvar_ticket_Ordl_copy_data(C("LONG"))));  // above 32 bytes
    CHECK(!adopt(tolvar_ticket_Ordl_copy_data(C("NONE"))));
    CHECK(!tolvar_ticket_has_boolean_entitlement(C("PROD")));  // not a manifest

    YkDataRef ordl = nullptr;
    CHECK(tolvar_ticket_create_Ordl(&ordl, &error));
    CHECK(ordl != nullptr);
    const size_t want = 64 + ((t.size() + 15) / 16) * 16;
    CHECK(static_cast<size_t>(YkDataGetLength(ordl)) == want);
    const uint8_t* b = YkDataGetBytePtr(ordl);
    CHECK(memcmp(b, "ldrO", 4) == 0 && memcmp(b + 16, "BACS", 4) == 0);
    CHECK(memcmp(b + 20 + 32 + 12, t.data(), t.size()) == 0);
    YkRelease(ordl);
    return 0;
  }));
}

TEST_F(TicketTest, WriteWithoutCachesDirectoryInstallsNothing) {
  Registry({{"vessa-supported", {}}, {"boot-manifest-hash", Sha1(manifest_)}});
  fs::create_directories(root_ / "mnt/System");
  EXPECT_TRUE(InChild([&] {
    std::vector<uint8_t> t = manifest_;
    YkErrorRef error = nullptr;
    CHECK(tolvar_ticket_update(nullptr, CopyTicket, &t, &error));  // SHA-1 by default
    CHECK(tolvar_ticket_write("/mnt", &error));
    return 0;
  }));
  EXPECT_FALSE(fs::exists(root_ / "mnt/System/Library/Caches/sigpass.der"));
}

}  // namespace
