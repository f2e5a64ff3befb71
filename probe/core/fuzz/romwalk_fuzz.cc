// Fuzz target: ROM-table walks over hostile target memory. The input becomes the memory
// from the AHB-AP's debug base (0xE00FF000) on; everything else reads 0.
#include <stdlib.h>

#include <memory>
#include <string>

#include "devices/probesim/probesim.h"
#include "probe/core/chain.h"
#include "probe/core/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<probesim::Probe> probe;
  static std::unique_ptr<probesim::Server> server;
  static ZDconn_t* conn = nullptr;
  static std::vector<uint8_t> last;
  if (conn == nullptr) {
    setenv("ORVANE_TIME_SCALE", "1000", 1);
    ZDlog_init(nullptr, false);
    ZDlog_history_depth_set(16);
    probesim::Config cfg;
    cfg.chips.push_back(probesim::default_chip(false));
    cfg.chips[0].components.clear();
    probe = std::make_shared<probesim::Probe>(cfg);
    server = std::make_unique<probesim::Server>(
        std::vector<std::shared_ptr<probesim::Probe>>{probe}, probesim::Ports{});
    conn = ZDconn_create();
    std::string host = "127.0.0.1:" + std::to_string(server->device_port(0));
    for (const char* v : {"ORVANE_PROBE_MAP_PORT", "ORVANE_PROBE_DAEMON_PORT"}) setenv(v, "1", 1);
    if (ZDconn_connect(conn, host.c_str(), 0, 0x4) != 0) abort();
  }
  if (size > 16384) return 0;
  std::vector<uint8_t> zero(last.size(), 0);
  if (!zero.empty()) probe->poke(0, 0xE00FF000, zero.data(), zero.size());
  probe->poke(0, 0xE00FF000, data, size);
  last.assign(data, data + size);
  ZDjtag_explore(conn, 0);
  return 0;
}
