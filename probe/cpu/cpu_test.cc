// CPU_t's generic logic and break/watchpoint tables on a scripted core: the hardware hooks
// answer from a small in-test core model (run state, comparators, memory with a
// write-protected region), so every path of the generic code can be driven.
#include "probe/cpu/cpu.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "platform/base/testing/temp_root.h"
#include "platform/clock/clock.h"
#include "platform/clock/clock_testing.h"
#include "probe/core/testing_probe.h"
#include "probe/cpu/dapcpu.h"

namespace {

using probetest::history_count;
using probetest::history_has;

// A core model behind the hooks.
class ScriptedCpu : public CPU_t {
 public:
  explicit ScriptedCpu(ZDtgt_t* tgt, const char* name = "core") : CPU_t(tgt, name) {}

  // Model state.
  unsigned hw_status = ZDCPU_RUN;
  // One-shot: the next status read reports the reset and clears it.
  unsigned reset_flag = 0;
  bool halted = false;
  // When false, a halt request still returns 0 but the core keeps running, which is the case
  // halt() has to notice by itself.
  bool halt_works = true;
  bool init_ok = true;
  int nbp = 0, nwp = 0;
  std::vector<int> bp_kinds, wp_kinds;  // per slot: 0 free, 1 enabled, 2 reserved
  int halt_calls = 0, collect_calls = 0, init_calls = 0, flush_calls = 0, resume_calls = 0;
  std::vector<std::pair<int, int>> set_calls;  // (op, index)
  int remove_wp_rc = 0;
  std::map<uint64_t, uint8_t> mem;
  // A half-open range: the write check covers protected_lo up to, but not including, protected_hi,
  // and looks at the start address alone.
  uint64_t protected_lo = 0, protected_hi = 0;  // writes refused unless checks are suspended
  bool can_suspend = true, suspended = false;
  bool xlat_ok = true;

  // A halted model reports Halt whatever hw_status holds, so a case sets hw_status just for the
  // running or dead states.
  int _status_hw(unsigned* st, unsigned* reset) override {
    *st = halted ? static_cast<unsigned>(ZDCPU_HALT) : hw_status;
    *reset = reset_flag;
    // Without this, later status calls would see the same reset and initialise the core again.
    reset_flag = 0;
    return 0;
  }
  int _halt_hw() override {
    halt_calls++;
    if (halt_works) halted = true;
    return 0;
  }
  int _is_halted(bool* h) override {
    *h = halted;
    return 0;
  }
  int _collect_hw(int) override {
    collect_calls++;
    return 0;
  }
  int _resume_hw(bool step) override {
    resume_calls++;
    halted = step;  // a step ends halted again
    return 0;
  }
  int _flush_state_hw() override {
    flush_calls++;
    return 0;
  }
  bool _init_hw() override {
    init_calls++;
    return init_ok;
  }
  int _get_num_hwbp_hw(int* n) override {
    *n = nbp;
    return 0;
  }
  int _get_num_hwwp_hw(int* n) override {
    *n = nwp;
    return 0;
  }
  // Slots beyond the end of bp_kinds count as free, so a case that sets nbp = 2 and no kinds gets
  // two free slots. The cast also turns a negative index into a huge one, which fails the bound.
  int _setup_bp(bpwp_info_t* r, int* kind) override {
    *kind = static_cast<size_t>(r->index) < bp_kinds.size() ? bp_kinds[r->index] : 0;
    return 0;
  }
  int _setup_wp(bpwp_info_t* r, int* kind) override {
    *kind = static_cast<size_t>(r->index) < wp_kinds.size() ? wp_kinds[r->index] : 0;
    return 0;
  }
  // Records the request and changes nothing else, so go()'s order of switching comparators can be
  // compared as a list.
  int _set_bpwp(int op, bpwp_info_t* r) override {
    set_calls.push_back({op, r->index});
    return 0;
  }
  int _insert_breakpoint(bpwp_info_t* r, uint64_t addr) override {
    r->address = addr;
    return 0;
  }
  int remove_bp_rc = 0;
  int _remove_breakpoint(int) override { return remove_bp_rc; }
  int _insert_watchpoint(bpwp_info_t* r, uint64_t addr, unsigned, int) override {
    r->address = addr;
    return 0;
  }
  int _remove_watchpoint(int) override { return remove_wp_rc; }
  // Sizes other than 2 and 4 become 2, and the caller sees the size used. The instruction returned
  // matches that width.
  int _software_breakpoint(unsigned* size, unsigned* insn) override {
    if (*size != 2 && *size != 4) *size = 2;
    *insn = *size == 2 ? 0xBE00 : 0xE1200070;
    return 0;
  }
  int memory_read(uint64_t addr, unsigned* len, uint8_t* buf) override {
    // count() is asked first because operator[] on a map would create the byte; addresses never
    // written read as 0.
    for (unsigned i = 0; i < *len; i++) buf[i] = mem.count(addr + i) ? mem[addr + i] : 0;
    return 0;
  }
  int memory_write(uint64_t addr, unsigned* len, uint8_t* buf, int) override {
    // The refusal sets the length to 0 and stores nothing, so generic code sees a write that had
    // no effect and can suspend the checks and try again.
    if (addr >= protected_lo && addr < protected_hi && !suspended) {
      *len = 0;
      return ZANDOR_ERR_NOMEM;
    }
    for (unsigned i = 0; i < *len; i++) mem[addr + i] = buf[i];
    return 0;
  }
  int cache_op(cpu_cacheop_t, uint64_t, unsigned) override { return 0; }
  int _suspend_permission_checks() override {
    if (!can_suspend) return ZANDOR_ERR_NOTSUPPORTED;
    suspended = true;
    return 0;
  }
  int _resume_permission_checks() override {
    suspended = false;
    return 0;
  }
  int _suspend_translation_hw() override { return xlat_ok ? 0 : ZANDOR_ERR_NOTSUPPORTED; }
  int _resume_translation_hw() override { return xlat_ok ? 0 : ZANDOR_ERR_NOTSUPPORTED; }

  // Reads word3 through the public swbp_info(). It holds the other half of the swap: the original
  // instruction while the breakpoint is in memory, the breakpoint instruction after removal.
  int sw_word3(int i) {
    bpwp_info_t r{};
    swbp_info(i, &r);
    return static_cast<int>(r.word3);
  }
};

// Gives each case a bare target with just a base address, so the generic code runs without a
// connection, chip or probe. The time scale is set again in SetUp because some cases raise it.
class CpuTest : public orv::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    SetTimeScale(1);
    // The history_has() checks search this log history, so its depth is set before the case logs.
    ZDlog_history_depth_set(-1);
    tgt_.base = 0xE000E000;
  }
  // Cases run at scale 1, so no bound expires on a busy host; a case whose point is a bound
  // expiring raises the scale just before that step.
  static void SetTimeScale(double scale) {
    // Sets both the environment variable and the running clock, so the two agree on the scale.
    setenv("ORVANE_TIME_SCALE", std::to_string(scale).c_str(), 1);
    orv_time_scale_set(scale);
  }
  // At 200 a time-out of 5 device seconds takes 25 ms of host time.
  static constexpr double kBoundExpiryScale = 200;
  // A core whose first status call initialises it.
  void Live(ScriptedCpu& c) {
    unsigned st = 0;
    // A failed ASSERT here leaves just this helper, not the case that called it.
    ASSERT_EQ(c.status(&st), 0);
    ASSERT_TRUE(c.initialized());
  }
  ZDtgt_t tgt_{};
};

TEST_F(CpuTest, FactoryMakesTheDapOnlyClassAndNothingForUnknownArchitectures) {
  CPU_t* c = CPU_t::createCPU(&tgt_, "x", DBGARCH_DAP_ONLY, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(dynamic_cast<ARMdapcpu_t*>(c), nullptr);
  EXPECT_FALSE(c->initialized());
  EXPECT_EQ(c->last_status(), 7u);
  EXPECT_STREQ(c->get_name(), "x");
  delete c;
  // Values outside the known architectures give null instead of a default class, and -1 shows that
  // negative ones are covered.
  for (int arch : {3, 7, 99, -1})
    EXPECT_EQ(CPU_t::createCPU(&tgt_, "x", static_cast<dbgarch_t>(arch), 0), nullptr) << arch;
}

// The object starts with last status 7, so its first halted status is a change from PowerOff to
// Halt. That one call initialises the core and then collects its state.
TEST_F(CpuTest, FirstHaltedStatusTransitionsFromPowerOffAndCollects) {
  ScriptedCpu c(&tgt_);
  c.halted = true;
  unsigned st = 0;
  EXPECT_EQ(c.status(&st), 0);
  EXPECT_EQ(st, 2u);
  EXPECT_TRUE(c.initialized());
  EXPECT_TRUE(c.collected());
  EXPECT_EQ(c.collect_calls, 1);
  EXPECT_TRUE(history_has("core status transitioned: 'PowerOff' -> 'Halt'"));
  // Collected state is kept: neither halt nor collect reach the hardware again.
  EXPECT_EQ(c.halt(), 0);
  EXPECT_EQ(c.collect(3), 0);
  EXPECT_EQ(c.halt_calls, 0);
  EXPECT_EQ(c.collect_calls, 1);
}

TEST_F(CpuTest, DeadStatusesNeitherInitialiseNorCollect) {
  // These values are passed on as read, with a return code of 0. The 99 put in st beforehand shows
  // that the status was really written, also for 0.
  for (unsigned s : {0u, 7u, 10u, 11u, 0xffffffffu}) {
    SCOPED_TRACE(s);
    ScriptedCpu c(&tgt_);
    c.hw_status = s;
    unsigned st = 99;
    EXPECT_EQ(c.status(&st), 0);
    EXPECT_EQ(st, s);
    EXPECT_EQ(c.init_calls, 0);
    EXPECT_EQ(c.collect_calls, 0);
    EXPECT_FALSE(c.initialized());
  }
}

// The hardware says Run, but a core that can't be initialised is reported as 7, still with return
// code 0. It stays uninitialised.
TEST_F(CpuTest, FailedInitReadsAsPowerOff) {
  ScriptedCpu c(&tgt_);
  c.init_ok = false;
  unsigned st = 0;
  EXPECT_EQ(c.status(&st), 0);
  EXPECT_EQ(st, 7u);
  EXPECT_FALSE(c.initialized());
  EXPECT_TRUE(history_has("{CPU_t::status} cpu powered off: failed init() core"));
}

TEST_F(CpuTest, ResetReinitialisesAndRebuildsTheTablesInTheSameCall) {
  ScriptedCpu c(&tgt_);
  c.nbp = 2;
  Live(c);
  EXPECT_EQ(c.init_calls, 1);
  ASSERT_EQ(c.hwbp_insert(0x100), 0);
  c.bp_kinds = {1, 0};  // the comparator is still programmed after the reset
  // The next status call sees the flag, so init runs a second time there; no further call is
  // needed before the tables can be used.
  c.reset_flag = 1;
  unsigned st = 0;
  EXPECT_EQ(c.status(&st), 0);
  EXPECT_EQ(c.init_calls, 2);
  EXPECT_TRUE(c.initialized());
  // Same count: the record table and its enabled flag survive; the slots are classified anew.
  bpwp_info_t r{};
  EXPECT_EQ(c.hwbp_info(0, &r), 0);
  EXPECT_EQ(r.address, 0x100u);
  EXPECT_TRUE(r.enabled);
}

TEST_F(CpuTest, ReinitClassifiesEverySlotAfresh) {
  ScriptedCpu c(&tgt_);
  c.nbp = 3;
  // Slot 0 starts reserved, slot 1 in use and enabled, slot 2 free. After the reset the three are
  // free, so both masks must drop to 0, and the 0xff put in beforehand proves they were written.
  c.bp_kinds = {2, 1, 0};
  Live(c);
  c.bp_kinds = {0, 0, 0};  // after the reset nothing is reserved or armed any more
  c.reset_flag = 1;
  unsigned st = 0;
  ASSERT_EQ(c.status(&st), 0);
  uint32_t used = 0xff, enabled = 0xff;
  c.get_info(4, 4, &used);
  c.get_info(8, 4, &enabled);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(c.hwbp_insert(0x10), 0);  // slot 0 is no longer reserved
}

TEST_F(CpuTest, FailedBreakpointRemovalKeepsTheSlot) {
  ScriptedCpu c(&tgt_);
  c.nbp = 1;
  Live(c);
  ASSERT_EQ(c.hwbp_insert(0x10), 0);
  c.remove_bp_rc = ZANDOR_ERR_JTAGERROR;
  EXPECT_EQ(c.hwbp_remove(0), -10);
  EXPECT_TRUE(history_has("BP_REMOVE _remove_breakpoint[0] failed"));
  // With a single comparator, a slot lost or freed too early shows at once: the insert is refused
  // while the failed removal holds slot 0, and works after the removal succeeds.
  EXPECT_EQ(c.hwbp_insert(0x20), -6);  // still in use
  c.remove_bp_rc = 0;
  EXPECT_EQ(c.hwbp_remove(0), 0);
  EXPECT_EQ(c.hwbp_insert(0x20), 0);
}

TEST_F(CpuTest, HaltThatDoesNotStopGivesMinusOne) {
  ScriptedCpu c(&tgt_);
  Live(c);
  // The hook returns 0 without stopping the core, so halt() must find out from the status, which
  // still says Run. Once the model obeys, the same call halts and collects.
  c.halt_works = false;
  EXPECT_EQ(c.halt(), -1);
  EXPECT_TRUE(history_has("core not HALTED. Status = 'Run'"));
  c.halt_works = true;
  EXPECT_EQ(c.halt(), 0);
  EXPECT_TRUE(c.collected());
}

TEST_F(CpuTest, CollectTimesOutAndIsBoundedWithoutATimeOut) {
  ScriptedCpu c(&tgt_);
  SetTimeScale(kBoundExpiryScale);
  int64_t t0 = orv_monotonic_ns();
  // The model never halts here, so collect(5) has to end by its own clock. The lower bound of 4
  // seconds leaves room for rounding and still catches a return that is much too early.
  EXPECT_EQ(c.collect(5), -12);
  int64_t el = orv_monotonic_ns() - t0;
  EXPECT_GE(el, 4'000'000'000LL);
  // At time scale 200 a host millisecond of scheduling delay is a fifth of a device second:
  // the upper bound only catches a time-out in the wrong unit, not a loaded machine.
  EXPECT_LT(el, 40'000'000'000LL);
  EXPECT_TRUE(history_has("timed out waiting for cpu to halt during collect"));
  // "No limit" still ends: a core that never halts gives CPUNOTHALTED after the bound.
  t0 = orv_monotonic_ns();
  EXPECT_EQ(c.collect(0), -8);
  EXPECT_GE(orv_monotonic_ns() - t0, (ZANDOR_COLLECT_MAX_S - 1) * 1'000'000'000LL);
}

TEST_F(CpuTest, StepEndsCollectedAndResumeRuns) {
  ScriptedCpu c(&tgt_);
  c.halted = true;
  Live(c);
  // The step leaves the model halted and the state is collected again, so the resume that follows
  // can start without waiting. That resume runs the core and drops the collected state.
  EXPECT_EQ(c.sstep(), 0);
  EXPECT_TRUE(c.collected());
  EXPECT_EQ(c.resume(false), 0);
  EXPECT_FALSE(c.collected());
  // A running core cannot be resumed: collect(3) times out first.
  SetTimeScale(kBoundExpiryScale);
  EXPECT_EQ(c.resume(false), -12);
}

TEST_F(CpuTest, GoStepsWithEnabledComparatorsOffThenRestoresThem) {
  ScriptedCpu c(&tgt_);
  c.nbp = 4;
  c.nwp = 2;
  c.halted = true;
  Live(c);
  ASSERT_EQ(c.hwbp_insert(0x10), 0);
  ASSERT_EQ(c.hwbp_insert(0x20), 1);
  ASSERT_EQ(c.hwwp_insert(0x30, 4, 1), 0);
  // Slot 0 keeps its address but is disabled, so go() must neither switch it off nor switch it
  // back on.
  ASSERT_EQ(c.hwbp_disable(0), 0);
  c.set_calls.clear();
  EXPECT_EQ(c.go(), 0);
  // Breakpoint 1 and watchpoint 0 are switched off before the step, then switched on in the same
  // order after it. Breakpoint 0 is absent, and the enabled mask ends as binary 10, or 0x2.
  std::vector<std::pair<int, int>> want = {{3, 1}, {8, 0}, {2, 1}, {7, 0}};
  EXPECT_EQ(c.set_calls, want);
  EXPECT_FALSE(c.collected());
  uint32_t mask = 0;
  EXPECT_EQ(c.get_info(8, 4, &mask), 0);
  EXPECT_EQ(mask, 0x2u);
}

TEST_F(CpuTest, GetInfoItems) {
  ScriptedCpu c(&tgt_);
  c.nbp = 6;
  // Slots 0 to 2 give 1 + 2 + 4 = 0x7 in both the used mask (item 4) and the enabled mask (item
  // 8). The reserved slot 5 is in neither.
  c.bp_kinds = {1, 1, 1, 0, 0, 2};  // three in use, two free, one reserved
  Live(c);
  struct {
    int what;
    uint32_t want;
  } rows[] = {{0, 8}, {1, 5}, {2, 6}, {3, 0}, {4, 0x7}, {5, 0}, {6, 4}, {8, 0x7}, {9, 0}};
  for (auto& r : rows) {
    uint32_t v = 0xdead;
    EXPECT_EQ(c.get_info(r.what, 4, &v), 0) << r.what;
    EXPECT_EQ(v, r.want) << r.what;
  }
  uint64_t base = 0;
  // This item is the target's base address and takes 8 bytes, so it is asked for apart from the
  // 4-byte rows.
  EXPECT_EQ(c.get_info(7, 8, &base), 0);
  EXPECT_EQ(base, 0xE000E000u);
  uint32_t v;
  EXPECT_EQ(c.get_info(10, 4, &v), -6);
  EXPECT_EQ(c.get_info(-1, 4, &v), -6);
}

// No status call has been made, so the tables do not exist yet. Software breakpoints are refused
// as well, though they use no comparator.
TEST_F(CpuTest, TablesRefuseUseBeforeInit) {
  ScriptedCpu c(&tgt_);
  EXPECT_EQ(c.hwbp_insert(0), -6);
  EXPECT_EQ(c.swbp_insert(0, 2), -6);
  EXPECT_TRUE(history_has("{CPU_t::_is_bpwp_initialized} [core] !bpwp_initted"));
}

TEST_F(CpuTest, HardwareBreakpointSlots) {
  {
    ScriptedCpu none(&tgt_);
    // Initialised but without comparators: the refusal now comes from finding no free slot, not
    // from missing tables.
    Live(none);
    EXPECT_EQ(none.hwbp_insert(0x100), -6);
    EXPECT_TRUE(history_has("BP_INSERT _find_bpwp(0) failed"));
  }
  ScriptedCpu c(&tgt_);
  c.nbp = 6;
  // Slots 0 and 1 are reserved, so the first insert takes 2 and the next 3, giving a used mask of
  // 4 + 8 = 0xC. Slots 4 and 5 stay free, which is the 0x30 in the log.
  c.bp_kinds = {2, 2, 0, 0, 0, 0};
  Live(c);
  EXPECT_EQ(c.hwbp_insert(0x100), 2);
  EXPECT_EQ(c.hwbp_insert(0x200), 3);
  uint32_t used = 0;
  c.get_info(4, 4, &used);
  EXPECT_EQ(used, 0xCu);
  EXPECT_EQ(c.hwbp_remove(4), -6);  // free
  EXPECT_EQ(c.hwbp_remove(0), -6);  // reserved
  EXPECT_TRUE(history_has("{CPU_t::hwbp_remove} [" + std::string(c.get_name()) +
                          "] BP_REMOVE m_bp_avail=0x30, m_bp_rsvd=0x3, index=4"));
  EXPECT_EQ(c.hwbp_remove(2), 0);
  // The lowest free slot is taken first, so slot 2 is used again before slot 4.
  EXPECT_EQ(c.hwbp_insert(0x300), 2);
  // Just below the range, just past the end of six slots, and far beyond it.
  for (int i : {-1, 6, 1000}) {
    EXPECT_EQ(c.hwbp_enable(i), -6);
    EXPECT_EQ(c.hwbp_disable(i), -6);
    EXPECT_EQ(c.hwbp_remove(i), -6);
  }
}

TEST_F(CpuTest, WatchpointKindsAndFailedRemovalKeepsTheSlot) {
  ScriptedCpu c(&tgt_);
  c.nwp = 2;
  Live(c);
  // The kinds are 0 to 2, so 3 is the first value refused; -1 shows that negative ones are refused
  // too. Neither takes a slot, as the valid insert still gets 0.
  EXPECT_EQ(c.hwwp_insert(0x100, 4, 3), -6);
  EXPECT_TRUE(history_has("WP_INSERT rdwr(3) >= KINDS(3)"));
  EXPECT_EQ(c.hwwp_insert(0x100, 4, -1), -6);
  ASSERT_EQ(c.hwwp_insert(0x100, 4, 2), 0);
  EXPECT_EQ(c.hwwp_remove(1), -6);  // free
  EXPECT_TRUE(history_has("{CPU_t::hwwp_remove} [" + std::string(c.get_name()) +
                          "] WP_REMOVE m_wp_avail=0x2, m_wp_rsvd=0x0, index=1"));
  // The hook's error comes back unchanged and the slot keeps its address, so the caller can try
  // the removal again.
  c.remove_wp_rc = ZANDOR_ERR_JTAGERROR;
  EXPECT_EQ(c.hwwp_remove(0), -10);
  EXPECT_TRUE(history_has("{CPU_t::hwwp_remove} [" + std::string(c.get_name()) +
                          "] WP_REMOVE _remove_watchpoint[0] failed ("));
  bpwp_info_t r{};
  EXPECT_EQ(c.hwwp_info(0, &r), 0);
  EXPECT_EQ(r.address, 0x100u);  // still in use
  c.remove_wp_rc = 0;
  EXPECT_EQ(c.hwwp_remove(0), 0);
  EXPECT_EQ(c.hwwp_insert(0x200, 4, 0), 0);
}

TEST_F(CpuTest, SoftwareBreakpointsSwapAndRestoreMemory) {
  ScriptedCpu c(&tgt_);
  Live(c);
  c.mem[0x1000] = 0x11;
  c.mem[0x1001] = 0x22;
  // Bytes 11 22 are read low byte first as 0x2211 and kept in word3, while 0xBE00 goes to memory
  // as 00 BE. Removal swaps them back.
  int i = c.swbp_insert(0x1000, 2);
  ASSERT_EQ(i, 0);
  EXPECT_EQ(c.mem[0x1000], 0x00);
  EXPECT_EQ(c.mem[0x1001], 0xBE);
  EXPECT_EQ(c.sw_word3(0), 0x2211);
  EXPECT_EQ(c.swbp_remove(0), 0);
  EXPECT_EQ(c.mem[0x1000], 0x11);
  EXPECT_EQ(c.mem[0x1001], 0x22);
  EXPECT_EQ(c.sw_word3(0), 0xBE00);
  // Refused because the slot is no longer enabled; a second swap would put the breakpoint back
  // into memory.
  EXPECT_EQ(c.swbp_remove(0), -6);
  EXPECT_TRUE(history_has("index slot not enabled"));
  // 32 slots, then -1.
  for (int k = 0; k < 32; k++) ASSERT_EQ(c.swbp_insert(0x2000 + 4 * k, 4), k);
  EXPECT_EQ(c.swbp_insert(0x3000, 4), -1);
  EXPECT_TRUE(history_has("no enable slot available"));
  // A freed slot in the middle is found again, so the table does not need to empty before it can
  // be reused.
  EXPECT_EQ(c.swbp_remove(5), 0);
  EXPECT_EQ(c.swbp_remove(5), -6);
  EXPECT_EQ(c.swbp_insert(0x3000, 4), 5);
}

TEST_F(CpuTest, WriteProtectedMemoryIsWrittenWithChecksSuspended) {
  ScriptedCpu c(&tgt_);
  Live(c);
  c.protected_lo = 0x8000;
  c.protected_hi = 0x9000;
  c.mem[0x8000] = 0x5a;
  // The model refuses this write until its checks are suspended, so success proves that the insert
  // went through the suspension. Removal has to take the same path to restore the byte.
  ASSERT_EQ(c.swbp_insert(0x8000, 2), 0);
  EXPECT_EQ(c.mem[0x8001], 0xBE);
  EXPECT_FALSE(c.suspended);  // resumed after the write
  EXPECT_EQ(c.swbp_remove(0), 0);
  EXPECT_EQ(c.mem[0x8000], 0x5a);
  // Without the suspension the write's error comes back and memory is unchanged.
  c.can_suspend = false;
  // The slot is not taken and the byte at 0x8000 keeps its 0x5a.
  EXPECT_EQ(c.swbp_insert(0x8000, 2), -1);
  EXPECT_EQ(c.mem[0x8000], 0x5a);
  EXPECT_TRUE(history_has("read memory [VA=0x0000000000008000"));
}

TEST_F(CpuTest, TranslationSuspensionPairs) {
  ScriptedCpu c(&tgt_);
  // A resume with nothing suspended is refused, and so is a second suspension: the state is a
  // single flag-like pair, not a nesting count.
  EXPECT_EQ(c.resume_translation(), -28);
  EXPECT_EQ(c.suspend_translation(), 0);
  EXPECT_EQ(c.suspend_translation(), -28);
  EXPECT_EQ(c.resume_translation(), 0);
  c.xlat_ok = false;
  EXPECT_EQ(c.suspend_translation(), -22);
  EXPECT_EQ(c.resume_translation(), -28);  // the failed suspension did not count
  EXPECT_TRUE(history_has("unable to suspend translation for core"));
}

TEST_F(CpuTest, CleanupWritesBackCollectedStateOnlyWhenInitialised) {
  ScriptedCpu c(&tgt_);
  // A core that was never initialised has nothing to write back, so cleanup succeeds without
  // touching the hardware.
  EXPECT_TRUE(c.cleanup());
  EXPECT_EQ(c.flush_calls, 0);
  c.halted = true;
  // The halted status collects the core's state, which the next cleanup must flush exactly once.
  Live(c);
  EXPECT_TRUE(c.cleanup());
  EXPECT_EQ(c.flush_calls, 1);
}

TEST_F(CpuTest, DefaultsOfTheBaseClass) {
  CPU_t* c = CPU_t::createCPU(&tgt_, nullptr, DBGARCH_DAP_ONLY, 0);
  ASSERT_NE(c, nullptr);
  // A null name is replaced by a default, so get_name() can be used in log text.
  EXPECT_STREQ(c->get_name(), "CPU");
  uint64_t v;
  EXPECT_EQ(c->read_register(0, &v), -22);
  EXPECT_EQ(c->write_register(0, 0), -22);
  unsigned len = 8;
  uint8_t buf[8];
  EXPECT_EQ(c->memory_read(0, &len, buf), -22);
  // The refused access also clears the length, so a caller that looks at the count alone doesn't
  // take buf for valid data. The write below, with a width, behaves the same.
  EXPECT_EQ(len, 0u);
  len = 8;
  EXPECT_EQ(c->memory_write(0, &len, buf, 0, 4), -22);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(c->halt(), -22);
  EXPECT_EQ(c->translate(0, &v, false, nullptr), -22);
  EXPECT_EQ(c->register_size(), 4u);
  delete c;
}

TEST(CpuStatusName, NamesUnknownAndErrorIndications) {
  // This case doesn't use the fixture, so it sets the log history depth itself.
  ZDlog_history_depth_set(-1);
  const char* want[] = {"Reset",         "Run",           "Halt",        "SoftwareBreak",
                        "HardwareBreak", "HardwareWatch", "VectorCatch", "PowerOff",
                        "HardwareStep",  "ExcCatch",      "Unknown",     "PowerGated"};
  for (int i = 0; i < 12; i++) EXPECT_STREQ(ZDcpu_status_name(i), want[i]) << i;
  EXPECT_STREQ(ZDcpu_status_name(12), "Unknown");
  // Status 10 has "Unknown" as its own entry and is logged as well, while 12 is the first value
  // past the names.
  EXPECT_TRUE(history_has("{ZDcpu_status_name} status=10 being reported as Unknown"));
  // Negative values are errors: one that carries an indication is shown as "Impeded", and one
  // without, such as ZANDOR_ERR_INVAL, falls back to its error text.
  EXPECT_STREQ(ZDcpu_status_name(ZANDOR_ERR_TGTOFF), "Impeded");
  EXPECT_EQ(ZDerror_indications(ZANDOR_ERR_INVAL), 0u);
  EXPECT_STREQ(ZDcpu_status_name(ZANDOR_ERR_INVAL), ZDstrerror(ZANDOR_ERR_INVAL));
}

}  // namespace
