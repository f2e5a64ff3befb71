// The CPU records and the ZDcpu_ calls against the simulated probe over 127.0.0.1: records
// made by the ROM-table set-up, DAP-only placeholders that read the component over the wire,
// their upgrade attempt once the component answers, the lock and the null checks.
#include "probe/cpu/cpu_iface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "probe/core/testing_probe.h"
#include "probe/cpu/armv7.h"
#include "probe/cpu/dapcpu.h"

namespace {

using probetest::cortex_m_probe;
using probetest::history_count;
using probetest::history_has;

constexpr uint64_t kDbg = 0xE0100000;  // the simulated chip's powered-down debug component

class CpuIfaceTest : public probetest::ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    Start(cortex_m_probe(false));
    ConnectAndExplore();
  }
  void TearDown() override {
    ProbeTest::TearDown();  // releases the records before the test's own targets go
    targets_.clear();
  }
  void ClearSticky() { ZDdp_write(ZDdp_enum(conn_, 0), 0, 0x1e); }
  // A target of the test's own at base behind the AHB-AP.
  ZDtgt_t* OwnTarget(uint64_t base) {
    targets_.push_back(std::make_unique<ZDtgt_t>());
    ZDtgt_t* t = targets_.back().get();
    t->chip = conn_->chips[0];
    t->ap = Ap(1);
    t->base = base;
    return t;
  }
  int ReadsOf(uint32_t addr) {
    int n = 0;
    for (auto& s : probe_->seen())
      if (s.code == 0xa003 && s.payload.size() >= 12) {
        uint32_t a;
        memcpy(&a, &s.payload[8], 4);
        n += a == addr;
      }
    return n;
  }
  std::vector<std::unique_ptr<ZDtgt_t>> targets_;
};

TEST_F(CpuIfaceTest, NamedSlaveOnAPoweredDownCoreGetsAPlaceholderRecord) {
  int before = conn_->ncpus;
  ASSERT_EQ(zandor_create_ap_slave(Ap(1), "core0", kDbg, "cortex-m4"), 0);
  ASSERT_EQ(conn_->ncpus, before + 1);
  ZDcpu_t* cpu = ZDconn_getcpubyname(conn_, "core0");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(ZDcpu_index(cpu), before);
  EXPECT_EQ(ZDcpu_group(cpu), -1);
  EXPECT_STREQ(ZDcpu_name(cpu), "core0");
  EXPECT_NE(dynamic_cast<ARMdapcpu_t*>(cpu->state), nullptr);
  EXPECT_EQ(cpu->tgt->cpu, cpu);
  EXPECT_EQ(cpu->ap, Ap(1));
  ClearSticky();
  EXPECT_EQ(ZDcpu_status(cpu), 7);  // the component does not answer
  EXPECT_TRUE(history_has("core0 status is 'PowerOff'"));
  EXPECT_TRUE(history_has("no soc reference; falling back to direct cpu method"));
}

TEST_F(CpuIfaceTest, PlaceholderWhoseComponentAnswersIsIdentifiedAgain) {
  ASSERT_EQ(zandor_create_ap_slave(Ap(1), "core0", kDbg, nullptr), 0);
  ZDcpu_t* cpu = ZDconn_getcpubyname(conn_, "core0");
  ASSERT_NE(cpu, nullptr);
  CPU_t* placeholder = cpu->state;
  ASSERT_TRUE(probe_->set_powered(0, kDbg, true));
  ClearSticky();
  probe_->clear_seen();
  // The component answers: the status read goes over the wire, then the target is identified
  // again as an ARMv7-A/R debug component and the placeholder gives way to that class, with
  // the record, its index, name and lock kept. Its power status register shows no power (the
  // component has no core behind it), so the core reads as powered off.
  EXPECT_EQ(ZDcpu_status(cpu), 7);
  EXPECT_GE(ReadsOf(static_cast<uint32_t>(kDbg + 0xff4)), 1);
  EXPECT_GE(ReadsOf(static_cast<uint32_t>(kDbg + 0xfe0)), 1);
  EXPECT_FALSE(history_has("Failed to upgrade placeholder for core0"));
  EXPECT_NE(cpu->state, placeholder);
  EXPECT_NE(dynamic_cast<ARMv7cpu_t*>(cpu->state), nullptr);
  EXPECT_EQ(ZDconn_getcpubyname(conn_, "core0"), cpu);
  // Calls keep working on the record afterwards.
  uint32_t v = 0;
  EXPECT_EQ(ZDcpu_getinfo(cpu, 6, 4, &v), 0);
  EXPECT_EQ(v, 4u);
}

TEST_F(CpuIfaceTest, NullRecordsAndObjectsGiveNoCpu) {
  EXPECT_EQ(ZDcpu_halt(nullptr), -41);
  EXPECT_TRUE(history_has("{ZDcpu_halt=>zandor_cpu_trampoline} null reference to ZDcpu_t record"));
  ASSERT_EQ(zandor_setup_cpu(conn_, OwnTarget(kDbg), 0, 0, 0, 0, nullptr), 0);
  ZDcpu_t* cpu = ZDconn_enumcpu(conn_, conn_->ncpus - 1);
  ASSERT_NE(cpu, nullptr);
  CPU_t* obj = cpu->state;
  cpu->state = nullptr;
  uint64_t v;
  EXPECT_EQ(ZDcpu_readreg(cpu, 0, &v), -41);
  EXPECT_EQ(ZDcpu_status(cpu), -41);
  EXPECT_TRUE(history_has("{ZDcpu_readreg=>zandor_cpu_trampoline} null reference to CPU_t object"));
  cpu->state = obj;
  // The lock was released on every path: calls go on.
  EXPECT_EQ(ZDcpu_abandon(cpu), 0);
}

TEST_F(CpuIfaceTest, DirectRouteGivesTheBaseDefaults) {
  ASSERT_EQ(zandor_setup_cpu(conn_, OwnTarget(kDbg), 0, 0, 0, 0, "dap"), 0);
  ZDcpu_t* cpu = ZDconn_getcpubyname(conn_, "dap");
  ASSERT_NE(cpu, nullptr);
  uint64_t v = 0;
  unsigned len = 4;
  uint8_t buf[4];
  bpwp_info_t info{};
  const char* mode = nullptr;
  struct {
    const char* what;
    int rc;
    int want;
  } rows[] = {
      {"readreg", ZDcpu_readreg(cpu, 0, &v), -22},
      {"writereg", ZDcpu_writereg(cpu, 0, 1), -22},
      {"halt", ZDcpu_halt(cpu), -22},
      {"readmem", ZDcpu_readmem(cpu, 0x20000000, &len, buf), -22},
      {"flush_icache", ZDcpu_flush_icache(cpu, 0, 4), -22},
      {"translate", ZDcpu_translate(cpu, 0, &v, false, nullptr), -22},
      {"getmode", ZDcpu_getmode(cpu, &mode, 0), -22},
      {"hwbp_insert before init", ZDcpu_hwbp_insert(cpu, 0), -6},
      {"swbp_info before init", ZDcpu_swbp_info(cpu, 0, &info), -6},
      {"getinfo 10", ZDcpu_getinfo(cpu, 10, 4, &v), -6},
      {"abandon", ZDcpu_abandon(cpu), 0},
  };
  for (auto& r : rows) EXPECT_EQ(r.rc, r.want) << r.what;
  EXPECT_EQ(len, 0u);
}

TEST_F(CpuIfaceTest, NamesIndicesAndAFullTable) {
  int before = conn_->ncpus;
  for (int i = before; i < ZANDOR_MAX_CPUS; i++)
    ASSERT_EQ(zandor_setup_cpu(conn_, OwnTarget(kDbg), 0, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(conn_->ncpus, ZANDOR_MAX_CPUS);
  ZDcpu_t* third = ZDconn_enumcpu(conn_, 3);
  ASSERT_NE(third, nullptr);
  EXPECT_STREQ(ZDcpu_name(third), "CPU3");
  EXPECT_STREQ(third->name, "CPU3");
  // The 33rd record is made but not listed.
  ZDtgt_t* extra = OwnTarget(kDbg);
  EXPECT_EQ(zandor_setup_cpu(conn_, extra, 0, 0, 0, 0, nullptr), 0);
  ASSERT_NE(extra->cpu, nullptr);
  EXPECT_EQ(ZDcpu_index(extra->cpu), -1);
  EXPECT_EQ(conn_->ncpus, ZANDOR_MAX_CPUS);
  zandor_cpu_set_info(extra->cpu, "spare", 0);
  EXPECT_STREQ(ZDcpu_name(extra->cpu), "spare");
  EXPECT_EQ(ZDcpu_group(extra->cpu), 0);
  zandor_cpu_set_info(extra->cpu, nullptr, 2);
  EXPECT_STREQ(ZDcpu_name(extra->cpu), "spare");
  EXPECT_EQ(ZDcpu_group(extra->cpu), 2);
  EXPECT_EQ(zandor_cpu_release(extra->cpu, false), 0);
  EXPECT_EQ(extra->cpu, nullptr);
}

TEST_F(CpuIfaceTest, AFullTargetTableMakesNoCpuRecord) {
  // A record must never point at a target that was dropped for want of room.
  // Fillers are freed with the chain's own targets.
  while (conn_->ntgts < ZANDOR_MAX_TARGETS)
    ASSERT_EQ(zandor_addtarget(conn_, static_cast<ZDtgt_t*>(calloc(1, sizeof(ZDtgt_t)))), 0);
  int cpus = conn_->ncpus;
  EXPECT_EQ(zandor_create_ap_slave(Ap(1), "core0", kDbg, nullptr), -33);
  EXPECT_EQ(conn_->ncpus, cpus);
  EXPECT_EQ(ZDconn_getcpubyname(conn_, "core0"), nullptr);
}

TEST_F(CpuIfaceTest, CacheNames) {
  EXPECT_STREQ(ZDcpu_cache_level_name(2), "L2");
  EXPECT_STREQ(ZDcpu_cache_level_name(4), "UNKNOWN");
  EXPECT_STREQ(ZDcpu_cache_level_name(-1), "UNKNOWN");
  EXPECT_STREQ(ZDcpu_cache_shared_name(3), "COHERENT");
  EXPECT_STREQ(ZDcpu_cache_shared_name(-5), "UNKNOWN");
}

TEST_F(CpuIfaceTest, ThreadsShareCoresThroughTheirLocks) {
  // Powered-off components: no upgrade (which drops the lock and leaves the record without an
  // object meanwhile, so a second thread on the same core would see -41).
  ASSERT_EQ(zandor_setup_cpu(conn_, OwnTarget(kDbg), 0, 0, 0, 0, "a"), 0);
  ASSERT_EQ(zandor_setup_cpu(conn_, OwnTarget(kDbg), 0, 0, 0, 0, "b"), 0);
  ZDcpu_t* a = ZDconn_getcpubyname(conn_, "a");
  ZDcpu_t* b = ZDconn_getcpubyname(conn_, "b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<std::thread> th;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++)
    th.emplace_back([&, t] {
      ZDcpu_t* c = t % 2 ? a : b;
      for (int i = 0; i < 10; i++) {
        uint32_t v = 0;
        int rc = ZDcpu_getinfo(c, 6, 4, &v);
        if (rc != 0 || v != 4) {
          bad++;
        }
        int st = ZDcpu_status(c);
        if (st != 7) {
          bad++;
        }
      }
    });
  for (auto& x : th) x.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
