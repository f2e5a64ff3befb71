// The ARMv6 scan-chain class against the simulated ARM11 TAP over 127.0.0.1: the chain
// exploration making the core, the scan traffic of one register read, halt and resume,
// registers (banked ones and SPSR), memory with an abort, software breakpoints, the ready
// poll of the data transfer chain and its bound, and what this interface refuses.
#include "probe/cpu/armv6.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "probe/core/testing_probe.h"
#include "probe/cpu/cpu_iface.h"

namespace {

constexpr uint32_t kDidr = 0x15121003;  // 2 watchpoints, 6 breakpoints

// Code at 0x9000: NOP; ADD r2, r2, #1; STR r2, [r3]; B to itself.
void load_program(probesim::Probe& p) {
  const uint32_t code[] = {0xE320F000, 0xE2822001, 0xE5832000, 0xEAFFFFFE};
  p.poke(0, 0x9000, code, sizeof code);
}

class Armv6Test : public probetest::CoreTest<ARMv6cpu_t> {
 protected:
  void StartCore(void (*tweak)(probesim::ArmV7AR&) = nullptr) {
    probesim::Config c;
    c.mode = 1;
    c.chips.push_back(probesim::arm11_chip(kDidr));
    probesim::ArmV7AR& m = c.chips[0].a32;
    for (int i = 0; i < 15; i++) m.usr[i] = 0x1000 + i;
    m.bank[0][0] = 0x5C0D;  // SVC r13, r14
    m.bank[0][1] = 0x5C0E;
    m.fiq[5] = 0xF10D;  // FIQ r13
    m.spsr[1] = 0x600001D3;
    if (tweak != nullptr) tweak(m);
    StartAndExplore(std::move(c), load_program);
  }
  uint32_t Reg(int n) {
    uint64_t v = 0xdead;
    EXPECT_EQ(ZDcpu_readreg(cpu_, n, &v), 0) << n;
    return static_cast<uint32_t>(v);
  }
  probesim::ArmV7AR Sim() { return probe_->a32(0); }
};

TEST(Armv6Class, FixedAnswersWithoutACore) {
  ARMv6cpu_t c(nullptr, "v6");
  EXPECT_EQ(c._get_type_hw(), 5u);
  EXPECT_EQ(c._get_arch_hw(), 3u);
  EXPECT_FALSE(c._has_dtrmode());
  EXPECT_EQ(c.set_dtrmode(2), -22);
  EXPECT_EQ(c._set_corenpdnrq(true), 0);
  EXPECT_EQ(c._set_dsccr_ndl(true), 0);
  unsigned v = 0;
  // Only DIDR, DSCR and the two DTRs are on the scan chains.
  for (uint64_t off : {0x090ULL, 0x100ULL, 0x314ULL, 0xFB4ULL, 0x084ULL})
    EXPECT_EQ(c._read_dap(off, &v, 1), -29) << off;
  EXPECT_EQ(c._write_dap(0x090, &v, 1), -29);
  EXPECT_EQ(c._read_dap(1ULL << 32, &v, 1), -29);
  EXPECT_EQ(c._resume_hw(true), -22);
  for (unsigned b = 0; b < 256; b++) {
    unsigned want = 0;
    for (int i = 0; i < 8; i++)
      if (b & (1u << i)) want |= 0x80u >> i;
    ASSERT_EQ(ARMv6cpu_t::reverse_byte(static_cast<uint8_t>(b)), want) << b;
  }
}

TEST_F(Armv6Test, ExplorationOfTheArm11TapMakesTheCore) {
  StartCore();
  ZDchip_t* chip = ZDchip_enum(conn_, 0);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(ZDchip_getinfo(chip, 0), 0x07B76F0Fu);
  EXPECT_EQ(ZDchip_getinfo(chip, 7), 8u);  // ARM11 TAP
  EXPECT_EQ(ZDchip_getinfo(chip, 3), 5u);  // instruction register length
  uint32_t v = 0;
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 0, 4, &v), 0);
  EXPECT_EQ(v, 5u);
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 1, 4, &v), 0);
  EXPECT_EQ(v, 3u);
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 2, 4, &v), 0);
  EXPECT_EQ(v, 6u);  // from DIDR through chain 0
  ASSERT_EQ(ZDcpu_getinfo(cpu_, 3, 4, &v), 0);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  EXPECT_NE(Sim().dscr_ctrl & (1u << 14), 0u);  // halting debug enabled through chain 1
}

TEST_F(Armv6Test, ADscrReadIsScanNChainOneIntestAndACaptureOnlyScan) {
  StartCore();
  probe_->clear_seen();
  unsigned d = 0;
  ASSERT_EQ(core_->_read_dap(0x088, &d, 1), 0);
  EXPECT_EQ(d & 3, 2u);  // running, restarted
  std::vector<probesim::Seen> s = probe_->seen();
  ASSERT_EQ(s.size(), 4u);
  // Each byte goes out most significant bit first: SCAN_N 0x02 is 0x40 on the wire.
  EXPECT_EQ(s[0].code, 0x9006);
  EXPECT_EQ(s[0].payload, (std::vector<uint8_t>{5, 0, 0x40}));
  EXPECT_EQ(s[1].code, 0x9008);
  EXPECT_EQ(s[1].payload, (std::vector<uint8_t>{5, 0, 0x80}));  // chain 1
  EXPECT_EQ(s[2].payload, (std::vector<uint8_t>{5, 0, 0x30}));  // INTEST 0x0C
  EXPECT_EQ(s[3].code, 0x9008);
  EXPECT_EQ(s[3].payload, (std::vector<uint8_t>{32, 0}));  // capture only
}

TEST_F(Armv6Test, HaltRegistersAndResume) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HALT);
  EXPECT_EQ(Reg(15), 0x8000u);
  EXPECT_EQ(Reg(25), 0x1D3u);
  for (int i = 0; i <= 12; i++) EXPECT_EQ(Reg(i), 0x1000u + i) << i;
  EXPECT_EQ(Reg(13), 0x5C0Du);  // Supervisor's own r13
  EXPECT_EQ(Reg(107), 0x600001D3u);
  // FIQ's r13 through a mode switch; the second read comes from the cache.
  EXPECT_EQ(Reg(0x0D00000D), 0xF10Du);
  uint64_t before = Sim().executed;
  EXPECT_EQ(Reg(0x0D00000D), 0xF10Du);
  EXPECT_EQ(Sim().executed, before);
  EXPECT_EQ(Sim().cpsr, 0x1D3u);  // switched back
  // Writes go back when the core runs; r0 and r1, used by the debugger, too.
  ASSERT_EQ(ZDcpu_writereg(cpu_, 2, 0x2222), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0x0D00000E, 0xF10E), 0);  // FIQ r14
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x20000), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 15, 0x9000), 0);
  EXPECT_EQ(ZDcpu_sstep(cpu_), -22);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  probesim::ArmV7AR m = Sim();
  EXPECT_FALSE(m.halted);
  EXPECT_TRUE(m.spinning);
  EXPECT_EQ(m.usr[0], 0x1000u);
  EXPECT_EQ(m.usr[1], 0x1001u);
  EXPECT_EQ(m.usr[2], 0x2223u);  // the program added one
  EXPECT_EQ(m.fiq[6], 0xF10Eu);
  EXPECT_EQ(m.usr[15], 0x900Cu);
  uint32_t w = 0;
  probe_->peek(0, 0x20000, &w, 4);
  EXPECT_EQ(w, 0x2223u);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(Reg(15), 0x900Cu);
}

TEST_F(Armv6Test, MemoryItemByItemAndAnAbort) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint8_t data[11];
  for (int i = 0; i < 11; i++) data[i] = static_cast<uint8_t>(0xA0 + i);
  unsigned n = 11;
  ASSERT_EQ(ZDcpu_writemem(cpu_, 0x20001, &n, data, 0), 0);
  EXPECT_EQ(n, 11u);
  uint8_t got[16] = {};
  probe_->peek(0, 0x20000, got, 13);
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(memcmp(got + 1, data, 11), 0);
  EXPECT_EQ(got[12], 0u);
  memset(got, 0, sizeof got);
  n = 11;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x20001, &n, got), 0);
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(memcmp(got, data, 11), 0);
  // A load in the abort window: -1, nothing read; the sticky flag does not stay.
  n = 8;
  EXPECT_EQ(ZDcpu_readmem(cpu_, 0xF0000000, &n, got), -1);
  EXPECT_EQ(n, 0u);
  n = 4;
  ASSERT_EQ(ZDcpu_readmem(cpu_, 0x20004, &n, got), 0);
  EXPECT_EQ(memcmp(got, data + 3, 4), 0);
  // The fault registers the debugger's abort changed go back at restart.
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(Sim().cp15[0x500], 0u);
  EXPECT_EQ(Sim().cp15[0x600], 0u);
}

TEST_F(Armv6Test, SoftwareBreakpointsAndTheRefusals) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 3, 0x20000), 0);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 15, 0x9000), 0);
  int sw = ZDcpu_swbp_insert(cpu_, 0x9008, 4);
  ASSERT_GE(sw, 0);
  uint32_t w = 0;
  probe_->peek(0, 0x9008, &w, 4);
  EXPECT_EQ(w, 0xE1200070u);
  ASSERT_EQ(ZDcpu_resume(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_SOFTWARE_BREAK);
  EXPECT_EQ(Reg(15), 0x9008u);
  EXPECT_EQ(Reg(2), 0x1003u);
  ASSERT_EQ(ZDcpu_swbp_remove(cpu_, sw), 0);
  probe_->peek(0, 0x9008, &w, 4);
  EXPECT_EQ(w, 0xE5832000u);
  // The comparator registers are not on the scan chains this class uses: none of them can
  // be classified as free, so there is no comparator to insert into.
  unsigned ctrl = 0;
  EXPECT_EQ(core_->_get_bpcr_hw(0, &ctrl), -29);
  EXPECT_EQ(ZDcpu_hwbp_insert(cpu_, 0x9008), -6);
  EXPECT_EQ(ZDcpu_hwwp_insert(cpu_, 0x20000, 4, 1), -6);
  uint64_t pa = 0;
  int fault = 0;
  EXPECT_EQ(ZDcpu_translate(cpu_, 0x9000, &pa, false, &fault), -22);
  int got = 0;
  unsigned word = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZDcpu_read_dcc(cpu_, &got, &word), -22);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("virtual int ARMv6cpu_t::read_dcc(int *, uint32_t *): not supported."),
            std::string::npos)
      << out;
  // go cannot step off the stop address, so it only resumes: the core runs on.
  ASSERT_EQ(ZDcpu_go(cpu_), 0);
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  EXPECT_EQ(Sim().usr[15], 0x900Cu);
}

TEST_F(Armv6Test, TheDtrReadRetriesUntilReadyAndGivesUp) {
  StartCore();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  probesim::Arm11Tap t = probe_->tap(0);
  t.dtr_stalls = 3;
  uint64_t scans = t.dtr_scans;
  probe_->set_tap(0, t);
  EXPECT_EQ(Reg(5), 0x1005u);
  EXPECT_EQ(probe_->tap(0).dtr_scans - scans, 4u);  // three not ready, then the word
  // A write into the core (DACR, at once) waits for the receive register the same way.
  t = probe_->tap(0);
  t.dtr_stalls = 2;
  scans = t.dtr_scans;
  probe_->set_tap(0, t);
  ASSERT_EQ(ZDcpu_writereg(cpu_, 0x80000004, 0x55555555), 0);
  EXPECT_EQ(Sim().cp15[0x300], 0x55555555u);
  EXPECT_EQ(probe_->tap(0).dtr_scans - scans, 3u);
  t = probe_->tap(0);
  t.dtr_stalls = 100000;
  probe_->set_tap(0, t);
  uint64_t v = 0;
  EXPECT_EQ(ZDcpu_readreg(cpu_, 6, &v), -12);
}

}  // namespace
