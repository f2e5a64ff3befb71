// The ARM7 EmbeddedICE class against the simulated core over 127.0.0.1: exploration of the
// ARM7 TAP, halt and collect through the save list, registers and the CPSR, word reads
// through the memory list, the restore list's restart, the refusals, and the memory list's
// time-out (device time runs fast only for the read whose bound expires).
#include "probe/cpu/arm7.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "probe/core/testing_probe.h"
#include "probe/cpu/cpu_iface.h"

namespace {

class Arm7Test : public probetest::CoreTest<ARM7cpu_t> {
 protected:
  void StartCore(void (*tweak)(probesim::Arm7&) = nullptr) {
    probesim::Config c;
    c.mode = 1;
    c.chips.push_back(probesim::arm7_chip());
    probesim::Arm7& m = c.chips[0].arm7;
    for (int i = 0; i < 16; i++) m.usr[i] = 0x1000 + i;
    m.bank[0][0] = 0x5C0D;  // SVC r13
    m.bank[0][1] = 0x5C0E;
    m.fiq[0] = 0xF108;
    m.spsr[5] = 0x20000011;
    if (tweak != nullptr) tweak(m);
    StartAndExplore(std::move(c));
  }
  uint64_t Reg(int n) {
    uint64_t v = 0xdead;
    EXPECT_EQ(ZDcpu_readreg(cpu_, n, &v), 0) << n;
    return v;
  }
  probesim::Arm7 Sim() { return probe_->arm7(0); }
};

TEST(Arm7Class, FixedAnswersAndListShapes) {
  ARM7cpu_t c(nullptr, "a");
  EXPECT_EQ(c._get_type_hw(), 4u);
  EXPECT_EQ(c._get_arch_hw(), 2u);
  const char* mode = nullptr;
  EXPECT_EQ(c.cpu_mode(&mode, 0), 0);
  EXPECT_STREQ(mode, "A32");
  uint64_t v = 0;
  EXPECT_EQ(c.read_register(0x10000000, &v), -22);
  EXPECT_EQ(c.read_register(16, &v), -6);
  EXPECT_EQ(c.write_register(20, 5), 0);  // accepted, nothing changes
  EXPECT_EQ(c.write_register(3, 0x100000000ULL), -1);
  EXPECT_EQ(c.write_register(0x20000000, 1), -22);
  uint8_t b[8];
  unsigned n = 6;
  EXPECT_EQ(c.memory_read(0x100, &n, b), -6);
  n = 4;
  EXPECT_EQ(c.memory_write(0x100, &n, b, 0), -6);
  EXPECT_EQ(c.hwbp_insert(0x100), -22);
  EXPECT_EQ(c.hwwp_insert(0x100, 4, 0), -22);
  EXPECT_EQ(c.swbp_insert(0x100, 4), -22);
  EXPECT_EQ(c.cache_op(CPU_CACHEOP_CLEAN_D, 0, 0), -22);
  EXPECT_EQ(c._resume_hw(true), -6);
  auto steps = [](const ARM7cpu_t::scan_s* l) {
    int k = 0;
    while (l[k].op != 0) k++;
    return k;
  };
  EXPECT_EQ(steps(ARM7cpu_t::arm7_scanlist_savestate), 97);
  EXPECT_EQ(steps(ARM7cpu_t::arm7_scanlist_restorestate), 28);
  EXPECT_EQ(steps(ARM7cpu_t::arm7_scanlist_memdump), 18);
}

TEST_F(Arm7Test, HaltCollectRegistersReadAndResume) {
  StartCore();
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  uint32_t arch = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 1, 4, &arch), 0);
  EXPECT_EQ(arch, 2u);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HALT);
  EXPECT_EQ(Reg(15), 0x8000u);  // the stop address
  EXPECT_EQ(Reg(25), 0xD3u);
  for (int i = 0; i <= 12; i++) EXPECT_EQ(Reg(i), 0x1000u + i) << i;
  EXPECT_EQ(Reg(13), 0x5C0Du);                    // Supervisor mode's r13: the mode it stopped in
  EXPECT_EQ(core_->slot(19).value, 0xF108u);      // FIQ r8
  EXPECT_EQ(core_->slot(26).value, 0x20000011u);  // FIQ SPSR
  EXPECT_EQ(core_->slot(17).value, 0x100Du);      // User r13
  // Two words: two runs of the memory list.
  const uint32_t words[] = {0xCAFEF00D, 0x12345678, 0x9ABCDEF0};
  probe_->poke(0, 0x20000, words, sizeof words);
  uint8_t b[8] = {};
  unsigned n = 8;
  uint64_t before = Sim().system_speed;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x20000, &n, b), 0);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(memcmp(b, words, 8), 0);
  EXPECT_EQ(Sim().system_speed - before, 2u);
  n = 6;
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0x20000, &n, b), -6);
  // Registers written while halted go back with the restore list; the core runs at the PC.
  ASSERT_EQ(ZDcpu_writereg(cpu_, 2, 0x2222), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 15, 0x9000), 0);
  EXPECT_EQ(ZDcpu_sstep(cpu_), -6);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::Arm7 m = Sim();
  EXPECT_FALSE(m.halted);
  EXPECT_EQ(m.usr[2], 0x2222u);
  EXPECT_EQ(m.stop_pc, 0x9000u);
  EXPECT_EQ(m.cpsr, 0xD3u);
  EXPECT_EQ(m.bank[0][0], 0x5C0Du);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  // Halting again stops at the new address.
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(Reg(15), 0x9000u);
  EXPECT_EQ(Reg(2), 0x2222u);
}

TEST_F(Arm7Test, AWordThatNeverLoadsTimesOut) {
  StartCore([](probesim::Arm7& m) {
    m.hang_lo = 0x30004;
    m.hang_hi = 0x30007;
  });
  const uint32_t words[] = {0x11111111, 0x22222222};
  probe_->poke(0, 0x30000, words, sizeof words);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint8_t b[8] = {};
  unsigned n = 8;
  testing::internal::CaptureStdout();
  SetTimeScale(100);  // the cases run at scale 1; this read's bound must expire
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0x30000, &n, b), -12);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Timeout running ARM7 scan list]"), std::string::npos);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(memcmp(b, words, 4), 0);
}

}  // namespace
