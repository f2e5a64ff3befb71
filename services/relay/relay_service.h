// tunnelrelay: lets local clients reach the host computer through a host-held control
// connection.
//
// Listeners: "notify", "socks" and "ctrl" are handed over by the service manager; "conn" is
// our own TCP listener on 127.0.0.1 whose port the host learns in the control handshake.
// Without "ctrl", ctrl and conn are the USB service tunnel's two services
// (tethra_service.h) and the handshake's port is 0.
// A "socks" client is answered by asking the current host (a 32-bit 1 on the control
// connection) for a data connection; when the host's connection arrives on "conn" and greets
// with "HelloConn" within kRequestTimeoutMs, the two are spliced. A "conn" connection that
// arrives while no request is pending is closed at once.
//
// Admission: when the device asks for it (see DeviceAnswers), every client of "notify",
// "socks" and "ctrl" must run an executable that the entitlement policy
// kEntitlementPolicy grants kAllowedEntitlement; the peer's pid comes from the kernel.
//
// Frames are capped at kMaxFrame; greeting reads time out after kGreetingTimeoutMs.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/relay/rp_socket.h"

namespace orv::relay {

constexpr const char* kEntitlementPolicy = "/etc/tunnelrelay/entitlements.plist";
constexpr const char* kAllowedEntitlement = "com.tavix.private.tunnelrelay.allowed";
// The device's two capability answers, as booleans in a device-directory property list:
// "InternalBuild" (logging to the console, no admission check) and "ProductionFused".
// A missing file or key answers as a production device does (false, true).
constexpr const char* kCapabilitiesPath = "/etc/tunnelrelay/capabilities.plist";
// The USB service tunnel's services, when the service manager hands over no "ctrl".
constexpr const char* kTunnelCtrlService = "com.tavix.tunnelrelay.Ctrl";
constexpr const char* kTunnelConnService = "com.tavix.tunnelrelay.Conn";
constexpr const char* kProxyOnlineNotification = "com.tavix.tunnelrelay.ProxyOnline";
constexpr int kRequestTimeoutMs = 10000;
constexpr int kGreetingTimeoutMs = 10000;
constexpr size_t kGreetingSize = 10;

struct DeviceAnswers {
  bool internal_build = false;
  bool production_fused = true;
};
DeviceAnswers read_device_answers();

class Relay {
 public:
  Relay(RPSocketRef notify, RPSocketRef socks, RPSocketRef ctrl, RPSocketRef conn,
        bool check_entitlements);
  // Runs the listeners; never returns.
  [[noreturn]] void run();

 private:
  bool admit(RPSocket& client);
  void accept_loop(RPSocketRef listener, bool check, void (Relay::*handler)(RPSocketRef));
  void on_ctrl(RPSocketRef s);
  void on_socks(RPSocketRef s);
  void on_notify(RPSocketRef s);
  void conn_loop();
  void notify_all(int32_t state);
  void notifier_loop();
  bool send_notification(RPSocket& client, int32_t state);

  RPSocketRef notify_, socks_, ctrl_, conn_;
  bool check_;
  int conn_port_ = 0;

  std::mutex ctrl_lock_;
  RPSocketRef current_ctrl_;
  int32_t version_ = -1;

  std::mutex notify_lock_;
  std::set<RPSocketRef> clients_;

  // Pending data-connection request: conn_loop hands an arriving connection over only
  // while `pending_` is set.
  std::mutex request_lock_;
  std::condition_variable request_cv_;
  bool pending_ = false;
  RPSocketRef delivered_;

  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::vector<int32_t> queue_;
};

// The data-connection identifier: three random 32-bit values as "%08x%08x%08x".
std::string make_identifier();

}  // namespace orv::relay
