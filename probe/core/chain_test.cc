// Exploration, debug port, MEM-AP memory, ROM walks, DAP statuses and scans against the
// simulated probe.
#include <random>

#include "probe/core/testing_probe.h"

namespace {

using probesim::Fault;
using probesim::FaultKind;
using probetest::cortex_m_probe;
using probetest::history_count;
using probetest::history_has;
using probetest::ProbeTest;

// The cases run at scale 1, so no command time-out or poll bound expires on a busy host. A
// step whose point is a bound expiring runs at kBoundExpiryScale; a step that sits through
// the one-second pauses between exploration tries runs at kRetryPauseScale (a tenth of a
// host second each, while its command time-outs stay three host seconds).
constexpr double kBoundExpiryScale = 100;
constexpr double kRetryPauseScale = 10;

TEST_F(ProbeTest, ExplorationRetriesUntilTheThirdTry) {
  auto cfg = cortex_m_probe();
  cfg.explore_failures = 2;
  Start(cfg);
  ASSERT_EQ(Connect(), 0);
  SetTimeScale(kRetryPauseScale);
  EXPECT_EQ(ZDjtag_explore(conn_, 0), 0);
  EXPECT_EQ(CountSeen(0x9003), 3);
  EXPECT_EQ(history_count("- retrying"), 1);
  EXPECT_TRUE(history_has("zandor_command(JTAG,EXPLORE) successful after 3 tries"));
  EXPECT_EQ(conn_->nchips, 1);
  EXPECT_EQ(conn_->chips[0]->kind, 1u);
  EXPECT_EQ(conn_->exploreflags & 0x200, 0u);
}

TEST_F(ProbeTest, ExplorationGivesUpAfterFiveTries) {
  auto cfg = cortex_m_probe();
  cfg.explore_failures = 9;
  Start(cfg);
  ASSERT_EQ(Connect(), 0);
  SetTimeScale(kRetryPauseScale);
  EXPECT_EQ(ZDjtag_explore(conn_, 0), -10);
  EXPECT_EQ(CountSeen(0x9003), 5);
}

TEST_F(ProbeTest, IdcodeAllOnesKeepsTheFirstChip) {
  auto cfg = cortex_m_probe();
  probesim::ChipModel bad;
  bad.idcode = 0xffffffff;
  bad.handle = 2;
  bad.has_dp = false;
  cfg.chips.push_back(bad);
  Start(cfg);
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(ZDjtag_explore(conn_, 0), -10);
  ASSERT_EQ(conn_->nchips, 2);
  EXPECT_EQ(conn_->chips[0]->rec.idcode, 0x2BA01477u);
  EXPECT_NE(conn_->chips[0]->dp, nullptr);  // the first chip was set up
  EXPECT_EQ(ZDchip_findidcode(conn_, 0x2BA01477, 0), conn_->chips[0]);
  EXPECT_EQ(ZDchip_findidcode(conn_, 0x2BA01477, 1), nullptr);
}

TEST_F(ProbeTest, DebugPortScanSkipsSelect3AndPrefersAxi) {
  auto cfg = cortex_m_probe(false);
  probesim::ApModel ap3;
  ap3.select = 3;
  ap3.idr = 0x24770011;
  cfg.chips[0].aps.push_back(ap3);
  Start(cfg);
  ConnectAndExplore();
  for (auto& s : probe_->seen()) {
    if (s.code == 0xa001) {
      EXPECT_NE(s.payload[3], 3) << "select 3 was probed";
    }
  }
  ZDdp_t* dp = ZDdp_enum(conn_, 0);
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(dp->nap, 3);
  EXPECT_EQ(ZDap_system_bus(dp), Ap(4));
  EXPECT_EQ(Ap(0)->kind, 0x40000001u | ZANDOR_AP_SETUP);
  EXPECT_EQ(Ap(1)->kind, 0x40000002u | ZANDOR_AP_SETUP);
  EXPECT_EQ(Ap(4)->kind, 0x40000004u | ZANDOR_AP_SETUP);
  EXPECT_EQ(Ap(1)->debug_base, 0xE00FF000u);
  EXPECT_EQ(Ap(4)->debug_base, 0xffffffffu);
  // Without the AXI-AP the AHB one is the system bus.
  dp->nap = 2;
  EXPECT_EQ(ZDap_system_bus(dp), Ap(1));
  EXPECT_EQ(ZDjtag_mode(conn_, -1), 0);
}

TEST_F(ProbeTest, PowerUpWaitsForDelayedAcknowledges) {
  auto cfg = cortex_m_probe();
  cfg.chips[0].powerup_delay = 5;
  Start(cfg);
  ConnectAndExplore();
  uint32_t cs = 0;
  ASSERT_EQ(ZDdp_read(ZDdp_enum(conn_, 0), 4, &cs), 0);
  EXPECT_EQ(cs & 0x20000000u, 0x20000000u);
  EXPECT_EQ(ZDdp_read(ZDdp_enum(conn_, 0), 0, &cs), 0);
  EXPECT_EQ(cs, 0x2BA01477u);
}

TEST_F(ProbeTest, PowerUpThatNeverAcknowledgesTimesOut) {
  auto cfg = cortex_m_probe();
  cfg.chips[0].powerup_delay = 1 << 30;
  Start(cfg);
  ASSERT_EQ(Connect(), 0);
  SetTimeScale(kBoundExpiryScale);         // the power-up poll's bound expires
  EXPECT_EQ(ZDjtag_explore(conn_, 0), 0);  // the chip's scan failure is only logged
  EXPECT_TRUE(history_has("debug domain is not powered"));
  EXPECT_EQ(ZDdp_enum(conn_, 0)->nap, 0);
}

// MEM-AP reads and writes against a naive byte model.
TEST_F(ProbeTest, MemoryTransfersAgreeWithAModel) {
  auto cfg = cortex_m_probe(false);
  cfg.max_payload = 256;  // small pieces: many splits
  Start(cfg);
  ConnectAndExplore();
  std::mt19937 rng(1234);
  const uint64_t base = 0x20000000;
  std::vector<uint8_t> model(8192);
  for (auto& b : model) b = static_cast<uint8_t>(rng());
  probe_->poke(0, base, model.data(), model.size());
  const int widths[] = {1, 2, 4, 8};
  for (int iter = 0; iter < 120; iter++) {
    int w = widths[rng() % 4];
    uint32_t select = w == 8 ? 4 : (rng() % 2 ? 0 : 1);
    if (w != 4 && select == 1) select = 0;
    ZDap_t* ap = Ap(select);
    ASSERT_NE(ap, nullptr);
    uint32_t count = 1 + rng() % (w == 1 ? 700 : 400);
    uint64_t off = (rng() % (model.size() - count * w)) & ~static_cast<uint64_t>(w - 1);
    SCOPED_TRACE(testing::Message() << "iter " << iter << " width " << w << " sel " << select
                                    << " off " << off << " count " << count);
    if (rng() % 2) {
      std::vector<uint8_t> got(count * w, 0xcc);
      uint32_t n = count;
      ASSERT_EQ(ZDmemap_readvals(ap, base + off, got.data(), w, &n, 0), 0);
      EXPECT_EQ(n, count);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<long>(off)));
    } else {
      std::vector<uint8_t> data(count * w);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      uint32_t n = count;
      ASSERT_EQ(ZDmemap_writevals(ap, base + off, data.data(), w, &n, 0), 0);
      EXPECT_EQ(n, count);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(off));
      std::vector<uint8_t> check(model.size());
      probe_->peek(0, base, check.data(), check.size());
      ASSERT_EQ(check, model);
    }
  }
  // Width 8 only at select 4; 1 and 2 refused at select 1; other widths unsupported.
  uint8_t buf[16];
  uint32_t n = 1;
  EXPECT_EQ(ZDmemap_readvals(Ap(0), base, buf, 8, &n, 0), -6);
  n = 1;
  EXPECT_EQ(ZDmemap_readvals(Ap(1), base, buf, 1, &n, 0), -6);
  n = 1;
  EXPECT_EQ(ZDmemap_readvals(Ap(1), base, buf, 2, &n, 0), -6);
  n = 1;
  EXPECT_EQ(ZDmemap_readvals(Ap(0), base, buf, 3, &n, 0), -22);
  n = 0;
  EXPECT_EQ(ZDmemap_readvals(Ap(0), base, buf, 4, &n, 0), -29);
  n = 0;
  EXPECT_EQ(ZDmemap_writevals(Ap(0), base, buf, 4, &n, 0), 0);
  uint64_t v64 = 0;
  EXPECT_EQ(ZDmemap_read64(Ap(4), base, &v64), 0);
  uint64_t expect64;
  memcpy(&expect64, model.data(), 8);
  EXPECT_EQ(v64, expect64);
}

TEST_F(ProbeTest, IncrementingReadsStopAtTheKilobyteBoundary) {
  Start(cortex_m_probe(false));
  ConnectAndExplore();
  probe_->clear_seen();
  std::vector<uint32_t> words(300);
  uint32_t n = 300;
  ASSERT_EQ(ZDmemap_readvals(Ap(1), 0x3F0, words.data(), 4, &n, 0), 0);
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  for (auto& s : probe_->seen())
    if (s.code == 0xa003) {
      uint32_t a, c;
      memcpy(&a, &s.payload[8], 4);
      memcpy(&c, &s.payload[16], 4);
      pieces.push_back({a, c});
    }
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], (std::pair<uint32_t, uint32_t>{0x3F0, 4}));
  EXPECT_EQ(pieces[1].first, 0x400u);
}

TEST_F(ProbeTest, HalfwordLanes) {
  Start(cortex_m_probe(false));
  ConnectAndExplore();
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  probe_->poke(0, 0x1000, bytes, 8);
  uint16_t h[2];
  uint32_t n = 2;
  ASSERT_EQ(ZDmemap_readvals(Ap(0), 0x1002, h, 2, &n, 0), 0);
  EXPECT_EQ(h[0], 0x0403);
  EXPECT_EQ(h[1], 0x0605);
}

TEST_F(ProbeTest, RomWalkListsEveryComponent) {
  Start(cortex_m_probe(false));
  ConnectAndExplore();
  // Not identified (no AHB-AP at select 0): the ROM table is walked.
  EXPECT_TRUE(history_has("SoC not identified by IDCODE - enumerating instead of instantiating"));
  EXPECT_TRUE(history_has("ROMTABLE (dbgbase=0xe00ff000)"));
  EXPECT_TRUE(history_has("DBGCOMPONENT: name=(null), base=0xe000e000"));
  EXPECT_TRUE(history_has("Component ID read fail for 0xe0100000"));
  EXPECT_TRUE(history_has("ROMTABLE (nest=1)"));
  EXPECT_TRUE(history_has("GENERICIP: name=(null), base=0xe0102000"));
  EXPECT_TRUE(history_has("JEDEC ID: 0x004BB00C"));
}

TEST_F(ProbeTest, IdentifiedChipEndsTheScanWithNotSupported) {
  // AHB-AP at select 0: identified as Misc_CortexM. This test links only the core, whose
  // SoC stand-in answers "not supported"; with the CPU layer the chip gets its SoC object
  // (probe/cpu/soc_test.cc).
  Start(cortex_m_probe(true));
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(ZDjtag_explore(conn_, 0), 0);
  EXPECT_TRUE(history_has("[MATCH_FOUND] identified chip: Misc_CortexM"));
  EXPECT_EQ(conn_->chips[0]->identity, 0);
  EXPECT_TRUE(history_has(
      "Warning: chip exploration did not complete successfully (operation not supported)"));
}

TEST_F(ProbeTest, RomTableOf960EntriesStopsAt0xF00) {
  auto cfg = cortex_m_probe(false);
  auto& rom = cfg.chips[0].components[0];
  rom.entries.assign(960, 0x00001003);  // all point at the same debug component
  cfg.chips[0].components[1].base = 0xE0100000;
  cfg.chips[0].components[2].powered_down = false;
  cfg.chips[0].components[2].base = 0xE0200000;
  Start(cfg);
  ConnectAndExplore();
  for (auto& s : probe_->seen())
    if (s.code == 0xa003) {
      uint32_t a;
      memcpy(&a, &s.payload[8], 4);
      EXPECT_NE(a, 0xE00FFF00u);
    }
  EXPECT_EQ(history_count("(level 0): 00001003"), 960);
}

TEST_F(ProbeTest, NamedSlaveOnAPoweredDownCoreLeavesAPlaceholder) {
  Start(cortex_m_probe(false));
  ConnectAndExplore();
  int before = conn_->ntgts;
  EXPECT_EQ(zandor_create_ap_slave(Ap(1), "core0", 0xE0100000, "cortex-m4"), 0);
  ASSERT_EQ(conn_->ntgts, before + 1);
  ZDtgt_t* t = ZDconn_enumtgt(conn_, before);
  EXPECT_EQ(t->base, 0xE0100000u);
  EXPECT_STREQ(t->name, "core0");
  EXPECT_EQ(t->placeholder, 1);
  EXPECT_TRUE(history_has("Create CPU placeholder at 0xe0100000 (name=core0"));
  // Without a name nothing is left behind.
  EXPECT_EQ(zandor_create_ap_slave(Ap(1), nullptr, 0xE0100000, nullptr), -1);
  EXPECT_EQ(conn_->ntgts, before + 1);
}

TEST_F(ProbeTest, DapStatuses) {
  struct {
    const char* what;
    Fault fault;
    bool ignore;
    int rc;
  } rows[] = {
      {"timeout", {FaultKind::kDapStatus, 0xa001, 0xff}, false, -44},
      {"hwerr", {FaultKind::kDapStatus, 0xa001, 0xfe}, false, -45},
      {"wrbuf", {FaultKind::kDapStatus, 0xa001, 0xfd}, false, -43},
      {"wrbuf ignored", {FaultKind::kDapStatus, 0xa001, 0xfd}, true, 0},
  };
  Start(cortex_m_probe(false));
  ConnectAndExplore();
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    ZDvar_set_bool(conn_, 0, r.ignore);
    probe_->inject(r.fault);
    uint32_t v;
    EXPECT_EQ(ZDap_read(Ap(1), 0xfc, &v), r.rc);
  }
  ZDvar_set_bool(conn_, 0, false);
  // A read of a powered-down component sets the sticky bit: no MEMAP access.
  uint32_t v;
  EXPECT_EQ(ZDmemap_read(Ap(1), 0xE0100FF4, &v), -1);
  ZDdp_write(ZDdp_enum(conn_, 0), 0, 0x1e);  // abort clears it
  EXPECT_EQ(ZDmemap_read(Ap(1), 0x20000000, &v), 0);
  // A read answered with 0 words.
  probe_->inject({FaultKind::kZeroWords, 0xa003});
  EXPECT_EQ(ZDmemap_read(Ap(1), 0x20000000, &v), -51);
  // HWERR on a memory read with the errors ignored ends with -1.
  ZDvar_set_bool(conn_, 0, true);
  probe_->inject({FaultKind::kDapStatus, 0xa003, 0xfe});
  EXPECT_EQ(ZDmemap_read(Ap(1), 0x20000000, &v), -1);
}

TEST_F(ProbeTest, DpRecoveryAbortsAndRetriesOnce) {
  Start(cortex_m_probe(false));
  ConnectAndExplore();
  probe_->clear_seen();
  probe_->inject({FaultKind::kDapStatus, 0xa000, 0xff, 3});
  uint32_t v;
  EXPECT_EQ(ZDdp_read_with_recovery(ZDdp_enum(conn_, 0), 4, &v), -44);
  EXPECT_EQ(CountSeen(0xa000), 3);  // read, abort write, read again
}

TEST_F(ProbeTest, ScanChunking) {
  Start(cortex_m_probe(false));
  ConnectAndExplore();
  probe_->clear_seen();
  std::vector<uint8_t> in(75), out(75);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(ZDjtag_scan(conn_, conn_->chips[0], 600, in.data(), out.data()), 0);
  auto seen = probe_->seen();
  ASSERT_EQ(seen.size(), 2u);
  uint16_t b0, b1;
  memcpy(&b0, seen[0].payload.data(), 2);
  memcpy(&b1, seen[1].payload.data(), 2);
  EXPECT_EQ(b0, 512);
  EXPECT_EQ(b1, 88);
  EXPECT_EQ(seen[0].flags, 1);
  EXPECT_EQ(seen[1].flags, 2);
  EXPECT_EQ(in, out);
  probe_->clear_seen();
  uint8_t ir[80] = {0};
  EXPECT_EQ(ZDjtag_irscan(conn_, conn_->chips[0], 513, ir), -33);
  EXPECT_EQ(probe_->seen().size(), 0u);
  EXPECT_EQ(ZDjtag_irscan(conn_, conn_->chips[0], 8, ir), 0);
  ASSERT_EQ(ZDjtag_sdscycle(conn_, nullptr, 250), 0);
  EXPECT_EQ(CountSeen(0x9010), 3);
  uint32_t raw[2] = {5, 0};
  EXPECT_EQ(ZDjtag_transmitraw(conn_, raw, 33), -6);
  uint32_t chips = 0;
  EXPECT_EQ(ZDjtag_chipcnt(conn_, &chips), 0);
  EXPECT_EQ(chips, 1u);
}

TEST_F(ProbeTest, AvoidList) {
  for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(ZDjtag_avoid(conn_, 2, i), 0);
  EXPECT_EQ(ZDjtag_avoid(conn_, 2, 5), 0);
  EXPECT_EQ(ZDjtag_avoid(conn_, 2, 64), -50);
  EXPECT_EQ(ZDjtag_shouldavoid(conn_, 2, 63), 1);
  EXPECT_EQ(ZDjtag_avoid(conn_, 0, 0), 0);
  EXPECT_EQ(ZDjtag_shouldavoid(conn_, 2, 63), 0);
}

TEST_F(ProbeTest, AvoidedSelectIsNotProbed) {
  Start(cortex_m_probe(false));
  ASSERT_EQ(Connect(), 0);
  ZDjtag_avoid(conn_, 1, 1);
  ASSERT_EQ(ZDjtag_explore(conn_, 0x10), 0);
  EXPECT_EQ(Ap(1), nullptr);
  EXPECT_NE(Ap(0), nullptr);
  EXPECT_TRUE(history_has("SELECT 1: AVOIDED"));
}

TEST_F(ProbeTest, JtagApPortsAddChips) {
  auto cfg = cortex_m_probe(false);
  probesim::ApModel jap;
  jap.select = 2;
  jap.idr = 0x04760010;
  jap.port_idcodes[1] = {0x4BA00477, 0x07B7617F};
  cfg.chips[0].aps.push_back(jap);
  Start(cfg);
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(ZDjtag_explore(conn_, 0x4), 0);
  ASSERT_NE(ZDchip_enum(conn_, 1), nullptr);
  EXPECT_EQ(ZDchip_getinfo(ZDchip_enum(conn_, 1), 0), 0x4BA00477u);
  EXPECT_EQ(ZDchip_getinfo(ZDchip_enum(conn_, 2), 0), 0x07B7617Fu);
  EXPECT_EQ(ZDchip_enum(conn_, 3), nullptr);
  EXPECT_EQ(ZDchip_getinfo(ZDchip_enum(conn_, 1), 7), 2u);
  // Re-explore with the previous flags through 0x400.
  ASSERT_EQ(ZDjtag_explore(conn_, 0x400), 0);
  EXPECT_EQ(conn_->exploreflags & 0x4, 0x4u);
  EXPECT_NE(ZDchip_enum(conn_, 2), nullptr);
}

TEST(ProbeIdentify, IdcodeMasks) {
  ZDchip_t chip{};
  chip.identity = -1;
  const uint32_t good[] = {0x2BA01477, 0x4BA00477, 0x0BB11477};
  for (uint32_t id : good) {
    chip.rec.idcode = id;
    EXPECT_EQ(zandor_chip_identify(&chip), 0);  // no debug port: AP criterion fails
    EXPECT_TRUE(probetest::history_has("[MATCH_IDCODE] true"));
  }
  chip.rec.idcode = 0x3F0F0F0F;
  ZDlog_history_clear();
  EXPECT_EQ(zandor_chip_identify(&chip), 0);
  EXPECT_TRUE(probetest::history_has("[MATCH_IDCODE] false"));
  EXPECT_FALSE(probetest::history_has("MATCH_APR"));
}

}  // namespace
