// The ARMv7-A/R core class against the simulated core over 127.0.0.1: identification, halt,
// step and resume through DRCR and the mismatch comparator, registers through instruction
// transfer (banked, coprocessor, VFP), slow and fast memory with aborts, hardware
// breakpoints and watchpoints, software breakpoints, power and lock states, the DCC buffer
// and address translation.
#include "probe/cpu/armv7.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "probe/core/testing_probe.h"
#include "probe/cpu/cpu_iface.h"

namespace {

constexpr uint32_t kA9 = 0x4BBC09, kDidr = 0x15141000;

// Code at 0x9000: NOP; ADD r2, r2, #1; STR r2, [r3]; B to itself. BKPT at 0x9100.
void load_program(probesim::Probe& p) {
  const uint32_t code[] = {0xE320F000, 0xE2822001, 0xE5832000, 0xEAFFFFFE};
  p.poke(0, 0x9000, code, sizeof code);
  const uint32_t bkpt = 0xE1200070;
  p.poke(0, 0x9100, &bkpt, 4);
}

class Armv7Test : public probetest::CoreTest<ARMv7cpu_t> {
 protected:
  void StartCore(uint32_t pid = kA9, void (*tweak)(probesim::ArmV7AR&) = nullptr) {
    probesim::Config c;
    c.chips.push_back(probesim::armv7ar_chip(pid, kDidr));
    if (tweak != nullptr) tweak(c.chips[0].a32);
    StartAndExplore(std::move(c), load_program);
  }
  uint32_t Reg(int n) {
    uint64_t v = 0xdead;
    EXPECT_EQ(ZDcpu_readreg(cpu_, n, &v), 0) << n;
    return static_cast<uint32_t>(v);
  }
  void HaltAt(uint32_t pc) {
    ASSERT_EQ(ZDcpu_halt(cpu_), 0);
    ASSERT_EQ(ZDcpu_writereg(cpu_, 15, pc), 0);
  }
  probesim::ArmV7AR Sim() { return probe_->a32(0); }
};

TEST_F(Armv7Test, ExploreMakesTheCoreAndInitEnablesHaltingDebug) {
  StartCore();
  uint32_t v = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 0, 4, &v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 2, 4, &v), 0);
  EXPECT_EQ(v, 6u);
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 3, 4, &v), 0);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  probesim::ArmV7AR m = Sim();
  EXPECT_EQ(m.dscr_ctrl & (1u << 14), 1u << 14);  // halting debug
  EXPECT_EQ((m.dscr_ctrl >> 20) & 7, 1u);         // stall mode
  EXPECT_EQ(m.prcr & 1, 1u);
  EXPECT_EQ(m.dsccr & 1, 1u);
  EXPECT_TRUE(core_->_has_vmsa());
  EXPECT_TRUE(core_->_has_mp_ext());
  EXPECT_TRUE(core_->_has_security_ext());
  EXPECT_TRUE(core_->_has_virtualization_ext());
  EXPECT_FALSE(core_->_has_lpae());
}

TEST(Armv7Class, TypeCodesByComponentIdentifier) {
  const std::pair<uint32_t, unsigned> cases[] = {{0x4BBC05, 2}, {0x4BBC06, 8}, {0x4BBC07, 11},
                                                 {0x4BBC08, 0}, {0x4BBC09, 1}, {0x4BBC15, 12},
                                                 {0x0C81C5, 6}, {0x4BBC0F, 8}};
  for (auto& k : cases) {
    ARMv7cpu_t c(nullptr, "a", k.first);
    EXPECT_EQ(c._get_type_hw(), k.second) << std::hex << k.first;
    EXPECT_EQ(c._get_arch_hw(), 0u);
  }
  const std::pair<unsigned, int> sets[] = {{0x11, 5}, {0x12, 4}, {0x13, 1}, {0x17, 2}, {0x1B, 3},
                                           {0x10, 0}, {0x1F, 0}, {0x16, 0}, {0x1A, 0}, {0x03, 0}};
  for (auto& s : sets) EXPECT_EQ(ARM32cpu_t::regset_from_cpsr(s.first), s.second) << s.first;
  for (int set = 0; set <= 6; set++)
    EXPECT_EQ(ARM32cpu_t::regset_from_cpsr(ARM32cpu_t::cpsr_from_regset(set)), set == 6 ? 0 : set);
  ARMv7cpu_t c(nullptr, "a", kA9);
  unsigned size = 2, insn = 0;
  c._software_breakpoint(&size, &insn);
  EXPECT_EQ(insn, 0xBE00u);
  size = 4;
  c._software_breakpoint(&size, &insn);
  EXPECT_EQ(insn, 0xE1200070u);
  const char* mode = nullptr;
  c.cpu_mode(&mode, 0x30);
  EXPECT_STREQ(mode, "T32");
  c.cpu_mode(&mode, 0x10);
  EXPECT_STREQ(mode, "A32");
}

TEST_F(Armv7Test, HaltStepResumeAndRegisters) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HALT);
  EXPECT_EQ(Reg(15), 0x8000u);
  EXPECT_EQ(Reg(25), 0x1D3u);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 15, 0x9000), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 2, 5), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x20000), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0, 0xA0A0A0A0), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 1, 0xB1B1B1B1), 0);
  EXPECT_EQ(Sim().usr[15], 0x8000u);  // cached until the core runs
  ASSERT_EQ(ZDcpu_sstep(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_BREAK);
  EXPECT_EQ(Reg(15), 0x9004u);
  EXPECT_EQ(Reg(2), 5u);
  // The scratch registers keep the values written before the step.
  EXPECT_EQ(Reg(0), 0xA0A0A0A0u);
  EXPECT_EQ(Reg(1), 0xB1B1B1B1u);
  ASSERT_EQ(ZDcpu_sstep(cpu_), 0);
  EXPECT_EQ(Reg(15), 0x9008u);
  EXPECT_EQ(Reg(2), 6u);
  // The step comparator is disabled again after each step.
  EXPECT_EQ(Sim().bcr[0] & 1, 0u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);  // spinning on the branch to itself
  probesim::ArmV7AR m = Sim();
  EXPECT_EQ(m.usr[0], 0xA0A0A0A0u);
  EXPECT_EQ(m.usr[1], 0xB1B1B1B1u);
  EXPECT_EQ(m.usr[15], 0x900Cu);
  uint32_t stored = 0;
  probe_->peek(0, 0x20000, &stored, 4);
  EXPECT_EQ(stored, 6u);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(Reg(15), 0x900Cu);
  uint64_t v = 0;
  EXPECT_EQ(ZDcpu_readreg(cpu_, 16, &v), -6);
  EXPECT_EQ(ZDcpu_readreg(cpu_, static_cast<int>(0x80000000u + 72), &v), -6);
  EXPECT_EQ(ZDcpu_readreg(cpu_, 0x0E000001, &v), -6);  // register set 6
  EXPECT_EQ(ZDcpu_writereg(cpu_, 2, 0x100000000ULL), -6);
}

TEST_F(Armv7Test, BankedRegistersSwitchModesAndAreCached) {
  StartCore(kA9, [](probesim::ArmV7AR& m) {
    m.fiq[5] = 0xF1F10013;      // FIQ r13
    m.fiq[0] = 0xF1F10008;      // FIQ r8
    m.bank[3][1] = 0x1E1E0014;  // IRQ r14
    m.usr[13] = 0x0505000D;
    m.bank[0][0] = 0x5C5C000D;  // SVC r13
    m.spsr[1] = 0x60000010;     // SVC SPSR
    m.spsr[5] = 0x20000011;     // FIQ SPSR
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint64_t before = Sim().itr_writes;
  EXPECT_EQ(Reg(0x0D00000D), 0xF1F10013u);
  EXPECT_GT(Sim().itr_writes, before);
  EXPECT_EQ(Sim().cpsr & 0x1f, 0x13u);  // switched back to SVC
  before = Sim().itr_writes;
  EXPECT_EQ(Reg(0x0D00000D), 0xF1F10013u);
  EXPECT_EQ(Sim().itr_writes, before);  // from the cache
  EXPECT_EQ(Reg(0x0D000008), 0xF1F10008u);
  EXPECT_EQ(Reg(0x0C00000E), 0x1E1E0014u);
  EXPECT_EQ(Reg(0x0800000D), 0x0505000Du);
  EXPECT_EQ(Reg(13), 0x5C5C000Du);
  EXPECT_EQ(Reg(107), 0x60000010u);
  // Writes to other sets reach the core when it runs.
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0x0D00000D, 0xABCD0000), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0x0A00000E, 0x22220000), 0);  // ABT r14
  ASSERT_EQ(ZDcpu_writereg(cpu_, 13, 0x13131313), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 107, 0x80000013), 0);  // SPSR is written at once
  EXPECT_EQ(Sim().spsr[1], 0x80000013u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::ArmV7AR m = Sim();
  EXPECT_EQ(m.fiq[5], 0xABCD0000u);
  EXPECT_EQ(m.bank[1][1], 0x22220000u);
  EXPECT_EQ(m.bank[0][0], 0x13131313u);
  EXPECT_EQ(m.usr[13], 0x0505000Du);
  EXPECT_EQ(m.cpsr, 0x1D3u);
  EXPECT_EQ(m.usr[15], 0x8000u);
}

TEST_F(Armv7Test, CoprocessorAndVfpRegisters) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(Reg(static_cast<int>(0x80000000u + 16)), 0x00C50078u);                    // SCTLR
  ASSERT_EQ(ZDcpu_writereg(cpu_, static_cast<int>(0x80000000u + 4), 0x55555555), 0);  // DACR
  EXPECT_EQ(Sim().cp15[0x300], 0x55555555u);
  // Any MRC/MCR by its fields: TPIDRURW is p15, 0, c13, c0, 2.
  const int tpidr = 0x40000000 | (13 << 16) | (15 << 8) | (2 << 5);
  ASSERT_EQ(ZDcpu_writereg(cpu_, tpidr, 0x7E57), 0);
  EXPECT_EQ(Sim().cp15[0xD02], 0x7E57u);
  EXPECT_EQ(Reg(tpidr), 0x7E57u);
  // 64-bit: VFP D17 and a 64-bit p15 register by MRRC/MCRR fields (opc1 1, c2).
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0x10000011, 0x1122334455667788ULL), 0);
  EXPECT_EQ(Sim().d[17], 0x1122334455667788ULL);
  uint64_t v = 0;
  ASSERT_EQ(ZDcpu_readreg(cpu_, 0x10000011, &v), 0);
  EXPECT_EQ(v, 0x1122334455667788ULL);
  const int ttbr1_64 = 0x60000000 | (15 << 8) | (1 << 4) | 2;
  ASSERT_EQ(ZDcpu_writereg(cpu_, ttbr1_64, 0x000000AB80004000ULL), 0);
  EXPECT_EQ(Sim().cp15_64[0x12], 0x000000AB80004000ULL);
  ASSERT_EQ(ZDcpu_readreg(cpu_, ttbr1_64, &v), 0);
  EXPECT_EQ(v, 0x000000AB80004000ULL);
  // The debugger's use of r0 and r1 does not leak into the core's registers.
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0, 0x1234), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(Sim().usr[0], 0x1234u);
}

TEST_F(Armv7Test, MemorySlowAndFastPathsWithAborts) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  std::vector<uint8_t> img(203);
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i * 37 + 11);
  unsigned len = static_cast<unsigned>(img.size());
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0x30001, &len, img.data(), 0), 0);
  EXPECT_EQ(len, img.size());
  std::vector<uint8_t> got(img.size()), sim(img.size());
  probe_->peek(0, 0x30001, sim.data(), sim.size());
  EXPECT_EQ(sim, img);
  len = static_cast<unsigned>(got.size());
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x30001, &len, got.data()), 0);
  EXPECT_EQ(got, img);
  // Neighbours untouched.
  uint8_t edge[2] = {1, 1};
  probe_->peek(0, 0x30000, &edge[0], 1);
  probe_->peek(0, 0x30001 + img.size(), &edge[1], 1);
  EXPECT_EQ(edge[0], 0);
  EXPECT_EQ(edge[1], 0);
  // Half-word writes.
  const uint8_t hw[6] = {1, 2, 3, 4, 5, 6};
  len = 6;
  ASSERT_EQ(ZDcpu_writemem_width(cpu_, 0x31002, &len, const_cast<uint8_t*>(hw), 0, 2), 0);
  uint8_t back[6] = {};
  probe_->peek(0, 0x31002, back, 6);
  EXPECT_EQ(memcmp(back, hw, 6), 0);
  len = 6;
  EXPECT_EQ(ZDcpu_writemem_width(cpu_, 0x31002, &len, const_cast<uint8_t*>(hw), 0, 3), -29);
  EXPECT_EQ(len, 0u);
  // An abort on the first word of a fast read gives -1 and nothing read.
  uint8_t buf[16];
  len = 16;
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0xF0000000, &len, buf), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(Sim().sdabort);  // cleared for the next access
  // A fast write that aborts on its first word leaves the DTR in stall mode.
  len = 16;
  EXPECT_EQ(ZDcpu_writemem(cpu_, 0xF0000000, &len, buf, 0), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ((Sim().dscr_ctrl >> 20) & 7, 1u);
  // A read that runs into the abort window stops there.
  len = 32;
  std::vector<uint8_t> edgebuf(32);
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0xEFFFFFF0, &len, edgebuf.data()), -1);
  EXPECT_EQ(len, 16u);
  // Memory still works afterwards, and the fault registers are put back when the core runs.
  len = 4;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x30001, &len, got.data()), 0);
  EXPECT_EQ(memcmp(got.data(), img.data(), 4), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(Sim().cp15[0x500], 0u);  // DFSR as it was before the debugger's abort
}

TEST_F(Armv7Test, HardwareBreakpointsWatchpointsAndSoftwareBreakpoints) {
  StartCore();
  HaltAt(0x9000);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x20000), 0);
  int bp = ZDcpu_hwbp_insert(cpu_, 0x9008);
  ASSERT_GE(bp, 1);  // comparator 0 is kept for stepping
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_BREAK);
  EXPECT_EQ(Reg(15), 0x9008u);
  // go steps over it and runs on to the spin.
  ASSERT_EQ(ZDcpu_go(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  EXPECT_EQ(Sim().bcr[bp] & 1, 1u);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(Reg(15), 0x900Cu);
  ASSERT_EQ(ZDcpu_hwbp_remove(cpu_, bp), 0);
  EXPECT_EQ(Sim().bcr[bp], 0u);
  // A write watchpoint stops after the store.
  EXPECT_EQ(ZDcpu_hwwp_insert(cpu_, 0x20002, 4, 1), -6);  // beyond the word
  int wp = ZDcpu_hwwp_insert(cpu_, 0x20000, 4, 1);
  ASSERT_GE(wp, 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 15, 0x9000), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_WATCH);
  EXPECT_EQ(Reg(15), 0x900Cu);
  ASSERT_EQ(ZDcpu_hwwp_remove(cpu_, wp), 0);
  // A software breakpoint: the BKPT instruction in memory, restored on removal.
  ASSERT_EQ(ZDcpu_writereg(cpu_, 15, 0x9000), 0);
  int sw = ZDcpu_swbp_insert(cpu_, 0x9008, 4);
  ASSERT_GE(sw, 0);
  uint32_t w = 0;
  probe_->peek(0, 0x9008, &w, 4);
  EXPECT_EQ(w, 0xE1200070u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_SOFTWARE_BREAK);
  EXPECT_EQ(Reg(15), 0x9008u);
  ASSERT_EQ(ZDcpu_swbp_remove(cpu_, sw), 0);
  probe_->peek(0, 0x9008, &w, 4);
  EXPECT_EQ(w, 0xE5832000u);
}

struct PowerCase {
  const char* what;
  void (*tweak)(probesim::ArmV7AR&);
  int status;
  bool lock_wait_expires = false;  // the status waits out the unlock bound
};

class Armv7PowerTest : public Armv7Test, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(Armv7PowerTest, StatusFollowsPowerResetAndLocks) {
  StartCore();
  probesim::ArmV7AR m = Sim();
  GetParam().tweak(m);
  probe_->set_a32(0, m);
  // The cases run at scale 1; only a lock that never clears sits through its bound, quickly.
  if (GetParam().lock_wait_expires) SetTimeScale(100);
  EXPECT_EQ(ZDcpu_status(cpu_), GetParam().status) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    States, Armv7PowerTest,
    ::testing::Values(
        PowerCase{"off", [](probesim::ArmV7AR& m) { m.powered = false; }, ZDCPU_POWER_OFF},
        PowerCase{"reset", [](probesim::ArmV7AR& m) { m.reset_hold = true; }, ZDCPU_RESET},
        PowerCase{"software lock clears",
                  [](probesim::ArmV7AR& m) {
                    m.sw_locked = true;
                    m.unlock_polls = 2;
                  },
                  ZDCPU_RUN},
        PowerCase{"software lock stuck",
                  [](probesim::ArmV7AR& m) {
                    m.sw_locked = true;
                    m.unlock_polls = 1000000;
                  },
                  ZDCPU_POWER_GATED, true},
        PowerCase{"os lock", [](probesim::ArmV7AR& m) { m.os_locked = true; }, ZDCPU_RUN},
        PowerCase{"bkpt entry",
                  [](probesim::ArmV7AR& m) {
                    m.halted = true;
                    m.moe = 3;
                  },
                  ZDCPU_SOFTWARE_BREAK},
        PowerCase{"watch entry",
                  [](probesim::ArmV7AR& m) {
                    m.halted = true;
                    m.moe = 10;
                  },
                  ZDCPU_HARDWARE_WATCH},
        PowerCase{"vector catch",
                  [](probesim::ArmV7AR& m) {
                    m.halted = true;
                    m.moe = 5;
                  },
                  ZDCPU_VECTOR_CATCH}));

TEST_F(Armv7Test, OsDoubleLockIsAnError) {
  StartCore();
  probesim::ArmV7AR m = Sim();
  m.double_lock = true;
  probe_->set_a32(0, m);
  unsigned st = 0, reset = 0;
  EXPECT_EQ(core_->_status_hw(&st, &reset), -6);
}

TEST_F(Armv7Test, DccKeepsThirtyTwoWordsAndDropsTheRest) {
  StartCore();
  probesim::ArmV7AR m = Sim();
  for (uint32_t i = 0; i < 33; i++) m.dcc_out.push_back(0xD0000000u + i);
  m.txfull = true;
  m.dtrtx = 0xCFFFFFFF;
  probe_->set_a32(0, m);
  for (int i = 0; i < 40; i++) EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  EXPECT_EQ(core_->dcc_count(), 32);
  std::vector<uint32_t> words;
  for (;;) {
    int got = -1;
    unsigned w = 0;
    ASSERT_EQ(ZDcpu_read_dcc(cpu_, &got, &w), 0);
    if (got == 0) break;
    words.push_back(w);
  }
  ASSERT_EQ(words.size(), 32u);
  EXPECT_EQ(words[0], 0xCFFFFFFFu);
  EXPECT_EQ(words[31], 0xD000001Eu);
  EXPECT_TRUE(Sim().dcc_out.empty());  // the last two words were read and dropped
}

TEST_F(Armv7Test, TranslateThroughTheAddressTranslationOperation) {
  StartCore(kA9, [](probesim::ArmV7AR& m) {
    m.cp15[0x100] |= 1;  // MMU on
    m.xlat_delta = 0xC0004000;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint64_t pa = 0;
  int fault = 7;
  ASSERT_EQ(ZDcpu_translate(cpu_, 0x80001234, &pa, false, &fault), 0);
  EXPECT_EQ(pa, 0x40005234u);
  EXPECT_EQ(fault, 0);
  ASSERT_EQ(ZDcpu_translate(cpu_, 0xF0000010, &pa, true, &fault), 0);
  EXPECT_EQ(fault, -1);
  // Translation suspend and resume toggle SCTLR.M and refuse the wrong state.
  ASSERT_EQ(ZDcpu_suspend_translation(cpu_), 0);
  EXPECT_EQ(Sim().cp15[0x100] & 1, 0u);
  ASSERT_EQ(ZDcpu_resume_translation(cpu_), 0);
  EXPECT_EQ(Sim().cp15[0x100] & 1, 1u);
  EXPECT_EQ(core_->_resume_translation_hw(), -28);
  // PAR is put back when the core runs.
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(Sim().cp15[0x740], 0u);
}

}  // namespace
