// The Cortex-M cores of SoC blocks: their memory maps (a table of addresses per class) and,
// over 127.0.0.1 against the simulated Cortex-M chip, memory reads through the window, a
// refused unmapped address that reaches nothing, and the Kovo core's fixed DEMCR.
#include "probe/cpu/cortexm_soc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "probe/core/testing_probe.h"
#include "probe/cpu/cpu_iface.h"

namespace {

struct RemapRow {
  const char* cls;
  uint64_t target, in;
  int rc;
  uint64_t out;
};

std::unique_ptr<ARMv7mcpu_t> Make(const char* cls, ZDtgt_t* t) {
  std::string c = cls;
  if (c == "kovo") return std::make_unique<ARMv7mcpu_kovo_t>(t, "k", 0);
  if (c == "vesh-bt") return std::make_unique<ARMv7mcpu_vesh_bt_phy_t>(t, "v", 0);
  if (c == "vesh-wl") return std::make_unique<ARMv7mcpu_vesh_wl_phy_t>(t, "v", 0);
  if (c == "vesh2-bt") return std::make_unique<ARMv7mcpu_vesh2_bt_phy_t>(t, "v", 0);
  if (c == "vesh2-wl") return std::make_unique<ARMv7mcpu_vesh2_wl_phy_t>(t, "v", 0);
  if (c == "fogra") return std::make_unique<ARMv7mcpu_fogra_disp_t>(t, "f", 0);
  return std::make_unique<ARMv7mcpu_irnel_t>(t, "i", 0);
}

template <typename T>
int Remap(ARMv7mcpu_t* c, uint64_t in, uint64_t* out) {
  return static_cast<T*>(c)->remap(in, out);
}

int RemapAny(const char* cls, ARMv7mcpu_t* c, uint64_t in, uint64_t* out) {
  std::string k = cls;
  if (k == "kovo") return Remap<ARMv7mcpu_kovo_t>(c, in, out);
  if (k == "vesh-bt") return Remap<ARMv7mcpu_vesh_bt_phy_t>(c, in, out);
  if (k == "vesh-wl") return Remap<ARMv7mcpu_vesh_wl_phy_t>(c, in, out);
  if (k == "vesh2-bt") return Remap<ARMv7mcpu_vesh2_bt_phy_t>(c, in, out);
  if (k == "vesh2-wl") return Remap<ARMv7mcpu_vesh2_wl_phy_t>(c, in, out);
  if (k == "fogra") return Remap<ARMv7mcpu_fogra_disp_t>(c, in, out);
  return Remap<ARMv7mcpu_irnel_t>(c, in, out);
}

TEST(CortexMSocMaps, RegionsMoveAddressesIntoTheWindow) {
  const RemapRow rows[] = {
      {"kovo", 0x20E000, 0x10000004, 0, 0x201004},
      {"kovo", 0x20E000, 0xE0002000, 0, 0x20D000},     // FP_CTRL
      {"kovo", 0x20E000, 0x40009FFF, 0, 0x20BFFF},     // last byte of the peripherals
      {"kovo", 0x20E000, 0x4000A000, -1, 0x4000A000},  // one past it
      {"vesh-bt", 0x3A1FA000, 0x20010010, 0, 0x3A010010},
      {"vesh-bt", 0x3A1FA000, 0xE000ED00, 0, 0x3A1FAD00},
      {"vesh-wl", 0x3A19A000, 0x40020010, 0, 0x3A020010},  // the DMEM alias
      {"vesh-wl", 0x3A19A000, 0x00010000, -1, 0x00010000},
      {"vesh2-bt", 0x3A1FA000, 0x00000040, 0, 0x3A300040},
      {"vesh2-bt", 0x3A1FA000, 0x20000040, 0, 0x3A000040},
      {"vesh2-wl", 0x3A19A000, 0x00017FFC, 0, 0x3A017FFC},
      {"vesh2-wl", 0x3A19A000, 0x00018000, -1, 0x00018000},
      {"fogra", 0x50E000, 0x50000010, 0, 0x508010},
      {"irnel", 0x51A000, 0x10007FFF, 0, 0x50FFFF},
      {"irnel", 0x51A000, 0x30000000, -1, 0x30000000},
      {"irnel", 0x51A000, 0xFFFFFFFFFFFFFFF0ULL, -1, 0xFFFFFFFFFFFFFFF0ULL},
  };
  for (const RemapRow& r : rows) {
    ZDtgt_t t{};
    t.base = r.target;
    auto c = Make(r.cls, &t);
    uint64_t out = 0;
    EXPECT_EQ(RemapAny(r.cls, c.get(), r.in, &out), r.rc) << r.cls << std::hex << " " << r.in;
    EXPECT_EQ(out, r.out) << r.cls << std::hex << " " << r.in;
  }
}

class CortexMSocTest : public probetest::ProbeTest {};

TEST_F(CortexMSocTest, MemoryThroughTheWindowAndKovoDemcr) {
  probesim::Config cfg;
  cfg.chips.push_back(probesim::cortex_m_chip(0x410FC241, true));
  Start(std::move(cfg));
  ConnectAndExplore();
  ZDcpu_t* rec = ZDconn_enumcpu(conn_, 0);
  ASSERT_NE(rec, nullptr);
  ZDtgt_t* tgt = rec->tgt;
  ASSERT_EQ(tgt->base, 0xE000E000u);
  // Irnel: the window starts 0x1A000 below the SCS; IMEM is at its start.
  ARMv7mcpu_irnel_t irnel(tgt, "irnel", 0);
  EXPECT_EQ(irnel.map_base(), 0xDFFF4000u);
  const uint8_t img[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  probe_->poke(0, 0xDFFF4100, img, sizeof img);
  uint8_t b[12] = {};
  unsigned n = sizeof b;
  ASSERT_EQ(irnel.memory_read(0x100, &n, b), 0);
  EXPECT_EQ(n, sizeof b);
  EXPECT_EQ(memcmp(b, img, sizeof b), 0);
  uint8_t w[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  n = 4;
  ASSERT_EQ(irnel.memory_write(0x10000010, &n, w, 0), 0);
  uint8_t back[4] = {};
  probe_->peek(0, 0xDFFF4000 + 0x8000 + 0x10, back, 4);
  EXPECT_EQ(memcmp(back, w, 4), 0);
  // An address no region holds is refused before any access.
  probe_->clear_seen();
  n = 4;
  EXPECT_EQ(irnel.memory_read(0x30000000, &n, b), -1);
  EXPECT_EQ(n, 0u);
  n = 4;
  EXPECT_EQ(irnel.memory_write(0x30000000, &n, w, 0), -1);
  EXPECT_EQ(CountSeen(0xa001), 0);
  // Kovo: DEMCR is written as TRCENA only, whatever it held.
  probesim::CortexM m = probe_->core(0);
  m.demcr = 0x01000001;  // reset vector catch on
  probe_->set_core(0, m);
  ARMv7mcpu_kovo_t kovo(tgt, "kovo", 0);
  kovo._init_hw();
  EXPECT_EQ(probe_->core(0).demcr, 0x01000000u);
}

}  // namespace
