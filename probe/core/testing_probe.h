// Test helpers: a simulated probe on 127.0.0.1 and a connection to it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "devices/probesim/probesim.h"
#include "platform/base/testing/temp_root.h"
#include "platform/clock/clock.h"
#include "platform/clock/clock_testing.h"
#include "probe/core/chain.h"
#include "probe/core/conn.h"

namespace probetest {

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  socklen_t sl = sizeof sa;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &sl);
  close(fd);
  return ntohs(sa.sin_port);
}

inline probesim::Config cortex_m_probe(bool ahb_at_zero = false) {
  probesim::Config c;
  c.chips.push_back(probesim::default_chip(ahb_at_zero));
  return c;
}

class ProbeTest : public orv::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    SetTimeScale(time_scale_);
    // Well-known ports point where nothing listens unless a test starts a server there.
    setenv("ORVANE_PROBE_MAP_PORT", std::to_string(closed_port()).c_str(), 1);
    setenv("ORVANE_PROBE_DAEMON_PORT", std::to_string(closed_port()).c_str(), 1);
    setenv("ORVANE_PROBE_ETHERNET_PORT", std::to_string(closed_port()).c_str(), 1);
    conn_ = ZDconn_create();
    ZDlog_history_depth_set(-1);
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    if (conn_ != nullptr) ZDconn_destroy(conn_);
    server_.reset();
    TempRootTest::TearDown();
  }
  void Start(probesim::Config cfg, probesim::Ports ports = probesim::Ports{}) {
    probe_ = std::make_shared<probesim::Probe>(std::move(cfg));
    server_ = std::make_unique<probesim::Server>(
        std::vector<std::shared_ptr<probesim::Probe>>{probe_}, ports);
    ASSERT_TRUE(server_->ok());
  }
  // Device seconds per host second from now on (for this process and the programs it starts).
  // A fixture whose cases must not see a bound expire on a busy host runs at a low scale and
  // raises it only for the step whose point is a bound expiring.
  void SetTimeScale(double scale) {
    setenv("ORVANE_TIME_SCALE", std::to_string(scale).c_str(), 1);
    orv_time_scale_set(scale);
  }
  std::string Direct() { return "127.0.0.1:" + std::to_string(server_->device_port(0)); }
  int Connect(unsigned flags = 0x4) { return ZDconn_connect(conn_, Direct().c_str(), 0, flags); }
  void ConnectAndExplore(uint32_t flags = 0) {
    ASSERT_EQ(Connect(), 0) << ZDconn_conndesc(conn_);
    ASSERT_EQ(ZDjtag_explore(conn_, flags), 0);
  }
  ZDap_t* Ap(uint32_t select) { return ZDap_by_select(ZDdp_enum(conn_, 0), select); }
  int CountSeen(uint16_t code) {
    int n = 0;
    for (auto& s : probe_->seen()) n += s.code == code;
    return n;
  }
  double time_scale_ = 1;  // another scale only where a derived fixture's constructor sets it
  ZDconn_t* conn_ = nullptr;
  std::shared_ptr<probesim::Probe> probe_;
  std::unique_ptr<probesim::Server> server_;
};

// A fixture for one core class: StartAndExplore starts the simulated probe, lets load put
// code into target memory (when given), connects, explores the chain and takes the first
// CPU record, whose CPU object must be of class Core.
template <typename Core>
class CoreTest : public ProbeTest {
 protected:
  void StartAndExplore(probesim::Config cfg, void (*load)(probesim::Probe&) = nullptr) {
    Start(std::move(cfg));
    if (load != nullptr) load(*probe_);
    ConnectAndExplore();
    cpu_ = ZDconn_enumcpu(conn_, 0);
    ASSERT_NE(cpu_, nullptr);
    core_ = dynamic_cast<Core*>(cpu_->state);
    ASSERT_NE(core_, nullptr);
  }
  ZDcpu_t* cpu_ = nullptr;
  Core* core_ = nullptr;
};

// Whether the history holds a line containing text.
inline bool history_has(const std::string& text) {
  ZDlog_snapshot_create();
  bool found = false;
  for (const char* l = ZDlog_snapshot_first(); l != nullptr; l = ZDlog_snapshot_next())
    if (std::string(l).find(text) != std::string::npos) found = true;
  ZDlog_snapshot_destroy();
  return found;
}

inline int history_count(const std::string& text) {
  ZDlog_snapshot_create();
  int n = 0;
  for (const char* l = ZDlog_snapshot_first(); l != nullptr; l = ZDlog_snapshot_next())
    if (std::string(l).find(text) != std::string::npos) n++;
  ZDlog_snapshot_destroy();
  return n;
}

}  // namespace probetest
