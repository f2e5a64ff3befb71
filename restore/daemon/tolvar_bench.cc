// Benchmarks of the restore daemon:
//   BM_LogLine       lines per second through the restore log (ring only, no console).
//   BM_HostProtocol  50 concurrent clients on 127.0.0.1 looping "QueryType" and
//                    "QueryValue" against a `tolvar -server` in a scratch device directory:
//                    requests per second and the 99th-percentile latency.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "restore/daemon/base/log.h"

namespace fs = std::filesystem;

namespace {

void BM_LogLine(benchmark::State& state) {
  tolvar_set_syslog_flush_msgs(false);
  for (auto _ : state) {
    tolvar_log_msg_noecho("executing %s %s %d - a line of ordinary restore log length\n",
                          "/usr/sbin/nvram", "-s", 42);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(4);

std::string Frame(const std::string& body) {
  uint32_t n = htonl(static_cast<uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

std::string Request(const char* name, const char* key) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>Request</key><string>" +
      std::string(name) + "</string>";
  if (key != nullptr) body += "<key>QueryKey</key><string>" + std::string(key) + "</string>";
  return Frame(body + "</dict></plist>\n");
}

bool ReadReply(int s) {
  uint8_t hdr[4];
  size_t got = 0;
  while (got < 4) {
    ssize_t r = recv(s, hdr + got, 4 - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  uint32_t n =
      (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
  std::vector<char> body(n);
  got = 0;
  while (got < n) {
    ssize_t r = recv(s, body.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int Connect(uint16_t port) {
  for (int tries = 0; tries < 400; tries++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return s;
    }
    close(s);
    usleep(25000);
  }
  return -1;
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A `tolvar -server` in a scratch device directory.
struct Server {
  fs::path root;
  pid_t pid = -1;
  uint16_t port = 0;
  Server() {
    char tmpl[] = "/tmp/tolvar-bench-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "usr/libexec/tolvar/plugins");
    fs::copy_file(TOLVAR_DEMO_PLUGIN, root / "usr/libexec/tolvar/plugins/demo.tolvar");
    Write(root / "etc/fstab", "/dev/md0 / hfs ro 0 1\n");
    Write(root / "nvram.plist", "<plist version=\"1.0\"><dict/></plist>");
    Write(root / "sysctl.plist",
          "<plist version=\"1.0\"><dict><key>hw.model</key><string>N27aAP</string></dict>"
          "</plist>");
    Write(root / "registry.plist",
          "<plist version=\"1.0\"><dict><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>properties</key><dict>"
          "<key>RgPlatformSerialNumber</key><string>BENCH0001</string></dict></dict><dict>"
          "<key>class</key><string>TavixUSBDeviceMux</string></dict><dict><key>class</key>"
          "<string>RgUSBDeviceController</string></dict></array></dict></plist>");
    port = static_cast<uint16_t>(40000 + getpid() % 20000);
    pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("ORVANE_ROOT", root.c_str(), 1);
      setenv("ORVANE_TOLVAR_PORT", std::to_string(port).c_str(), 1);
      execl(TOLVAR_PROGRAM, TOLVAR_PROGRAM, "-server", nullptr);
      _exit(127);
    }
  }
  ~Server() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fs::remove_all(root);
  }
};

void BM_HostProtocol(benchmark::State& state) {
  Server server;
  const int clients = 50;
  const int per_client = static_cast<int>(state.range(0));
  const std::string type_query = Request("QueryType", nullptr);
  const std::string value_query = Request("QueryValue", "SerialNumber");
  std::vector<int> socks;
  for (int i = 0; i < clients; i++) {
    int s = Connect(server.port);
    if (s < 0) {
      state.SkipWithError("cannot reach the daemon");
      return;
    }
    socks.push_back(s);
  }
  std::vector<double> all;
  std::mutex mu;
  int64_t total = 0;
  bool failed = false;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
      threads.emplace_back([&, c] {
        std::vector<double> lat;
        lat.reserve(per_client);
        bool ok = true;
        for (int i = 0; i < per_client && ok; i++) {
          const std::string& q = i % 2 == 0 ? type_query : value_query;
          auto t0 = std::chrono::steady_clock::now();
          ok = send(socks[c], q.data(), q.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(q.size()) &&
               ReadReply(socks[c]);
          lat.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        std::lock_guard<std::mutex> g(mu);
        all.insert(all.end(), lat.begin(), lat.end());
        total += static_cast<int64_t>(lat.size());
        failed = failed || !ok;
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int s : socks) close(s);
  if (failed) state.SkipWithError("a request failed");
  std::sort(all.begin(), all.end());
  state.SetItemsProcessed(total);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  if (!all.empty()) {
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["p50_us"] = all[all.size() / 2];
  }
}
BENCHMARK(BM_HostProtocol)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
