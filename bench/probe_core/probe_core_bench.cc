// Probe library speed against the in-process simulated probe over a real socket: NOP round
// trips beside MEM-AP single-word and bulk reads, for history check flags 0/2/6 and history
// depths 0/1024/unlimited; and ZDlog calls per second with the domain enabled and disabled.
// The aim: single-word reads at least 0.5x the NOP rate with default logging, and a
// disabled domain formats nothing (its rate far above the enabled one's).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "devices/probesim/probesim.h"
#include "probe/core/chain.h"
#include "probe/core/conn.h"

namespace {

struct Rig {
  std::shared_ptr<probesim::Probe> probe;
  std::unique_ptr<probesim::Server> server;
  ZDconn_t* conn = nullptr;
  ZDap_t* ap = nullptr;
};

Rig& rig() {
  static Rig* r = [] {
    auto* x = new Rig();
    ZDlog_init(nullptr, false);
    probesim::Config cfg;
    cfg.chips.push_back(probesim::default_chip(false));
    x->probe = std::make_shared<probesim::Probe>(cfg);
    x->server = std::make_unique<probesim::Server>(
        std::vector<std::shared_ptr<probesim::Probe>>{x->probe}, probesim::Ports{});
    for (const char* v : {"ORVANE_PROBE_MAP_PORT", "ORVANE_PROBE_DAEMON_PORT"}) setenv(v, "1", 1);
    x->conn = ZDconn_create();
    std::string host = "127.0.0.1:" + std::to_string(x->server->device_port(0));
    if (ZDconn_connect(x->conn, host.c_str(), 0, 0x4) != 0 || ZDjtag_explore(x->conn, 0x10) != 0)
      abort();
    x->ap = ZDap_system_bus(ZDdp_enum(x->conn, 0));
    return x;
  }();
  return *r;
}

void configure(const benchmark::State& st) {
  ZDlog_check_set(static_cast<int>(st.range(0)));
  ZDlog_history_depth_set(static_cast<int>(st.range(1)));
}

void BM_Nop(benchmark::State& st) {
  Rig& r = rig();
  configure(st);
  for (auto _ : st)
    if (ZDconn_ping(r.conn, 0) != 0) st.SkipWithError("ping failed");
  st.SetItemsProcessed(st.iterations());
}

void BM_ReadWord(benchmark::State& st) {
  Rig& r = rig();
  configure(st);
  uint32_t v;
  for (auto _ : st)
    if (ZDmemap_read(r.ap, 0x20000000, &v) != 0) st.SkipWithError("read failed");
  st.SetItemsProcessed(st.iterations());
}

void BM_ReadBulk(benchmark::State& st) {
  Rig& r = rig();
  configure(st);
  std::vector<uint32_t> buf(4096);
  for (auto _ : st) {
    uint32_t n = 4096;
    if (ZDmemap_readvals(r.ap, 0x20000000, buf.data(), 4, &n, 0) != 0)
      st.SkipWithError("bulk read failed");
  }
  st.SetBytesProcessed(st.iterations() * 4096 * 4);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int flags : {0, 2, 6})
    for (int depth : {0, 1024, -1}) b->Args({flags, depth});
  b->ArgNames({"check", "depth"});
}

BENCHMARK(BM_Nop)->Apply(Args);
BENCHMARK(BM_ReadWord)->Apply(Args);
BENCHMARK(BM_ReadBulk)->Apply(Args);

void BM_LogEnabled(benchmark::State& st) {
  ZDlog_init(nullptr, false);
  ZDlog_check_set(2);
  ZDlog_history_depth_set(1024);
  for (auto _ : st) ZDlog("BenchOn", ZDLOG_STD, "value %d text %s", 42, "abc");
  st.SetItemsProcessed(st.iterations());
}

void BM_LogDisabled(benchmark::State& st) {
  ZDlog_init(nullptr, false);
  ZDlog_check_set(2);
  ZDlog_history_depth_set(1024);
  ZDlog_history_filter_add("BenchOff");
  ZDlog_domain_set("BenchOff", 1);
  for (auto _ : st) ZDlog("BenchOff", ZDLOG_LVL_RAW, "value %d text %s", 42, "abc");
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_LogEnabled);
BENCHMARK(BM_LogDisabled);

}  // namespace

BENCHMARK_MAIN();
