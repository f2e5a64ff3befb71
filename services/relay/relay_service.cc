#include "services/relay/relay_service.h"

#include <openssl/rand.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/plist/plist_io.h"
#include "platform/report/notify.h"
#include "platform/service/entitlements.h"
#include "services/relay/relay_log.h"

namespace orv::relay {
namespace {

constexpr char kBeginCtrl[kGreetingSize] = "BeginCtrl";
constexpr char kHelloCtrl[kGreetingSize] = "HelloCtrl";
constexpr char kHelloConn[kGreetingSize] = "HelloConn";
constexpr int32_t kCtrlProtoVersion = 2;
constexpr int32_t kConnProtoVersion = 2;
// Largest capability file read.
constexpr size_t kMaxCapabilityBytes = 64 * 1024;
// Pause after a listener reports an error, so a broken listener does not spin.
constexpr int kListenerErrorPauseMs = 100;

bool greeting_is(const char* got, const char* want) {
  return memcmp(got, want, kGreetingSize) == 0;
}

bool read_bool(YkDictionaryRef d, const char* key, bool fallback) {
  YkBooleanRef b = d ? yk::get_bool(d, key) : nullptr;
  return b ? YkBooleanGetValue(b) : fallback;
}

}  // namespace

DeviceAnswers read_device_answers() {
  DeviceAnswers a;
  std::ifstream in(orv::path(kCapabilitiesPath), std::ios::binary);
  if (!in) return a;
  std::string bytes(kMaxCapabilityBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.empty() || bytes.size() > kMaxCapabilityBytes) return a;
  std::string err;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto plist = yk::adopt(bytes.rfind("bplist", 0) == 0 ? yk::read_binary(p, bytes.size(), &err)
                                                       : yk::read_xml(p, bytes.size(), &err));
  YkDictionaryRef d = yk::as_dict(plist.get());
  a.internal_build = read_bool(d, "InternalBuild", a.internal_build);
  a.production_fused = read_bool(d, "ProductionFused", a.production_fused);
  return a;
}

std::string make_identifier() {
  uint32_t v[3] = {0, 0, 0};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(v), sizeof v) != 1)
    RLOG(kError, "RAND_bytes failed\n");
  char buf[32];
  snprintf(buf, sizeof buf, "%08x%08x%08x", v[0], v[1], v[2]);
  return buf;
}

Relay::Relay(RPSocketRef notify, RPSocketRef socks, RPSocketRef ctrl, RPSocketRef conn,
             bool check_entitlements)
    : notify_(std::move(notify)),
      socks_(std::move(socks)),
      ctrl_(std::move(ctrl)),
      conn_(std::move(conn)),
      check_(check_entitlements) {
  conn_port_ = conn_->get_port();
}

bool Relay::admit(RPSocket& client) {
  pid_t pid = client.peer_pid();
  auto ents = orv::service::copy_entitlements_for_pid(pid, kEntitlementPolicy);
  if (!ents) {
    RLOG(kError, "RPSocketCopyEntitlements failed\n");
    return false;
  }
  YkBooleanRef allowed = yk::get_bool(ents.get(), kAllowedEntitlement);
  if (!allowed || !YkBooleanGetValue(allowed)) {
    RLOG(kError, "client not entitled to use proxy\n");
    return false;
  }
  return true;
}

void Relay::accept_loop(RPSocketRef listener, bool check, void (Relay::*handler)(RPSocketRef)) {
  struct pollfd p = {listener->fd(), POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, -1);
    if (r < 0) continue;
    if (!(p.revents & POLLIN)) {
      // A listener that reports something other than a pending connection is logged and
      // watched again; the service keeps running.
      RLOG(kError, "unknown event type %lu\n", static_cast<unsigned long>(p.revents));
      usleep(kListenerErrorPauseMs * 1000);
      continue;
    }
    RPSocketRef client = listener->accept(0);
    if (!client) {
      RLOG(kError, "RPSocketCreateAccepted failed\n");
      RLOG(kError, "acceptConnection failed\n");
      continue;
    }
    if (check && !admit(*client)) {
      client->shutdown();
      client->close();
      RLOG(kError, "acceptConnection failed\n");
      continue;
    }
    (this->*handler)(std::move(client));
  }
}

void Relay::on_ctrl(RPSocketRef s) {
  std::thread([this, s] {
    s->set_name("CtrlConn");
    char greeting[kGreetingSize];
    if (!RPSocketReadBuffer(*s, greeting, sizeof greeting, kGreetingTimeoutMs)) {
      s->close();
      return;
    }
    int32_t version;
    if (greeting_is(greeting, kBeginCtrl)) {
      auto d = RPSocketReadDictionary(*s, kGreetingTimeoutMs);
      if (!d) {
        s->close();
        return;
      }
      if (!dict_get_int32(d.get(), "CtrlProtoVersion", &version)) {
        RLOG(kError, "Host didn't specify ctrl proto version\n");
        s->close();
        return;
      }
      if (version != kCtrlProtoVersion)
        RLOG(kError,
             "Mismatched ctrl proto version (expected %d, got %d); this may or may not work\n",
             kCtrlProtoVersion, version);
      auto v = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &kCtrlProtoVersion));
      int32_t port = conn_port_;
      auto p = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &port));
      auto reply = yk::adopt(createCommandDictionaryWithArgs(
          "BeginCtrl", "CtrlProtoVersion", static_cast<YkTypeRef>(v.get()), "ConnPort",
          static_cast<YkTypeRef>(p.get()), static_cast<const char*>(nullptr)));
      if (!RPSocketWriteDictionary(*s, reply.get())) {
        s->close();
        return;
      }
    } else if (greeting_is(greeting, kHelloCtrl)) {
      RLOG(kError, "Host is using deprecated ReverseProxy protocol; allowing for now\n");
      uint8_t reply[kGreetingSize + 2];
      memcpy(reply, kHelloCtrl, kGreetingSize);
      uint16_t port = static_cast<uint16_t>(conn_port_);
      memcpy(reply + kGreetingSize, &port, sizeof port);
      if (!RPSocketWrite(*s, reply, sizeof reply)) {
        s->close();
        return;
      }
      version = 1;
    } else {
      RLOG(kError, "invalid message from %s, expecting '%s'\n", s->description().c_str(),
           kBeginCtrl);
      s->close();
      return;
    }
    {
      std::lock_guard<std::mutex> g(ctrl_lock_);
      if (current_ctrl_) {
        current_ctrl_->shutdown();
        current_ctrl_->close();
      }
      current_ctrl_ = s;
      version_ = version;
      RLOG(kNotice, "got a ctrl connection from a host so we can now accept socks connections\n");
      notify_all(1);
      orv::report::post_notification(kProxyOnlineNotification, orv::report::Value());
    }
    // The host sends nothing after the handshake: data, an error or the end all mean
    // it is gone.
    char buf[kGreetingSize];
    s->wait_readable(-1);
    ssize_t n = s->read(buf, sizeof buf);
    if (n > 0)
      RLOG(kError, "unexpected data on ctrl socket\n");
    else if (n < 0)
      RLOG_ERRNO(kError, strerror(errno), "ctrl socket read");
    else
      RLOG(kDebug, "ctrl socket eof\n");
    s->shutdown();
    s->close();
    std::lock_guard<std::mutex> g(ctrl_lock_);
    if (current_ctrl_ == s) {
      current_ctrl_.reset();
      version_ = -1;
      notify_all(0);
    }
  }).detach();
}

void Relay::conn_loop() {
  for (;;) {
    RPSocketRef c = conn_->accept(-1);
    if (!c) continue;
    std::lock_guard<std::mutex> g(request_lock_);
    if (pending_ && !delivered_) {
      delivered_ = std::move(c);
      request_cv_.notify_all();
    } else {
      RLOG(kError, "connection on %s with no request pending\n", c->description().c_str());
      c->close();
    }
  }
}

void Relay::on_socks(RPSocketRef client) {
  RPSocketRef ctrl;
  int32_t version;
  {
    std::lock_guard<std::mutex> g(ctrl_lock_);
    ctrl = current_ctrl_;
    version = version_;
  }
  if (!ctrl) {
    RLOG(kError,
         "no current ctrl connection exists from the host so we can't accept socks "
         "connections right now\n");
    client->close();
    return;
  }
  {
    std::lock_guard<std::mutex> g(request_lock_);
    pending_ = true;
    delivered_.reset();
  }
  const int32_t request = 1;
  if (!RPSocketWrite(*ctrl, &request, sizeof request)) {
    ctrl->shutdown();
    ctrl->close();
    client->close();
    std::lock_guard<std::mutex> g(request_lock_);
    pending_ = false;
    return;
  }
  const int64_t deadline_ns = orv_monotonic_ns() + int64_t{kRequestTimeoutMs} * 1000000;
  RPSocketRef host;
  {
    std::unique_lock<std::mutex> g(request_lock_);
    while (!delivered_) {
      int64_t left = deadline_ns - orv_monotonic_ns();
      if (left <= 0) break;
      request_cv_.wait_for(g, std::chrono::milliseconds(orv_host_timeout_ms(left / 1000000 + 1)));
    }
    host = std::move(delivered_);
    delivered_.reset();
    pending_ = false;
  }
  if (!host) {
    client->close();
    return;
  }
  char greeting[kGreetingSize];
  int left_ms = static_cast<int>((deadline_ns - orv_monotonic_ns()) / 1000000);
  if (!RPSocketReadBuffer(*host, greeting, sizeof greeting, left_ms > 0 ? left_ms : 0) ||
      !greeting_is(greeting, kHelloConn)) {
    RLOG(kError, "invalid message from %s, expecting '%s'\n", host->description().c_str(),
         kHelloConn);
    host->close();
    client->close();
    return;
  }
  const std::string id = make_identifier();
  bool ok;
  if (version == 1) {
    ok = RPSocketWrite(*host, kHelloConn, kGreetingSize);
  } else {
    auto ident = yk::str(id);
    auto v = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &kConnProtoVersion));
    auto reply = yk::adopt(createCommandDictionaryWithArgs(
        "HelloConn", "Identifier", static_cast<YkTypeRef>(ident.get()), "ConnProtoVersion",
        static_cast<YkTypeRef>(v.get()), static_cast<const char*>(nullptr)));
    ok = RPSocketWriteDictionary(*host, reply.get());
  }
  if (!ok) {
    host->close();
    client->close();
    return;
  }
  host->set_name("Host-" + id);
  client->set_name("Client-" + id);
  reset_stats(*host);
  reset_stats(*client);
  RLOG(kNotice, "Beginning data exchange:   %s  <==>  %s\n", host->description().c_str(),
       client->description().c_str());
  start_exchange(host, client);
}

void Relay::on_notify(RPSocketRef s) {
  std::thread([this, s] {
    s->set_name("NotifyConn");
    auto drop = [&] {
      s->close();
      std::lock_guard<std::mutex> g(notify_lock_);
      clients_.erase(s);
    };
    for (;;) {
      // A client may stay quiet for as long as it likes, but a frame it starts must be
      // finished within the greeting time-out.
      s->wait_readable(-1);
      auto d = RPSocketReadDictionary(*s, kGreetingTimeoutMs);
      if (!d) return drop();
      YkStringRef cmd = yk::get_string(d.get(), "Command");
      if (!cmd) {
        RLOG(kError, "client dictionary doesn't contain a command\n");
        return drop();
      }
      const std::string command = yk::utf8(cmd);
      if (command == "RegisterNotify") {
        int32_t state;
        {
          std::lock_guard<std::mutex> g(ctrl_lock_);
          state = current_ctrl_ ? 1 : 0;
        }
        {
          std::lock_guard<std::mutex> g(notify_lock_);
          clients_.insert(s);
        }
        if (!send_notification(*s, state)) return drop();
      } else if (command == "SetLogLevel") {
        int32_t level;
        if (!dict_get_int32(d.get(), "Level", &level)) {
          RLOG(kError, "client dictionary has invalid level\n");
          return drop();
        }
        level = normalize_level(level);
        set_log_level(nullptr, level);
        RLOG(kError, "set default log level to %d (%s)\n", level, level_name(level));
        return drop();
      } else {
        RLOG(kError, "unknown command from client\n");
        return drop();
      }
    }
  }).detach();
}

bool Relay::send_notification(RPSocket& client, int32_t state) {
  RLOG(kNotice, "sending a client notification that the proxy %s online\n",
       state ? "is" : "is not");
  if (!RPSocketWrite(client, &state, sizeof state)) {
    client.shutdown();
    client.close();
    return false;
  }
  return true;
}

void Relay::notify_all(int32_t state) {
  std::lock_guard<std::mutex> g(queue_lock_);
  queue_.push_back(state);
  queue_cv_.notify_one();
}

void Relay::notifier_loop() {
  for (;;) {
    int32_t state;
    {
      std::unique_lock<std::mutex> g(queue_lock_);
      queue_cv_.wait(g, [this] { return !queue_.empty(); });
      state = queue_.front();
      queue_.erase(queue_.begin());
    }
    std::vector<RPSocketRef> targets;
    {
      std::lock_guard<std::mutex> g(notify_lock_);
      targets.assign(clients_.begin(), clients_.end());
    }
    for (auto& c : targets)
      if (!send_notification(*c, state)) {
        std::lock_guard<std::mutex> g(notify_lock_);
        clients_.erase(c);
      }
  }
}

void Relay::run() {
  std::thread([this] { notifier_loop(); }).detach();
  std::thread([this] { conn_loop(); }).detach();
  std::thread([this] { accept_loop(notify_, check_, &Relay::on_notify); }).detach();
  std::thread([this] { accept_loop(ctrl_, check_, &Relay::on_ctrl); }).detach();
  RLOG(kDebug, "proxy running\n");
  accept_loop(socks_, check_, &Relay::on_socks);
  for (;;) pause();
}

}  // namespace orv::relay
