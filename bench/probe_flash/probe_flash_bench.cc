// Flash programming through the probe against the in-process simulated probe over a real
// socket on 127.0.0.1: for each controller family the simulator serves (F4 sectors, F1 pages,
// L4 double words, L1 half pages, the ADI command controller and the LPC boot ROM), one
// erase-and-program of a 4 KiB image, with 0, 0.2 ms and 1 ms injected round trips and, where
// the family has the choice, block transfers on and off. Beside them raw MEM-AP block writes
// of the same bytes to RAM over the same link. Counters: KiB/s, probe commands per KiB and
// bytes on the wire (requests and answers) per KiB, all over wall-clock time, and x_raw: the
// programming rate over the rate of raw block writes of the image to RAM on the same link,
// measured right after the run.
// The aim: programming at 1 ms at least 0.5x the raw rate there, and no whole-second waits
// on the happy path (an iteration's time shows them).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "devices/probesim/probesim.h"
#include "probe/core/chain.h"
#include "probe/core/conn.h"
#include "probe/core/flash/swdflash.h"

namespace {

using probesim::StmFlash;

constexpr uint32_t kM0 = 0x410CC200, kM3 = 0x412FC230, kM4 = 0x410FC241;
constexpr uint32_t kImage = 4096;
constexpr uint64_t kRam = 0x20000000;

enum Fam { kF4, kF1, kL4, kL1, kAdi, kLpc };

struct Part {
  const char* name;
  uint32_t cpuid;
  StmFlash::Family fam;
  uint32_t dev, size;
  uint64_t base;  // where program memory starts
};

const Part kParts[] = {
    {"F4", kM4, StmFlash::kF2, 0x10006413, 0x40000, 0x08000000},
    {"F1", kM3, StmFlash::kF0, 0x410, 0x20000, 0x08000000},
    {"L4", kM4, StmFlash::kL4, 0x415, 0x100000, 0x08000000},
    {"L1", kM3, StmFlash::kL0, 0x416, 0x40000, 0x08000000},
    {"ADI", kM3, StmFlash::kAdi, 0x25, 0x20000, 0},
    {"LPC", kM0, StmFlash::kLpc, 0x0444502B, 0x8000, 0},
};

std::vector<uint8_t> image_bytes() {
  std::mt19937 g(5);
  std::vector<uint8_t> v(kImage);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

struct Rig {
  std::shared_ptr<probesim::Probe> probe;
  std::unique_ptr<probesim::Server> server;
  ZDconn_t* conn = nullptr;
  ZDap_t* ap = nullptr;
  bool ok = false;
  ~Rig() {
    if (conn != nullptr) ZDconn_destroy(conn);
    server.reset();
  }
};

// One simulated part per family and round trip, connected, explored and prepared once.
Rig& rig(int fam, int rt_us) {
  static std::map<std::pair<int, int>, std::unique_ptr<Rig>> rigs;
  auto& slot = rigs[{fam, rt_us}];
  if (slot) return *slot;
  slot = std::make_unique<Rig>();
  Rig& r = *slot;
  const Part& p = kParts[fam];
  for (const char* v : {"ORVANE_PROBE_MAP_PORT", "ORVANE_PROBE_DAEMON_PORT"}) setenv(v, "1", 1);
  probesim::Config cfg;
  cfg.chips.push_back(probesim::stm32_chip(p.cpuid, p.fam, p.dev, p.size));
  cfg.round_trip_us = rt_us;
  if (fam == kLpc) {
    // A vector table sending the core to a branch to itself, for the boot ROM calls.
    cfg.chips[0].core.regs[15] = 0x108;
  }
  r.probe = std::make_shared<probesim::Probe>(cfg);
  if (fam == kLpc) {
    const uint32_t vectors[2] = {0x10001000, 0x101};
    const uint16_t spin[2] = {0xf7ff, 0xbffe};
    r.probe->poke(0, 0, vectors, sizeof vectors);
    r.probe->poke(0, 0x100, spin, sizeof spin);
  }
  r.server = std::make_unique<probesim::Server>(
      std::vector<std::shared_ptr<probesim::Probe>>{r.probe}, probesim::Ports{});
  r.conn = ZDconn_create();
  std::string host = "127.0.0.1:" + std::to_string(r.server->device_port(0));
  if (ZDconn_connect(r.conn, host.c_str(), 0, 0x4) != 0 || ZDjtag_explore(r.conn, 0) != 0) return r;
  if (fam == kLpc) {
    NXPSWDFlasher_t f;
    if (f.preflash(r.conn) != 0) return r;
  }
  r.ap = conn_to_sysap(r.conn);
  r.ok = r.ap != nullptr;
  return r;
}

// One erase and program of the image (block selects block transfers where the family has
// the choice).
int program(int fam, ZDap_t* ap, const std::vector<uint8_t>& img, bool block) {
  const Part& p = kParts[fam];
  const uint64_t addr = p.base + 0x4000;
  const uint32_t len = static_cast<uint32_t>(img.size());
  switch (fam) {
    case kF4:
      STM32Fxxx::FLASH_BASE = 0x40023C00;
      STM32Fxxx::OK_TO_DO_BLOCK_XFER = block;
      return STM32Fxxx::reflash(ap, addr, len, img.data(), false, true, 4);
    case kL1:
      STM32Lxxx::FLASH_BASE = 0x40023C00;
      STM32Lxxx::STM32_PAGE_SIZE = 256;
      STM32Lxxx::OK_TO_DO_BLOCK_XFER = block;
      return STM32Lxxx::reflash(ap, addr, len, img.data(), false, true);
    case kAdi:
      return ZDmemap_adiflash(ap, addr, len, img.data(), false, true);
    case kLpc:
      return ZDmemap_nxpflashInternal(ap, addr, len, img.data(), 0, true, true, false);
    default:
      return ZDmemap_stmflash(ap, addr, len, img.data(), false, true, 4);
  }
}

void report(benchmark::State& st, Rig& r, size_t cmds0, uint64_t wire0) {
  double kib = static_cast<double>(st.iterations()) * kImage / 1024.0;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kImage);
  st.counters["KiB/s"] = benchmark::Counter(kib, benchmark::Counter::kIsRate);
  st.counters["cmds/KiB"] = static_cast<double>(r.probe->seen().size() - cmds0) / kib;
  st.counters["wire/KiB"] = static_cast<double>(r.server->wire_bytes() - wire0) / kib;
}

// KiB/s of a few raw MEM-AP block writes of the image to RAM on the rig's link.
double raw_rate(Rig& r, const std::vector<uint8_t>& img) {
  constexpr int kRuns = 3;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; i++) {
    uint32_t len = static_cast<uint32_t>(img.size());
    if (ZDmemap_writememblock(r.ap, kRam, &len, img.data()) != 0) return 0;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s > 0 ? kRuns * static_cast<double>(img.size()) / 1024.0 / s : 0;
}

// Args: family, round trip in microseconds, block transfers (1 on, 0 off).
void BM_Program(benchmark::State& st) {
  int fam = static_cast<int>(st.range(0));
  Rig& r = rig(fam, static_cast<int>(st.range(1)));
  if (!r.ok) {
    st.SkipWithError("part not reached");
    return;
  }
  st.SetLabel(kParts[fam].name);
  std::vector<uint8_t> img = image_bytes();
  r.probe->clear_seen();
  uint64_t wire0 = r.server->wire_bytes();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : st) {
    if (program(fam, r.ap, img, st.range(2) != 0) != 0) {
      st.SkipWithError("programming failed");
      return;
    }
  }
  report(st, r, 0, wire0);
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double raw = raw_rate(r, img);
  if (raw > 0 && elapsed > 0)
    st.counters["x_raw"] = static_cast<double>(st.iterations()) * kImage / 1024.0 / elapsed / raw;
  r.probe->clear_seen();
}

// The same bytes as one MEM-AP block write to RAM over the same link.
void BM_RawBlockWrite(benchmark::State& st) {
  Rig& r = rig(kF4, static_cast<int>(st.range(0)));
  if (!r.ok) {
    st.SkipWithError("part not reached");
    return;
  }
  std::vector<uint8_t> img = image_bytes();
  r.probe->clear_seen();
  uint64_t wire0 = r.server->wire_bytes();
  for (auto _ : st) {
    uint32_t len = kImage;
    if (ZDmemap_writememblock(r.ap, kRam, &len, img.data()) != 0 || len != kImage) {
      st.SkipWithError("block write failed");
      return;
    }
  }
  report(st, r, 0, wire0);
  r.probe->clear_seen();
}

void ProgramArgs(benchmark::internal::Benchmark* b) {
  for (int fam : {kF4, kF1, kL4, kL1, kAdi, kLpc})
    for (int rt : {0, 200, 1000})
      for (int block : {1, 0}) {
        // Only the F4 and L1 controllers choose between block and word transfers.
        if (block == 0 && fam != kF4 && fam != kL1) continue;
        b->Args({fam, rt, block});
      }
  b->ArgNames({"fam", "rt_us", "block"});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Program)->Apply(ProgramArgs);
BENCHMARK(BM_RawBlockWrite)
    ->ArgName("rt_us")
    ->Arg(0)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ZDlog_init(nullptr, false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
