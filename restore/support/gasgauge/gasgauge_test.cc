// The gas-gauge library against the simulated gauge, each case in a forked child with its
// own device directory (the driver and the library keep process-wide state).
#include "restore/support/gasgauge/gasgauge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/gasgauge/gauge_sim.h"
#include "platform/base/testing/in_child.h"
#include "platform/base/testing/temp_root.h"
#include "platform/clock/clock.h"

namespace {

// Long device waits (the one-second protector retries, the data log's producer) run compressed.
const bool g_scaled = [] { return setenv("ORVANE_TIME_SCALE", "200", 1) == 0; }();

constexpr const char* kRegistry = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
 <dict><key>class</key><string>TavixHDQGasGaugeControl</string><key>name</key><string>gasgauge</string></dict>
</array></dict></plist>
)";

std::string plist(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + inner +
         "</dict></plist>\n";
}
std::string num(const char* key, long long v) {
  return std::string("<key>") + key + "</key><integer>" + std::to_string(v) + "</integer>";
}
std::string block(int cls, int blk, const std::vector<uint8_t>& bytes);

std::string base64(const std::vector<uint8_t>& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    for (int k = 3; k >= 0; k--) out += t[(v >> (6 * k)) & 63];
  }
  if (i + 1 == b.size()) {
    const uint32_t v = b[i] << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    const uint32_t v = b[i] << 16 | b[i + 1] << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

std::string block(int cls, int blk, const std::vector<uint8_t>& bytes) {
  return "<key>" + std::to_string(cls) + "/" + std::to_string(blk) + "</key><data>" +
         base64(bytes) + "</data>";
}

class GasGaugeTest : public orv::testing::TempRootTest {
 protected:
  GasGaugeTest() : TempRootTest("gasgauge") {}
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_TRUE(g_scaled);
    std::filesystem::create_directories(host("/dev"));
    std::filesystem::create_directories(host("/var/log"));
    write("/registry.plist", kRegistry);
    write("/dev/cu.gas-gauge", "");
  }
  void gauge(const std::string& inner) { write("/gasgauge.plist", plist(inner)); }
  void unseal_key(int w1, int w2) {
    write("/preferences.plist",
          plist("<key>com.tavix.gasgauge</key><dict><key>UnsealKey</key><array><integer>" +
                std::to_string(w1) + "</integer><integer>" + std::to_string(w2) +
                "</integer></array></dict>"));
  }
  // Lines of the driver's call log whose selector is `selector`.
  int calls(int selector) {
    std::ifstream in(host("/gasgauge-calls.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.rfind(std::to_string(selector) + " ", 0) == 0) n++;
    return n;
  }
  std::vector<std::string> call_lines() {
    std::ifstream in(host("/gasgauge-calls.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool child(const std::function<int()>& fn) {
    return orv::testing::finishes_in_child(fn, std::chrono::seconds(60));
  }
};

#define CHECK_OR(cond, code)                                            \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      return code;                                                      \
    }                                                                   \
  } while (0)

TEST_F(GasGaugeTest, OpenWithoutTheDeviceNodeTouchesNothing) {
  std::filesystem::remove(host("/dev/cu.gas-gauge"));
  gauge(num("line", 1));
  EXPECT_TRUE(child([] { return gasgauge_open() == nullptr && okToLoad() == 0 ? 0 : 1; }));
  EXPECT_TRUE(call_lines().empty());
}

TEST_F(GasGaugeTest, OpenFailsWhenTheConfigurationCannotBeRead) {
  gauge(num("config-result", 0xE00002BC));
  EXPECT_TRUE(child([] { return gasgauge_open() == nullptr ? 0 : 1; }));
}

TEST_F(GasGaugeTest, ReaderThatFallsBehindGetsTheNewestEntries) {
  gauge("<key>config</key><dict>" + num("log-capacity", 8) + "</dict>" + num("sample-ms", 1000));
  EXPECT_TRUE(child([] {
    gasgauge_handle_t* h = gasgauge_open();
    CHECK_OR(h, 1);
    CHECK_OR(gasgauge_currentlog_start__(h, 1, 1) == 0, 2);
    // The driver writes one entry a device second; the reader sleeps until it is three rings
    // behind.
    uint32_t written = 0;
    for (int waits = 0; waits < 100000 && written < 24; waits++) {
      orv_sleep_s(1);
      gasgauge_info(h, &written, nullptr, nullptr);
    }
    CHECK_OR(gasgauge_currentlog_stop(h) == 0, 3);
    orv::devices::gauge_sim_stop_producer();
    orv_sleep_s(2);
    uint32_t producer = 0, read_index = 0, capacity = 0;
    gasgauge_info(h, &producer, &read_index, &capacity);
    CHECK_OR(capacity == 8 && producer >= 24, 4);
    int available = 0;
    CHECK_OR(gasgauge_currentlog_entries(h, nullptr, &available, 0) == 0 && available == 8, 5);
    gauge_current_sample_t e[32];
    int count = 32;
    CHECK_OR(gasgauge_currentlog_get_entries(h, e, &count) == 0, 6);
    CHECK_OR(count == 8, 7);
    // The newest eight, in order, none overwritten: each entry's current is its index.
    for (int i = 0; i < 8; i++) CHECK_OR(e[i].current == static_cast<int32_t>(producer - 8 + i), 8);
    count = 32;
    CHECK_OR(gasgauge_currentlog_get_entries(h, e, &count) == 0 && count == 0, 9);
    gasgauge_close(h);
    return 0;
  }));
}

TEST_F(GasGaugeTest, ReaderWithinTheRingGetsEverythingInOrder) {
  gauge("<key>config</key><dict>" + num("log-capacity", 4) + "</dict>");
  EXPECT_TRUE(child([] {
    gasgauge_handle_t* h = gasgauge_open();
    CHECK_OR(h, 1);
    CHECK_OR(gasgauge_currentlog_start__(h, 1, 0) == 0, 2);
    orv::devices::gauge_sim_stop_producer();
    for (int i = 0; i < 3; i++) orv::devices::gauge_sim_append(100 + i);
    gauge_current_sample_t e[2];
    int count = 2;
    CHECK_OR(gasgauge_currentlog_entries(h, e, &count, 0) == 0 && count == 2, 3);
    CHECK_OR(e[0].current == 100 && e[1].current == 101, 4);
    count = 2;
    CHECK_OR(gasgauge_currentlog_entries(h, e, &count, 0) == 0 && count == 1, 5);
    CHECK_OR(e[0].current == 102, 6);
    gasgauge_close(h);
    return 0;
  }));
}

TEST_F(GasGaugeTest, CapacityZeroYieldsNoEntries) {
  gauge("<key>config</key><dict>" + num("log-capacity", 0) + "</dict>");
  EXPECT_TRUE(child([] {
    gasgauge_handle_t* h = gasgauge_open();
    CHECK_OR(h, 1);
    CHECK_OR(gasgauge_currentlog_start__(h, 1, 0) == 0, 2);
    orv::devices::gauge_sim_stop_producer();
    orv::devices::gauge_sim_append(5);
    gauge_current_sample_t e[4];
    int count = 4;
    CHECK_OR(gasgauge_currentlog_entries(h, e, &count, 0) == 0 && count == 0, 3);
    count = 4;
    CHECK_OR(gasgauge_currentlog_entries(h, nullptr, &count, 0) == 0 && count == 0, 4);
    gasgauge_close(h);
    return 0;
  }));
}

TEST_F(GasGaugeTest, LineLowSendsOneResetAndFailsEveryCheckedOpen) {
  gauge(num("line", 0) + "<key>config</key><dict>" + num("log-capacity", 4) + num("disconnect", 1) +
        "</dict>");
  EXPECT_TRUE(child([] {
    gasgauge_handle_t* h = gasgauge_open();
    CHECK_OR(h, 1);
    CHECK_OR(gasgauge_currentlog_start__(h, 1, 1) == -1, 2);
    char sn[20];
    CHECK_OR(gasgauge_sn(h, sn, sizeof sn) == -19, 3);
    CHECK_OR(gasgauge_disconnect(h) == -19, 4);
    gasgauge_close(h);
    return 0;
  }));
  EXPECT_EQ(calls(0), 3);
  EXPECT_EQ(calls(6), 0);
}

TEST_F(GasGaugeTest, SerialNumberIsBoundedAndFallsBack) {
  std::vector<uint8_t> mfg(32, 0);
  const char* serial = "C01234567890ABCDEFXYZ";
  memcpy(mfg.data(), serial, 21);
  gauge("<key>blocks</key><dict>" + block(-1, 2, mfg) + "</dict>");
  EXPECT_TRUE(child([] {
    gasgauge_handle_t* h = gasgauge_open();
    CHECK_OR(h, 1);
    char sn[32];
    memset(sn, 'x', sizeof sn);
    CHECK_OR(gasgauge_sn(h, sn, 4) == 0, 2);
    CHECK_OR(memcmp(sn, "C012", 4) == 0 && sn[4] == 'x', 3);
    memset(sn, 0, sizeof sn);
    CHECK_OR(gasgauge_sn(h, sn, sizeof sn) == 0, 4);
    CHECK_OR(std::string(sn) == "C01234567890ABCDEF", 5);
    gasgauge_close(h);
    return 0;
  }));
  gauge("<key>fail-blocks</key><array><string>-1/2</string></array>");
  EXPECT_TRUE(child([] {
    gasgauge_handle_t* h = gasgauge_open();
    CHECK_OR(h, 1);
    char sn[32] = {};
    CHECK_OR(gasgauge_sn(h, sn, sizeof sn) == -5, 2);
    CHECK_OR(std::string(sn) == "000000", 3);
    gasgauge_close(h);
    return 0;
  }));
}

struct DisconnectRow {
  const char* name;
  bool key;
  std::string protector;
  int config_disconnect;
  int expected;
  int protector_requests;
  bool waits_three_seconds;
};

TEST_F(GasGaugeTest, DisconnectTable) {
  const DisconnectRow rows[] = {
      {"no unseal key: nothing sent", false, "0", 1, -1, 0, false},
      {"protector opens at once: no effect seen", true, "0", 1, -14, 1, false},
      {"protector opens on the second try", true,
       "<array><integer>5</integer><integer>0</integer></array>", 1, -14, 2, false},
      {"protector never opens", true, "<array><integer>5</integer></array>", 1, -36, 3, true},
      {"gauge needs no disconnect", true, "0", 0, 0, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(host("/gasgauge-calls.log"));
    std::filesystem::remove(host("/preferences.plist"));
    if (r.key) unseal_key(0x1234, 0x5678);
    const std::string prot =
        r.protector[0] == '<' ? r.protector : "<integer>" + r.protector + "</integer>";
    gauge("<key>protector</key>" + prot +
          "<key>unseal-key</key><array><integer>4660</integer><integer>22136</integer></array>" +
          "<key>config</key><dict>" + num("disconnect", r.config_disconnect) + "</dict>");
    const int expected = r.expected;
    const bool waits = r.waits_three_seconds;
    EXPECT_TRUE(child([expected, waits] {
      gasgauge_handle_t* h = gasgauge_open();
      CHECK_OR(h, 1);
      const int64_t t0 = orv_monotonic_ns();
      const int got = gasgauge_disconnect(h);
      const int64_t elapsed = orv_monotonic_ns() - t0;
      fprintf(stderr, "disconnect: %d\n", got);
      CHECK_OR(got == expected, 2);
      if (waits) CHECK_OR(elapsed >= 3'000'000'000LL, 3);
      gasgauge_close(h);
      return 0;
    }));
    int protector = 0, seal = 0, writes = calls(10);
    for (const auto& line : call_lines()) {
      if (line.rfind("11 23 ", 0) == 0) protector++;
      if (line.rfind("11 32 ", 0) == 0) seal++;
    }
    EXPECT_EQ(protector, r.protector_requests);
    if (r.waits_three_seconds) {
      // Each failed attempt goes to the system log, counted from 0.
      const std::string log = read("/var/log/system.log");
      EXPECT_NE(log.find("0: retry OpenProtector (5)"), std::string::npos) << log;
      EXPECT_NE(log.find("2: retry OpenProtector (5)"), std::string::npos) << log;
      EXPECT_EQ(log.find("3: retry OpenProtector"), std::string::npos) << log;
      EXPECT_NE(log.find("com.tavix.TavixHDQGasGauge"), std::string::npos) << log;
    }
    // Every attempt ends resealed; without a key (or a disconnect) nothing is written at all.
    EXPECT_EQ(seal, r.protector_requests ? 1 : 0);
    EXPECT_EQ(writes, r.protector_requests ? 1 : 0);
  }
}

TEST_F(GasGaugeTest, DisconnectLeftUnsealedIsAFailure) {
  unseal_key(1, 2);
  gauge(
      "<key>unseal-key</key><array><integer>1</integer><integer>2</integer></array>"
      "<key>fail-control</key><array><integer>32</integer></array>"
      "<key>config</key><dict>" +
      num("disconnect", 1) + "</dict>");
  EXPECT_TRUE(child([] {
    gasgauge_handle_t* h = gasgauge_open();
    CHECK_OR(h, 1);
    CHECK_OR(gasgauge_disconnect(h) == -1, 2);
    gasgauge_close(h);
    return 0;
  }));
}

struct VlowRow {
  int signature;
  int enable;
  int byte8;
  int expected;
  int signature_after;  // -1: unchanged (no checksum written)
};

TEST_F(GasGaugeTest, VlowEnableSignatureTable) {
  const VlowRow rows[] = {
      {0x4604, 1, 0, 1, -1},     {0x4603, 0, 0, -4, -1},    {0xC604, 0, 1, 0, 0x4603},
      {0x1234, 1, 0, -6, -1},    {0x9234, 1, 0, -7, -1},    {0x4603, 1, 0, 0, 0x4604},
      {0x4604, 0, 1, 0, 0x4603}, {0x471E, 1, 0, 0, 0x471F}, {0x50AC, 0, 1, 0, 0x50AB},
      {0x50AC, 1, 1, 1, -1},     {0x4603, 1, 1, -6, -1},    {0xC603, 1, 1, 0, 0x4604},
      {0xD0AC, 0, 0, 0, 0x50AC}, {0xD745, 1, 0, 0, 0x5745},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.signature << " enable " << r.enable);
    std::filesystem::remove(host("/gasgauge-calls.log"));
    std::vector<uint8_t> b49(32, 0);
    b49[8] = static_cast<uint8_t>(r.byte8);
    gauge(num("signature", r.signature) + "<key>blocks</key><dict>" + block(49, 0, b49) +
          "</dict>");
    const int enable = r.enable, expected = r.expected, after = r.signature_after,
              sig = r.signature;
    EXPECT_TRUE(child([enable, expected, after, sig] {
      const uint32_t c = ggctl_connect(nullptr);
      CHECK_OR(c != 0, 1);
      const int got = bq_vlow_enable(static_cast<int>(c), enable);
      fprintf(stderr, "vlow: %d\n", got);
      CHECK_OR(got == expected, 2);
      const int now = controlRead16(static_cast<int>(c), 0x1C);
      CHECK_OR(now == (after < 0 ? sig : after), 3);
      ggctl_disconnect(c);
      return 0;
    }));
    if (r.expected == 1 && r.signature == 0x4604) {
      // Answered from the signature alone.
      EXPECT_EQ(call_lines().size(), 2u);
    }
  }
}

TEST_F(GasGaugeTest, SleepModeRewritesOnlyWhenAskedOrNeeded) {
  std::vector<uint8_t> b64(32, 0);
  b64[0] = 0x20;
  gauge("<key>blocks</key><dict>" + block(64, 0, b64) + "</dict>");
  EXPECT_TRUE(child([] {
    const uint32_t c = ggctl_connect(nullptr);
    CHECK_OR(c != 0, 1);
    const int d = static_cast<int>(c);
    CHECK_OR(bq_sleep_mode(d, 1, 0) == 1, 2);
    CHECK_OR(bq_sleep_mode(d, 1, 1) == 0, 3);
    CHECK_OR(bq_sleep_mode(d, 0, 0) == 0, 4);
    CHECK_OR(bq_sleep_mode(d, 0, 0) == 1, 5);
    ggctl_disconnect(c);
    return 0;
  }));
  EXPECT_EQ(calls(15), 2);
}

TEST_F(GasGaugeTest, FirmwareOneHundredCountsAsSixHundred) {
  gauge("<key>control</key><dict>" + num("2", 0x0100) + "</dict>");
  EXPECT_TRUE(child([] {
    const uint32_t c = ggctl_connect(nullptr);
    CHECK_OR(c != 0, 1);
    const int d = static_cast<int>(c);
    gauge_register_desc_t table[2] = {};
    int16_t v = 0;
    table[0].reg = 0x06;
    table[0].kind = 0;
    table[0].names[0] = "Temperature";
    table[0].value = &v;
    table[1].kind = -1;
    CHECK_OR(readRegisterTable(table, 0, d) == 0, 2);
    uint16_t fw = 0;
    CHECK_OR(getFWVersion(d, &fw) == 0 && fw == 0x600, 3);
    uint8_t ra[32];
    memset(ra, 0xAA, sizeof ra);
    CHECK_OR(readRaTableData(ra, nullptr, d) == 0 && ra[0] == 0, 4);
    gauge_register_desc_t fac = {};
    fac.reg = 0x0E;
    fac.kind = 100;
    fac.names[0] = "FullAvailableCapacity";
    CHECK_OR(registerName(&fac, 0x600) == nullptr, 5);
    CHECK_OR(registerName(&fac, 0x313) != nullptr, 6);
    ggctl_disconnect(c);
    return 0;
  }));
  // Only the firmware version was read by the count-0 walk.
  EXPECT_EQ(calls(8), 0);
}

TEST_F(GasGaugeTest, SoftwareUpdateNeedsOnlyTheModel) {
  write("/sysctl.plist", plist("<key>hw.model</key><string>N61AP</string>"));
  EXPECT_TRUE(child([] { return gasgauge_swupdate() == 0 ? 0 : 1; }));
  EXPECT_TRUE(call_lines().empty());
}

}  // namespace
