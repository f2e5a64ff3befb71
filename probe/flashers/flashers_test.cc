// The flash-programmer bundles end to end: a bundle is found in the plug-in directory by SoC
// name or by vendor, its flasher is created from its own copy of the probe library, and the
// probe host runs its five operations against the simulated part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "probe/core/flash/swdflash.h"
#include "probe/core/testing_probe.h"
#include "probe/cpu/cpu.h"
#include "probe/cpu/cpu_iface.h"
#include "tests/support/probehost/probehost.h"

namespace {

using probesim::StmFlash;

constexpr uint32_t kM0p = 0x410CC601;
constexpr uint32_t kM0 = 0x410CC200, kM3 = 0x412FC230, kM4 = 0x410FC241, kM7 = 0x411FC270;
constexpr uint64_t kFlash = 0x08000000;
constexpr uint32_t kResetPc = 0x08000100;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

// The bundles' waits (the controllers' idle waits, the boot ROM call's bound, the core's
// halt) and the probe's command time-outs are counted on the device clock while the
// simulator answers on its own schedule: at a high time scale a few slow round trips on a
// busy host would use up a bound a real part never reaches, so these tests run at host speed.
class FlasherTest : public probetest::ProbeTest {
 protected:
  FlasherTest() { time_scale_ = 1; }
  void SetUp() override {
    ProbeTest::SetUp();
    dir_ = host(kSwdFlashPluginDir);
    std::filesystem::create_directories(dir_);
  }
  void InstallBundle(const std::string& name) {
    std::filesystem::create_directory_symlink(std::string(FLASHERS_DIR) + "/" + name + ".plugin",
                                              dir_ + name + ".plugin");
  }
  // A bundle whose module lacks createPlugin, with the given information entries.
  void InstallBroken(const std::string& name, const std::string& entries) {
    std::string d = dir_ + name + ".plugin";
    std::filesystem::create_directories(d);
    std::ofstream(d + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>BundleIdentifier</key><string>org.test."
        << name
        << "</string>"
           "<key>BundleExecutable</key><string>module.so</string>"
        << entries << "</dict></plist>";
    std::filesystem::create_symlink(NO_CREATE_MODULE, d + "/module.so");
  }
  void StartPart(uint32_t cpuid, StmFlash::Family fam, uint32_t dev, uint32_t size,
                 uint64_t base = kFlash) {
    base_ = base;
    probesim::Config c;
    c.chips.push_back(probesim::stm32_chip(cpuid, fam, dev, size));
    c.chips[0].core.regs[15] = 0x08000108;
    Start(std::move(c));
    old_ = random_bytes(size, 42);
    // The vector table at 0 (the boot alias) sends the core to kResetPc, a branch to itself.
    const uint32_t vectors[2] = {0x20001000, static_cast<uint32_t>(base + 0x100) | 1};
    memcpy(old_.data(), vectors, sizeof vectors);
    const uint16_t spin[2] = {0xf7ff, 0xbffe};
    memcpy(old_.data() + 0x100, spin, sizeof spin);
    probe_->poke(0, base, old_.data(), old_.size());
    if (base != 0) probe_->poke(0, 0, old_.data(), 0x200);
  }
  std::vector<uint8_t> Flash() {
    std::vector<uint8_t> v(old_.size());
    probe_->peek(0, base_, v.data(), v.size());
    return v;
  }
  uint64_t base_ = kFlash;
  std::string dir_;
  std::vector<uint8_t> old_;
};

struct HostCase {
  const char* name;
  uint32_t cpuid;
  StmFlash::Family fam;
  uint32_t dev, size;
  const char* soc;  // "" loads by vendor
  int preflash_type = -1;
  bool l15 = false;  // the STM32L15xC bundle must be the one chosen
  int aod = 1;
  uint64_t base = kFlash;
};

class HostRunTest : public FlasherTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostRunTest, HostProgramsAnOddImageThroughTheBundle) {
  const HostCase& k = GetParam();
  InstallBundle("wireprog-a");
  InstallBundle("wireprog-b");
  InstallBundle("wireprog-c");
  InstallBundle("wireprog-d");
  StartPart(k.cpuid, k.fam, k.dev, k.size, k.base);
  probehost::Options o;
  o.probe = Direct();
  o.soc = k.soc;
  o.aod = k.aod;
  o.preflash_type = k.preflash_type;
  o.addr = k.base + 0x4000;
  o.image = random_bytes(0x2345, 17);
  probehost::Result r = probehost::run(o);
  ASSERT_TRUE(r.ok()) << r.report;
  EXPECT_EQ(r.flasher.find("L15xC") != std::string::npos, k.l15) << r.flasher;
  std::vector<uint8_t> now = Flash();
  EXPECT_TRUE(std::equal(o.image.begin(), o.image.end(), now.begin() + 0x4000));
  // Outside the erased units the old bytes stay.
  EXPECT_TRUE(std::equal(old_.begin(), old_.begin() + 0x4000, now.begin()));
  EXPECT_TRUE(std::equal(old_.begin() + 0x8000, old_.end(), now.begin() + 0x8000));
  if (k.fam == StmFlash::kAdi)
    EXPECT_EQ(probe_->flash(0).fee_con & 4, 0u);
  else if (k.fam == StmFlash::kLpc)
    EXPECT_EQ(probe_->flash(0).remap, k.size > 0x20000 ? 1u : 2u);
  else
    EXPECT_TRUE(probe_->flash(0).locked);
  // postflash lets the core run again (on its branch to itself).
  probesim::CortexM m = probe_->core(0);
  EXPECT_FALSE(m.halted);
  EXPECT_EQ(m.demcr & 1, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, HostRunTest,
    ::testing::Values(
        HostCase{"F4ByName", kM4, StmFlash::kF2, 0x413, 0x40000, "stm32f4"},
        HostCase{"F7ByName", kM7, StmFlash::kF2, 0x449, 0x40000, "STM32F7"},
        HostCase{"F2ByVendor", kM3, StmFlash::kF2, 0x411, 0x40000, ""},
        HostCase{"F0ByName", kM0, StmFlash::kF0, 0x440, 0x10000, "Stm32F0"},
        HostCase{"F1ByVendor", kM3, StmFlash::kF0, 0x414, 0x40000, ""},
        HostCase{"L4ByName", kM4, StmFlash::kL4, 0x415, 0x100000, "stm32l4"},
        HostCase{"L0ByName", kM0p, StmFlash::kL0, 0x417, 0x40000, "STM32L0"},
        HostCase{"L1ByName", kM3, StmFlash::kL0, 0x416, 0x40000, "STM32L1"},
        HostCase{"L15xCByName", kM3, StmFlash::kL0, 0x427, 0x40000, "stm32l15xc", -1, true},
        HostCase{"L15xCByVendor", kM3, StmFlash::kL0, 0x427, 0x40000, "", 0, true},
        HostCase{"Adi25ByName", kM3, StmFlash::kAdi, 0x25, 0x20000, "adi7166", -1, false, 0, 0},
        HostCase{"Adi800ByVendor", kM3, StmFlash::kAdi, 0x800, 0x20000, "", -1, false, 0, 0},
        HostCase{"Lpc1114ByName", kM0, StmFlash::kLpc, 0x0444502B, 0x8000, "lpc1114", -1, false, 2,
                 0},
        HostCase{"Lpc1768ByVendor", kM3, StmFlash::kLpc, 0x26013F37, 0x80000, "", -1, false, 2, 0}),
    [](const ::testing::TestParamInfo<HostCase>& i) { return std::string(i.param.name); });

TEST_F(FlasherTest, PreflashStopsTheCoreAtItsResetVector) {
  InstallBundle("wireprog-a");
  StartPart(kM4, StmFlash::kF2, 0x413, 0x40000);
  ASSERT_EQ(Connect(), 0);
  std::unique_ptr<SWDFlashPlugin_t> f(SWDFlashPlugin_t::loadSWDFlashPlugin("STM32F4"));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->preflash(conn_), 0);
  probesim::CortexM m = probe_->core(0);
  EXPECT_TRUE(m.halted);
  EXPECT_EQ(m.dfsr & 8, 8u);  // the reset vector catch
  EXPECT_EQ(m.regs[15], kResetPc);
  EXPECT_EQ(ZDcpu_status(ZDconn_getcpubyname(conn_, "CPU0")), ZDCPU_VECTOR_CATCH);
  ASSERT_EQ(f->postflash(conn_), 0);
  m = probe_->core(0);
  EXPECT_FALSE(m.halted);
  EXPECT_EQ(m.regs[15], kResetPc);
}

TEST_F(FlasherTest, DefaultPreflashHoldsResetThenCatchesTheVector) {
  StartPart(kM0, StmFlash::kF0, 0x440, 0x10000);
  ASSERT_EQ(Connect(), 0);
  SWDFlashPlugin_t* f = new STM32SWDFlasher_t();
  // The base class's preparation, through the reset line.
  ASSERT_EQ(f->SWDFlashPlugin_t::preflash(conn_), 0);
  EXPECT_TRUE(probe_->core(0).halted);
  EXPECT_EQ(probe_->core(0).regs[15], kResetPc);
  EXPECT_EQ(f->postflash(conn_), 0);
  EXPECT_FALSE(probe_->core(0).halted);
  delete f;
}

TEST_F(FlasherTest, DefaultReadReadsWordsThenTheTail) {
  StartPart(kM4, StmFlash::kF2, 0x413, 0x40000);
  ConnectAndExplore();
  STM32SWDFlasher_t f;
  uint8_t buf[7] = {};
  ASSERT_EQ(f.SWDFlashPlugin_t::readflash(conn_, kFlash + 0x40, 7, buf), 0);
  EXPECT_EQ(0, memcmp(buf, old_.data() + 0x40, 7));
}

TEST_F(FlasherTest, RecoveryWithoutResetOnlyDisarmsTheCatch) {
  StartPart(kM4, StmFlash::kF2, 0x413, 0x40000);
  ConnectAndExplore();
  ASSERT_EQ(quiesce(conn_), 0);
  EXPECT_TRUE(probe_->core(0).halted);
  EXPECT_EQ(probe_->core(0).dfsr & 8, 8u);
  probesim::CortexM m = probe_->core(0);
  m.reset_st = false;
  probe_->set_core(0, m);
  ASSERT_EQ(revive(conn_to_sysap(conn_), true), 0);
  EXPECT_EQ(probe_->core(0).demcr & 1, 0u);
  EXPECT_FALSE(probe_->core(0).reset_st);  // no reset requested
  ASSERT_EQ(revive(conn_to_sysap(conn_), false), 0);
  EXPECT_TRUE(probe_->core(0).reset_st);
}

TEST_F(FlasherTest, NoSystemBusPortGivesNoAp) {
  StartPart(kM4, StmFlash::kF2, 0x413, 0x40000);
  ASSERT_EQ(Connect(), 0);  // not explored: no debug port
  STM32SWDFlasher_t f;
  uint8_t b[4];
  EXPECT_EQ(f.writeflash(conn_, kFlash, 4, b), ZANDOR_ERR_NOAP);
  EXPECT_EQ(f.eraseflash(conn_, kFlash, 4), ZANDOR_ERR_NOAP);
  EXPECT_EQ(f.readflash(conn_, kFlash, 4, b), ZANDOR_ERR_NOAP);
}

TEST_F(FlasherTest, LoaderMatchesByNameOrVendor) {
  // Sorted first: a bundle that names the SoCs and the vendor but has no createPlugin.
  InstallBroken(
      "a-broken",
      "<key>SOCS_Supported</key><array><string>STM32F4</string></array>"
      "<key>AOD_Type</key><integer>1</integer><key>Preflash_Type</key><integer>1</integer>");
  InstallBroken("b-nokeys", "");
  InstallBundle("wireprog-a");
  // Name loading passes over the broken bundle and goes on.
  std::unique_ptr<SWDFlashPlugin_t> f(SWDFlashPlugin_t::loadSWDFlashPlugin("stm32F4"));
  ASSERT_NE(f, nullptr);
  EXPECT_NE(dynamic_cast<STM32SWDFlasher_t*>(f.get()), nullptr);
  EXPECT_EQ(SWDFlashPlugin_t::loadSWDFlashPlugin("STM32H7"), nullptr);
  // Vendor loading stops at the first matching bundle, even without its function.
  EXPECT_EQ(SWDFlashPlugin_t::loadSWDFlashPluginByAOD(1, -1), nullptr);
  std::filesystem::remove_all(dir_ + "a-broken.plugin");
  std::unique_ptr<SWDFlashPlugin_t> g(SWDFlashPlugin_t::loadSWDFlashPluginByAOD(1, -1));
  EXPECT_NE(g, nullptr);
  std::unique_ptr<SWDFlashPlugin_t> h(SWDFlashPlugin_t::loadSWDFlashPluginByAOD(1, 1));
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(SWDFlashPlugin_t::loadSWDFlashPluginByAOD(1, 7), nullptr);
  EXPECT_EQ(SWDFlashPlugin_t::loadSWDFlashPluginByAOD(0, -1), nullptr);
  SWDFlashPlugin_t::printAllSuportedSocs();
}

TEST_F(FlasherTest, EmptyPluginDirectoryFindsNothing) {
  EXPECT_EQ(SWDFlashPlugin_t::loadSWDFlashPlugin("STM32F4"), nullptr);
  std::filesystem::remove_all(dir_);
  EXPECT_EQ(SWDFlashPlugin_t::loadSWDFlashPluginByAOD(1, -1), nullptr);
}

TEST_F(FlasherTest, HostReportsAFailedRunAndLeavesTheFlashLocked) {
  InstallBundle("wireprog-a");
  StartPart(kM4, StmFlash::kF2, 0x413, 0x40000);
  StmFlash fl = probe_->flash(0);
  fl.wrp = 1;
  probe_->set_flash(0, fl);
  probehost::Options o;
  o.probe = Direct();
  o.soc = "STM32F4";
  o.image = random_bytes(0x201, 5);
  probehost::Result r = probehost::run(o);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.writeflash, ZANDOR_ERR_FAILURE) << r.report;
  EXPECT_TRUE(probe_->flash(0).locked);
  EXPECT_EQ(r.postflash, 0);
}

struct LpcFault {
  const char* name;
  uint32_t part_id;
  uint32_t force_status;
  int want;
};

class LpcFaultTest : public FlasherTest, public ::testing::WithParamInterface<LpcFault> {};

TEST_P(LpcFaultTest, BootRomFailuresGiveTheirCodes) {
  const LpcFault& k = GetParam();
  InstallBundle("wireprog-d");
  StartPart(kM0, StmFlash::kLpc, k.part_id, 0x8000, 0);
  StmFlash fl = probe_->flash(0);
  fl.force_status = k.force_status;
  probe_->set_flash(0, fl);
  probehost::Options o;
  o.probe = Direct();
  o.soc = "LPC1114";
  o.addr = 0x1000;
  o.image = random_bytes(0x501, 6);
  o.erase_len = 0;
  probehost::Result r = probehost::run(o);
  EXPECT_EQ(r.writeflash, k.want) << r.report;
  EXPECT_EQ(probe_->flash(0).programmed, 0u);
  if (k.want == ZANDOR_ERR_MISMATCH) {
    EXPECT_EQ(Flash(), old_);  // nothing erased or written
  }
  EXPECT_EQ(r.postflash, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LpcFaultTest,
    ::testing::Values(LpcFault{"StatusNine", 0x0444502B, 9, -1},
                      LpcFault{"UnknownPart", 0x12345678, 0, ZANDOR_ERR_MISMATCH}),
    [](const ::testing::TestParamInfo<LpcFault>& i) { return std::string(i.param.name); });

TEST(LpcSectors, SectorNumbersFollowTheSettings) {
  nxp::has32kSects = 1;
  nxp::start32kSects = 0x10000;
  EXPECT_EQ(nxp::sector(0xFFFF), 15u);
  EXPECT_EQ(nxp::sector(0x18FFF), 17u);
  EXPECT_EQ(nxp::sector(0x10000), 16u);
  nxp::has32kSects = 0;
  EXPECT_EQ(nxp::sector(0x18FFF), 0x18u);
}

}  // namespace
