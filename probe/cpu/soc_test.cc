// The SoC object and the forwarding of CPU operations against the simulated probe over
// 127.0.0.1: which chips get a SoC object and what it sets up, look-ups through the chip,
// teardown with operations still queued, and the three queue modes driven from several host
// threads at once.
#include "probe/cpu/soc.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "probe/core/concurrency.h"
#include "probe/core/flash/swdflash.h"
#include "probe/core/testing_probe.h"
#include "probe/cpu/cortexm.h"
#include "probe/cpu/cpu_iface.h"

namespace {

using probetest::history_count;
using probetest::history_has;

constexpr uint32_t kM4 = 0x410FC241;
constexpr int kThreads = 4;

// A Cortex-M4 part whose AHB-AP sits at select 0 (so the chip is identified and gets a SoC
// object) and whose APB-AP moves to select 1. The core spins on a B.W at 0x108.
probesim::ChipModel soc_chip() {
  probesim::ChipModel c = probesim::cortex_m_chip(kM4, true);
  for (probesim::ApModel& a : c.aps) {
    if (a.select == 0)
      a.select = 1;
    else if (a.select == 2)
      a.select = 0;
  }
  c.core.regs[15] = 0x108;
  return c;
}

void load_program(probesim::Probe& p) {
  const uint32_t vectors[2] = {0x20001000, 0x109};
  p.poke(0, 0, vectors, sizeof vectors);
  const uint16_t code[] = {0xbf00, 0xbf00, 0x6008, 0x4798, 0xf7ff, 0xbffe};
  p.poke(0, 0x100, code, sizeof code);
}

unsigned tid() { return static_cast<unsigned>(syscall(SYS_gettid)); }

// Watches where and when the forwarded blocks run: the threads they run on and whether two
// ever overlap.
class WatchedSoc : public MiscCortex_t {
 public:
  explicit WatchedSoc(ZDchip_t* chip) : MiscCortex_t(chip), in_flight(&own_in_flight) {}
  int _with_cpu_thunk(ZDcpu_s* cpu, const char* op, std::function<int(CPU_t*)> block,
                      int how) override {
    return SOC_t::_with_cpu_thunk(
        cpu, op,
        [this, how, block = std::move(block)](CPU_t* o) {
          if (how == SOC_RUN_HERE) return block(o);
          if (in_flight->fetch_add(1) != 0) overlaps++;
          {
            std::lock_guard<std::mutex> g(mu);
            threads.insert(tid());
          }
          ran++;
          int rc = block(o);
          (*in_flight)--;
          return rc;
        },
        how);
  }
  std::mutex mu;
  std::set<unsigned> threads;
  std::atomic<int> own_in_flight{0}, overlaps{0}, ran{0};
  std::atomic<int>* in_flight;  // shared between the SoC objects of one connection
};

// Reports a reset on every status query that carries the core's reset flag, and counts
// what the re-initialisation runs.
class ResettingSoc : public MiscCortex_t {
 public:
  explicit ResettingSoc(ZDchip_t* chip) : MiscCortex_t(chip) {}
  int reset_detected() override { return 1; }
  int post_setup() override {
    setups++;
    return 0;
  }
  int power_up() override {
    powerups++;
    return MiscCortex_t::power_up();
  }
  int setups = 0, powerups = 0;
};

class SocTest : public probetest::ProbeTest {
 protected:
  void StartSoc(uint32_t flags = 0) {
    probesim::Config c;
    c.chips.push_back(soc_chip());
    Start(std::move(c));
    load_program(*probe_);
    ZDlog_history_clear();
    ConnectAndExplore(flags);
    chip_ = ZDchip_enum(conn_, 0);
    ASSERT_NE(chip_, nullptr);
    cpu_ = ZDconn_enumcpu(conn_, 0);
    ASSERT_NE(cpu_, nullptr);
  }
  void SetMode(int mode) {
    zandor_concurrency_delete(conn_->concurrency);
    conn_->concurrency = zandor_concurrency_new(0, mode);
    ASSERT_NE(conn_->concurrency, nullptr);
  }
  // Puts another SoC object in place of the chip's own (same chip, same CPU records); the
  // one it replaces is kept until the test ends.
  template <class T>
  T* Replace(ZDchip_t* chip = nullptr) {
    if (chip == nullptr) chip = chip_;
    auto* w = new T(chip);
    EXPECT_EQ(w->init(), 0);
    retired_.emplace_back(static_cast<SOC_t*>(chip->soc));
    chip->soc = w;
    return w;
  }
  WatchedSoc* Watch() { return Replace<WatchedSoc>(); }
  // Puts the connection's queue in mode and a fresh watching SoC object in place.
  WatchedSoc* WatchInMode(int mode) {
    SetMode(mode);
    return Watch();
  }
  std::vector<std::unique_ptr<SOC_t>> retired_;
  ZDchip_t* chip_ = nullptr;
  ZDcpu_t* cpu_ = nullptr;
};

TEST_F(SocTest, IdentifiedChipGetsMiscCortexWithItsCpu) {
  StartSoc();
  EXPECT_TRUE(history_has("[MATCH_FOUND] identified chip: Misc_CortexM"));
  EXPECT_TRUE(history_has("MiscCortex SoC created"));
  EXPECT_TRUE(history_has("{MiscCortex_t::_create_cpus} creating CPU"));
  EXPECT_TRUE(history_has("{SOC_t::createCPU} creating AP slave: name=CPU0"));
  EXPECT_TRUE(history_has("SoC has been setup using standard instantiation (setup result="));
  // Instantiation replaces the ROM-table walk.
  EXPECT_FALSE(history_has("ROMTABLE (dbgbase="));
  EXPECT_STREQ(zandor_chip_type(chip_), "MiscCortex");
  EXPECT_EQ(zandor_chip_rev(chip_), 0);
  auto* s = static_cast<SOC_t*>(chip_->soc);
  EXPECT_TRUE(s->initialized());
  EXPECT_STREQ(s->name(), "SoC");
  EXPECT_EQ(s->identity(), 0);
  ZDap_t* sys = zandor_chip_sysbus_ap(chip_);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->select, 0u);
  EXPECT_EQ(ZDap_system_bus(chip_->dp), sys);
  ASSERT_NE(s->dbgbus_ap(), nullptr);
  EXPECT_EQ(s->dbgbus_ap()->select, 1u);
  // The system domain was powered: request and acknowledge both set.
  uint32_t cs = 0;
  ASSERT_EQ(ZDdp_read(chip_->dp, 4, &cs), 0);
  EXPECT_EQ(cs & 0xC0000000u, 0xC0000000u);
  // One CPU, named by the SoC, at the system control space, of the Cortex-M class.
  EXPECT_EQ(conn_->ncpus, 1);
  ASSERT_EQ(s->cpus().size(), 1u);
  EXPECT_EQ(s->cpus()[0], cpu_);
  EXPECT_STREQ(ZDcpu_name(cpu_), "CPU0");
  EXPECT_EQ(ZDcpu_group(cpu_), -1);
  EXPECT_EQ(cpu_->tgt->base, 0xE000E000u);
  EXPECT_NE(dynamic_cast<ARMv7mcpu_t*>(cpu_->state), nullptr);
  EXPECT_EQ(cpu_->state->get_conn(), conn_);
  // ZDcpu_ calls go through the SoC object, not the fallback.
  EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
  EXPECT_EQ(history_count("no soc reference; falling back"), 0);
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  uint64_t pc = 0;
  ASSERT_EQ(ZDcpu_readreg(cpu_, 15, &pc), 0);
  EXPECT_EQ(pc, 0x108u);
}

TEST_F(SocTest, MemoryMapAnswersThroughTheCpuRecord) {
  StartSoc();
  struct {
    uint64_t addr, len;
    int normal;
  } rows[] = {
      {0x3FFFFFF0, 0x20, 0}, {0x3FFFFFF0, 0x10, 1}, {0x60000000, 0x100, 1},
      {0x40000000, 4, 0},    {0x5FFFFFFC, 8, 0},    {0x9FFFFFFF, 1, 1},
      {0x9FFFFFFF, 2, 0},    {0xE000E000, 4, 0},    {0, 0x40000000, 1},
  };
  for (auto& r : rows) {
    EXPECT_EQ(zandor_chip_normal_memory(cpu_, r.addr, r.len), r.normal) << std::hex << r.addr;
    EXPECT_EQ(zandor_cpu_normal_memory(cpu_, r.addr, r.len), r.normal) << std::hex << r.addr;
  }
  EXPECT_EQ(zandor_chip_normal_memory(nullptr, 0x40000000, 4), 1);
  EXPECT_EQ(ZDchip_qern_coredump_info(chip_, nullptr, 0), ZANDOR_ERR_NOTSUPPORTED);
  EXPECT_EQ(ZDchip_consistent_debug_root_register(chip_), 0u);
  // The SoC carries the chip's MEM-AP transfers.
  const uint32_t word = 0xA5A55A5A;
  ASSERT_EQ(ZDmemap_write(zandor_chip_sysbus_ap(chip_), 0x20000100, word), 0);
  uint32_t back = 0;
  probe_->peek(0, 0x20000100, &back, 4);
  EXPECT_EQ(back, word);
}

TEST_F(SocTest, ChipsWithoutASocObjectTakeTheRomWalk) {
  // An APB-AP at select 0: not identified, so the ROM table is walked and the CPU found
  // there runs without a SoC object.
  probesim::Config c;
  c.chips.push_back(probesim::cortex_m_chip(kM4, true));
  Start(std::move(c));
  ZDlog_history_clear();
  ConnectAndExplore();
  ZDchip_t* chip = ZDchip_enum(conn_, 0);
  EXPECT_EQ(chip->soc, nullptr);
  EXPECT_EQ(zandor_chip_type(chip), nullptr);
  EXPECT_EQ(zandor_chip_rev(chip), 0);
  EXPECT_EQ(zandor_chip_sysbus_ap(chip), nullptr);
  EXPECT_EQ(ZDchip_qern_coredump_info(chip, nullptr, 0), ZANDOR_ERR_NOTSUPPORTED);
  EXPECT_TRUE(history_has("ROMTABLE (dbgbase="));
  ZDcpu_t* cpu = ZDconn_enumcpu(conn_, 0);
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(zandor_chip_normal_memory(cpu, 0xE000E000, 4), 1);
  EXPECT_EQ(ZDcpu_halt(cpu), 0);
  EXPECT_TRUE(history_has("{ZDcpu_halt=>zandor_cpu_trampoline} no soc reference"));
}

TEST_F(SocTest, FullExploreKeepsTheSocButWalksTheRomTable) {
  StartSoc(0x40);
  EXPECT_TRUE(history_has("Proceeding with full explore instead of instantiation"));
  EXPECT_TRUE(history_has("ROMTABLE (dbgbase="));
  EXPECT_FALSE(history_has("{MiscCortex_t::_create_cpus} creating CPU"));
  EXPECT_STREQ(zandor_chip_type(chip_), "MiscCortex");
  EXPECT_TRUE(static_cast<SOC_t*>(chip_->soc)->cpus().empty());
  // The walk's CPU still goes through the SoC object.
  EXPECT_EQ(ZDcpu_halt(cpu_), 0);
  EXPECT_EQ(history_count("no soc reference; falling back"), 0);
}

TEST_F(SocTest, CreationRefusals) {
  StartSoc();
  // An identity the table does not know gets no object.
  ZDchip_t other = *chip_;
  other.soc = nullptr;
  other.identity = 5;
  EXPECT_EQ(zandor_soc_init(&other), ZANDOR_ERR_NOTSUPPORTED);
  EXPECT_TRUE(history_has("Cannot create SoC [unknown chip identity (5)]"));
  EXPECT_EQ(other.soc, nullptr);
  EXPECT_EQ(zandor_soc_setup(&other), ZANDOR_ERR_NOTSUPPORTED);
  EXPECT_EQ(zandor_soc_release(&other), 0);
  // Without a debug port: -25, not initialised.
  other.identity = 0;
  other.dp = nullptr;
  EXPECT_EQ(zandor_soc_init(&other), ZANDOR_ERR_NODP);
  EXPECT_TRUE(history_has("SoC must have a DAP"));
  ASSERT_NE(other.soc, nullptr);
  EXPECT_FALSE(static_cast<SOC_t*>(other.soc)->initialized());
  EXPECT_EQ(zandor_soc_release(&other), 0);
  EXPECT_EQ(other.soc, nullptr);
  // A debug port whose AHB-AP is gone: no system-bus AP (-26), and no CPU can be made (-6).
  ZDdp_t dp = *chip_->dp;
  for (int i = 0; i < dp.nap; i++)
    if ((dp.aps[i].idr & 0xf) == 1) dp.aps[i].idr = (dp.aps[i].idr & ~0xfu) | 2;
  other.dp = &dp;
  EXPECT_EQ(zandor_soc_init(&other), ZANDOR_ERR_NOAP);
  EXPECT_TRUE(history_has("no system bus AP present when expected"));
  EXPECT_EQ(zandor_soc_setup(&other), ZANDOR_ERR_INVAL);
  EXPECT_TRUE(static_cast<SOC_t*>(other.soc)->cpus().empty());
  EXPECT_EQ(zandor_soc_release(&other), 0);
}

TEST_F(SocTest, SystemPowerUpDropsAHeldRequestFirst) {
  StartSoc();
  auto* s = static_cast<SOC_t*>(chip_->soc);
  probe_->clear_seen();
  ASSERT_EQ(s->sys_pwr_up(true), 0);
  // The CTRL/STAT writes (DP requests with the write bit, register 4): the request dropped,
  // then raised again.
  std::vector<uint32_t> writes;
  for (auto& p : probe_->seen()) {
    if (p.code != 0xa000 || p.payload.size() < 24) continue;
    uint16_t op;
    uint32_t reg, value;
    memcpy(&op, &p.payload[0], 2);
    memcpy(&reg, &p.payload[8], 4);
    memcpy(&value, &p.payload[20], 4);
    if (op == 0x8001 && reg == 4) writes.push_back(value);
  }
  uint32_t cs = 0;
  ASSERT_EQ(ZDdp_read(chip_->dp, 4, &cs), 0);
  EXPECT_EQ(cs & 0xC0000000u, 0xC0000000u);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0] & 0x50000000u, 0x10000000u);  // debug power kept, system request off
  EXPECT_EQ(writes[1] & 0x50000000u, 0x50000000u);
}

TEST_F(SocTest, ForwardersCheckTheirRecords) {
  StartSoc();
  auto* s = static_cast<SOC_t*>(chip_->soc);
  uint64_t v = 0;
  EXPECT_EQ(s->cpu_readreg(nullptr, 0, &v), ZANDOR_ERR_NOCPU);
  EXPECT_TRUE(
      history_has("SOC_t::{cpu_readreg=>_with_cpu_thunk} null reference to ZDcpu_t record, `cpu`"));
  // A record whose object was released: -41 from every forwarder, naming the operation.
  CPU_t* obj = cpu_->state;
  cpu_->state = nullptr;
  EXPECT_EQ(s->cpu_halt(cpu_), ZANDOR_ERR_NOCPU);
  EXPECT_TRUE(history_has(
      "SOC_t::{cpu_halt=>_with_cpu_thunk} null reference to CPU_t object, `cpu->state`"));
  unsigned len = 4;
  uint8_t buf[4];
  EXPECT_EQ(s->cpu_readmem(cpu_, 0, &len, buf), ZANDOR_ERR_NOCPU);
  EXPECT_TRUE(history_has("SOC_t::{cpu_readmem=>_with_cpu_thunk}"));
  EXPECT_EQ(s->cpu_collect(cpu_, 1), ZANDOR_ERR_NOCPU);
  EXPECT_EQ(s->cpu_status(cpu_), ZANDOR_ERR_NOCPU);
  EXPECT_EQ(ZDcpu_halt(cpu_), ZANDOR_ERR_NOCPU);
  cpu_->state = obj;
  // Abandon answers 0 without a single probe command.
  probe_->clear_seen();
  EXPECT_EQ(ZDcpu_abandon(cpu_), 0);
  EXPECT_EQ(s->cpu_abandon(nullptr), 0);
  EXPECT_TRUE(probe_->seen().empty());
  // Cache information of group 0.
  ZDcacheinfo_t info{9, 9, 9, 9};
  EXPECT_EQ(s->cpu_cache_info_group0(nullptr, &info), ZANDOR_ERR_NOCPU);
  EXPECT_EQ(s->cpu_cache_info_group0(cpu_, &info), ZANDOR_ERR_INVAL);  // group -1
  EXPECT_TRUE(history_has("SOC_t::{cpu_cache_info_group0} CPU_t group=-1 when group 0 expected"));
  cpu_->group = 0;
  EXPECT_EQ(s->cpu_cache_info_group0(cpu_, nullptr), ZANDOR_ERR_BADPARAM);
  ASSERT_EQ(s->cpu_cache_info_group0(cpu_, &info), 0);
  EXPECT_EQ(info.l1i, 1u);
  EXPECT_EQ(info.l1d, 1u);
  EXPECT_EQ(info.l2, 0u);
  EXPECT_EQ(info.l3, 0u);
  EXPECT_EQ(s->_cpu_cache_info_group0_shared_l2(cpu_, &info, 2), 0);
  EXPECT_EQ(info.l2, 2u);
  EXPECT_EQ(s->_cpu_cache_info_group0_shared_l2(cpu_, &info, 4), ZANDOR_ERR_INVAL);
  EXPECT_EQ(s->_cpu_cache_clean_group0_l2(cpu_, 3), ZANDOR_ERR_INVAL);
  EXPECT_EQ(s->cache_clean_level(cpu_, 1), ZANDOR_ERR_NOTSUPPORTED);
}

// A core reset seen by the status query re-initialises the SoC before the core.
TEST_F(SocTest, ResetSeenByTheCoreReinitialisesTheSoc) {
  StartSoc();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  ResettingSoc* r = Replace<ResettingSoc>();
  int before = r->powerups;
  probesim::CortexM core = probe_->core(0);
  core.reset_st = true;
  probe_->set_core(0, core);
  EXPECT_GE(ZDcpu_status(cpu_), 0);
  EXPECT_EQ(r->setups, 1);
  EXPECT_EQ(r->powerups, before + 1);
  // Without the core's reset flag nothing is repeated.
  EXPECT_GE(ZDcpu_status(cpu_), 0);
  EXPECT_EQ(r->setups, 1);
}

// What each queue mode does with one operation that hands nothing back (a breakpoint
// removal that fails), one with out-parameters, and where the blocks run.
TEST_F(SocTest, ModesDecideWhereAndWhetherTheCallerWaits) {
  StartSoc();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    WatchedSoc* w = WatchInMode(mode);
    uint64_t before = zandor_concurrency_calls(conn_->concurrency);
    // A removal of a slot that is not in use fails; mode 2 never sees that.
    EXPECT_EQ(ZDcpu_hwbp_remove(cpu_, 3), mode == 2 ? 0 : ZANDOR_ERR_INVAL);
    // Out-parameters are filled before the call returns in every mode.
    uint64_t pc = 0xdead;
    ASSERT_EQ(ZDcpu_readreg(cpu_, 15, &pc), 0);
    EXPECT_EQ(pc, 0x108u);
    uint32_t word = 0;
    unsigned len = 4;
    ASSERT_EQ(ZDcpu_readmem(cpu_, 4, &len, reinterpret_cast<uint8_t*>(&word)), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(word, 0x109u);
    // An insertion's slot number is its result: mode 2 gives 0 at once.
    EXPECT_EQ(ZDcpu_hwbp_insert(cpu_, 0x100), 0);
    EXPECT_EQ(ZDcpu_hwbp_insert(cpu_, 0x104), mode == 2 ? 0 : 1);
    bpwp_info_t rec{};
    ASSERT_EQ(ZDcpu_hwbp_info(cpu_, 1, &rec), 0);
    EXPECT_TRUE(rec.enabled);
    EXPECT_EQ(rec.address, 0x104u);
    ASSERT_EQ(ZDcpu_hwbp_remove(cpu_, 0), 0);
    ASSERT_EQ(ZDcpu_hwbp_remove(cpu_, 1), 0);
    ASSERT_EQ(ZDcpu_status(cpu_), ZDCPU_HALT);
    // The status query sees what the operations queued before it did.
    ASSERT_EQ(ZDcpu_resume(cpu_), 0);
    EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_RUN);
    ASSERT_EQ(ZDcpu_halt(cpu_), 0);
    EXPECT_EQ(ZDcpu_status(cpu_), ZDCPU_HALT);
    zandor_concurrency_drain(conn_->concurrency);
    EXPECT_EQ(w->ran.load(), 10);  // the status query runs on the caller, outside the count
    std::set<unsigned> threads;
    {
      std::lock_guard<std::mutex> g(w->mu);
      threads = w->threads;
    }
    ASSERT_EQ(threads.size(), 1u);
    if (mode == 0) {
      EXPECT_EQ(*threads.begin(), tid());
      EXPECT_EQ(zandor_concurrency_calls(conn_->concurrency), 0u);
    } else {
      EXPECT_NE(*threads.begin(), tid());  // the serial queue's thread
      EXPECT_EQ(zandor_concurrency_calls(conn_->concurrency) - before, 10u);
    }
  }
}

// Several host threads on one core in each mode: every result and out-parameter is right,
// the blocks never overlap, and in modes 1 and 2 they all run on the connection's queue.
TEST_F(SocTest, ThreadsShareOneCoreInEveryMode) {
  StartSoc();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    WatchedSoc* w = WatchInMode(mode);
    std::atomic<int> failures{0};
    std::vector<unsigned> workers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        workers[t] = tid();
        const int reg = 4 + t;
        const uint64_t addr = 0x20000200 + 0x40 * t;
        for (int i = 0; i < 20; i++) {
          uint32_t val = 0x1000u * (t + 1) + i + 0x100u * mode;
          if (ZDcpu_writereg(cpu_, reg, val) != 0) failures++;
          uint64_t back = 0;
          if (ZDcpu_readreg(cpu_, reg, &back) != 0 || back != val) failures++;
          uint8_t out[16], in[16];
          for (int k = 0; k < 16; k++) out[k] = static_cast<uint8_t>(val + k * 7);
          unsigned len = sizeof out;
          if (ZDcpu_writemem(cpu_, addr, &len, out, 0) != 0 || len != sizeof out) failures++;
          len = sizeof in;
          memset(in, 0, sizeof in);
          if (ZDcpu_readmem(cpu_, addr, &len, in) != 0 || len != sizeof in ||
              memcmp(in, out, sizeof in) != 0)
            failures++;
          uint32_t type = 0;
          if (ZDcpu_getinfo(cpu_, 0, 4, &type) != 0 || type != 9) failures++;
        }
      });
    for (auto& th : threads) th.join();
    zandor_concurrency_drain(conn_->concurrency);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(w->overlaps.load(), 0);
    EXPECT_EQ(w->ran.load(), kThreads * 20 * 5);
    std::set<unsigned> ran_on;
    {
      std::lock_guard<std::mutex> g(w->mu);
      ran_on = w->threads;
    }
    std::set<unsigned> callers(workers.begin(), workers.end());
    if (mode == 0) {
      EXPECT_EQ(ran_on, callers);
    } else {
      ASSERT_EQ(ran_on.size(), 1u);
      EXPECT_EQ(callers.count(*ran_on.begin()), 0u);
    }
    // The simulator holds what the last writes left.
    uint8_t mem[16];
    probe_->peek(0, 0x20000200, mem, sizeof mem);
    EXPECT_EQ(mem[0], static_cast<uint8_t>(0x1000u + 19 + 0x100u * mode));
  }
}

// Two identified chips on one connection, one thread on each core: in modes 1 and 2 the
// operations of both cores take turns on the connection's one queue.
TEST_F(SocTest, TwoChipsShareTheConnectionsQueue) {
  probesim::Config c;
  c.chips.push_back(soc_chip());
  c.chips.push_back(soc_chip());
  Start(std::move(c));
  ConnectAndExplore();
  ASSERT_EQ(conn_->nchips, 2);
  ZDcpu_t* cpus[2] = {ZDconn_enumcpu(conn_, 0), ZDconn_enumcpu(conn_, 1)};
  ASSERT_NE(cpus[0], nullptr);
  ASSERT_NE(cpus[1], nullptr);
  ASSERT_NE(cpus[0]->tgt->chip, cpus[1]->tgt->chip);
  for (ZDcpu_t* cpu : cpus) ASSERT_EQ(ZDcpu_halt(cpu), 0);
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    SetMode(mode);
    std::atomic<int> shared{0};
    WatchedSoc* w[2];
    for (int k = 0; k < 2; k++) {
      w[k] = Replace<WatchedSoc>(cpus[k]->tgt->chip);
      w[k]->in_flight = &shared;
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; k++)
      threads.emplace_back([&, k] {
        for (int i = 0; i < 30; i++) {
          uint64_t v = 0x500 + 16 * k + i;
          if (ZDcpu_writereg(cpus[k], 2, v) != 0) failures++;
          uint64_t back = 0;
          if (ZDcpu_readreg(cpus[k], 2, &back) != 0 || back != v) failures++;
        }
      });
    for (auto& t : threads) t.join();
    zandor_concurrency_drain(conn_->concurrency);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(w[0]->overlaps.load() + w[1]->overlaps.load(), 0);
    EXPECT_EQ(w[0]->ran.load(), 60);
    EXPECT_EQ(w[1]->ran.load(), 60);
    std::set<unsigned> all;
    for (WatchedSoc* x : w) {
      std::lock_guard<std::mutex> g(x->mu);
      all.insert(x->threads.begin(), x->threads.end());
    }
    EXPECT_EQ(all.size(), 1u);
  }
}

// A thread inside a batch in mode 1 runs its operations itself while another thread keeps
// the queue busy: the batch holds the command lock the queued operations wait for.
TEST_F(SocTest, BatchInsideQueueModeRunsOnTheCaller) {
  StartSoc();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  SetMode(1);
  WatchedSoc* w = Watch();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, others{0};
  std::thread other([&] {
    while (!stop) {
      uint64_t pc = 0;
      if (ZDcpu_readreg(cpu_, 15, &pc) != 0 || pc != 0x108) failures++;
      others++;
    }
  });
  while (others.load() == 0) std::this_thread::yield();
  unsigned me = tid();
  for (int round = 0; round < 5; round++) {
    ASSERT_EQ(ZDconn_batch_attitude_cop(conn_), 0);
    for (int i = 0; i < 5; i++) {
      uint64_t pc = 0;
      EXPECT_EQ(ZDcpu_readreg(cpu_, 15, &pc), 0);
      EXPECT_EQ(pc, 0x108u);
      uint32_t word = 0;
      unsigned len = 4;
      EXPECT_EQ(ZDcpu_readmem(cpu_, 4, &len, reinterpret_cast<uint8_t*>(&word)), 0);
      EXPECT_EQ(word, 0x109u);
    }
    ASSERT_EQ(ZDconn_batch_attitude_lose(conn_), 0);
  }
  // The other thread's queued reads go on once the batches are over.
  int seen = others.load();
  while (others.load() < seen + 2) std::this_thread::yield();
  stop = true;
  other.join();
  EXPECT_EQ(failures.load(), 0);
  std::lock_guard<std::mutex> g(w->mu);
  EXPECT_EQ(w->threads.count(me), 1u);
  EXPECT_EQ(w->threads.size(), 2u);  // the caller's and the queue's
  ZDconn_batch_attitude_detach(conn_);
}

// Operations still queued in mode 2 run before the exploration is released; nothing they
// touch is gone by then.
TEST_F(SocTest, ReleaseRunsQueuedOperationsFirst) {
  StartSoc();
  ASSERT_EQ(ZDcpu_halt(cpu_), 0);
  SetMode(2);
  for (uint32_t a : {0x100u, 0x104u, 0x108u, 0x10cu}) EXPECT_EQ(ZDcpu_hwbp_insert(cpu_, a), 0);
  ASSERT_EQ(ZDjtag_release(conn_, true), 0);
  probesim::CortexM core = probe_->core(0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(core.fp_comp[i] & 1u, 1u) << i;
  // The chain can be explored again; the new SoC object makes a new CPU.
  ASSERT_EQ(ZDjtag_explore(conn_, 0), 0);
  EXPECT_STREQ(zandor_chip_type(ZDchip_enum(conn_, 0)), "MiscCortex");
  ZDcpu_t* cpu = ZDconn_enumcpu(conn_, 0);
  ASSERT_NE(cpu, nullptr);
  EXPECT_GE(ZDcpu_status(cpu), 0);
  // Queued work is still pending when the connection is destroyed: it runs, then goes.
  EXPECT_EQ(ZDcpu_hwbp_remove(cpu, 0), 0);
  EXPECT_EQ(ZDcpu_go(cpu), 0);
}

// The road of a flash programming request on an identified STM32F4 in each queue mode:
// preparation halts the core through the SoC object, the image is programmed and read back,
// and the core runs again afterwards.
TEST_F(SocTest, FlashProgrammingThroughTheSocInEveryMode) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    probesim::Config c;
    c.chips.push_back(probesim::stm32_chip(kM4, probesim::StmFlash::kF2, 0x413, 0x40000));
    for (probesim::ApModel& a : c.chips[0].aps) {
      if (a.select == 0)
        a.select = 1;
      else if (a.select == 2)
        a.select = 0;
    }
    if (conn_ != nullptr) ZDconn_destroy(conn_);
    conn_ = ZDconn_create();
    ASSERT_NE(conn_, nullptr);
    SetMode(mode);
    Start(std::move(c));
    ZDlog_history_clear();
    ASSERT_EQ(Connect(), 0);
    STM32SWDFlasher_t f;
    ASSERT_EQ(f.preflash(conn_), 0);
    EXPECT_TRUE(history_has("MiscCortex SoC created"));
    EXPECT_STREQ(zandor_chip_type(ZDchip_enum(conn_, 0)), "MiscCortex");
    EXPECT_TRUE(probe_->core(0).halted);
    std::vector<uint8_t> img(777);
    for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i * 13 + mode);
    ASSERT_EQ(f.writeflash(conn_, 0x08004000, static_cast<uint32_t>(img.size()), img.data()), 0);
    std::vector<uint8_t> back(img.size());
    ASSERT_EQ(f.readflash(conn_, 0x08004000, static_cast<uint32_t>(back.size()), back.data()), 0);
    EXPECT_EQ(back, img);
    probe_->peek(0, 0x08004000, back.data(), back.size());
    EXPECT_EQ(back, img);
    EXPECT_TRUE(probe_->flash(0).locked);
    ASSERT_EQ(f.postflash(conn_), 0);
    zandor_concurrency_drain(conn_->concurrency);
    EXPECT_FALSE(probe_->core(0).halted);
    EXPECT_EQ(history_count("no soc reference; falling back"), 0);
  }
}

}  // namespace
