// The Cortex-M core class against the simulated core over 127.0.0.1: identification, halt,
// step, resume and go, registers, breakpoint-unit and DWT comparators hit by the simulator's
// stepper, software breakpoints, reset and vector catch, memory paths.
#include "probe/cpu/cortexm.h"

#include <gtest/gtest.h>
#include <string.h>

#include "probe/core/testing_probe.h"
#include "probe/cpu/cpu_iface.h"

namespace {

constexpr uint32_t kM4 = 0x410FC241, kM0 = 0x410CC200, kM0p = 0x410CC601, kM3 = 0x412FC230,
                   kM7 = 0x411FC270;

// Code at 0x100: NOP, NOP, STR r0,[r1], BLX r3, B.W to itself; BKPT at 0x200. The reset
// vector points at the B.W.
void load_program(probesim::Probe& p) {
  const uint32_t vectors[2] = {0x20001000, 0x109};
  p.poke(0, 0, vectors, sizeof vectors);
  const uint16_t code[] = {0xbf00, 0xbf00, 0x6008, 0x4798, 0xf7ff, 0xbffe};
  p.poke(0, 0x100, code, sizeof code);
  const uint16_t bkpt[] = {0xbe00, 0xbf00};
  p.poke(0, 0x200, bkpt, sizeof bkpt);
}

class CortexMTest : public probetest::CoreTest<ARMv7mcpu_t> {
 protected:
  void StartCore(uint32_t cpuid, bool fpu, uint32_t fpb_rev = 0) {
    probesim::Config c;
    c.chips.push_back(probesim::cortex_m_chip(cpuid, fpu));
    c.chips[0].core.fpb_rev = fpb_rev;
    c.chips[0].core.regs[15] = 0x108;  // spinning on the B.W at start
    StartAndExplore(std::move(c), load_program);
  }
  uint32_t Reg(int n) {
    uint64_t v = 0xdead;
    EXPECT_EQ(ZDcpu_readreg(cpu_, n, &v), 0);
    return static_cast<uint32_t>(v);
  }
  // Halts the core and points it at pc.
  void HaltAt(uint32_t pc) {
    ASSERT_EQ(ZDcpu_halt(cpu_), 0);
    ASSERT_EQ(ZDcpu_writereg(cpu_, 15, pc), 0);
  }
};

struct IdCase {
  uint32_t cpuid;
  bool fpu;
  const char* name;
  unsigned type, arch;
};

class CortexMIdTest : public CortexMTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(CortexMIdTest, CoreIsIdentifiedFromCpuidAndFpuProbe) {
  const IdCase& k = GetParam();
  StartCore(k.cpuid, k.fpu);
  EXPECT_STREQ(core_->core_name(), k.name);
  uint32_t v = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 0, 4, &v), 0);
  EXPECT_EQ(v, k.type);
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 1, 4, &v), 0);
  EXPECT_EQ(v, k.arch);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint64_t r = 0;
  bool fpu_name = strchr(k.name, 'F') != nullptr;
  EXPECT_EQ(ZDcpu_readreg(cpu_, 33, &r), fpu_name ? 0 : -6);
  EXPECT_EQ(ZDcpu_writereg(cpu_, 64, 0x3f800000), fpu_name ? 0 : -6);
  if (fpu_name) {
    EXPECT_EQ(Reg(64), 0x3f800000u);
    EXPECT_EQ(probe_->core(0).regs[64], 0x3f800000u);
  }
  // The CPACR probe leaves the register as it found it.
  EXPECT_EQ(probe_->core(0).cpacr, 0u);
  // Halting debug, the breakpoint unit and trace are on.
  EXPECT_EQ(probe_->core(0).dhcsr & 1, 1u);
  EXPECT_EQ(probe_->core(0).fp_ctrl, 1u);
  EXPECT_EQ(probe_->core(0).demcr & 0x01000000, 0x01000000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cores, CortexMIdTest,
    ::testing::Values(IdCase{kM0, false, "M0", 7, 4}, IdCase{kM0p, false, "M0", 7, 4},
                      IdCase{kM3, false, "M3", 3, 1}, IdCase{0x410FC230 | 0x30, false, "M3", 3, 1},
                      IdCase{kM4, true, "M4F", 9, 7}, IdCase{kM4, false, "M4", 9, 7},
                      IdCase{kM7, true, "M7F", 16, 7}));

TEST_F(CortexMTest, HaltStepResumeAndRegisters) {
  StartCore(kM4, true);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HALT);
  EXPECT_EQ(Reg(15), 0x108u);
  // Registers written while halted reach the core when it resumes; PC first of all.
  ASSERT_EQ(ZDcpu_writereg(cpu_, 15, 0x100), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0, 0x12345678), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 1, 0x20000010), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x109), 0);
  EXPECT_EQ(probe_->core(0).regs[15], 0x108u);  // cached until the core moves
  ASSERT_EQ(ZDcpu_sstep(cpu_), 0);
  EXPECT_EQ(Reg(15), 0x102u);
  EXPECT_EQ(Reg(0), 0x12345678u);
  ASSERT_EQ(ZDcpu_sstep(cpu_), 0);
  ASSERT_EQ(ZDcpu_sstep(cpu_), 0);  // the store
  uint32_t stored = 0;
  probe_->peek(0, 0x20000010, &stored, 4);
  EXPECT_EQ(stored, 0x12345678u);
  ASSERT_EQ(ZDcpu_sstep(cpu_), 0);  // BLX r3
  EXPECT_EQ(Reg(15), 0x108u);
  EXPECT_EQ(Reg(14), 0x109u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);  // spinning on the B.W
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(Reg(15), 0x108u);
  // Directly accessed registers and xPSR.
  ASSERT_EQ(ZDcpu_writereg(cpu_, 18, 0x20000800), 0);
  EXPECT_EQ(Reg(18), 0x20000800u);
  EXPECT_EQ(probe_->core(0).regs[18], 0x20000800u);
  EXPECT_EQ(Reg(17), 0x20001000u);
  EXPECT_EQ(Reg(25) & 0x01000000u, 0x01000000u);
  uint64_t v = 1;
  EXPECT_EQ(ZDcpu_readreg(cpu_, 16, &v), -6);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(ZDcpu_readreg(cpu_, 26, &v), -6);
  EXPECT_EQ(ZDcpu_writereg(cpu_, 2, 0x100000000ULL), -6);
  EXPECT_EQ(ZDcpu_writereg(cpu_, 19, 1), -6);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 20, 0x1), 0);  // PRIMASK
  EXPECT_EQ(probe_->core(0).regs[20], 0x1u);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 95, 0x40490fdb), 0);  // S31
  EXPECT_EQ(Reg(95), 0x40490fdbu);
  // DHCSR ignores a write without its key: the core stays halted.
  uint32_t run = 0x00000001;
  unsigned len = 4;
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0xE000EDF0, &len, reinterpret_cast<uint8_t*>(&run), 0), 0);
  EXPECT_TRUE(probe_->core(0).halted);
  const char* mode = nullptr;
  EXPECT_EQ(ZDcpu_getmode(cpu_, &mode, 0), 0);
  EXPECT_STREQ(mode, "T32");
  uint64_t pa = 0;
  int attrs = 7;
  EXPECT_EQ(ZDcpu_translate(cpu_, 0x1234, &pa, false, &attrs), 0);
  EXPECT_EQ(pa, 0x1234u);
  EXPECT_EQ(attrs, 0);
}

TEST_F(CortexMTest, BkptReachedThroughBlxHaltsAsBreak) {
  StartCore(kM3, false);
  HaltAt(0x106);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x201), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_BREAK);
  EXPECT_EQ(Reg(15), 0x200u);
}

class CortexMFpbTest : public CortexMTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CortexMFpbTest, BreakpointStopsTheStepperAndGoStepsOverIt) {
  StartCore(kM4, true, GetParam());
  uint32_t n = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 2, 4, &n), 0);
  EXPECT_EQ(n, 6u);  // the code comparators
  HaltAt(0x100);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 1, 0x20000020), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x109), 0);
  int i = ZDcpu_hwbp_insert(cpu_, 0x106);
  ASSERT_GE(i, 0);
  uint32_t comp = probe_->core(0).fp_comp[i];
  EXPECT_EQ(comp, GetParam() == 0 ? 0x80000105u : 0x00000107u);
  bpwp_info_t rec{};
  ASSERT_EQ(ZDcpu_hwbp_info(cpu_, i, &rec), 0);
  EXPECT_EQ(rec.address, 0x106u);
  EXPECT_EQ(rec.word1, 2u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_BREAK);
  EXPECT_EQ(Reg(15), 0x106u);
  // go steps off the breakpoint with the comparators disabled, then runs.
  ASSERT_EQ(ZDcpu_go(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  EXPECT_EQ(probe_->core(0).fp_comp[i] & 1, 1u);  // enabled again
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(Reg(15), 0x108u);
  ASSERT_EQ(ZDcpu_hwbp_remove(cpu_, i), 0);
  EXPECT_EQ(probe_->core(0).fp_comp[i], 0u);
  // A version-1 unit compares code addresses only.
  EXPECT_EQ(ZDcpu_hwbp_insert(cpu_, 0x20000000), GetParam() == 0 ? -6 : 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, CortexMFpbTest, ::testing::Values(0u, 1u));

TEST_F(CortexMTest, ComparatorsTheCoreAlreadyHadAreAdopted) {
  probesim::Config c;
  c.chips.push_back(probesim::cortex_m_chip(kM3, false));
  c.chips[0].core.fp_comp[1] = 0x80001235;
  c.chips[0].core.fp_comp[2] = 0x40001235;
  c.chips[0].core.dwt_func[0] = 6;
  c.chips[0].core.dwt_comp[0] = 0x20000004;
  c.chips[0].core.dwt_mask[0] = 2;
  ASSERT_NO_FATAL_FAILURE(StartAndExplore(std::move(c)));
  bpwp_info_t rec{};
  ASSERT_EQ(ZDcpu_hwbp_info(cpu_, 1, &rec), 0);
  EXPECT_EQ(rec.address, 0x1236u);
  EXPECT_TRUE(rec.enabled);
  ASSERT_EQ(ZDcpu_hwbp_info(cpu_, 2, &rec), 0);
  EXPECT_EQ(rec.address, 0x1234u);
  ASSERT_EQ(ZDcpu_hwwp_info(cpu_, 0, &rec), 0);
  EXPECT_EQ(rec.address, 0x20000004u);
  EXPECT_EQ(rec.word1, 4u);
  EXPECT_EQ(rec.word2, 1u);
  uint32_t used = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 8, 4, &used), 0);
  EXPECT_EQ(used, 0x6u);
}

TEST_F(CortexMTest, WatchpointStopsAfterTheWatchedStore) {
  StartCore(kM4, true);
  uint32_t n = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 3, 4, &n), 0);
  EXPECT_EQ(n, 4u);
  HaltAt(0x100);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 1, 0x20000010), 0);
  // A length the comparator cannot cover is refused.
  EXPECT_EQ(ZDcpu_hwwp_insert(cpu_, 0x20000010, 8, 1), -6);
  EXPECT_EQ(ZDcpu_hwwp_insert(cpu_, 0x20000012, 4, 1), -6);
  int r = ZDcpu_hwwp_insert(cpu_, 0x20000010, 4, 0);  // reads: the store passes
  ASSERT_GE(r, 0);
  int w = ZDcpu_hwwp_insert(cpu_, 0x20000012, 2, 1);
  ASSERT_GE(w, 0);
  probesim::CortexM m = probe_->core(0);
  EXPECT_EQ(m.dwt_func[r], 5u);
  EXPECT_EQ(m.dwt_func[w], 6u);
  EXPECT_EQ(m.dwt_mask[w], 1u);
  bpwp_info_t rec{};
  ASSERT_EQ(ZDcpu_hwwp_info(cpu_, w, &rec), 0);
  EXPECT_EQ(rec.word1, 2u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_WATCH);
  EXPECT_EQ(Reg(15), 0x106u);
  // Disabled, the same store runs through.
  ASSERT_EQ(ZDcpu_hwwp_disable(cpu_, w), 0);
  EXPECT_EQ(probe_->core(0).dwt_func[w] & 0xf, 0u);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 15, 0x104), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x201), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_BREAK);  // the BKPT at 0x200
  ASSERT_EQ(ZDcpu_hwwp_enable(cpu_, w), 0);
  EXPECT_EQ(probe_->core(0).dwt_func[w] & 0xf, 6u);
  ASSERT_EQ(ZDcpu_hwwp_remove(cpu_, w), 0);
  EXPECT_EQ(probe_->core(0).dwt_func[w], 0u);
}

TEST_F(CortexMTest, SoftwareBreakpointSwapsTheHalfWordAndRestoresIt) {
  StartCore(kM0, false);
  HaltAt(0x100);
  uint32_t before = 0;
  probe_->peek(0, 0x100, &before, 4);
  int i = ZDcpu_swbp_insert(cpu_, 0x102, 2);
  ASSERT_GE(i, 0);
  uint32_t now = 0;
  probe_->peek(0, 0x100, &now, 4);
  EXPECT_EQ(now, (before & 0xffff) | 0xBE000000u);
  bpwp_info_t rec{};
  ASSERT_EQ(ZDcpu_swbp_info(cpu_, i, &rec), 0);
  EXPECT_EQ(rec.word3, before >> 16);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_BREAK);
  EXPECT_EQ(Reg(15), 0x102u);
  ASSERT_EQ(ZDcpu_swbp_remove(cpu_, i), 0);
  probe_->peek(0, 0x100, &now, 4);
  EXPECT_EQ(now, before);
  int lo = ZDcpu_swbp_insert(cpu_, 0x104, 2);
  ASSERT_GE(lo, 0);
  probe_->peek(0, 0x104, &now, 4);
  EXPECT_EQ(now & 0xffff, 0xBE00u);
  EXPECT_EQ(now >> 16, 0x4798u);
}

TEST_F(CortexMTest, ResetWithVectorCatchAndHeldReset) {
  StartCore(kM4, true);
  probesim::CortexM m = probe_->core(0);
  m.demcr |= 1;  // catch the reset vector
  probe_->set_core(0, m);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  uint32_t req = 0x05FA0004;
  unsigned len = 4;
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0xE000ED0C, &len, reinterpret_cast<uint8_t*>(&req), 0), 0);
  // S_RESET_ST is seen once, then the core sits caught at its reset vector.
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_VECTOR_CATCH);
  EXPECT_EQ(Reg(15), 0x108u);
  EXPECT_EQ(Reg(13), 0x20001000u);
  // Without the catch the reset runs the program to its spin.
  m = probe_->core(0);
  m.demcr &= ~1u;
  probe_->set_core(0, m);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0xE000ED0C, &len, reinterpret_cast<uint8_t*>(&req), 0), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  EXPECT_TRUE(probe_->core(0).spinning);
  EXPECT_EQ(probe_->core(0).regs[15], 0x108u);
  // A core held in reset reads as Reset.
  m = probe_->core(0);
  m.reset_hold = true;
  probe_->set_core(0, m);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RESET);
}

TEST_F(CortexMTest, MemoryRoundTripsAndWidthRules) {
  StartCore(kM3, false);
  EXPECT_EQ(core_->_memory_fastmode(0x1001, 12), 1);
  EXPECT_EQ(core_->_memory_fastmode(0x1001, 8), 0);
  EXPECT_EQ(core_->_memory_fastmode(0x1000, 8), 1);
  uint8_t data[37];
  for (size_t k = 0; k < sizeof data; k++) data[k] = static_cast<uint8_t>(0x30 + k * 7);
  unsigned len = sizeof data;
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0x20000ffd, &len, data, 0), 0);  // across a 4 KB page
  EXPECT_EQ(len, sizeof data);
  uint8_t host[37];
  probe_->peek(0, 0x20000ffd, host, sizeof host);
  EXPECT_EQ(memcmp(host, data, sizeof data), 0);
  uint8_t back[37] = {};
  len = sizeof back;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x20000ffd, &len, back), 0);
  EXPECT_EQ(len, sizeof back);
  EXPECT_EQ(memcmp(back, data, sizeof data), 0);
  // A slow write whose length does not fit its width writes nothing.
  uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  len = 6;
  EXPECT_EQ(core_->_write_memory_slow(0x20000100, &len, six, 4), -6);
  uint8_t z[6] = {};
  probe_->peek(0, 0x20000100, z, 6);
  EXPECT_EQ(z[0] | z[4], 0);
  EXPECT_TRUE(probetest::history_has("length=6 when width=4"));
  // Half-word items through the width argument.
  len = 6;
  EXPECT_EQ(ZDcpu_writemem_width(cpu_, 0x20000100, &len, six, 0, 2), 0);
  probe_->peek(0, 0x20000100, z, 6);
  EXPECT_EQ(memcmp(z, six, 6), 0);
  // Above 4 GiB a 32-bit core moves nothing.
  len = 4;
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0x100000000ULL, &len, back), 0);
  EXPECT_EQ(len, 0u);
}

TEST_F(CortexMTest, PoweredDownCoreReadsAsPowerOffAndHeldResetAsReset) {
  StartCore(kM3, false);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  ASSERT_TRUE(probe_->set_powered(0, 0xE000E000, false));
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_POWER_OFF);
  ZDdp_write(ZDdp_enum(conn_, 0), 0, 0x1e);  // clear the sticky error of the failed reads
  ASSERT_TRUE(probe_->set_powered(0, 0xE000E000, true));
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  // The system reset line holds the core; releasing it lets it run from its reset vector.
  ASSERT_GE(ZDjtag_srst(conn_, conn_->chips[0], 1), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RESET);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RESET);
  ASSERT_GE(ZDjtag_srst(conn_, conn_->chips[0], 0), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  EXPECT_EQ(probe_->core(0).regs[15], 0x108u);
  EXPECT_TRUE(probetest::history_has("status transitioned: 'Reset' -> 'Run'"));
}

TEST_F(CortexMTest, PlaceholderOfAPoweredDownCoreIsUpgradedOncePowered) {
  probesim::Config c;
  c.chips.push_back(probesim::cortex_m_chip(kM4, true));
  c.chips[0].core.regs[15] = 0x108;
  for (probesim::Component& k : c.chips[0].components)
    if (k.base == 0xE000E000) k.powered_down = true;
  Start(std::move(c));
  load_program(*probe_);
  ConnectAndExplore();
  ZDdp_write(ZDdp_enum(conn_, 0), 0, 0x1e);
  ASSERT_EQ(zandor_create_ap_slave(Ap(2), "core0", 0xE000E000, "cortex-m4"), 0);
  ZDcpu_t* cpu = ZDconn_getcpubyname(conn_, "core0");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(dynamic_cast<ARMv7mcpu_t*>(cpu->state), nullptr);
  ZDdp_write(ZDdp_enum(conn_, 0), 0, 0x1e);
  EXPECT_EQ(ZDcpu_status(cpu), ZDCPU_POWER_OFF);
  ZDdp_write(ZDdp_enum(conn_, 0), 0, 0x1e);
  ASSERT_TRUE(probe_->set_powered(0, 0xE000E000, true));
  EXPECT_EQ(ZDcpu_status(cpu), ZDCPU_RUN);
  auto* core = dynamic_cast<ARMv7mcpu_t*>(cpu->state);
  ASSERT_NE(core, nullptr);
  EXPECT_STREQ(core->core_name(), "M4F");
  ASSERT_EQ(ZDcpu_halt(cpu), 0);
  uint64_t pc = 0;
  ASSERT_EQ(ZDcpu_readreg(cpu, 15, &pc), 0);
  EXPECT_EQ(pc, 0x108u);
}

struct FpbCountCase {
  uint32_t cpuid, code;
  uint32_t count;
};

class CortexMFpbCountTest : public CortexMTest,
                            public ::testing::WithParamInterface<FpbCountCase> {};

TEST_P(CortexMFpbCountTest, ComparatorCountFollowsTheArchitecture) {
  probesim::Config c;
  c.chips.push_back(probesim::cortex_m_chip(GetParam().cpuid, false));
  c.chips[0].core.fpb_code = GetParam().code;
  ASSERT_NO_FATAL_FAILURE(StartAndExplore(std::move(c)));
  uint32_t n = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 2, 4, &n), 0);
  EXPECT_EQ(n, GetParam().count);
}

// FP_CTRL bits 13:12 extend the count on v7-M cores only.
INSTANTIATE_TEST_SUITE_P(Counts, CortexMFpbCountTest,
                         ::testing::Values(FpbCountCase{kM4, 0x17, 0x17},
                                           FpbCountCase{kM0, 0x17, 7}, FpbCountCase{kM3, 0x4, 4},
                                           FpbCountCase{kM7, 0x18, 0x18}));

TEST_F(CortexMTest, M7CachesAreKeptCoherentAroundMemoryAccess) {
  StartCore(kM7, true);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);  // the collect reads the cache geometry
  EXPECT_TRUE(
      probetest::history_has("L1 dcache params initialized: line size 32 bytes, sets 256, ways 2, "
                             "wayshift 1, lineshift 5"));
  uint8_t buf[64];
  memset(buf, 0x5a, sizeof buf);
  unsigned len = sizeof buf;
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0x20000000, &len, buf, 0), 0);
  EXPECT_EQ(probe_->core(0).cache_ops[0xF5C], 3u);  // DCIMVAC: 64 / 32 + 1 lines
  len = sizeof buf;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x20000000, &len, buf), 0);
  EXPECT_EQ(probe_->core(0).cache_ops[0xF68], 3u);  // DCCMVAC before the read
  len = 8;
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0x400, &len, buf, 0), 0);
  EXPECT_EQ(probe_->core(0).cache_ops[0xF58], 1u);  // ICIMVAU for code
  // Whole-cache clean by set and way, then the instruction cache.
  EXPECT_EQ(ZDcpu_cleaninv_dcache(cpu_, 0, 0), 0);
  EXPECT_EQ(probe_->core(0).cache_ops[0xF74], 512u);  // DCCISW: 256 sets x 2 ways
  EXPECT_EQ(ZDcpu_flush_icache(cpu_, 0, 0), 0);
  EXPECT_EQ(probe_->core(0).cache_ops[0xF6C], 0u);
  EXPECT_EQ(probe_->core(0).cache_ops[0xF50], 1u);     // ICIALLU
  EXPECT_EQ(probe_->core(0).cache_ops[0xF74], 1024u);  // op 1 cleans and invalidates as well
  // A range of 40 bytes at 0x20000010 covers two data lines.
  EXPECT_EQ(ZDcpu_clean_dcache(cpu_, 0x20000010, 40), 0);
  EXPECT_EQ(probe_->core(0).cache_ops[0xF68], 5u);
}

TEST_F(CortexMTest, CorelessCacheHooksAreNotSupported) {
  StartCore(kM3, false);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(core_->_clean_dcache_vaddr(0x20000000), -22);
  EXPECT_EQ(core_->_clean_dcache_vaddr(0x100000000ULL), -29);
  EXPECT_EQ(core_->_invalidate_icache_all(), -22);
  EXPECT_EQ(core_->_clean_l2cache_setway(0, 0), -22);
  EXPECT_TRUE(probe_->core(0).cache_ops.empty());
}

}  // namespace
