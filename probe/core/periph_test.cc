// EEPROM environments, generic I2C, meta targets, IEEE 1500, variables and versions.
#include "probe/core/testing_probe.h"

namespace {

using probesim::FaultKind;
using probetest::cortex_m_probe;
using probetest::ProbeTest;

TEST_F(ProbeTest, EepromEnvironmentSurvivesReconnect) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  // A fresh EEPROM of 0xFF bytes loads as an empty environment.
  ASSERT_EQ(ZDeeprom_load(conn_, 0), 0);
  EXPECT_TRUE(ZDeeprom_ispresent(conn_, 0));
  EXPECT_EQ(ZDeeprom_enumenv(conn_, 0, 0, nullptr, nullptr), -19);
  EXPECT_EQ(ZDeeprom_setenv(conn_, 0, "board", "rev2"), 0);
  EXPECT_EQ(ZDeeprom_setenv(conn_, 0, "serial", "A1"), 0);
  EXPECT_EQ(ZDeeprom_setenv(conn_, 0, "board", "rev3"), 0);  // moves to the end
  std::string big(254, 'x');
  EXPECT_EQ(ZDeeprom_setenv(conn_, 0, "k", big.c_str()), -20);
  EXPECT_EQ(ZDeeprom_saveenv(conn_, 0), 0);
  probe_->clear_seen();
  EXPECT_EQ(ZDeeprom_saveenv(conn_, 0), 0);  // nothing changed: nothing written
  EXPECT_EQ(CountSeen(0x8007), 0);
  ZDconn_disconnect(conn_);
  EXPECT_FALSE(ZDeeprom_ispresent(conn_, 0));
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(ZDeeprom_load(conn_, 0), 0);
  const char* name;
  const char* value;
  ASSERT_EQ(ZDeeprom_enumenv(conn_, 0, 0, &name, &value), 0);
  EXPECT_STREQ(name, "serial");
  EXPECT_STREQ(value, "A1");
  ASSERT_EQ(ZDeeprom_enumenv(conn_, 0, 1, &name, &value), 0);
  EXPECT_STREQ(name, "board");
  EXPECT_STREQ(value, "rev3");
  EXPECT_EQ(ZDeeprom_getenv(conn_, 0, "nope", &value), -19);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(ZDeeprom_delenv(conn_, 0, "serial"), 0);
  EXPECT_EQ(ZDeeprom_delenv(conn_, 0, "serial"), -19);
  int n = 0;
  for (void* cur = ZDeeprom_iterator(conn_, 0, nullptr, &name, &value); cur != nullptr;
       cur = ZDeeprom_iterator(conn_, 0, cur, &name, &value))
    n++;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(ZDeeprom_getenv(conn_, 1, "x", &value), -18);
}

TEST_F(ProbeTest, EepromRecordsWithoutEqualsAndUnknownTypes) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  // type 7 (skipped), a variable without "=", then the end.
  const uint8_t img[] = {7,   2, 'z', 'z', 1,   5,   0,   'f', 'l', 'a',
                         'g', 1, 5,   0,   'a', '=', 'b', 'c', 0,   0};
  ASSERT_EQ(ZDgeni2c_eewrite(conn_, 0x57, 0, img, sizeof img), static_cast<int>(sizeof img + 2));
  ASSERT_EQ(ZDeeprom_load(conn_, 0), 0);
  const char* name;
  const char* value;
  ASSERT_EQ(ZDeeprom_enumenv(conn_, 0, 0, &name, &value), 0);
  EXPECT_STREQ(name, "flag");
  EXPECT_EQ(value, nullptr);
  ASSERT_EQ(ZDeeprom_enumenv(conn_, 0, 1, &name, &value), 0);
  EXPECT_STREQ(name, "a");
  EXPECT_STREQ(value, "bc");
}

TEST_F(ProbeTest, I2cPagesReadsAndStatuses) {
  Start(cortex_m_probe());
  ASSERT_EQ(Connect(), 0);
  probe_->clear_seen();
  uint8_t data[40];
  for (int i = 0; i < 40; i++) data[i] = static_cast<uint8_t>(i);
  // 40 bytes at offset 30: pages of 2, 32 and 6 bytes (each with 2 offset bytes).
  EXPECT_EQ(ZDgeni2c_eewrite(conn_, 0x56, 30, data, 40), 46);
  std::vector<int> lens;
  for (auto& s : probe_->seen())
    if (s.code == 0x8007 && s.payload[0] == 1) lens.push_back(s.length - 4 - 2);
  EXPECT_EQ(lens, (std::vector<int>{2, 32, 6}));
  std::vector<uint8_t> back(1000);
  probe_->clear_seen();
  EXPECT_EQ(ZDgeni2c_eeread(conn_, 0x56, 0, back.data(), 1000), 1000);
  EXPECT_TRUE(std::equal(data, data + 40, back.begin() + 30));
  int reads = 0;
  for (auto& s : probe_->seen()) reads += s.code == 0x8007 && s.payload[0] == 2;
  EXPECT_EQ(reads, 2);
  uint8_t big[513] = {0};
  probe_->clear_seen();
  EXPECT_EQ(ZDgeni2c_send(conn_, 0x56, big, 513, 0), -6);
  EXPECT_EQ(probe_->seen().size(), 0u);
  struct {
    uint32_t status;
    int rc;
  } rows[] = {{252, -12}, {253, -6}, {254, -12}, {255, -18}, {12, 0}};
  for (auto& r : rows) {
    probe_->inject({FaultKind::kI2cStatus, 0x8007, r.status});
    EXPECT_EQ(ZDgeni2c_poll(conn_, 0x56), r.rc) << r.status;
  }
  EXPECT_EQ(ZDgeni2c_poll(conn_, 0x20), -18);  // nobody at that address
  EXPECT_EQ(ZDeeprom_load(conn_, 0) == 0, true);
  EXPECT_EQ(ZDgeni2c_speed(conn_, 400), 0);
}

TEST_F(ProbeTest, MetaBlocksSplitByMaximumPayload) {
  Start(cortex_m_probe());
  ConnectAndExplore(0x10);
  ASSERT_EQ(zandor_create_meta(conn_, conn_->chips[0], "dsp", 3), 0);
  ASSERT_EQ(zandor_create_meta(conn_, conn_->chips[0], "gpu", 4), 0);
  ZDmeta_t* m = ZDmeta_by_name(conn_, "gpu");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ZDmeta_enum(conn_, 1), m);
  EXPECT_STREQ(ZDmeta_name(ZDmeta_enum(conn_, 0)), "dsp");
  EXPECT_EQ(ZDmeta_enum(conn_, 2), nullptr);
  std::vector<uint32_t> w(300);
  for (uint32_t i = 0; i < 300; i++) w[i] = i * 3 + 1;
  ASSERT_EQ(ZDmeta_writeblock(m, 0x1000, 300, w.data()), 0);
  probe_->clear_seen();
  std::vector<uint32_t> r(300);
  ASSERT_EQ(ZDmeta_readblock(m, 0x1000, 300, r.data()), 0);
  EXPECT_EQ(r, w);
  std::vector<uint32_t> counts;
  for (auto& s : probe_->seen())
    if (s.code == 0x6000) {
      uint32_t c;
      memcpy(&c, &s.payload[4], 4);
      counts.push_back(c);
    }
  EXPECT_EQ(counts, (std::vector<uint32_t>{256, 44}));
  EXPECT_EQ(ZDmeta_readblock(m, 0, 0, nullptr), 0);
  EXPECT_EQ(ZDmeta_writereg(m, 7, 0xabcd), 0);
  uint32_t v = 0;
  EXPECT_EQ(ZDmeta_readreg(m, 7, &v), 0);
  EXPECT_EQ(v, 0xabcdu);
  EXPECT_EQ(ZDmeta_set_thread(m, 2), 0);
}

TEST_F(ProbeTest, Ieee1500HasNoSupportedSoc) {
  ZD1500_params_t p{16, "anysoc", &p, &p};
  EXPECT_EQ(ZD1500_init(conn_, &p), -6);
  EXPECT_EQ(ZD1500_init(conn_, nullptr), -6);
  EXPECT_FALSE(ZD1500_initialized(conn_));
  uint32_t v = 0, size = 4;
  EXPECT_EQ(ZD1500_readvals(conn_, 0x1000, &v, &size), -1);
  EXPECT_TRUE(probetest::history_has("No mem1500 support."));
}

TEST_F(ProbeTest, VariablesAndVersions) {
  EXPECT_EQ(ZDvar_find("ignore_dapcmd_error"), 0);
  EXPECT_EQ(ZDvar_find("other"), -1);
  EXPECT_STREQ(ZDvar_type_string(0), "bool");
  EXPECT_STREQ(ZDvar_type_string(1), "UNDEFINED");
  EXPECT_EQ(ZDvar_set_bool(conn_, 1, true), -6);
  bool b = true;
  EXPECT_EQ(ZDvar_get_bool(conn_, 0, &b), 0);
  EXPECT_FALSE(b);
  ZDversion_name_set("/usr/bin/probehost");
  EXPECT_EQ(std::string(ZDversion_name_get()).rfind("probehost v2.6.5-Lite [", 0), 0u);
  std::string m = ZDversion_min_get();
  EXPECT_EQ(m.find('('), std::string::npos);
  EXPECT_EQ(m.find('~'), std::string::npos);
  EXPECT_EQ(m, "v2.6.5.Orvane-2.6.5.1");
}

}  // namespace
