// The ARMv8 core class against the simulated core over 127.0.0.1: power, lock and status
// decoding, halt and restart through the CTI at EL0, EL1 and EL3, the register cache and
// its write-back, general, SIMD, SP and system registers, slow and memory-access-mode
// memory with injected faults, hardware and software breakpoints (with the physical
// fallback for read-only code), AT translation, cache maintenance and the recovery rows
// for instruction overrun, transfer underrun and overrun.
#include "probe/cpu/armv8.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "probe/core/testing_probe.h"
#include "probe/cpu/cpu_iface.h"

namespace {

constexpr uint32_t kA53 = 0x410FD034;
constexpr int kDlr = 0x20, kDspsr = 0x21;
constexpr unsigned kNop = 0xD503201F, kHlt = 0xD4400000, kSelf = 0x14000000;
// System register ids: encoded kind with MIN_EL 1 (ESR_EL1, SCTLR_EL1, a scratch register)
// and the table's PAR_EL1.
constexpr int kEsrEl1 = 0x50185200, kSctlrEl1 = 0x50181000, kTpidrEl1 = 0x5018D080;
constexpr int kTpidrEl3 = 0x701ED040;
constexpr int kParTable = static_cast<int>(0x90000013u);

unsigned movz(unsigned rd, unsigned imm) { return 0xD2800000u | (imm << 5) | rd; }
// STR Wt, [Xn, #0].
unsigned str_w(unsigned rt, unsigned rn) { return 0xB9000000u | (rn << 5) | rt; }

// Code at 0x9000: NOP; MOVZ X2, #7; STR W2, [X3]; B to itself. HLT at 0x9100.
void load_program(probesim::Probe& p) {
  const uint32_t code[] = {kNop, movz(2, 7), str_w(2, 3), kSelf};
  p.poke(0, 0x9000, code, sizeof code);
  p.poke(0, 0x9100, &kHlt, 4);
}

class Armv8Test : public probetest::CoreTest<ARM64cpu_t> {
 protected:
  void StartCore(void (*tweak)(probesim::ArmV8&) = nullptr) {
    probesim::Config c;
    c.chips.push_back(probesim::armv8_chip(kA53));
    if (tweak != nullptr) tweak(c.chips[0].a64);
    StartAndExplore(std::move(c), load_program);
  }
  uint64_t Reg(int n) {
    uint64_t v = 0xdead;
    EXPECT_EQ(ZDcpu_readreg(cpu_, n, &v), 0) << std::hex << n;
    return v;
  }
  void HaltAt(uint64_t pc) {
    ASSERT_EQ(ZDcpu_halt(cpu_), 0);
    ASSERT_EQ(ZDcpu_writereg(cpu_, kDlr, pc), 0);
  }
  probesim::ArmV8 Sim() { return probe_->a64(0); }
  template <typename F>
  void Edit(F f) {
    probesim::ArmV8 m = Sim();
    f(m);
    probe_->set_a64(0, m);
  }
};

TEST_F(Armv8Test, ExploreMakesTheCoreAndInitEnablesHaltingDebug) {
  StartCore();
  uint32_t v = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 1, 4, &v), 0);
  EXPECT_EQ(v, 6u);
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 2, 4, &v), 0);
  EXPECT_EQ(v, 6u);
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 3, 4, &v), 0);
  EXPECT_EQ(v, 6u);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(m.ctrl & (1u << 14), 1u << 14);
  EXPECT_EQ(m.edprcr & 1, 1u);
  EXPECT_EQ(core_->register_size(), 8u);
}

TEST_F(Armv8Test, HaltReadRegistersAndResume) {
  StartCore([](probesim::ArmV8& m) {
    m.x[0] = 0x1111;
    m.x[1] = 0x2222;
    m.x[5] = 0x5555666677778888ULL;
    m.sp[1] = 0xFFFF000012340000ULL;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HALT);
  EXPECT_EQ(core_->exception_level(), 1u);
  EXPECT_EQ(Reg(kDlr), 0x8000u);
  EXPECT_EQ(Reg(kDspsr), 0x3C5u);
  EXPECT_EQ(Reg(0), 0x1111u);
  EXPECT_EQ(Reg(1), 0x2222u);
  EXPECT_EQ(Reg(5), 0x5555666677778888ULL);
  EXPECT_EQ(Reg(31), 0xFFFF000012340000ULL);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_FALSE(m.halted);
  EXPECT_EQ(m.x[0], 0x1111u);
  EXPECT_EQ(m.x[1], 0x2222u);
  EXPECT_EQ(m.pc, 0x8000u);
  EXPECT_EQ(m.intacks, 1u);
}

// Counts of the instructions written to EDITR since the log was cleared, by a predicate.
template <typename P>
int Count(const probesim::ArmV8& m, P pred) {
  int n = 0;
  for (uint32_t w : m.editr_log) n += pred(w) ? 1 : 0;
  return n;
}

bool IsMrsDtr(uint32_t w) { return (w & ~31u) == 0xD5330400u; }  // MRS Xn, DBGDTR_EL0
bool IsMsr(uint32_t w) { return (w & 0xFFF00000u) == 0xD5100000u; }

TEST(Armv8Class, EncodersAndFixedAnswers) {
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_mrs(0, 0x80000002, true), 0xD5330400u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_msr(0x80000001, 1, false), 0x1E15EE00u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_msr(0x80000003, 1, true), 0xD51B4521u);  // MSR DLR_EL0, X1
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_mrs(1, 0x50185200, true), 0xD5385201u);  // MRS X1, ESR_EL1
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_ldrstr_postinc(1, 0, 4, 4, false, true), 0xB8404401u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_ldrstr_postinc(1, 0, 8, 8, true, true), 0xF8008401u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_ldrstr_postinc(1, 0, 1, 1, false, true), 0x38401401u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_hint(0, 0), kNop);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_aarch64_add_imm(1, 31), 0x910003E1u);  // MOV X1, SP
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_mov_vfp_to_gpr(1, 3, false, true), 0x9E660061u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_mov_vfp_to_gpr(1, 3, true, true), 0x9EAE0061u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_mov_gpr_to_vfp(3, 1, true, true), 0x9EAF0023u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_encode_mov_vfp_to_gpr(1, 3, false, false), 0u);
  EXPECT_EQ(ARM64cpu_t::_a64cpu_msr_mrs_encoding_for_sysreg_id(0x80000004, false), 0x0F050064u);
  ARM64cpu_t c(nullptr, "a", 0, 0);
  unsigned size = 2, insn = 0;
  EXPECT_EQ(c._software_breakpoint(&size, &insn), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(insn, kHlt);
  const char* mode = nullptr;
  c.cpu_mode(&mode, 0x3C5);
  EXPECT_STREQ(mode, "A64");
  c.cpu_mode(&mode, 0x30);
  EXPECT_STREQ(mode, "T32");
  c.cpu_mode(&mode, 0x10);
  EXPECT_STREQ(mode, "A32");
  EXPECT_EQ(c._get_arch_hw(), 6u);
  EXPECT_EQ(c._sstep(), -22);
  unsigned count = 7;
  EXPECT_EQ(c.read_dcc(nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
  const int map[16] = {-1, 4, -1, -1, 2, -1, 8, 8, 2, 2, 5, 3, 2, 9, 2, 2};
  for (int i = 0; i < 16; i++) EXPECT_EQ(ARM64cpu_t::m_arm_statemap[i], map[i]) << i;
}

// A core object believed to be in AArch32 state (no hardware needed for cached writes).
class Aarch32Core : public ARM64cpu_t {
 public:
  Aarch32Core() : ARM64cpu_t(nullptr, "t32", 0, 0) { m_current_rw_is_64 = false; }
};

TEST(Armv8Class, Aarch32RegisterRulesAcceptEveryThirtyTwoBitValue) {
  Aarch32Core c;
  EXPECT_EQ(c._a64cpu_write_gpr_cached(2, 0xFFFFFFFF, false, "GPR", "t"), 0);
  EXPECT_EQ(c.regstate().a64r_gpr[2].value, 0xFFFFFFFFu);
  EXPECT_TRUE(c.regstate().a64r_gpr[2].dirty);
  EXPECT_EQ(c._a64cpu_write_gpr_cached(2, 0x100000000ULL, false, "GPR", "t"), -31);
  EXPECT_EQ(c._a64cpu_write_gpr_cached(15, 1, false, "GPR", "t"), -31);
  uint64_t v = 0;
  EXPECT_EQ(c.read_register(15, &v), -29);
  EXPECT_EQ(c.write_register(31, 1), -29);
  unsigned size = 2, insn = 0;
  c._software_breakpoint(&size, &insn);
  EXPECT_EQ(insn, 0xBE00u);
  size = 3;
  c._software_breakpoint(&size, &insn);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(insn, 0xE1200070u);
}

struct StatusCase {
  const char* what;
  void (*tweak)(probesim::ArmV8&);
  int status;
};

TEST_F(Armv8Test, StatusRows) {
  const StatusCase cases[] = {
      {"running", [](probesim::ArmV8&) {}, ZDCPU_RUN},
      {"held in reset", [](probesim::ArmV8& m) { m.reset_hold = true; }, ZDCPU_RESET},
      {"powered off", [](probesim::ArmV8& m) { m.powered = false; }, ZDCPU_POWER_OFF},
      {"HLT", [](probesim::ArmV8& m) { m.halted = true, m.status = 0x2F; }, ZDCPU_SOFTWARE_BREAK},
      {"debug request", [](probesim::ArmV8& m) { m.halted = true, m.status = 0x13; }, ZDCPU_HALT},
      {"breakpoint", [](probesim::ArmV8& m) { m.halted = true, m.status = 0x07; },
       ZDCPU_HARDWARE_BREAK},
      {"watchpoint", [](probesim::ArmV8& m) { m.halted = true, m.status = 0x2B; },
       ZDCPU_HARDWARE_WATCH},
      {"halting step", [](probesim::ArmV8& m) { m.halted = true, m.status = 0x1B; },
       ZDCPU_HARDWARE_STEP},
      {"exception catch", [](probesim::ArmV8& m) { m.halted = true, m.status = 0x37; },
       ZDCPU_EXC_CATCH},
      {"OS lock cleared", [](probesim::ArmV8& m) { m.os_locked = true, m.oslar_writes = 3; },
       ZDCPU_RUN},
      {"OS lock stuck", [](probesim::ArmV8& m) { m.os_locked = true, m.oslar_writes = 1000; },
       ZDCPU_POWER_OFF},
  };
  for (const StatusCase& k : cases) {
    SCOPED_TRACE(k.what);
    StartCore();
    Edit([&](probesim::ArmV8& m) {
      m.x[0] = 0;
      k.tweak(m);
    });
    unsigned st = 99;
    ASSERT_EQ(core_->status(&st), 0);
    EXPECT_EQ(static_cast<int>(st), k.status);
    if (std::string(k.what) == "OS lock cleared") {
      EXPECT_FALSE(Sim().os_locked);
    }
    ZDconn_destroy(conn_);
    conn_ = ZDconn_create();
  }
}

TEST_F(Armv8Test, StatusOfStrangeAndLockedStates) {
  StartCore();
  // Halted with a status value that is no halted state.
  Edit([](probesim::ArmV8& m) { m.halted = true, m.status = 0x02; });
  unsigned st = 0, reset = 0;
  EXPECT_EQ(core_->_status_hw(&st, &reset), -6);
  // A sticky power-down with the core running keeps the core powered and reports it.
  Edit([](probesim::ArmV8& m) { m.halted = false, m.sticky_pd = true, m.edprcr = 0; });
  ASSERT_EQ(core_->_status_hw(&st, &reset), 0);
  EXPECT_EQ(st, static_cast<unsigned>(ZDCPU_RUN));
  EXPECT_EQ(reset, 1u);
  EXPECT_EQ(Sim().edprcr & 1, 1u);
  Edit([](probesim::ArmV8& m) { m.reset_hold = true; });
  ASSERT_EQ(core_->_status_hw(&st, &reset), 0);
  EXPECT_EQ(st, static_cast<unsigned>(ZDCPU_RESET));
  EXPECT_EQ(reset, 2u);
  Edit([](probesim::ArmV8& m) { m.reset_hold = false, m.double_lock = true; });
  EXPECT_EQ(core_->_status_hw(&st, &reset), -28);
}

TEST_F(Armv8Test, HaltAndRestartGoThroughTheCti) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_TRUE(m.halted);
  EXPECT_EQ(m.status, 0x13u);
  EXPECT_TRUE(m.dbgreq);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  m = Sim();
  EXPECT_FALSE(m.halted);  // acknowledged first, so the core stays running
  EXPECT_FALSE(m.dbgreq);
  EXPECT_EQ(m.intacks, 1u);
  EXPECT_EQ(m.restarts, 1u);
  // A core stopped by a breakpoint restarts without touching the acknowledge.
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, kDlr, 0x9000), 0);
  int bp = ZDcpu_hwbp_insert(cpu_, 0x9008);
  ASSERT_GE(bp, 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x20000), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_BREAK);
  EXPECT_EQ(Reg(kDlr), 0x9008u);
  EXPECT_EQ(Reg(2), 7u);
  uint64_t acks = Sim().intacks;
  ASSERT_EQ(ZDcpu_go(cpu_), 0);  // steps over the breakpoint, then runs to the spin
  EXPECT_EQ(Sim().intacks, acks);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  m = Sim();
  EXPECT_EQ(m.pc, 0x900Cu);
  uint32_t stored = 0;
  probe_->peek(0, 0x20000, &stored, 4);
  EXPECT_EQ(stored, 7u);
  EXPECT_EQ(m.bcr[bp] & 1, 1u);  // re-armed after the step
}

TEST_F(Armv8Test, RegisterCacheAndWriteBack) {
  StartCore([](probesim::ArmV8& m) {
    m.x[3] = 3;
    m.x[5] = 0x55;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint64_t before = Sim().editr_writes;
  EXPECT_EQ(Reg(5), 0x55u);
  uint64_t once = Sim().editr_writes;
  EXPECT_GT(once, before);
  EXPECT_EQ(Reg(5), 0x55u);
  EXPECT_EQ(Sim().editr_writes, once);  // from the cache
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x3333333344444444ULL), 0);
  EXPECT_EQ(Sim().editr_writes, once);  // nothing until restart
  EXPECT_EQ(Sim().x[3], 3u);
  uint64_t v = 0;
  EXPECT_EQ(ZDcpu_readreg(cpu_, 0x22, &v), -6);
  EXPECT_EQ(ZDcpu_readreg(cpu_, static_cast<int>(0x80000000u + 35), &v), -6);
  // ESR_EL1 was latched at entry: reading it executes nothing.
  Edit([](probesim::ArmV8& m) { m.editr_log.clear(); });
  Reg(kEsrEl1);
  EXPECT_EQ(Sim().editr_log.size(), 0u);
  // Resume writes X3 after every system register.
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(m.x[3], 0x3333333344444444ULL);
  size_t last_msr = 0, x3 = 0;
  for (size_t i = 0; i < m.editr_log.size(); i++) {
    if (IsMsr(m.editr_log[i])) last_msr = i;
    if (m.editr_log[i] == 0xD5330403u) x3 = i;
  }
  EXPECT_GT(x3, last_msr);
}

TEST_F(Armv8Test, ResumeWithoutChangesWritesBackOnlyTheSavedRegisters) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  Edit([](probesim::ArmV8& m) { m.editr_log.clear(); });
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::ArmV8 m = Sim();
  std::vector<uint32_t> targets, sysregs;
  for (uint32_t w : m.editr_log) {
    if (IsMrsDtr(w))
      targets.push_back(w & 31);
    else if (IsMsr(w) && (w & 0x1FFFE0) != 0x130400)
      sysregs.push_back(w & 0x1FFFE0);
  }
  EXPECT_EQ(sysregs, (std::vector<uint32_t>{0x1B4520, 0x1B4500}));  // DLR_EL0, DSPSR_EL0
  ASSERT_FALSE(targets.empty());
  for (uint32_t t : targets) EXPECT_LE(t, 1u);
  EXPECT_EQ(targets.front(), 1u);  // the scratch of the system register writes
  EXPECT_EQ(targets.back(), 1u);   // X0, then X1 last
  EXPECT_EQ(targets[targets.size() - 2], 0u);
}

TEST_F(Armv8Test, RxfullAtEntryIsConsumedAfterTheScratchRegistersAreSaved) {
  StartCore([](probesim::ArmV8& m) {
    m.x[0] = 0xAAAA;
    m.x[1] = 0xBBBB;
  });
  // A transfer the host left pending.
  Edit([](probesim::ArmV8& m) {
    m.rxfull = true;
    m.dtrrx = 0x1234;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_FALSE(m.rxfull);
  EXPECT_EQ(Reg(0), 0xAAAAu);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  m = Sim();
  EXPECT_EQ(m.x[0], 0xAAAAu);
  EXPECT_EQ(m.x[1], 0xBBBBu);
}

TEST_F(Armv8Test, StepTogglesHaltingStepAndInterruptMask) {
  StartCore();
  HaltAt(0x9000);
  ASSERT_EQ(ZDcpu_sstep(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_STEP);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(m.edecr & 4, 4u);
  EXPECT_EQ((m.ctrl >> 22) & 3, 3u);
  EXPECT_EQ(Reg(kDlr), 0x9004u);
  ASSERT_EQ(ZDcpu_sstep(cpu_), 0);
  EXPECT_EQ(Reg(kDlr), 0x9008u);
  EXPECT_EQ(Reg(2), 7u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  m = Sim();
  EXPECT_EQ(m.edecr & 4, 0u);
  EXPECT_EQ((m.ctrl >> 22) & 3, 0u);
}

TEST_F(Armv8Test, SimdSpAndSystemRegisters) {
  StartCore([](probesim::ArmV8& m) {
    m.v[3][0] = 0x0123456789ABCDEFULL;
    m.v[3][1] = 0xFEDCBA9876543210ULL;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(Reg(0x10000006), 0x0123456789ABCDEFULL);
  EXPECT_EQ(Reg(0x10000007), 0xFEDCBA9876543210ULL);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0x1000003F, 0x5151), 0);  // V31 high
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0x1000003E, 0x5050), 0);
  EXPECT_EQ(Sim().v[31][0], 0x5050u);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0x1000003F, 0x5151), 0);
  EXPECT_EQ(Sim().v[31][1], 0x5151u);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 31, 0x7FFF0000), 0);
  EXPECT_EQ(Reg(31), 0x7FFF0000u);
  ASSERT_EQ(ZDcpu_writereg(cpu_, kTpidrEl1, 0x7E57), 0);
  EXPECT_EQ(Sim().sysregs[0x18D080], 0x7E57u);
  EXPECT_EQ(Reg(kTpidrEl1), 0x7E57u);
  EXPECT_EQ(Reg(kSctlrEl1), 0x30C50838u);
  // An EL3 register from EL1: the level is raised and lowered again.
  ASSERT_EQ(ZDcpu_writereg(cpu_, kTpidrEl3, 0xE13), 0);
  EXPECT_EQ(Sim().sysregs[0x1ED040], 0xE13u);
  EXPECT_EQ(Sim().el, 1u);
  EXPECT_EQ(core_->exception_level(), 1u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(m.sp[1], 0x7FFF0000u);
  EXPECT_EQ(m.el, 1u);
  EXPECT_EQ(m.pstate, 0x3C5u);
}

TEST_F(Armv8Test, CoreAtEl0RaisesForSystemRegistersAndReturns) {
  StartCore([](probesim::ArmV8& m) {
    m.el = 0;
    m.pstate = 0x0;  // EL0t
    m.sysregs[0x18D080] = 0xE10;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(core_->exception_level(), 0u);
  EXPECT_EQ(Sim().el, 0u);
  EXPECT_EQ(Reg(kTpidrEl1), 0xE10u);
  EXPECT_EQ(Sim().el, 0u);
  EXPECT_EQ(core_->exception_level(), 0u);
  // A fault at EL0 is taken to EL1; the debugger comes back to EL0 and reports an abort.
  uint8_t b[4];
  unsigned n = 4;
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0xF0000000, &n, b), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Sim().el, 0u);
  EXPECT_EQ(core_->exception_level(), 0u);
  // Memory still works afterwards.
  const uint32_t word = 0xC0DEC0DE;
  probe_->poke(0, 0x30000, &word, 4);
  n = 4;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x30000, &n, b), 0);
  EXPECT_EQ(memcmp(b, &word, 4), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(m.el, 0u);
  EXPECT_EQ(m.pc, 0x8000u);
}

TEST_F(Armv8Test, CoreAtEl3AndAtEl2) {
  StartCore([](probesim::ArmV8& m) {
    m.el = 3;
    m.pstate = 0x3CD;  // EL3h
    m.sysregs[0x1ED040] = 0x333;
    m.sysregs[0x1E5200] = 0x96000000;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(core_->exception_level(), 3u);
  EXPECT_EQ(Reg(kTpidrEl3), 0x333u);
  EXPECT_EQ(core_->regstate().a64r_el3_latch, 2);
  EXPECT_EQ(core_->regstate().a64r_esr_el3.value, 0x96000000u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(Sim().el, 3u);
  EXPECT_FALSE(Sim().halted);
  // Halted at EL2: collection refuses.
  Edit([](probesim::ArmV8& m) {
    m.halted = true;
    m.status = 0x13;
    m.el = 2;
    m.pstate = 0x3C9;
  });
  unsigned st = 0;
  EXPECT_EQ(core_->status(&st), -28);
}

TEST_F(Armv8Test, FaultRegistersClobberedByAnAbortAreRestoredAtRestart) {
  StartCore([](probesim::ArmV8& m) {
    m.sysregs[0x185200] = 0x12345678;  // ESR_EL1
    m.sysregs[0x186000] = 0xFA;
    m.sysregs[0x184020] = 0xE1;
    m.sysregs[0x184000] = 0x5;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint8_t b[16];
  unsigned n = 16;
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0xF0000000, &n, b), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Sim().sysregs[0x185200] >> 26, 0x25u);  // the abort's syndrome for now
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(m.sysregs[0x185200], 0x12345678u);
  EXPECT_EQ(m.sysregs[0x186000], 0xFAu);
  EXPECT_EQ(m.sysregs[0x184020], 0xE1u);
  EXPECT_EQ(m.sysregs[0x184000], 0x5u);
}

TEST_F(Armv8Test, SystemRegisterThatFaultsGivesInvalidAndUnknownClass) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  // An EL2 register read at EL1 with EL2 skipped: raised to EL3 it reads fine.
  uint64_t v = 0;
  EXPECT_EQ(ZDcpu_readreg(cpu_, 0x601C1000, &v), 0);  // SCTLR_EL2 by encoding, MIN_EL 2
  // An EL3 register claimed to need only EL1 is undefined at EL1: unknown reason, -6.
  EXPECT_EQ(ZDcpu_readreg(cpu_, 0x501ED040, &v), -6);
  EXPECT_EQ(Sim().el, 1u);
  EXPECT_EQ(core_->exception_level(), 1u);
  // And the core still answers.
  EXPECT_EQ(Reg(kSctlrEl1), 0x30C50838u);
}

std::vector<unsigned> LoadWidths(const probesim::ArmV8& m) {
  std::vector<unsigned> w;
  for (uint32_t i : m.editr_log)
    if ((i & 0x3FE00C1F) == 0x38400401) w.push_back(1u << (i >> 30));
  return w;
}

std::vector<unsigned> StoreWidths(const probesim::ArmV8& m) {
  std::vector<unsigned> w;
  for (uint32_t i : m.editr_log)
    if ((i & 0x3FE00C1F) == 0x38000401) w.push_back(1u << (i >> 30));
  return w;
}

TEST_F(Armv8Test, SlowPathWidths) {
  StartCore();
  std::vector<uint8_t> img(64);
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i * 7 + 1);
  probe_->poke(0, 0x40000, img.data(), img.size());
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  struct Row {
    uint64_t addr;
    unsigned len;
    std::vector<unsigned> widths;
  } rows[] = {{0x40001, 7, {1, 1, 1, 4}},
              {0x40000, 8, {8}},
              {0x40004, 6, {4, 1, 1}},
              {0x40006, 3, {1, 1, 1}}};
  for (auto& r : rows) {
    Edit([](probesim::ArmV8& m) { m.editr_log.clear(); });
    uint8_t b[16] = {};
    unsigned n = r.len;
    ASSERT_EQ(ZDcpu_readmem(cpu_, r.addr, &n, b), 0);
    EXPECT_EQ(n, r.len);
    EXPECT_EQ(memcmp(b, img.data() + (r.addr - 0x40000), r.len), 0);
    EXPECT_EQ(LoadWidths(Sim()), r.widths) << std::hex << r.addr;
  }
  // The generic write path of 6 bytes at an aligned address: 4, 1, 1.
  Edit([](probesim::ArmV8& m) { m.editr_log.clear(); });
  uint8_t w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned n = 6;
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0x41000, &n, w, 0), 0);
  EXPECT_EQ(StoreWidths(Sim()), (std::vector<unsigned>{4, 1, 1}));
  uint8_t back[6] = {};
  probe_->peek(0, 0x41000, back, 6);
  EXPECT_EQ(memcmp(back, w, 6), 0);
  // Fixed widths: 4 at an unaligned address writes nothing; 2 is refused.
  ASSERT_EQ(core_->_memory_set_base(0x41002), 0);
  n = 4;
  EXPECT_EQ(core_->_write_memory_slow(0x41002, &n, w, 4), -6);
  EXPECT_EQ(n, 0u);
  n = 4;
  EXPECT_EQ(core_->_write_memory_slow(0x41002, &n, w, 2), -29);
  EXPECT_EQ(n, 0u);
  n = 6;
  EXPECT_EQ(ZDcpu_writemem_width(cpu_, 0x41000, &n, w, 0, 4), -6);  // two bytes after a word
  EXPECT_EQ(n, 4u);
  n = 8;
  EXPECT_EQ(ZDcpu_writemem_width(cpu_, 0x41000, &n, w, 0, 4), 0);  // two words
}

TEST_F(Armv8Test, MemoryAccessModeBlocks) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  std::vector<uint8_t> img(5001);
  uint32_t seed = 12345;
  for (auto& c : img) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<uint8_t>(seed >> 16);
  }
  unsigned n = static_cast<unsigned>(img.size());
  uint64_t before = Sim().editr_writes;
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0x50003, &n, img.data(), 0), 0);
  EXPECT_EQ(n, img.size());
  // Memory access mode moves the words without one instruction each.
  EXPECT_LT(Sim().editr_writes - before, 400u);
  std::vector<uint8_t> phys(img.size());
  probe_->peek(0, 0x50003, phys.data(), phys.size());
  EXPECT_EQ(phys, img);
  std::vector<uint8_t> back(img.size());
  n = static_cast<unsigned>(back.size());
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x50003, &n, back.data()), 0);
  EXPECT_EQ(back, img);
  EXPECT_EQ(Sim().ctrl & (1u << 20), 0u);  // MA is off again
  // 12 aligned bytes take the fast path.
  Edit([](probesim::ArmV8& m) { m.editr_log.clear(); });
  uint8_t b[12];
  n = 12;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x50004, &n, b), 0);
  EXPECT_EQ(memcmp(b, img.data() + 1, 12), 0);
  EXPECT_TRUE(LoadWidths(Sim()).empty());
  // X0 and X1 survive the memory traffic.
  uint64_t x0 = Reg(0), x1 = Reg(1);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(Sim().x[0], x0);
  EXPECT_EQ(Sim().x[1], x1);
}

TEST_F(Armv8Test, MemoryAccessModeFaults) {
  StartCore();
  std::vector<uint8_t> img(64);
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(0xA0 + i);
  probe_->poke(0, 0x60000, img.data(), img.size());
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  // The third word faults once: the second attempt reads the whole block.
  Edit([](probesim::ArmV8& m) { m.abort_once = 0x60008; });
  uint8_t b[64] = {};
  unsigned n = 32;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x60000, &n, b), 0);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(memcmp(b, img.data(), 32), 0);
  EXPECT_EQ(Sim().abort_once, ~0ULL);
  // A block running into the abort window: -1 and the words before it.
  Edit([](probesim::ArmV8& m) { m.abort_lo = 0x60010, m.abort_hi = 0x6FFFF; });
  n = 32;
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0x60000, &n, b), -1);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(memcmp(b, img.data(), 16), 0);
  n = 32;
  std::vector<uint8_t> w(32, 0x5A);
  EXPECT_EQ(ZDcpu_writemem(cpu_, 0x60000, &n, w.data(), 0), -1);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(Sim().ctrl & (1u << 20), 0u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_FALSE(Sim().halted);
}

TEST_F(Armv8Test, RecoveryRows) {
  struct Row {
    const char* what;
    void (*inject)(probesim::ArmV8&);
    int rc;
  } rows[] = {
      {"instruction overrun once", [](probesim::ArmV8& m) { m.inject_ito = 1; }, 0},
      {"transfer underrun twice", [](probesim::ArmV8& m) { m.inject_txu = 2; }, 0},
      {"transfer overrun once", [](probesim::ArmV8& m) { m.inject_rxo = 1; }, 0},
      {"instruction overrun persisting", [](probesim::ArmV8& m) { m.inject_ito = 100; }, -28},
      {"transfer underrun persisting", [](probesim::ArmV8& m) { m.inject_txu = 100; }, -28},
      {"transfer overrun persisting", [](probesim::ArmV8& m) { m.inject_rxo = 100; }, -28},
  };
  StartCore([](probesim::ArmV8& m) { m.sysregs[0x18D080] = 0x600D; });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    Edit(r.inject);
    uint64_t v = 0;
    // Reading the register uses an instruction, a read and (through its value) a write.
    int rc = ZDcpu_writereg(cpu_, kTpidrEl1, 0x600D);
    if (rc == 0) rc = ZDcpu_readreg(cpu_, kTpidrEl1, &v);
    EXPECT_EQ(rc, r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(v, 0x600Du);
    }
    Edit([](probesim::ArmV8& m) {
      m.inject_ito = m.inject_txu = m.inject_rxo = 0;
      m.ito = m.txu = m.rxo = m.err = false;
    });
  }
  EXPECT_EQ(Reg(kTpidrEl1), 0x600Du);
}

TEST_F(Armv8Test, TranslationAndSuspension) {
  StartCore([](probesim::ArmV8& m) {
    m.sysregs[0x187400] = 0xABC000;  // PAR_EL1 before the halt
    m.xlat_delta = 0x100000;
    m.ro_lo = 0x9000, m.ro_hi = 0xA000;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint64_t pa = 0;
  int fault = 9;
  // MMU off: identity.
  ASSERT_EQ(ZDcpu_translate(cpu_, 0x9123, &pa, false, &fault), 0);
  EXPECT_EQ(pa, 0x9123u);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(ZDcpu_resume_translation(cpu_), -28);  // not suspended
  ASSERT_EQ(ZDcpu_writereg(cpu_, kSctlrEl1, 0x30C50839), 0);
  ASSERT_EQ(ZDcpu_translate(cpu_, 0x9123, &pa, false, &fault), 0);
  EXPECT_EQ(pa, 0x109123u);
  EXPECT_EQ(fault, 0);
  ASSERT_EQ(ZDcpu_translate(cpu_, 0x9123, &pa, true, &fault), 0);
  EXPECT_EQ(fault, -1);  // permission
  ASSERT_EQ(ZDcpu_translate(cpu_, 0xF0001000, &pa, false, &fault), 0);
  EXPECT_EQ(fault, -2);  // translation
  ASSERT_EQ(ZDcpu_suspend_translation(cpu_), 0);
  EXPECT_EQ(Sim().sysregs[0x181000] & 1, 0u);
  ASSERT_EQ(ZDcpu_resume_translation(cpu_), 0);
  EXPECT_EQ(Sim().sysregs[0x181000] & 1, 1u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(Sim().sysregs[0x187400], 0xABC000u);  // PAR restored
}

TEST_F(Armv8Test, TranslateAtEl0UsesTheEl0Operation) {
  StartCore([](probesim::ArmV8& m) {
    m.el = 0;
    m.pstate = 0;
    m.sysregs[0x181000] = 0x30C50839;
    m.xlat_delta = 0x200000;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  Edit([](probesim::ArmV8& m) { m.editr_log.clear(); });
  uint64_t pa = 0;
  int fault = 9;
  ASSERT_EQ(ZDcpu_translate(cpu_, 0x4567, &pa, false, &fault), 0);
  EXPECT_EQ(pa, 0x204567u);
  EXPECT_EQ(fault, 0);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(Count(m, [](uint32_t w) { return w == 0xD5087841u; }), 1);  // AT S1E0R, X1
  EXPECT_EQ(m.el, 0u);
  EXPECT_EQ(core_->exception_level(), 0u);
}

TEST_F(Armv8Test, SoftwareBreakpointsWithThePhysicalFallback) {
  StartCore();
  HaltAt(0x9000);
  // Writable code: through the core.
  int i = ZDcpu_swbp_insert(cpu_, 0x9008, 4);
  ASSERT_GE(i, 0);
  uint32_t w = 0;
  probe_->peek(0, 0x9008, &w, 4);
  EXPECT_EQ(w, kHlt);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x20000), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_SOFTWARE_BREAK);
  EXPECT_EQ(Reg(kDlr), 0x9008u);
  ASSERT_EQ(ZDcpu_swbp_remove(cpu_, i), 0);
  probe_->peek(0, 0x9008, &w, 4);
  EXPECT_EQ(w, str_w(2, 3));
  // Read-only code behind the MMU: the breakpoint goes in through the system bus at the
  // physical address, and translation is on again afterwards.
  Edit([](probesim::ArmV8& m) {
    m.xlat_delta = 0x100000;
    m.ro_lo = 0x9000, m.ro_hi = 0xA000;
    m.sysregs[0x181000] |= 1;
  });
  const uint32_t code[] = {kNop, movz(2, 7), str_w(2, 3), kSelf};
  probe_->poke(0, 0x109000, code, sizeof code);
  i = ZDcpu_swbp_insert(cpu_, 0x9004, 4);
  ASSERT_GE(i, 0);
  probe_->peek(0, 0x109004, &w, 4);
  EXPECT_EQ(w, kHlt);
  EXPECT_EQ(Sim().sysregs[0x181000] & 1, 1u);
  bpwp_info_t rec = {};
  ASSERT_EQ(ZDcpu_swbp_info(cpu_, i, &rec), 0);
  EXPECT_EQ(rec.word3, movz(2, 7));
  ASSERT_EQ(ZDcpu_swbp_remove(cpu_, i), 0);
  probe_->peek(0, 0x109004, &w, 4);
  EXPECT_EQ(w, movz(2, 7));
  // A page the MMU does not map: the translation fault is the result.
  EXPECT_LT(ZDcpu_swbp_insert(cpu_, 0xF0000000, 4), 0);
}

TEST_F(Armv8Test, WatchpointStopsTheStore) {
  StartCore();
  HaltAt(0x9000);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x20004), 0);
  EXPECT_EQ(ZDcpu_hwwp_insert(cpu_, 0x20006, 4, 1), -6);  // past the word
  int i = ZDcpu_hwwp_insert(cpu_, 0x20004, 4, 1);
  ASSERT_GE(i, 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HARDWARE_WATCH);
  EXPECT_EQ(Reg(kDlr), 0x9008u);
  ASSERT_EQ(ZDcpu_hwwp_remove(cpu_, i), 0);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  uint32_t stored = 0;
  probe_->peek(0, 0x20004, &stored, 4);
  EXPECT_EQ(stored, 7u);
}

TEST_F(Armv8Test, CacheGeometryAndMaintenance) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  ASSERT_TRUE(core_->cache_params_ready());
  EXPECT_EQ(core_->l1d_linesize(), 64);
  EXPECT_EQ(core_->l1d_sets(), 128);
  EXPECT_EQ(core_->l1d_ways(), 4);
  EXPECT_EQ(core_->l1i_linesize(), 64);
  EXPECT_EQ(core_->icache_levels(), 1u);
  EXPECT_EQ(core_->dcache_levels(), 1u);  // the unified level 2 is not a data-only cache
  Edit([](probesim::ArmV8& m) { m.sys_ops.clear(); });
  ASSERT_EQ(ZDcpu_clean_dcache(cpu_, 0x70010, 200), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(m.sys_ops[0xD50B7A20], 4u);  // DC CVAC over 0x70000-0x700FF
  EXPECT_EQ(m.sys_ops[0xD50B7520], 4u);  // IC IVAU
  EXPECT_EQ(m.el, 1u);
}

TEST_F(Armv8Test, CacheWalkBySetAndWay) {
  StartCore([](probesim::ArmV8& m) {
    m.ccsidr[0] = (15u << 13) | (1u << 3) | 2u;  // 16 sets, 2 ways, 64-byte lines
    m.el = 0;
    m.pstate = 0;
  });
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(core_->l1d_sets(), 16);
  EXPECT_EQ(core_->l1d_ways(), 2);
  Edit([](probesim::ArmV8& m) { m.sys_ops.clear(), m.editr_log.clear(); });
  ASSERT_EQ(ZDcpu_cleaninv_dcache(cpu_, 0, 0), 0);
  probesim::ArmV8 m = Sim();
  EXPECT_EQ(m.sys_ops[0xD5087E40], 32u);  // DC CISW for every set and way
  EXPECT_EQ(m.el, 0u);                    // each operation ran at EL1 and came back
  // The operands: way in the top bit (one way bit), set above the 64-byte line offset.
  std::vector<uint64_t> want;
  for (uint64_t way = 0; way < 2; way++)
    for (uint64_t set = 0; set < 16; set++) want.push_back(way << 31 | set << 6);
  EXPECT_EQ(m.sys_operands, want);
}

}  // namespace
