// Sockets of the simulated probe: device servers, the map server, the single-port daemon
// and the Ethernet port, all on 127.0.0.1; and the kernel path through a user client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "devices/probesim/probesim.h"
#include "platform/registry/user_client.h"
#include "probe/core/wire.h"

namespace probesim {
namespace {

// Serves the simulated probes over loopback TCP, plus a socketless path through a user client. The
// Server constructor opens the requested listeners, and each one runs accept_loop on a thread of
// its own, which starts a further thread for each connection. That thread runs serve_map for text
// lines or serve_packets for binary packets. Packets for a probe end in Probe::handle, as do user
// client calls, and its answer comes back in pieces. stop() sets stop_, shuts the sockets down to
// wake blocked calls, and joins the threads before it closes the listeners.
enum Role { kDevice = 0, kMap = 1, kDaemon = 2, kEthernet = 3 };
constexpr size_t kMaxLine = 4096;  // one map-server request line

// A stream socket may deliver fewer bytes than asked for, so this loops until n have arrived.
// False means an error or a peer that closed, even if part of the data was read.
bool read_all(int fd, void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool send_all(int fd, const void* buf, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the process.
    ssize_t w = send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

// Builds an 8-byte header in host byte order: status at 0, payload length at 2, then bytes 4 and 5
// of the request echoed back. Byte 6 keeps its low six bits, so 0xC5 comes back as 0x05. req must
// hold at least 7 bytes.
std::vector<uint8_t> reply(const uint8_t* req, uint16_t status, const std::string& payload) {
  std::vector<uint8_t> h(8 + payload.size());
  uint16_t len = static_cast<uint16_t>(payload.size());
  memcpy(&h[0], &status, 2);
  memcpy(&h[2], &len, 2);
  memcpy(&h[4], req + 4, 2);
  h[6] = req[6] & 0x3f;
  h[7] = 0;
  memcpy(h.data() + 8, payload.data(), payload.size());
  return h;
}

// The probe that new user client connections attach to, or empty when there is none; g_uc_mu
// guards it.
std::shared_ptr<Probe> g_uc_probe;
std::mutex g_uc_mu;

rg_return_t uc_open(rg_service_t, uint32_t, void** context) {
  std::lock_guard<std::mutex> g(g_uc_mu);
  if (!g_uc_probe) return kRgReturnUnsupported;
  *context = g_uc_probe.get();
  return kRgReturnSuccess;
}

// Takes one request packet of 8 to 64 bytes on selector 2 and joins the answer pieces into a
// single buffer. *outlen is the capacity on entry and the answer length on success; a failed call
// leaves it as it was.
rg_return_t uc_call(void* client, uint32_t selector, const uint64_t*, uint32_t, const void* in,
                    size_t inlen, uint64_t*, uint32_t* out_count, void* out, size_t* outlen) {
  if (out_count) *out_count = 0;
  if (selector != 2 || in == nullptr || out == nullptr || outlen == nullptr || inlen < 8 ||
      inlen > 64)
    return kRgReturnBadArgument;
  auto* probe = static_cast<Probe*>(client);
  Probe::Answer a = probe->handle(static_cast<const uint8_t*>(in), inlen);
  std::vector<uint8_t> all;
  for (auto& piece : a.pieces) all.insert(all.end(), piece.begin(), piece.end());
  if (all.size() > *outlen) return kRgReturnNoMemory;
  memcpy(out, all.data(), all.size());
  *outlen = all.size();
  return kRgReturnSuccess;
}

}  // namespace

// A negative port skips that listener and 0 lets the system choose one. Device listeners use port
// 0 and start in the order of probes_, so device_ports_[i] belongs to probe i. The Ethernet port
// serves probe 0 and therefore needs at least one probe.
Server::Server(std::vector<std::shared_ptr<Probe>> probes, const Ports& ports)
    : probes_(std::move(probes)) {
  auto start = [&](int port, int role, int index) -> int {
    int fd = listen_on(port);
    if (fd < 0) {
      // One failed listener clears ok_ and reports port -1, but the remaining ones still start.
      ok_ = false;
      return -1;
    }
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    // With port 0 the number is known only after the bind, so it is read back from the socket.
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &sl);
    listeners_.push_back(fd);
    threads_.emplace_back([this, fd, role, index] { accept_loop(fd, role, index); });
    return ntohs(sa.sin_port);
  };
  if (ports.device)
    for (size_t i = 0; i < probes_.size(); i++)
      device_ports_.push_back(start(0, kDevice, static_cast<int>(i)));
  if (ports.map >= 0) map_port_ = start(ports.map, kMap, -1);
  if (ports.daemon >= 0) daemon_port_ = start(ports.daemon, kDaemon, -1);
  if (ports.ethernet >= 0 && !probes_.empty()) ethernet_port_ = start(ports.ethernet, kEthernet, 0);
}

Server::~Server() { stop(); }

void Server::stop() {
  // The exchange makes a second call return at once, as when the destructor follows an explicit
  // stop().
  if (stop_.exchange(true)) return;
  for (int fd : listeners_) shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  for (;;) {
    std::thread t;
    {
      // The lock covers only taking the thread out of the list. A finishing connection thread
      // needs mu_ to remove its descriptor, so joining while holding it would deadlock.
      std::lock_guard<std::mutex> g(mu_);
      if (threads_.empty()) break;
      t = std::move(threads_.back());
      threads_.pop_back();
    }
    if (t.joinable()) t.join();
  }
  // Closing waits for the joins, so no accept loop can be left using a descriptor number that has
  // been reused.
  for (int fd : listeners_) close(fd);
  listeners_.clear();
}

int Server::listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a fixed port be bound again while connections from an earlier run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Server::accept_loop(int lfd, int role, int index) {
  while (!stop_) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Errors other than EINTR end the loop, which is also how the shutdown in stop() gets it to
      // return.
      if (errno == EINTR) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> g(mu_);
    // stop() sets stop_ before it takes mu_ to shut down clients_. A new connection is therefore
    // either in the list by then or closed here, and none stays blocked in recv.
    if (stop_) {
      close(fd);
      return;
    }
    clients_.push_back(fd);
    threads_.emplace_back([this, fd, role, index] {
      if (role == kMap)
        serve_map(fd);
      else
        serve_packets(fd, index, role == kDaemon);
      std::lock_guard<std::mutex> g2(mu_);
      // Removal and close happen under one lock, so stop() cannot shut down a number that the
      // system has since given to another socket.
      clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
      close(fd);
    });
  }
}

// Splits at the first space, so "stat A B" asks for the probe named "A B". The answer has no
// newline; the callers add it.
std::string Server::map_answer(const std::string& line) {
  auto find = [&](const std::string& name) -> Probe* {
    for (auto& p : probes_)
      if (p->name() == name) return p.get();
    return nullptr;
  };
  std::string verb = line.substr(0, line.find(' '));
  std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
  if (verb == "info") return "probesim map server 1.0";
  if (verb == "list") {
    std::string s;
    for (auto& p : probes_) s += (s.empty() ? "" : " ") + p->name();
    return s;
  }
  if (verb == "name") {
    // atol gives 0 for text that is not a number, so "name" without an argument answers with the
    // first probe.
    long i = atol(arg.c_str());
    return i >= 0 && static_cast<size_t>(i) < probes_.size()
               ? probes_[static_cast<size_t>(i)]->name()
               : "None";
  }
  if (verb == "stat") {
    Probe* p = find(arg);
    return p == nullptr ? "None" : p->busy() ? "Busy" : "Idle";
  }
  if (verb == "port") {
    for (size_t i = 0; i < probes_.size(); i++)
      if (probes_[i]->name() == arg) return std::to_string(device_port(i));
    return "None";
  }
  if (verb == "kick") {
    Probe* p = find(arg);
    if (p == nullptr) return "None";
    p->set_busy(false);
    p->request_kick();
    return "Ok";
  }
  if (verb == "probed") return "Ok " + arg;
  return "Unknown";
}

// One recv may bring half a line or several, so buf carries the rest over and the inner loop
// answers each complete line. "quit" closes without an answer.
void Server::serve_map(int fd) {
  std::string buf;
  while (!stop_) {
    char chunk[256];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    // The limit applies to an unfinished line only: 4200 buffered bytes that contain a newline are
    // still served.
    if (buf.size() > kMaxLine && buf.find('\n') == std::string::npos) return;
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") return;
      std::string a = map_answer(line) + "\n";
      if (!send_all(fd, a.data(), a.size())) return;
    }
  }
}

void Server::serve_packets(int fd, int index, bool single_port) {
  // The single port starts with no probe and needs a kPortSelect first; other ports are bound to
  // their index.
  int selected = single_port ? -1 : index;
  std::vector<uint8_t> pkt;
  bool marked_busy = false;
  auto mark = [&](int i) {
    if (i >= 0 && static_cast<size_t>(i) < probes_.size() && !marked_busy) {
      probes_[static_cast<size_t>(i)]->set_busy(true);
      marked_busy = true;
    }
  };
  if (!single_port) mark(index);
  while (!stop_) {
    uint8_t h[8];
    if (!read_all(fd, h, 8)) break;
    uint16_t code, len;
    memcpy(&code, h, 2);
    memcpy(&len, h + 2, 2);
    pkt.assign(h, h + 8);
    pkt.resize(8 + len);
    if (len > 0 && !read_all(fd, pkt.data() + 8, len)) break;
    if (single_port && (code == zdwire::kMapRequest || code == zdwire::kPortSelect ||
                        code == zdwire::kPortClose)) {
      std::vector<uint8_t> r;
      if (code == zdwire::kMapRequest) {
        std::string line(reinterpret_cast<const char*>(pkt.data() + 8), len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
        r = reply(pkt.data(), 0, map_answer(line) + "\n");
      } else if (code == zdwire::kPortSelect) {
        // The name may fill the payload without a terminator, so the scan is bounded by len.
        std::string name(reinterpret_cast<const char*>(pkt.data() + 8),
                         strnlen(reinterpret_cast<const char*>(pkt.data() + 8), len));
        selected = -1;
        for (size_t i = 0; i < probes_.size(); i++)
          if (probes_[i]->name() == name) selected = static_cast<int>(i);
        mark(selected);
        r = reply(pkt.data(), selected >= 0 ? 0 : 0xfffb, "");
      } else {
        r = reply(pkt.data(), 0, "");
        send_all(fd, r.data(), r.size());
        break;
      }
      if (!send_all(fd, r.data(), r.size())) break;
      continue;
    }
    // Refused packets get a status and the connection stays open: 0xfffe on the single port before
    // a probe is selected, 0xfffb for map codes sent to a device port.
    if (selected < 0 || (!single_port && code >= zdwire::kProbed2 && code <= zdwire::kPortClose)) {
      auto r = reply(pkt.data(), single_port ? 0xfffe : 0xfffb, "");
      if (!send_all(fd, r.data(), r.size())) break;
      continue;
    }
    Probe& pr = *probes_[static_cast<size_t>(selected)];
    Probe::Answer a = pr.handle(pkt.data(), pkt.size());
    wire_bytes_ += pkt.size();
    if (pr.config().round_trip_us > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(pr.config().round_trip_us));
    bool okw = true;
    for (size_t i = 0; i < a.pieces.size() && okw; i++) {
      // The pause makes it likely that the client receives the pieces in separate reads. Three
      // pieces add at least 4 ms.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      wire_bytes_ += a.pieces[i].size();
      okw = send_all(fd, a.pieces[i].data(), a.pieces[i].size());
    }
    if (!okw || a.close_after) break;
  }
  if (marked_busy && selected >= 0) probes_[static_cast<size_t>(selected)]->set_busy(false);
}

// A later call replaces the probe for connections opened from then on.
void register_user_client(std::shared_ptr<Probe> probe) {
  {
    std::lock_guard<std::mutex> g(g_uc_mu);
    g_uc_probe = std::move(probe);
  }
  // The driver table is registered once; without a probe its connections cannot be opened.
  static const RgUserClientDriver driver = {"ZandorProbeDevice", uc_open, uc_call, nullptr};
  static std::once_flag once;
  std::call_once(once, [] { RgUserClientRegisterDriver(&driver); });
}

void unregister_user_client() {
  std::lock_guard<std::mutex> g(g_uc_mu);
  g_uc_probe.reset();
}

}  // namespace probesim
