// Memory through a halted core against the in-process simulated probe over a real socket:
// block reads and writes of 4 KiB through an ARMv8 core (slow per-item path for 8 bytes,
// memory access mode above) and through an ARMv7-A/R core (fast DTR mode), reporting words
// per second and probe commands per word ("cmds/word"). Memory access mode should need
// about one command per word.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/probesim/probesim.h"
#include "probe/core/chain.h"
#include "probe/core/conn.h"
#include "probe/cpu/cpu_iface.h"

namespace {

struct Rig {
  std::shared_ptr<probesim::Probe> probe;
  std::unique_ptr<probesim::Server> server;
  ZDconn_t* conn = nullptr;
  ZDcpu_t* cpu = nullptr;
};

Rig* make_rig(probesim::ChipModel chip) {
  auto* x = new Rig();
  probesim::Config cfg;
  cfg.chips.push_back(std::move(chip));
  x->probe = std::make_shared<probesim::Probe>(cfg);
  x->server = std::make_unique<probesim::Server>(
      std::vector<std::shared_ptr<probesim::Probe>>{x->probe}, probesim::Ports{});
  for (const char* v : {"ORVANE_PROBE_MAP_PORT", "ORVANE_PROBE_DAEMON_PORT"}) setenv(v, "1", 1);
  x->conn = ZDconn_create();
  std::string host = "127.0.0.1:" + std::to_string(x->server->device_port(0));
  if (ZDconn_connect(x->conn, host.c_str(), 0, 0x4) != 0 || ZDjtag_explore(x->conn, 0) != 0)
    abort();
  x->cpu = ZDconn_enumcpu(x->conn, 0);
  if (x->cpu == nullptr || ZDcpu_halt(x->cpu) != 0) abort();
  return x;
}

Rig& armv8() {
  static Rig* r = [] {
    ZDlog_init(nullptr, false);
    return make_rig(probesim::armv8_chip(0x410FD034));
  }();
  return *r;
}

Rig& armv7() {
  static Rig* r = [] {
    ZDlog_init(nullptr, false);
    return make_rig(probesim::armv7ar_chip(0x4BBC09, 0x15141000));
  }();
  return *r;
}

void transfer(benchmark::State& st, Rig& r, bool write) {
  unsigned bytes = static_cast<unsigned>(st.range(0));
  std::vector<uint8_t> buf(bytes, 0x5A);
  size_t before = r.probe->seen().size();
  for (auto _ : st) {
    unsigned n = bytes;
    int rc = write ? ZDcpu_writemem(r.cpu, 0x40000, &n, buf.data(), 0)
                   : ZDcpu_readmem(r.cpu, 0x40000, &n, buf.data());
    if (rc != 0 || n != bytes) st.SkipWithError("transfer failed");
    r.probe->clear_seen();
  }
  (void)before;
  // One more pass counted on its own for the commands per word.
  r.probe->clear_seen();
  unsigned n = bytes;
  if (write)
    ZDcpu_writemem(r.cpu, 0x40000, &n, buf.data(), 0);
  else
    ZDcpu_readmem(r.cpu, 0x40000, &n, buf.data());
  double words = bytes / 4.0;
  st.counters["cmds/word"] = static_cast<double>(r.probe->seen().size()) / words;
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * bytes / 4);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * bytes);
}

void BM_Armv8Read(benchmark::State& st) { transfer(st, armv8(), false); }
void BM_Armv8Write(benchmark::State& st) { transfer(st, armv8(), true); }
void BM_Armv7Read(benchmark::State& st) { transfer(st, armv7(), false); }
void BM_Armv7Write(benchmark::State& st) { transfer(st, armv7(), true); }

}  // namespace

BENCHMARK(BM_Armv8Read)->Arg(8)->Arg(4096);
BENCHMARK(BM_Armv8Write)->Arg(8)->Arg(4096);
BENCHMARK(BM_Armv7Read)->Arg(4096);
BENCHMARK(BM_Armv7Write)->Arg(4096);

BENCHMARK_MAIN();
