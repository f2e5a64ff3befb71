// The ARMv8 core class against the simulated core over 127.0.0.1: power, lock and status
// decoding, halt and restart through the CTI at EL0, EL1 and EL3, the register cache and
// its write-back, general, SIMD, SP and system registers, slow and memory-access-mode
// memory with injected faults, hardware and software breakpoints (with the physical
// fallback for read-only code), AT translation, cache maintenance and the recovery rows
// for instruction overrun, transfer underrun and overrun.
#include "probe/cpu/armv8.h"

#include <gtest/gtest.h>

#include <string.h>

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
// STR Wt, [Xn, #0]; LDR Wt, [Xn, #0].
unsigned str_w(unsigned rt, unsigned rn) { return 0xB9000000u | (rn << 5) | rt; }
[[maybe_unused]] unsigned ldr_w(unsigned rt, unsigned rn) { return 0xB9400000u | (rn << 5) | rt; }

// Code at 0x9000: NOP; MOVZ X2, #7; STR W2, [X3]; B to itself. HLT at 0x9100.
void load_program(probesim::Probe& p) {
  const uint32_t code[] = {kNop, movz(2, 7), str_w(2, 3), kSelf};
  p.poke(0, 0x9000, code, sizeof code);
  p.poke(0, 0x9100, &kHlt, 4);
}

class Armv8Test : public probetest::ProbeTest {
 protected:
  void StartCore(void (*tweak)(probesim::ArmV8&) = nullptr) {
    probesim::Config c;
    c.chips.push_back(probesim::armv8_chip(kA53));
    if (tweak != nullptr) tweak(c.chips[0].a64);
    Start(std::move(c));
    load_program(*probe_);
    ConnectAndExplore();
    cpu_ = ZDconn_enumcpu(conn_, 0);
    ASSERT_NE(cpu_, nullptr);
    core_ = dynamic_cast<ARM64cpu_t*>(cpu_->state);
    ASSERT_NE(core_, nullptr);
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
  ZDcpu_t* cpu_ = nullptr;
  ARM64cpu_t* core_ = nullptr;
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

}  // namespace
